/// The link every kernel object carries towards the event loop subscribed to it, and the
/// contract through which an event loop asks an object whether it is readable or writable.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QoroEventLoopItem QoroEventLoopItem;

typedef enum {
  QoroEventLoopEventIn = 1,   ///< the object became readable
  QoroEventLoopEventOut = 2,  ///< the object became writable
} QoroEventLoopEvent;

typedef struct {
  QoroEventLoopItem* item_in;
  QoroEventLoopItem* item_out;
} QoroEventLoopLink;

typedef struct {
  /// The object's link. Misuse: null object.
  QoroEventLoopLink* (*get_link)(void* object);
  /// Whether the object is readable (In) or writable (Out) now. Cheap and safe in any context.
  bool (*get_level)(void* object, QoroEventLoopEvent event);
} QoroEventLoopContract;

/// Tells the event loop subscribed to `event` on `link`, if any, that the object changed.
/// Any context.
void qoro_event_loop_link_notify(QoroEventLoopLink* link, QoroEventLoopEvent event);

#ifdef __cplusplus
}
#endif

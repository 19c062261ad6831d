/// Timers of an event loop: one-shot or periodic, firing on the loop's thread between object
/// dispatches. Every operation queues a request that the loop applies at a safe point, so a timer
/// may be restarted, stopped or freed from any callback, including its own. Owner thread only.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "qoro/core/event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  QoroEventLoopTimerTypeOnce = 0,
  QoroEventLoopTimerTypePeriodic = 1,
} QoroEventLoopTimerType;

typedef struct QoroEventLoopTimer QoroEventLoopTimer;
typedef void (*QoroEventLoopTimerCallback)(void* context);

/// Not armed, no request. Misuse: null loop or callback, unknown type, a foreign thread.
QoroEventLoopTimer* qoro_event_loop_timer_alloc(QoroEventLoop* loop,
                                                QoroEventLoopTimerCallback callback,
                                                QoroEventLoopTimerType type,
                                                void* context);
/// Queues a start with `interval` ticks (a restart from now if armed).
void qoro_event_loop_timer_start(QoroEventLoopTimer* timer, uint32_t interval);
/// Queues a stop.
void qoro_event_loop_timer_stop(QoroEventLoopTimer* timer);
/// Queues a free; nothing may follow it.
void qoro_event_loop_timer_free(QoroEventLoopTimer* timer);
/// True from the applied start until an applied stop or a one-shot firing.
bool qoro_event_loop_timer_is_running(QoroEventLoopTimer* timer);

#ifdef __cplusplus
}
#endif

/// Pipe: a bidirectional byte channel between two parties, each holding one end (PipeSide).
/// Each direction is a stream buffer. Either side can be freed first; the survivor then sees the
/// pipe as broken: its transfers end early and its broken callback fires. Each side is used by
/// one thread (its owner's thread or event loop); the two sides may be used concurrently.
/// Callbacks run on the event loop the side is attached to. Not for interrupt context.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qoro/core/base.h"
#include "qoro/core/event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  PipeRoleAlice = 0,  ///< the side that created the pipe, by convention
  PipeRoleBob = 1,
} PipeRole;

typedef enum : uint8_t {
  PipeStateOpen = 0,
  PipeStateBroken = 1,
} PipeState;

typedef struct PipeSide PipeSide;

typedef struct {
  size_t capacity;       ///< bytes of the stream buffer this side receives from
  size_t trigger_level;  ///< bytes that wake a waiting reader or a data-arrived subscription
} PipeSideReceiveSettings;

typedef struct {
  PipeSide* alices_side;
  PipeSide* bobs_side;
} PipeSideBundle;

typedef void (*PipeSideDataArrivedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* pipe, void* context);

/// Both sides of a new pipe; Bob receives with `bob`'s settings, Alice with `alice`'s.
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob);
/// Both sides with the same settings.
PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);
/// Open while both sides exist.
PipeState pipe_state(PipeSide* pipe);
/// Frees this side; the last side frees the shared objects. Misuse: null, still attached.
void pipe_free(PipeSide* pipe);
/// Writes all bytes, waiting as needed; stops early only when the pipe is broken. Returns the
/// bytes written.
size_t pipe_send(PipeSide* pipe, const void* data, size_t length);
/// Reads exactly `length` bytes, waiting as needed; stops early only when the pipe is broken.
/// Returns the bytes read.
size_t pipe_receive(PipeSide* pipe, void* data, size_t length);
size_t pipe_bytes_available(PipeSide* pipe);
size_t pipe_spaces_available(PipeSide* pipe);
/// The pipe becomes the calling thread's standard input and output.
void pipe_install_as_stdio(PipeSide* pipe);
/// Misuse: null loop, already attached.
void pipe_attach_to_event_loop(PipeSide* pipe, QoroEventLoop* loop);
/// Removes this side's subscriptions and forgets the loop. Misuse: not attached.
void pipe_detach_from_event_loop(PipeSide* pipe);
void pipe_set_callback_context(PipeSide* pipe, void* context);
/// Subscribes "data arrived" (null removes it). `event` may hold only the Edge and Once flags.
/// Misuse: not attached, direction bits in `event`.
void pipe_set_data_arrived_callback(PipeSide* pipe,
                                    PipeSideDataArrivedCallback callback,
                                    uint32_t event);
/// Subscribes "room freed in the sending direction" (null removes it): the loop calls
/// `callback` while the other side's stream has room (level-triggered) or once per freeing read
/// (Edge). A writer that must not block waits for room this way. Same rules.
void pipe_set_space_freed_callback(PipeSide* pipe,
                                   PipeSideSpaceFreedCallback callback,
                                   uint32_t event);
/// Subscribes "the other side is gone" (null removes it); same rules.
void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback, uint32_t event);

#ifdef __cplusplus
}
#endif

// Pipes over two stream buffers.
#include "containers/pipe.h"

#include <stdlib.h>

#include "qoro/core/check.h"
#include "qoro/core/mutex.h"
#include "qoro/core/semaphore.h"
#include "qoro/core/stream_buffer.h"
#include "qoro/core/thread.h"

namespace {

// Length of each wait in pipe_send and pipe_receive. A blocked transfer checks pipe_state again
// after every wait, so it notices a break within about one period.
constexpr QoroWait kStateCheckPeriod = 100;

}  // namespace

// Both sides point at this one block. Each semaphore holds 1 while both sides exist. The first
// pipe_free takes both under state_transition, so they drop to 0 together, and the second
// pipe_free frees the block.
struct PipeShared {
  QoroSemaphore* instance_count;
  QoroSemaphore* bobs_instance_count;
  QoroMutex* state_transition;
};

// The sending buffer of one side is the receiving buffer of the other. state_check_period is set
// from kStateCheckPeriod when the side is allocated.
struct PipeSide {
  PipeRole role;
  PipeShared* shared;
  QoroStreamBuffer* sending;
  QoroStreamBuffer* receiving;
  QoroEventLoop* event_loop;
  void* callback_context;
  PipeSideDataArrivedCallback on_data_arrived;
  PipeSideSpaceFreedCallback on_space_freed;
  PipeSideBrokenCallback on_pipe_broken;
  QoroWait state_check_period;
};

namespace {

// Alice's broken subscription watches instance_count and Bob's watches bobs_instance_count, so the
// two sides never subscribe to the same object. Both counts change only together, in pipe_free.
QoroSemaphore* own_instance_semaphore(PipeSide* pipe) {
  return pipe->role == PipeRoleAlice ? pipe->shared->instance_count
                                     : pipe->shared->bobs_instance_count;
}

PipeSide* side_alloc(PipeRole role,
                     PipeShared* shared,
                     QoroStreamBuffer* sending,
                     QoroStreamBuffer* receiving) {
  auto* side = static_cast<PipeSide*>(malloc(sizeof(PipeSide)));
  side->role = role;
  side->shared = shared;
  side->sending = sending;
  side->receiving = receiving;
  side->state_check_period = kStateCheckPeriod;
  return side;
}

// Each trampoline reads the callback field at dispatch time, so a setter's replacement takes
// effect. The context is the PipeSide that was registered when subscribing.
void on_data_arrived(QoroEventLoopObject*, void* context) {
  auto* pipe = static_cast<PipeSide*>(context);
  pipe->on_data_arrived(pipe, pipe->callback_context);
}

void on_space_freed(QoroEventLoopObject*, void* context) {
  auto* pipe = static_cast<PipeSide*>(context);
  pipe->on_space_freed(pipe, pipe->callback_context);
}

void on_broken(QoroEventLoopObject*, void* context) {
  auto* pipe = static_cast<PipeSide*>(context);
  pipe->on_pipe_broken(pipe, pipe->callback_context);
}

// The caller may pass only the Edge and Once flags; each setter adds its own direction bit (In or
// Out). This also requires an attached loop, so a setter called before pipe_attach_to_event_loop
// fails the check.
void check_event_flags(PipeSide* pipe, uint32_t event) {
  qoro_check(pipe != nullptr);
  qoro_check(pipe->event_loop != nullptr);
  qoro_check((event & ~(QoroEventLoopEventFlagEdge | QoroEventLoopEventFlagOnce)) == 0);
}

// Lets setters replace or remove a callback, and lets detach run, without tracking whether a
// subscription exists.
void unsubscribe_if_subscribed(QoroEventLoop* loop, void* object) {
  if (qoro_event_loop_is_subscribed(loop, object)) {
    qoro_event_loop_unsubscribe(loop, object);
  }
}

// The timeout is ignored: the read blocks until size bytes arrive or the pipe breaks.
size_t pipe_stdin_cb(char* buffer, size_t size, QoroWait timeout, void* context) {
  (void)timeout;
  return pipe_receive(static_cast<PipeSide*>(context), buffer, size);
}

void pipe_stdout_cb(const char* data, size_t size, void* context) {
  pipe_send(static_cast<PipeSide*>(context), data, size);
}

}  // namespace

extern "C" PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice,
                                        PipeSideReceiveSettings bob) {
  // Each buffer is sized by its receiver's settings. Alice sends into alice_to_bob and Bob reads
  // it, so it gets bob's capacity and trigger level.
  QoroStreamBuffer* alice_to_bob = qoro_stream_buffer_alloc(bob.capacity, bob.trigger_level);
  QoroStreamBuffer* bob_to_alice = qoro_stream_buffer_alloc(alice.capacity, alice.trigger_level);
  auto* shared = static_cast<PipeShared*>(malloc(sizeof(PipeShared)));
  // Both semaphores start holding 1, which pipe_state reads as open.
  shared->instance_count = qoro_semaphore_alloc(1, 1);
  shared->bobs_instance_count = qoro_semaphore_alloc(1, 1);
  shared->state_transition = qoro_mutex_alloc(QoroMutexTypeNormal);
  return PipeSideBundle{
      side_alloc(PipeRoleAlice, shared, alice_to_bob, bob_to_alice),
      side_alloc(PipeRoleBob, shared, bob_to_alice, alice_to_bob),
  };
}

extern "C" PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
  PipeSideReceiveSettings settings{capacity, trigger_level};
  return pipe_alloc_ex(settings, settings);
}

extern "C" PipeState pipe_state(PipeSide* pipe) {
  qoro_check(pipe != nullptr);
  // Open exactly while instance_count is still 1. After the first pipe_free it is 0 for good.
  return qoro_semaphore_get_count(pipe->shared->instance_count) == 1 ? PipeStateOpen
                                                                     : PipeStateBroken;
}

extern "C" void pipe_free(PipeSide* pipe) {
  qoro_check(pipe != nullptr);
  qoro_check(pipe->event_loop == nullptr);
  PipeShared* shared = pipe->shared;
  // The mutex keeps the two zero-wait acquires together against the other side's concurrent free.
  // One caller sees both taken and the other sees neither, which the check below enforces.
  qoro_check(qoro_mutex_acquire(shared->state_transition, QoroWaitForever) == QoroStatusOk);
  const bool alice_taken = qoro_semaphore_acquire(shared->instance_count, 0) == QoroStatusOk;
  const bool bob_taken = qoro_semaphore_acquire(shared->bobs_instance_count, 0) == QoroStatusOk;
  qoro_check(alice_taken == bob_taken);
  // First free: the shared objects and both buffers stay for the survivor, which now reads Broken.
  // Only this side's struct goes.
  if (alice_taken) {
    qoro_check(qoro_mutex_release(shared->state_transition) == QoroStatusOk);
    free(pipe);
    return;
  }
  // Second free: both semaphores are already 0. This side's sending and receiving are the pipe's
  // two buffers, so it frees them and everything shared. The mutex is released before it is freed.
  qoro_check(qoro_mutex_release(shared->state_transition) == QoroStatusOk);
  qoro_stream_buffer_free(pipe->sending);
  qoro_stream_buffer_free(pipe->receiving);
  qoro_semaphore_free(shared->instance_count);
  qoro_semaphore_free(shared->bobs_instance_count);
  qoro_mutex_free(shared->state_transition);
  free(shared);
  free(pipe);
}

extern "C" size_t pipe_send(PipeSide* pipe, const void* data, size_t length) {
  qoro_check(pipe != nullptr);
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  while (sent < length) {
    // Once the other side is gone nobody makes room: take what fits, without waiting.
    const bool broken = pipe_state(pipe) == PipeStateBroken;
    size_t accepted = qoro_stream_buffer_send(
        pipe->sending, bytes + sent, length - sent, broken ? 0 : pipe->state_check_period);
    sent += accepted;
    // With the pipe open, 0 accepted means the wait timed out, so the loop retries; pipe_send
    // blocks until every byte goes or the pipe breaks. The state is read again so a break during
    // the wait ends the call on this pass. Example: 20 bytes into an empty 16-byte buffer after a
    // break: the first pass takes 16, the second takes 0 and the call returns 16.
    if (accepted == 0 && (broken || pipe_state(pipe) == PipeStateBroken)) {
      break;
    }
  }
  return sent;
}

extern "C" size_t pipe_receive(PipeSide* pipe, void* data, size_t length) {
  qoro_check(pipe != nullptr);
  auto* bytes = static_cast<uint8_t*>(data);
  size_t received = 0;
  while (received < length) {
    // Once the other side is gone nothing more arrives: take what is left, without waiting.
    const bool broken = pipe_state(pipe) == PipeStateBroken;
    size_t got = qoro_stream_buffer_receive(pipe->receiving,
                                            bytes + received,
                                            length - received,
                                            broken ? 0 : pipe->state_check_period);
    received += got;
    // Same shape as pipe_send. Example: 4 bytes buffered and 10 requested. The first pass gets 4,
    // then passes wait one period each until the other side is freed, and the next empty pass
    // returns 4.
    if (got == 0 && (broken || pipe_state(pipe) == PipeStateBroken)) {
      break;
    }
  }
  return received;
}

extern "C" size_t pipe_bytes_available(PipeSide* pipe) {
  qoro_check(pipe != nullptr);
  // Counts what this side can read now, from its receiving buffer. pipe_spaces_available below
  // counts room in its sending buffer.
  return qoro_stream_buffer_bytes_available(pipe->receiving);
}

extern "C" size_t pipe_spaces_available(PipeSide* pipe) {
  qoro_check(pipe != nullptr);
  return qoro_stream_buffer_spaces_available(pipe->sending);
}

// Standard output then writes through pipe_send and blocks while the pipe is open and full.
// Standard input reads through pipe_receive.
extern "C" void pipe_install_as_stdio(PipeSide* pipe) {
  qoro_check(pipe != nullptr);
  qoro_thread_set_stdout_callback(pipe_stdout_cb, pipe);
  qoro_thread_set_stdin_callback(pipe_stdin_cb, pipe);
}

extern "C" void pipe_attach_to_event_loop(PipeSide* pipe, QoroEventLoop* loop) {
  qoro_check(pipe != nullptr);
  qoro_check(loop != nullptr);
  // One loop per side. Attaching must come before any callback setter.
  qoro_check(pipe->event_loop == nullptr);
  pipe->event_loop = loop;
}

extern "C" void pipe_detach_from_event_loop(PipeSide* pipe) {
  qoro_check(pipe != nullptr);
  qoro_check(pipe->event_loop != nullptr);
  // Removes every object a setter may have subscribed: both buffers and this role's semaphore.
  unsubscribe_if_subscribed(pipe->event_loop, pipe->receiving);
  unsubscribe_if_subscribed(pipe->event_loop, pipe->sending);
  unsubscribe_if_subscribed(pipe->event_loop, own_instance_semaphore(pipe));
  pipe->event_loop = nullptr;
}

extern "C" void pipe_set_callback_context(PipeSide* pipe, void* context) {
  qoro_check(pipe != nullptr);
  pipe->callback_context = context;
}

extern "C" void pipe_set_data_arrived_callback(PipeSide* pipe,
                                               PipeSideDataArrivedCallback callback,
                                               uint32_t event) {
  check_event_flags(pipe, event);
  // Unsubscribing first means replacing a callback leaves a single subscription. A null callback
  // simply leaves it removed.
  unsubscribe_if_subscribed(pipe->event_loop, pipe->receiving);
  pipe->on_data_arrived = callback;
  if (callback != nullptr) {
    qoro_event_loop_subscribe_stream_buffer(
        pipe->event_loop, pipe->receiving, QoroEventLoopEventIn | event, on_data_arrived, pipe);
  }
}

extern "C" void pipe_set_space_freed_callback(PipeSide* pipe,
                                              PipeSideSpaceFreedCallback callback,
                                              uint32_t event) {
  check_event_flags(pipe, event);
  unsubscribe_if_subscribed(pipe->event_loop, pipe->sending);
  pipe->on_space_freed = callback;
  if (callback != nullptr) {
    qoro_event_loop_subscribe_stream_buffer(
        pipe->event_loop, pipe->sending, QoroEventLoopEventOut | event, on_space_freed, pipe);
  }
}

extern "C" void pipe_set_broken_callback(PipeSide* pipe,
                                         PipeSideBrokenCallback callback,
                                         uint32_t event) {
  check_event_flags(pipe, event);
  // The broken event is watched on this role's own instance semaphore, with the Out direction
  // added to the caller's flags.
  QoroSemaphore* semaphore = own_instance_semaphore(pipe);
  unsubscribe_if_subscribed(pipe->event_loop, semaphore);
  pipe->on_pipe_broken = callback;
  if (callback != nullptr) {
    qoro_event_loop_subscribe_semaphore(
        pipe->event_loop, semaphore, QoroEventLoopEventOut | event, on_broken, pipe);
  }
}

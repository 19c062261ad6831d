/// The event loop: a service thread's single place of waiting. The loop sleeps on one
/// notification word of its owner thread and wakes when a subscribed object (message queue,
/// stream buffer, semaphore) becomes ready, timer requests are queued, deferred callbacks are
/// pending, custom event bits were raised, or it was asked to stop; then it dispatches callbacks
/// on its own thread, one ready object per iteration, interleaved with its timers.
///
/// Owner operations (subscribe, unsubscribe, pend, timers, run, free) crash unless called on
/// the thread that allocated the loop. qoro_event_loop_stop, qoro_event_loop_set_custom_event
/// and the objects' notifications may come from any thread or interrupt handler.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "qoro/core/event_loop_link.h"
#include "qoro/core/message_queue.h"
#include "qoro/core/semaphore.h"
#include "qoro/core/stream_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QoroEventLoopEventMask 0x3U
#define QoroEventLoopEventFlagEdge 0x4U  ///< edge-triggered: once per notification burst
#define QoroEventLoopEventFlagOnce 0x8U  ///< unsubscribe at the first dispatch
#define QoroEventLoopEventFlagMask 0xFFFFFFFCU

typedef enum {
  QoroEventLoopFlagEvent = 1,
  QoroEventLoopFlagStop = 2,
  QoroEventLoopFlagTimer = 4,
  QoroEventLoopFlagPending = 8,
  QoroEventLoopFlagCustom = 16,
} QoroEventLoopFlag;

typedef enum : uint8_t {
  QoroEventLoopStateStopped = 0,
  QoroEventLoopStateRunning = 1,
} QoroEventLoopState;

typedef enum {
  QoroSignalExit = 0,
  QoroSignalAboutToExit = 1,
  QoroSignalCustom = 100,
} QoroSignal;

typedef struct QoroEventLoop QoroEventLoop;
typedef void QoroEventLoopObject;
typedef void (*QoroEventLoopEventCallback)(QoroEventLoopObject* object, void* context);
typedef void (*QoroEventLoopPendingCallback)(void* context);
typedef void (*QoroEventLoopCustomCallback)(uint32_t events, void* context);
typedef void (*QoroEventLoopTickCallback)(void* context);

/// A loop bound to the calling runtime thread (misuse from any other task).
QoroEventLoop* qoro_event_loop_alloc(void);
/// Owner. Misuse: null, running, a timer still armed, an item still waiting.
void qoro_event_loop_free(QoroEventLoop* loop);
/// Owner. Runs until stopped.
void qoro_event_loop_run(QoroEventLoop* loop);
/// Anyone. The loop returns from qoro_event_loop_run when it next wakes.
void qoro_event_loop_stop(QoroEventLoop* loop);

/// Owner. `event` is one direction (In or Out) plus optional Edge/Once flags. Misuse: null
/// arguments, an object already subscribed, a direction another loop holds.
void qoro_event_loop_subscribe_message_queue(QoroEventLoop* loop,
                                             QoroMessageQueue* queue,
                                             uint32_t event,
                                             QoroEventLoopEventCallback callback,
                                             void* context);
void qoro_event_loop_subscribe_stream_buffer(QoroEventLoop* loop,
                                             QoroStreamBuffer* stream_buffer,
                                             uint32_t event,
                                             QoroEventLoopEventCallback callback,
                                             void* context);
void qoro_event_loop_subscribe_semaphore(QoroEventLoop* loop,
                                         QoroSemaphore* semaphore,
                                         uint32_t event,
                                         QoroEventLoopEventCallback callback,
                                         void* context);
/// Owner. Misuse: an object that is not subscribed.
void qoro_event_loop_unsubscribe(QoroEventLoop* loop, QoroEventLoopObject* object);
/// Owner.
bool qoro_event_loop_is_subscribed(QoroEventLoop* loop, QoroEventLoopObject* object);
/// Owner. Runs `callback` on a later iteration, first in first out. Misuse: null callback.
void qoro_event_loop_pend_callback(QoroEventLoop* loop,
                                   QoroEventLoopPendingCallback callback,
                                   void* context);
/// Owner. Misuse: null callback.
void qoro_event_loop_set_custom_event_callback(QoroEventLoop* loop,
                                               QoroEventLoopCustomCallback callback,
                                               void* context);
/// Anyone. ORs `events` into the pending custom bits and wakes the loop.
void qoro_event_loop_set_custom_event(QoroEventLoop* loop, uint32_t events);
/// Owner. A tick every `interval` ticks while no timer fires.
void qoro_event_loop_tick_set(QoroEventLoop* loop,
                              uint32_t interval,
                              QoroEventLoopTickCallback callback,
                              void* context);
/// The loop's thread signal handler: QoroSignalExit stops the loop and returns true.
bool qoro_event_loop_signal_callback(uint32_t signal, void* arg, void* context);

#ifdef __cplusplus
}
#endif

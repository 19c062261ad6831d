/// Message queues of fixed-size messages, first in first out. Put and get work from interrupts
/// and masked contexts with time-out 0.
#pragma once

#include "qoro/core/base.h"
#include "qoro/core/event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QoroMessageQueue QoroMessageQueue;

/// Event-loop contract: In while messages wait, Out while there is a free slot.
extern const QoroEventLoopContract qoro_message_queue_event_loop_contract;

/// One allocation holding `msg_count` messages of `msg_size` bytes. Misuse: interrupt or masked
/// context, either argument 0.
QoroMessageQueue* qoro_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
/// Misuse: interrupt or masked context, null, an event loop still subscribed.
void qoro_message_queue_free(QoroMessageQueue* queue);
/// Copies one message to the back. Returns Ok, ErrorParameter (null message, or a non-zero
/// time-out in an interrupt), ErrorResource or ErrorTimeout. Misuse: null queue.
QoroStatus qoro_message_queue_put(QoroMessageQueue* queue, const void* msg_ptr, QoroWait timeout);
/// Copies the front message out; the same results as put.
QoroStatus qoro_message_queue_get(QoroMessageQueue* queue, void* msg_ptr, QoroWait timeout);
uint32_t qoro_message_queue_get_count(QoroMessageQueue* queue);
uint32_t qoro_message_queue_get_space(QoroMessageQueue* queue);
/// Empties the queue. Returns Ok, or ErrorISR in an interrupt or masked. Misuse: null.
QoroStatus qoro_message_queue_reset(QoroMessageQueue* queue);

#ifdef __cplusplus
}
#endif

// Message queues over the kernel's static queues.
#include "qoro/core/message_queue.h"

#include <FreeRTOS.h>
#include <queue.h>
#include <stdlib.h>

#include "qoro/core/check.h"
#include "qoro/core/kernel_objects_i.h"

// Each message queue is one heap block holding the kernel's static queue container, an event-loop
// link, and the message storage in a trailing array. A successful put notifies the link with In
// and a successful get with Out, so watching event loops learn of data or room; the contract's
// level callback answers the same by polling count and space. With interrupts active or masked the
// calls take the kernel's FromISR paths and accept only a zero timeout. Allocation and freeing
// need thread context, and freeing a queue whose link still holds an in or out item crashes.
struct QoroMessageQueue {
  StaticQueue_t container;
  QoroEventLoopLink event_loop_link;
  uint8_t buffer[];
};

namespace {

// The kernel handle is the address of the embedded container, so the queue has no separate kernel
// allocation.
QueueHandle_t handle_of(QoroMessageQueue* queue) {
  return reinterpret_cast<QueueHandle_t>(&queue->container);
}

QoroEventLoopLink* queue_get_link(void* object) {
  qoro_assert(object != nullptr);
  return &static_cast<QoroMessageQueue*>(object)->event_loop_link;
}

// In is ready when at least one message waits, Out when at least one slot is free; any other event
// crashes.
bool queue_get_level(void* object, QoroEventLoopEvent event) {
  auto* queue = static_cast<QoroMessageQueue*>(object);
  if (event == QoroEventLoopEventIn) {
    return qoro_message_queue_get_count(queue) > 0;
  }
  qoro_check(event == QoroEventLoopEventOut);
  return qoro_message_queue_get_space(queue) > 0;
}

}  // namespace

const QoroEventLoopContract qoro_message_queue_event_loop_contract = {
    .get_link = queue_get_link,
    .get_level = queue_get_level,
};

extern "C" QoroMessageQueue* qoro_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
  qoro_check(!qoro_kernel_is_irq_or_masked());
  qoro_check(msg_count != 0 && msg_size != 0);
  // The storage follows the header: for example, 4 messages of 12 bytes add 48 bytes.
  auto* queue =
      static_cast<QoroMessageQueue*>(malloc(sizeof(QoroMessageQueue) + msg_count * msg_size));
  qoro_check(xQueueCreateStatic(msg_count, msg_size, queue->buffer, &queue->container) != nullptr);
  return queue;
}

extern "C" void qoro_message_queue_free(QoroMessageQueue* queue) {
  qoro_check(!qoro_kernel_is_irq_or_masked());
  qoro_check(queue != nullptr);
  qoro_check(queue->event_loop_link.item_in == nullptr &&
             queue->event_loop_link.item_out == nullptr);
  // The kernel queue is deleted before the block is freed, because the container lives inside that
  // block.
  vQueueDelete(handle_of(queue));
  free(queue);
}

extern "C" QoroStatus qoro_message_queue_put(QoroMessageQueue* queue,
                                             const void* msg_ptr,
                                             QoroWait timeout) {
  qoro_check(queue != nullptr);
  if (msg_ptr == nullptr) {
    return QoroStatusErrorParameter;
  }
  // Here the call cannot block, so a nonzero timeout is a parameter error and a full queue gives
  // ErrorResource.
  if (qoro_kernel_is_irq_or_masked()) {
    if (timeout != 0) {
      return QoroStatusErrorParameter;
    }
    BaseType_t woken = pdFALSE;
    if (xQueueSendToBackFromISR(handle_of(queue), msg_ptr, &woken) != pdTRUE) {
      return QoroStatusErrorResource;
    }
    qoro_event_loop_link_notify(&queue->event_loop_link, QoroEventLoopEventIn);
    // Switches to a higher-priority task that the send woke, if any.
    portYIELD_FROM_ISR(woken);
    return QoroStatusOk;
  }
  if (xQueueSendToBack(handle_of(queue), msg_ptr, timeout) != pdTRUE) {
    // The failure status is derived from the timeout by timeout_status.
    return qoro_internal::timeout_status(timeout);
  }
  qoro_event_loop_link_notify(&queue->event_loop_link, QoroEventLoopEventIn);
  return QoroStatusOk;
}

extern "C" QoroStatus qoro_message_queue_get(QoroMessageQueue* queue,
                                             void* msg_ptr,
                                             QoroWait timeout) {
  qoro_check(queue != nullptr);
  if (msg_ptr == nullptr) {
    return QoroStatusErrorParameter;
  }
  if (qoro_kernel_is_irq_or_masked()) {
    if (timeout != 0) {
      return QoroStatusErrorParameter;
    }
    BaseType_t woken = pdFALSE;
    if (xQueueReceiveFromISR(handle_of(queue), msg_ptr, &woken) != pdTRUE) {
      return QoroStatusErrorResource;
    }
    // A received message frees a slot, so Out is notified.
    qoro_event_loop_link_notify(&queue->event_loop_link, QoroEventLoopEventOut);
    portYIELD_FROM_ISR(woken);
    return QoroStatusOk;
  }
  if (xQueueReceive(handle_of(queue), msg_ptr, timeout) != pdTRUE) {
    return qoro_internal::timeout_status(timeout);
  }
  qoro_event_loop_link_notify(&queue->event_loop_link, QoroEventLoopEventOut);
  return QoroStatusOk;
}

extern "C" uint32_t qoro_message_queue_get_count(QoroMessageQueue* queue) {
  qoro_check(queue != nullptr);
  if (qoro_kernel_is_irq_or_masked()) {
    return uxQueueMessagesWaitingFromISR(handle_of(queue));
  }
  return uxQueueMessagesWaiting(handle_of(queue));
}

extern "C" uint32_t qoro_message_queue_get_space(QoroMessageQueue* queue) {
  qoro_check(queue != nullptr);
  if (qoro_kernel_is_irq_or_masked()) {
    // Reading the free space from interrupt context is wrapped in an interrupt-safe critical
    // section.
    UBaseType_t saved = taskENTER_CRITICAL_FROM_ISR();
    uint32_t space = uxQueueSpacesAvailable(handle_of(queue));
    taskEXIT_CRITICAL_FROM_ISR(saved);
    return space;
  }
  return uxQueueSpacesAvailable(handle_of(queue));
}

extern "C" QoroStatus qoro_message_queue_reset(QoroMessageQueue* queue) {
  qoro_check(queue != nullptr);
  if (qoro_kernel_is_irq_or_masked()) {
    return QoroStatusErrorISR;
  }
  (void)xQueueReset(handle_of(queue));
  // A reset empties the queue, which only creates room, so Out is the only event notified.
  qoro_event_loop_link_notify(&queue->event_loop_link, QoroEventLoopEventOut);
  return QoroStatusOk;
}

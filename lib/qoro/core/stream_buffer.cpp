// Stream buffers over the kernel's static stream buffers.
#include "qoro/core/stream_buffer.h"

#include <FreeRTOS.h>
#include <stdlib.h>
#include <stream_buffer.h>

#include "qoro/core/check.h"
#include "qoro/core/kernel_objects_i.h"

// The kernel stream buffer, the event loop link and a copy of the trigger level sit in front of
// the storage bytes, which follow in the same allocation as a flexible array.
struct QoroStreamBuffer {
  StaticStreamBuffer_t container;
  QoroEventLoopLink event_loop_link;
  size_t trigger_level;
  uint8_t buffer[];
};

using qoro_internal::in_isr;

namespace {

StreamBufferHandle_t handle_of(QoroStreamBuffer* buffer) {
  return reinterpret_cast<StreamBufferHandle_t>(&buffer->container);
}

// The link through which event loops watching this buffer are notified.
QoroEventLoopLink* stream_buffer_get_link(void* object) {
  qoro_assert(object != nullptr);
  return &static_cast<QoroStreamBuffer*>(object)->event_loop_link;
}

// In is reported once one byte is present, whatever the trigger level; Out while any byte of space
// is left; other events crash.
bool stream_buffer_get_level(void* object, QoroEventLoopEvent event) {
  auto* buffer = static_cast<QoroStreamBuffer*>(object);
  if (event == QoroEventLoopEventIn) {
    return qoro_stream_buffer_bytes_available(buffer) > 0;
  }
  qoro_check(event == QoroEventLoopEventOut);
  return qoro_stream_buffer_spaces_available(buffer) > 0;
}

}  // namespace

const QoroEventLoopContract qoro_stream_buffer_event_loop_contract = {
    .get_link = stream_buffer_get_link,
    .get_level = stream_buffer_get_level,
};

extern "C" QoroStreamBuffer* qoro_stream_buffer_alloc(size_t size, size_t trigger_level) {
  qoro_check(size != 0);
  // One malloc holds the struct and size + 1 storage bytes behind it, which are handed to the
  // kernel as the storage area.
  auto* buffer = static_cast<QoroStreamBuffer*>(malloc(sizeof(QoroStreamBuffer) + size + 1));
  // Kept here because the send path compares against it to decide whether to notify.
  buffer->trigger_level = trigger_level;
  qoro_check(xStreamBufferCreateStatic(size, trigger_level, buffer->buffer, &buffer->container) !=
             nullptr);
  return buffer;
}

extern "C" void qoro_stream_buffer_free(QoroStreamBuffer* buffer) {
  qoro_check(buffer != nullptr);
  qoro_check(buffer->event_loop_link.item_in == nullptr &&
             buffer->event_loop_link.item_out == nullptr);
  // The kernel object is deleted first, as its storage is part of the block freed after.
  vStreamBufferDelete(handle_of(buffer));
  free(buffer);
}

extern "C" size_t qoro_stream_buffer_send(QoroStreamBuffer* buffer,
                                          const void* data,
                                          size_t length,
                                          QoroWait timeout) {
  qoro_check(buffer != nullptr);
  size_t sent;
  // In an interrupt the time-out is ignored: the send takes what fits now and may return fewer
  // bytes than `length`, down to 0.
  if (in_isr()) {
    BaseType_t woken = pdFALSE;
    sent = xStreamBufferSendFromISR(handle_of(buffer), data, length, &woken);
    portYIELD_FROM_ISR(woken);
  } else {
    sent = xStreamBufferSend(handle_of(buffer), data, length, timeout);
  }
  // Readers are told only once the buffer holds the trigger level: with level 4, a 3-byte send
  // stays silent and a following 2-byte send, making 5, notifies. A level of 0 or 1 notifies on
  // every send that wrote something.
  if (sent > 0 && qoro_stream_buffer_bytes_available(buffer) >= buffer->trigger_level) {
    qoro_event_loop_link_notify(&buffer->event_loop_link, QoroEventLoopEventIn);
  }
  return sent;
}

extern "C" size_t qoro_stream_buffer_receive(QoroStreamBuffer* buffer,
                                             void* data,
                                             size_t length,
                                             QoroWait timeout) {
  qoro_check(buffer != nullptr);
  size_t received;
  // Same split as send: no wait in an interrupt, and a task switch on return if the read woke a
  // task of higher priority.
  if (in_isr()) {
    BaseType_t woken = pdFALSE;
    received = xStreamBufferReceiveFromISR(handle_of(buffer), data, length, &woken);
    portYIELD_FROM_ISR(woken);
  } else {
    received = xStreamBufferReceive(handle_of(buffer), data, length, timeout);
  }
  // Any read frees space, so writers watching Out are told.
  if (received > 0) {
    qoro_event_loop_link_notify(&buffer->event_loop_link, QoroEventLoopEventOut);
  }
  return received;
}

// Bytes waiting to be read; both the In level and the send path's notification rest on it.
extern "C" size_t qoro_stream_buffer_bytes_available(QoroStreamBuffer* buffer) {
  qoro_check(buffer != nullptr);
  return xStreamBufferBytesAvailable(handle_of(buffer));
}

extern "C" size_t qoro_stream_buffer_spaces_available(QoroStreamBuffer* buffer) {
  qoro_check(buffer != nullptr);
  return xStreamBufferSpacesAvailable(handle_of(buffer));
}

/// Stream buffers: a byte stream with one writer and one reader. Send and receive work from
/// interrupts (without waiting).
#pragma once

#include <stddef.h>

#include "qoro/core/base.h"
#include "qoro/core/event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QoroStreamBuffer QoroStreamBuffer;

/// Event-loop contract: In while at least one byte is available, Out while there is space.
extern const QoroEventLoopContract qoro_stream_buffer_event_loop_contract;

/// Holds `size` bytes; a blocked reader wakes once `trigger_level` bytes are present.
/// Misuse: size 0.
QoroStreamBuffer* qoro_stream_buffer_alloc(size_t size, size_t trigger_level);
/// Misuse: null, an event loop still subscribed.
void qoro_stream_buffer_free(QoroStreamBuffer* buffer);
/// Writes up to `length` bytes, waiting up to `timeout` for space. Returns the bytes written.
size_t qoro_stream_buffer_send(QoroStreamBuffer* buffer,
                               const void* data,
                               size_t length,
                               QoroWait timeout);
/// Reads up to `length` bytes, waiting up to `timeout`. Returns the bytes read.
size_t qoro_stream_buffer_receive(QoroStreamBuffer* buffer,
                                  void* data,
                                  size_t length,
                                  QoroWait timeout);
size_t qoro_stream_buffer_bytes_available(QoroStreamBuffer* buffer);
size_t qoro_stream_buffer_spaces_available(QoroStreamBuffer* buffer);

#ifdef __cplusplus
}
#endif

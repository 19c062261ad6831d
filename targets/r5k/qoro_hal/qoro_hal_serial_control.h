/// Serial control: hands out the serial ports so that no two users hold one, and keeps the log
/// output on the configured port. When somebody acquires the port that carries the log, logging
/// stops; when it is released, logging resumes on it at the configured baud rate.
///
/// The control owns the three port handles for ever and runs the thread "SerialControlDriver"
/// (512-byte stack, highest priority 18), the only place where handles change hands and the log
/// port changes. Every call below queues a request to that thread and blocks until it has been
/// served (requests are served one at a time, in arrival order), so they are for threads only,
/// never for interrupt handlers or with interrupts masked, and never from the control's own log
/// output.
///
/// The log output writes each text with blocking polled writes (qoro_hal_serial_tx, no time-out),
/// which keeps it in order and lets it work from a crash.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "qoro_hal/qoro_hal_serial.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Starts the serial control: the handles, the request queue (8 requests) and its thread. The
/// log output stays off until qoro_hal_serial_control_set_logging_config. Called once by the
/// hardware layer's start-up. Misuse (crash): a second call.
void qoro_hal_serial_control_init(void);

/// Returns the handle of port `id`, now marked in use, or null if somebody holds it already.
/// If the port carries the log output, logging stops first. The caller brings the port up with
/// qoro_hal_serial_init. Misuse (crash): the control not started, `id` above 2.
QoroHalSerialHandle* qoro_hal_serial_control_acquire(QoroHalSerialId id);

/// Gives `handle` back: takes its port down if the holder brought it up, marks the handle free
/// and, if the port is the configured log port, resumes logging on it.
/// Misuse (crash): the control not started, null, a handle that is not in use.
void qoro_hal_serial_control_release(QoroHalSerialHandle* handle);

/// Returns whether port `id` is held by somebody. Misuse (crash): the control not started, `id`
/// above 2.
bool qoro_hal_serial_control_is_busy(QoroHalSerialId id);

/// Sends the log output to port `id` at `baud_rate` from now on; `id` QoroHalSerialIdMax switches
/// it off. If the port is held by somebody, logging waits until it is released. Does nothing
/// before qoro_hal_serial_control_init. Misuse (crash): `id` above QoroHalSerialIdMax, a baud
/// rate outside 9,600..4,000,000.
void qoro_hal_serial_control_set_logging_config(QoroHalSerialId id, uint32_t baud_rate);

#ifdef __cplusplus
}
#endif

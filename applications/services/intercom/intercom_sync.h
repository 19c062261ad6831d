/// The sync exchange of the host link: both ends stop frame reception, trade two short byte
/// sequences in polled mode (0x55 every 5 ms until a 0x55 comes back, then one 0xAA) and start
/// counting 1024-byte frames afresh. Also the request pulse on the shared sync line.
///
/// Runs on the thread that owns the port (the "IntercomSrv" thread); blocking; not for interrupt
/// context. The caller owns the serial handle and the pin.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qoro_hal/qoro_hal_gpio.h"
#include "qoro_hal/qoro_hal_serial.h"

#ifdef __cplusplus
extern "C" {
#endif

/// One step of the exchange: the byte traded, the poll period, and whether the byte is sent on
/// every poll or only once.
typedef struct {
  uint8_t leader;
  uint32_t interval;  ///< milliseconds between polls
  bool repeat_leader;
} IntercomSyncSequence;

/// The steps, run in order: {0x55, 5 ms, repeated}, {0xAA, 1 ms, once}.
extern const IntercomSyncSequence intercom_sync_sequences[2];

/// Sends one request pulse on `pin`: open-drain output driven low for 10 µs, then released and
/// back to an input without pull. Returns nothing. Misuse (crash): null pin.
void intercom_sync_request(const GpioPin* pin);

/// Reads and drops what waits on `serial`'s receiver until the line has been quiet for 2 ms, at
/// most for 1000 ms: bytes the peer wrote before it knew of this sync (frames a host kept
/// writing into a dead link wait behind RTS). The peer answers only after our first leader, so
/// nothing of the exchange is lost here. Returns the number of bytes dropped.
/// Misuse (crash): null serial.
size_t intercom_sync_drain(QoroHalSerialHandle* serial);

/// Runs every step of the exchange on `serial`. Returns false as soon as one fails.
/// Misuse (crash): null serial.
bool intercom_sync_serial(QoroHalSerialHandle* serial);

/// Runs one step: sends the leader (every poll or once), reads and drops other bytes, and
/// returns true when the leader comes back; false after 1000 ms, or when the leader cannot be
/// written or the transmit FIFO does not empty within 1000 ms. Misuse (crash): null arguments.
bool intercom_sync_sequence(QoroHalSerialHandle* serial, const IntercomSyncSequence* sequence);

#ifdef __cplusplus
}
#endif

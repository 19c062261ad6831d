/// The intercom: the only link to the host controller. A full-duplex UART (USART0, 11,250,000
/// baud, RTS/CTS) carries fixed 1024-byte frames, each tagged with a channel (intercom_frame.h).
/// Services register one receive callback for their channel at start-up and send with
/// `intercom_tx`; they watch the link state through the intercom's publish/subscribe hub.
///
/// Ownership: the service thread "IntercomSrv" (entry `intercom_srv`) creates the one instance
/// and publishes it as record "intercom"; it lives for ever. Other services open the record.
///
/// Link states: in sync (frames move), re-syncing (the host pulled the sync line), dead (a
/// corrupted frame, a frame that did not leave within 1000 ms, or a failed re-sync). A dead link
/// sends and receives nothing and repeats its Error event every 5000 ms; the host's next sync
/// request revives it, and the change to "in sync" is published as after any sync, so services
/// announce again what the host must know.
///
/// Threads: receive callbacks run on the receive thread "IntercomRxSrv", one frame at a time;
/// the data pointer is valid only during the call, and the next frame is not received before the
/// callback returns. Hub subscribers are called on the "IntercomSrv" thread, with the hub's mutex
/// held. Nothing here may be called from an interrupt handler except `intercom_is_in_sync`.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qoro/core/base.h"
#include "qoro/core/pubsub.h"
#include "services/intercom/intercom_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Name of the record under which the instance is published.
#define INTERCOM_RECORD "intercom"

typedef struct Intercom Intercom;

/// The errors that stop the link until the host re-syncs it.
typedef enum : uint8_t {
  IntercomErrorSync = 0,      ///< a re-sync requested by the host failed
  IntercomErrorFraming = 1,   ///< a corrupted frame was received
  IntercomErrorTransmit = 2,  ///< a frame did not leave within 1000 ms
} IntercomError;

typedef enum : uint8_t {
  IntercomEventTypeError = 0,  ///< the link is dead (again, every 5000 ms); `message` says why
  IntercomEventTypeSyncStateChanged = 1,  ///< `is_in_sync` is the new state
} IntercomEventType;

/// The message published on the hub (subscribers receive `const IntercomEvent*`).
typedef struct {
  IntercomEventType type;
  union {
    const char* message;
    bool is_in_sync;
  };
} IntercomEvent;

/// A channel's receive callback: `size` meaningful bytes at `data`, valid during the call only.
typedef void (*IntercomRxCallback)(const void* data, size_t size, void* context);

/// Splits `data_size` bytes into frames of at most 1019 bytes for `channel` and hands them to
/// the link one by one, in order; waits for the transmit token at most `timeout` ticks in total
/// (`QoroWaitForever`: without limit). Returns the number of bytes handed over: `data_size`, or
/// fewer when the token could not be had in time (callers treat that as failure). Returns when
/// the last frame is handed over, not when it has left the wire.
/// Misuse (crash): null instance or data, `data_size` 0, a channel of 16 or above, interrupt
/// context.
size_t intercom_tx(Intercom* instance,
                   IntercomChannel channel,
                   const void* data,
                   size_t data_size,
                   QoroWait timeout);

/// Registers `callback` with `context` for `channel`; a null callback unregisters. Services call
/// it once at start-up. Misuse (crash): null instance, a channel of 16 or above.
void intercom_set_rx_callback(Intercom* instance,
                              IntercomChannel channel,
                              IntercomRxCallback callback,
                              void* context);

/// Returns the hub of the link's `IntercomEvent`s. Misuse (crash): null instance.
QoroPubSub* intercom_get_pubsub(Intercom* instance);

/// Returns whether the link is in sync (atomic read; any context). Misuse (crash): null instance.
bool intercom_is_in_sync(Intercom* instance);

/// Turns the error handling on (it is on from allocation): an error kills the link until the
/// host re-syncs it. Misuse (crash): null instance.
void intercom_error_handling_enable(Intercom* instance);

/// Service entry (service table): creates the instance, which completes the first sync, then
/// runs its event loop for ever. Never returns (a return of the loop is a crash).
int32_t intercom_srv(void* context);

#ifdef __cplusplus
}
#endif

/// Internals of the intercom shared by its sources and its unit tests. Not for other modules.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "qoro/core/event_loop.h"
#include "qoro/core/event_loop_timer.h"
#include "qoro/core/pubsub.h"
#include "qoro/core/semaphore.h"
#include "qoro/core/thread.h"
#include "qoro_hal/qoro_hal_serial.h"
#include "services/intercom/intercom.h"

/// Custom events of the "IntercomSrv" event loop (bit set). FramingError is handled first, so
/// that a host's request that came with it finds the link dead and revives it; then the others
/// in this order.
typedef enum {
  IntercomCustomEventSyncRequested = 1,
  IntercomCustomEventFrameSent = 2,
  IntercomCustomEventDataAvailable = 4,
  IntercomCustomEventFramingError = 8,  ///< the receive thread met a corrupted frame
} IntercomCustomEvent;

/// Thread flags of the receive thread (bit set), handled in this order.
typedef enum {
  IntercomThreadFlagFrameReceived = 1,
  IntercomThreadFlagSyncStarted = 2,
  IntercomThreadFlagSyncFinished = 4,
} IntercomThreadFlag;

typedef struct {
  IntercomRxCallback rx_callback;
  void* callback_context;
} IntercomChannelData;

struct Intercom {
  QoroThread* rx_thread;
  QoroSemaphore* sync_semaphore;  ///< hand-over between the sync and the receive thread
  QoroEventLoop* event_loop;
  QoroSemaphore* tx_semaphore;  ///< the transmit token
  QoroEventLoopTimer* tx_timer;
  QoroEventLoopTimer* error_timer;  ///< repeats the Error event while the link is dead
  QoroHalSerialHandle* serial;
  QoroPubSub* pubsub;
  bool is_initial_sync_done;
  bool error_handling_disabled;
  /// A host request that came while a frame or a sender held the token: the sync runs as soon
  /// as the token is back (FrameSent, or the dropped frame of a dead link).
  bool is_sync_deferred;
  // The fields below up to `is_in_sync` belong to the "IntercomSrv" thread.
  bool is_dead;              ///< an error stopped the link; a host's sync request revives it
  IntercomError dead_error;  ///< why, repeated every 5000 ms while dead
  bool is_token_held;        ///< the token is with this thread (a sync, or the dead link)
  bool is_tx_in_flight;      ///< a frame's DMA runs; its FrameSent brings the token back
  bool is_sync_line_armed;   ///< the falling-edge callback of the sync line is registered
  /// Set by the sync before it lets the receive thread go: whether to arm reception again.
  bool is_rx_resumed;
  /// Set while the link is in sync and no sync waits for the token: the transmit interrupt then
  /// hands the token to the next sender itself (`is_token_handed_off`); "IntercomSrv" clears it
  /// before it keeps the token for a sync or a dead link.
  volatile bool is_tx_handoff_allowed;
  volatile bool is_token_handed_off;  ///< by the transmit interrupt, until its FrameSent is handled
  volatile bool is_token_back;        ///< the interrupt kept the token for this thread (FrameSent)
  uint32_t tx_started;                ///< frames whose DMA "IntercomSrv" started
  volatile uint32_t tx_completed;     ///< frames whose DMA completed (transmit interrupt)
  volatile bool is_framing_error_pending;  ///< set by the receive thread, taken by "IntercomSrv"
  volatile bool is_in_sync;                ///< accessed with full barriers only
  IntercomChannelData channels[IntercomChannelMax];
  IntercomFrame tx_frame;
  IntercomFrame rx_frame;
};

#ifdef __cplusplus
extern "C" {
#endif

/// Publishes {SyncStateChanged, is_in_sync} and then stores the state. A change to false is
/// published only while the link is in sync; a change to true always. Publisher's thread.
void intercom_publish_sync_state_change(Intercom* instance, bool is_in_sync);

/// Handles a link `error` on the "IntercomSrv" thread: logs and returns while error handling is
/// disabled; otherwise the link is dead from here: the loss of sync is published, the transmit
/// token is kept back (a frame already on the wire may finish), and the Error event and its
/// log line come now and every 5000 ms until a host's sync request revives the link.
void intercom_error_handler(IntercomError error, Intercom* instance);

/// Writes `frame` to the raw log output: channel, size, the 1019 data bytes in hexadecimal
/// (32 per line) and the check.
void intercom_dump_frame(const IntercomFrame* frame);

/// Receive thread: hands the valid frame in `rx_frame` to its channel's callback (none
/// registered: dropped with a warning, silently on the debug channel; channel 16 or above:
/// dropped with a warning); an invalid frame is a framing error: it is dumped and reported to
/// the "IntercomSrv" thread. Returns false when reception must stay off (the frame was
/// corrupted and the link is dead).
bool intercom_rx_dispatch(Intercom* instance);

/// The custom-event callback of the "IntercomSrv" loop.
void intercom_custom_event_callback(uint32_t events, void* context);

/// The link sync (IntercomSrv thread): returns true when both ends are aligned again.
bool intercom_try_sync(Intercom* instance);

/// Interrupt callback of a falling edge on the sync request line (one shot).
void intercom_gpio_irq_callback(void* context);

#ifdef __cplusplus
}
#endif

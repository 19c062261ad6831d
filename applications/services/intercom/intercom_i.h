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

/// Custom events of the "IntercomSrv" event loop (bit set), handled in this order.
typedef enum {
  IntercomCustomEventSyncRequested = 1,
  IntercomCustomEventFrameSent = 2,
  IntercomCustomEventDataAvailable = 4,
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
  QoroHalSerialHandle* serial;
  QoroPubSub* pubsub;
  bool is_initial_sync_done;
  bool error_handling_disabled;
  /// A host request that came while a frame held the token: the sync runs at its FrameSent.
  bool is_sync_deferred;
  volatile bool is_in_sync;  ///< accessed with full barriers only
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

/// Handles an unrecoverable `error`: logs and returns while error handling is disabled;
/// otherwise publishes the loss of sync and then Error events every 5000 ms for ever (never
/// returns).
void intercom_error_handler(IntercomError error, Intercom* instance);

/// Writes `frame` to the raw log output: channel, size, the 1019 data bytes in hexadecimal
/// (32 per line) and the check.
void intercom_dump_frame(const IntercomFrame* frame);

/// Receive thread: hands the valid frame in `rx_frame` to its channel's callback (none
/// registered: dropped silently; channel 16 or above: dropped with a warning); an invalid frame
/// is a framing error.
void intercom_rx_dispatch(Intercom* instance);

/// The custom-event callback of the "IntercomSrv" loop.
void intercom_custom_event_callback(uint32_t events, void* context);

/// The link sync (IntercomSrv thread): returns true when both ends are aligned again.
bool intercom_try_sync(Intercom* instance);

/// Interrupt callback of a falling edge on the sync request line (one shot).
void intercom_gpio_irq_callback(void* context);

#ifdef __cplusplus
}
#endif

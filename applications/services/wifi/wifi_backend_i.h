// Private to the Wi-Fi service: the instance shared by its files.
#pragma once

#include <stdlib.h>

#include "lwip/netif.h"
#include "qoro/core/event_flag.h"
#include "qoro/core/event_loop.h"
#include "qoro/core/event_loop_timer.h"
#include "qoro/core/message_queue.h"
#include "qoro/core/pubsub.h"
#include "qoro/core/semaphore.h"
#include "services/intercom/intercom.h"
#include "services/wifi/wifi_backend.h"
#include "services/wifi/wifi_radio.h"
#include "sl_status.h"

typedef struct Wifi {
  QoroEventLoop* event_loop;
  QoroMessageQueue* event_queue;   // WifiEvent, 3 items
  QoroEventLoopTimer* info_timer;  // the periodic link report
  QoroPubSub* event_pubsub;        // record "wifi"
  Intercom* intercom;
  QoroSemaphore* tcpip_lock;      // work posted to the TCP/IP thread is done
  QoroSemaphore* ip6_addr_valid;  // the link-local address became valid
  struct netif netif;
  WifiBackendState state;
  bool scan_in_progress;
  bool netif_added;            // the interface exists (added by the first driver start)
  const char* radio_borrower;  // the tool the network processor is lent to, or null
  WifiRadioLoan radio_loan;
  bool radio_host_resynced;  // the host re-synced the link since the loan (atomic)
} Wifi;

typedef enum : uint8_t {
  WifiEventTypeRequestReceived = 0,
  WifiEventTypeScanFinished = 1,
  WifiEventTypeModuleStats = 2,
  WifiEventTypeRadioLend = 3,
  WifiEventTypeRadioReturn = 4,
} WifiEventType;

typedef struct {
  WifiRequest request;
} WifiRequestReceivedEvent;

typedef struct {
  sl_status_t status;
} WifiScanFinishedEvent;

typedef struct {
  uint8_t state_code;
  uint8_t reason_code;
} WifiModuleStatsEvent;

/// A tool borrows the network processor or gives it back (wifi_radio.h); `api_lock` gets flag
/// 0x1 once `*status` holds the answer (lending: SL_STATUS_OK when lent).
typedef struct {
  const char* borrower;
  WifiRadioLoan loan;
  sl_status_t* status;
  QoroEventFlag* api_lock;
} WifiRadioEvent;

/// A queue item: the type, then its payload at the next 4-byte boundary.
typedef struct {
  WifiEventType type;
  union {
    WifiRequestReceivedEvent request_received;
    WifiScanFinishedEvent scan_finished;
    WifiModuleStatsEvent module_stats;
    WifiRadioEvent radio;
  };
} WifiEvent;

#ifdef __cplusplus
static_assert(sizeof(WifiEvent) == 104, "a queue item is 104 bytes");
#endif

#ifdef __cplusplus
extern "C" {
#endif

/// Stores `state` and publishes it on record "wifi" when it differs from the current one.
/// Misuse (crash): null instance.
void wifi_set_state(Wifi* wifi, WifiBackendState state);

/// Boots the network processor with the service's configuration and registers the service's
/// callbacks; adds the network interface the first time it succeeds. Returns the first failure.
sl_status_t wifi_init_driver(Wifi* wifi);
/// Sends one response on channel 1 (a short send is a fatal check).
void wifi_send_response(Wifi* wifi, const WifiResponse* response);
/// The link report (event-loop callback, context: the instance).
void wifi_backend_info_callback(void* context);

/// The radio loans of wifi_radio.h, on "WifiSrv" (wifi_backend_radio.cpp).
/// wifi_radio_attach makes `wifi` the service the loans go to (once, at start-up).
void wifi_radio_attach(Wifi* wifi);
/// Handles a RadioLend or RadioReturn event.
void wifi_radio_event_handler(Wifi* wifi, WifiEventType type, const WifiRadioEvent* event);
/// Called before a host request of `type` is served: true when it may go on (the radio is the
/// service's, or it has just been taken back), false when it must be refused.
bool wifi_radio_request_allowed(Wifi* wifi, uint8_t type);

#ifdef __cplusplus
}
#endif

/// A response (1016 bytes) for the service thread to fill and send, on the firmware heap and
/// zero-filled: the handlers must not each take a kilobyte of the thread's stack.
struct WifiResponseBuffer {
  WifiResponse* response = static_cast<WifiResponse*>(calloc(1, sizeof(WifiResponse)));
  WifiResponseBuffer() = default;
  WifiResponseBuffer(const WifiResponseBuffer&) = delete;
  WifiResponseBuffer& operator=(const WifiResponseBuffer&) = delete;
  ~WifiResponseBuffer() { free(response); }
};

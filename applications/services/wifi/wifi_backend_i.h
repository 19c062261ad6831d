// Private to the Wi-Fi service: the instance shared by its files.
#pragma once

#include "lwip/netif.h"
#include "qoro/core/event_loop.h"
#include "qoro/core/event_loop_timer.h"
#include "qoro/core/message_queue.h"
#include "qoro/core/pubsub.h"
#include "qoro/core/semaphore.h"
#include "services/intercom/intercom.h"
#include "services/wifi/wifi_backend.h"
#include "sl_status.h"

typedef struct Wifi {
  QoroEventLoop* event_loop;
  QoroMessageQueue* event_queue;  // WifiEvent, 3 items
  QoroEventLoopTimer* info_timer;  // the periodic link report
  QoroPubSub* event_pubsub;        // record "wifi"
  Intercom* intercom;
  QoroSemaphore* tcpip_lock;     // work posted to the TCP/IP thread is done
  QoroSemaphore* ip6_addr_valid;  // the link-local address became valid
  struct netif netif;
  WifiBackendState state;
  bool scan_in_progress;
} Wifi;

typedef enum : uint8_t {
  WifiEventTypeRequestReceived = 0,
  WifiEventTypeScanFinished = 1,
  WifiEventTypeModuleStats = 2,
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

/// A queue item: the type, then its payload at the next 4-byte boundary.
typedef struct {
  WifiEventType type;
  union {
    WifiRequestReceivedEvent request_received;
    WifiScanFinishedEvent scan_finished;
    WifiModuleStatsEvent module_stats;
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

#ifdef __cplusplus
}
#endif

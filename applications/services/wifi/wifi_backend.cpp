// The Wi-Fi service: the host's requests on channel 1, the link state and its reports.
#include "services/wifi/wifi_backend.h"

#include <stdlib.h>
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "qoro/core/record.h"
#include "services/network/network.h"
#include "services/wifi/wifi_backend_i.h"
#include "services/wifi/wifi_backend_net.h"
#include "services/wifi/wifi_backend_util.h"
#include "sl_net.h"
#include "sl_wifi.h"

#define TAG "Wifi"

namespace {

// Event queue depth. Producers on the intercom and driver threads block in wifi_put_event while
// three events are waiting.
constexpr uint32_t kEventQueueSize = 3;
// Period of the link report timer. It is started on association and stopped when a not-associated
// report arrives.
constexpr uint32_t kInfoPeriodMs = 15000;
// sl_net_up is tried at most three times, with a 250 ms pause after each failure, including the
// last. A connect that keeps failing therefore waits at least 750 ms before its error answer.
constexpr uint32_t kConnectAttempts = 3;
constexpr uint32_t kConnectRetryPauseMs = 250;
// Values of a module state code's upper nibble: wifi_module_stats_event_handler masks state_code
// with 0xF0 and compares the result with these two.
constexpr uint8_t kModuleClassAssociated = 0x80;
constexpr uint8_t kModuleClassNotAssociated = 0x90;

// The network processor's boot configuration: a Wi-Fi client beside BLE.
const sl_wifi_device_configuration_t wifi_config_client = {
    .boot_option = LOAD_NWP_FW,
    .band = SL_SI91X_WIFI_BAND_2_4GHZ,
    .region_code = WORLD_DOMAIN,
    .boot_config =
        {
            .oper_mode = SL_SI91X_CLIENT_MODE,
            .coex_mode = SL_SI91X_WLAN_BLE_MODE,
            .feature_bit_map = 0x37,
            .tcp_ip_feature_bit_map = 0x80000001,
            .custom_feature_bit_map = 0x81000400,
            .ext_custom_feature_bit_map = 0xA0402000,
            .bt_feature_bit_map = 0xC0000000,
            .ext_tcp_ip_feature_bit_map = 0x80000000,
            .ble_feature_bit_map = 0xE81E1A50,
            .ble_ext_feature_bit_map = 0x4A02,
            .config_feature_bit_map = 0x1,
        },
    .ta_pool = {1, 1, 1},
};

const sl_wifi_advanced_client_configuration_t wifi_client_settings = {
    .max_retry_attempts = 0xFFFFFFFF,
    .scan_interval = 5,
    .beacon_missed_count = 40,
    .first_time_retry_enable = 0,
};

// Handlers are indexed by request type in wifi_request_handlers. A handler fills the response's
// payload and returns a status. SL_STATUS_IN_PROGRESS means the answer is sent later.
typedef sl_status_t (*WifiRequestHandler)(Wifi* wifi,
                                          const WifiRequest* request,
                                          WifiResponse* response);

// ---- Request handlers ----

sl_status_t wifi_init_request_handler(Wifi* wifi,
                                      const WifiRequest* request,
                                      WifiResponse* response) {
  (void)wifi;
  (void)request;
  // Answers with the MAC address. On failure hw_address is not written, and only the decoded
  // status tells the host.
  QORO_LOG_D(TAG, "Init");
  sl_mac_address_t mac = {};
  const sl_status_t status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac);
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed to get MAC address: %lX", (unsigned long)status);
    return status;
  }
  memcpy(response->hw_address, mac.octet, sizeof(response->hw_address));
  return status;
}

sl_status_t wifi_scan_request_handler(Wifi* wifi,
                                      const WifiRequest* request,
                                      WifiResponse* response) {
  (void)request;
  (void)response;
  QORO_LOG_D(TAG, "Scan");
  // Only SL_STATUS_IN_PROGRESS counts as a started scan: it sets scan_in_progress and makes the
  // caller hold the answer until the scan-finished event. Any other status, even OK, is logged and
  // answered at once.
  sl_wifi_scan_configuration_t configuration = default_wifi_scan_configuration;
  configuration.type = SL_WIFI_SCAN_TYPE_EXTENDED;
  const sl_status_t status =
      sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr, &configuration);
  if (status == SL_STATUS_IN_PROGRESS) {
    wifi->scan_in_progress = true;
    return status;
  }
  QORO_LOG_E(TAG, "Failed to initiate scan: %lX", (unsigned long)status);
  return status;
}

sl_status_t wifi_connect_request_handler(Wifi* wifi,
                                         const WifiRequest* request,
                                         WifiResponse* response) {
  (void)response;
  QORO_LOG_D(TAG, "Connect");
  const WifiCredentials* credentials = &request->connect_request.credentials;
  // Checked before the cast, so wifi_encode_security_mode only sees a value below
  // WifiSecurityModeMax.
  if (credentials->security_mode >= WifiSecurityModeMax) {
    QORO_LOG_E(TAG, "Invalid security mode %u", credentials->security_mode);
    return SL_STATUS_INVALID_PARAMETER;
  }
  const auto mode = static_cast<WifiSecurityMode>(credentials->security_mode);
  sl_net_wifi_client_profile_t profile = {};
  profile.config.security = wifi_encode_security_mode(mode);
  profile.config.credential_id = SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID;
  // The SSID field is copied into a zeroed buffer one byte longer, so a full-length SSID still
  // ends in a terminator for wifi_encode_ssid.
  char ssid[WIFI_SSID_SIZE + 1] = {};
  memcpy(ssid, credentials->ssid, WIFI_SSID_SIZE);
  wifi_encode_ssid(&profile.config.ssid, ssid);
  sl_status_t status =
      sl_net_set_profile(SL_NET_WIFI_CLIENT_INTERFACE, SL_NET_PROFILE_ID_0, &profile);
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed to set Wifi profile: %lX", (unsigned long)status);
    return status;
  }
  if (mode != WifiSecurityModeOpen) {
    // The count stops at WIFI_PASSPHRASE_SIZE - 1, so an unterminated field gives that maximum
    // instead of reading past it. An open network sets no credential at all.
    const size_t length = strnlen(credentials->passphrase, WIFI_PASSPHRASE_SIZE - 1);
    status = sl_net_set_credential(SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID,
                                   SL_NET_WIFI_PSK,
                                   credentials->passphrase,
                                   static_cast<uint32_t>(length));
    if (status != SL_STATUS_OK) {
      QORO_LOG_E(TAG, "Failed to set Wifi passphrase: %lX", (unsigned long)status);
      return status;
    }
  }
  for (uint32_t attempt = 0; attempt < kConnectAttempts; attempt++) {
    status = sl_net_up(SL_NET_WIFI_CLIENT_INTERFACE, SL_NET_PROFILE_ID_0);
    if (status == SL_STATUS_OK) {
      break;
    }
    qoro_delay_ms(kConnectRetryPauseMs);
  }
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed to bring Wifi interface UP: %lX", (unsigned long)status);
    return status;
  }
  // The state changes to Connected only after sl_net_up succeeds. Every earlier failure returns
  // and leaves the state as it was.
  wifi_set_state(wifi, WifiBackendStateConnected);
  return SL_STATUS_OK;
}

sl_status_t wifi_disconnect_request_handler(Wifi* wifi,
                                            const WifiRequest* request,
                                            WifiResponse* response) {
  (void)request;
  (void)response;
  QORO_LOG_D(TAG, "Disconnect");
  // The state changes to Disconnected only when sl_net_down succeeds.
  const sl_status_t status = sl_net_down(SL_NET_WIFI_CLIENT_INTERFACE);
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed to bring Wifi interface DOWN: %lX", (unsigned long)status);
    return status;
  }
  wifi_set_state(wifi, WifiBackendStateDisconnected);
  return status;
}

// Position n holds the handler for request type n. wifi_request_received_event_handler drops any
// type at or past the table's length.
const WifiRequestHandler wifi_request_handlers[] = {
    wifi_init_request_handler,
    wifi_scan_request_handler,
    wifi_connect_request_handler,
    wifi_disconnect_request_handler,
};

}  // namespace

// ---- Link report ----

extern "C" void wifi_send_response(Wifi* wifi, const WifiResponse* response) {
  // Sends the full WifiResponse whatever the request type, blocking until intercom takes it. A
  // short send fails the check and is fatal.
  qoro_check(
      intercom_tx(
          wifi->intercom, IntercomChannelWifi, response, sizeof(*response), QoroWaitForever) ==
      sizeof(*response));
}

// Runs from the periodic timer and is also pended by the module state handler. Outside Connected
// it reports only the state, with status OK. While connected, a failing driver query is reported
// through status, and bssid, channel and rssi are left unset.
extern "C" void wifi_backend_info_callback(void* context) {
  auto* wifi = static_cast<Wifi*>(context);
  qoro_check(wifi != nullptr);
  WifiResponseBuffer buffer;
  WifiResponse& response = *buffer.response;
  response.type = WifiRequestTypeBackendInfo;
  response.backend_info.state = wifi->state;
  sl_status_t status = SL_STATUS_OK;
  if (wifi->state == WifiBackendStateConnected) {
    sl_si91x_rsp_wireless_info_t info = {};
    int32_t rssi = 0;
    status = sl_wifi_get_wireless_info(&info);
    if (status != SL_STATUS_OK) {
      QORO_LOG_E(TAG, "Failed to get wireless info: %lX", (unsigned long)status);
    } else {
      status = sl_wifi_get_signal_strength(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &rssi);
      if (status != SL_STATUS_OK) {
        QORO_LOG_E(TAG, "Failed to get RSSI: %lX", (unsigned long)status);
      } else {
        memcpy(response.backend_info.bssid, info.bssid, sizeof(response.backend_info.bssid));
        response.backend_info.channel = info.channel_number;
        response.backend_info.rssi = rssi;
      }
    }
  }
  response.status = wifi_decode_sl_status(status);
  wifi_send_response(wifi, &response);
}

namespace {

// ---- Events on WifiSrv ----

void wifi_request_received_event_handler(Wifi* wifi, const WifiRequest* request) {
  // The type indexes the handler table, so any value at or past its four entries is dropped
  // without an answer.
  if (request->type >= sizeof(wifi_request_handlers) / sizeof(wifi_request_handlers[0])) {
    QORO_LOG_E(TAG, "Dropping request of unknown type %u", request->type);
    return;
  }
  WifiResponseBuffer buffer;
  WifiResponse& response = *buffer.response;
  // While a test tool has the network processor, only Init is served.
  const sl_status_t result = wifi_radio_request_allowed(wifi, request->type)
                                 ? wifi_request_handlers[request->type](wifi, request, &response)
                                 : SL_STATUS_BUSY;
  // A scan that has started is answered later by wifi_scan_finished_event_handler, so nothing is
  // sent here.
  if (result == SL_STATUS_IN_PROGRESS) {
    return;
  }
  // type and status are set after the handler runs, so they replace anything it wrote there.
  // SL_STATUS_BUSY from a withheld request is decoded like any other status.
  response.type = request->type;
  response.status = wifi_decode_sl_status(result);
  wifi_send_response(wifi, &response);
}

// A finish event with no scan pending is ignored, so a stray driver event cannot produce a scan
// answer nobody asked for.
void wifi_scan_finished_event_handler(Wifi* wifi, sl_status_t scan_status) {
  if (!wifi->scan_in_progress) {
    QORO_LOG_W(TAG, "BUG: Unexpected scan response from NWP");
    return;
  }
  wifi->scan_in_progress = false;
  WifiResponseBuffer buffer;
  WifiResponse& response = *buffer.response;
  response.type = WifiRequestTypeScan;
  response.status = wifi_decode_sl_status(scan_status);
  if (response.status != WifiStatusOk) {
    QORO_LOG_E(TAG, "Scan finished with error: 0x%lX", (unsigned long)scan_status);
    wifi_send_response(wifi, &response);
    return;
  }
  // array_length gives the driver this buffer's capacity. count is still clamped below before it
  // indexes response.scan_results.data.
  auto* results = static_cast<sl_wifi_extended_scan_result_t*>(
      malloc(WIFI_SCAN_RESULTS_MAX * sizeof(sl_wifi_extended_scan_result_t)));
  uint16_t count = 0;
  sl_wifi_extended_scan_result_parameters_t parameters = {};
  parameters.scan_results = results;
  parameters.array_length = WIFI_SCAN_RESULTS_MAX;
  parameters.result_count = &count;
  const sl_status_t status =
      sl_wifi_get_stored_scan_results(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &parameters);
  if (status == SL_STATUS_OK) {
    if (count > WIFI_SCAN_RESULTS_MAX) {
      count = WIFI_SCAN_RESULTS_MAX;
    }
    for (uint16_t i = 0; i < count; i++) {
      WifiScanResult* out = &response.scan_results.data[i];
      strncpy(out->ssid, reinterpret_cast<const char*>(results[i].ssid), sizeof(out->ssid));
      out->security_mode =
          wifi_decode_security_mode(static_cast<sl_wifi_security_t>(results[i].security_mode));
      out->rssi = results[i].rssi;
    }
  } else {
    // When the stored results cannot be read, the answer goes out with that failure's status and
    // zero results.
    count = 0;
  }
  response.status = wifi_decode_sl_status(status);
  response.scan_results.count = static_cast<uint8_t>(count);
  // On both paths the driver's stored results are flushed and the heap buffer is freed before the
  // answer is sent.
  sli_wifi_flush_scan_results_database();
  free(results);
  wifi_send_response(wifi, &response);
}

void wifi_module_stats_event_handler(Wifi* wifi, const WifiModuleStatsEvent* event) {
  // For example, state_code 0x8A gives class 0x80 and matches kModuleClassAssociated, and
  // reason_code 0x83 gives reason 0x03.
  const uint8_t state_class = event->state_code & 0xF0;
  const uint8_t reason = event->reason_code & 0x7F;
  // On association, Reconnecting returns to Connected only if the TCP/IP interface comes up. In
  // every associated case the periodic report is restarted and one report is pended at once.
  if (state_class == kModuleClassAssociated) {
    if (wifi->state == WifiBackendStateReconnecting) {
      if (wifi_net_tcpip_netif_up(wifi)) {
        wifi_set_state(wifi, WifiBackendStateConnected);
      } else {
        // Without its address the link is of no use: leave the network too, so the radio does
        // not stay associated behind a Disconnected state.
        wifi_set_state(wifi, WifiBackendStateDisconnected);
        sl_net_down(SL_NET_WIFI_CLIENT_INTERFACE);
      }
    } else if (wifi->state == WifiBackendStateDisconnected) {
      QORO_LOG_W(TAG, "Association while disconnected");
    }
    qoro_event_loop_timer_start(wifi->info_timer, qoro_ms_to_ticks(kInfoPeriodMs));
    qoro_event_loop_pend_callback(wifi->event_loop, wifi_backend_info_callback, wifi);
    return;
  }
  if (state_class != kModuleClassNotAssociated) {
    QORO_LOG_T(TAG, "Module state: 0x%hhX, reason: 0x%hhX", state_class, reason);
    return;
  }
  // Only Connected moves to Reconnecting here, and only on reasons 1 and 16. Reconnecting falls to
  // Disconnected on reasons 2, 3 and 8; its way back to Connected is the associated branch above.
  switch (reason) {
    case 1:
    case 16:
      if (wifi->state == WifiBackendStateConnected) {
        wifi_set_state(wifi, WifiBackendStateReconnecting);
        wifi_net_tcpip_netif_down();
      }
      QORO_LOG_D(TAG, "No response from AP, current state: %d", wifi->state);
      break;
    case 2:
    case 8:
      if (wifi->state == WifiBackendStateReconnecting) {
        QORO_LOG_W(TAG, "AP credentials were changed, disconnecting");
        wifi_set_state(wifi, WifiBackendStateDisconnected);
      } else {
        QORO_LOG_T(TAG, "Authentication error");
      }
      break;
    case 3:
      if (wifi->state == WifiBackendStateReconnecting) {
        wifi_set_state(wifi, WifiBackendStateDisconnected);
      }
      QORO_LOG_D(TAG, "AP not found, current state: %d", wifi->state);
      break;
    case 6:
      if (wifi->state != WifiBackendStateDisconnected) {
        QORO_LOG_W(TAG, "Deassociation by user request while disconnected");
      }
      break;
    default:
      QORO_LOG_E(TAG, "BUG: Unhandled reason code 0x%hhX, please report", reason);
      break;
  }
  // Every not-associated report ends here: the periodic report stops, and one report carrying the
  // current state is sent.
  qoro_event_loop_timer_stop(wifi->info_timer);
  qoro_event_loop_pend_callback(wifi->event_loop, wifi_backend_info_callback, wifi);
}

// Drains every waiting event in one call, not just one, so events that piled up between wakeups
// are handled together. An unknown event type is fatal.
void wifi_event_queue_callback(QoroEventLoopObject* object, void* context) {
  auto* wifi = static_cast<Wifi*>(context);
  qoro_check(wifi != nullptr);
  (void)object;
  WifiEvent event;
  while (qoro_message_queue_get(wifi->event_queue, &event, 0) == QoroStatusOk) {
    switch (event.type) {
      case WifiEventTypeRequestReceived:
        wifi_request_received_event_handler(wifi, &event.request_received.request);
        break;
      case WifiEventTypeScanFinished:
        wifi_scan_finished_event_handler(wifi, event.scan_finished.status);
        break;
      case WifiEventTypeModuleStats:
        wifi_module_stats_event_handler(wifi, &event.module_stats);
        break;
      case WifiEventTypeRadioLend:
      case WifiEventTypeRadioReturn:
        wifi_radio_event_handler(wifi, event.type, &event.radio);
        break;
      default:
        qoro_crash("Invalid WifiEventType");
    }
  }
}

// Blocks the calling thread, the intercom receiver or a driver callback, until the three-slot
// queue has room.
void wifi_put_event(Wifi* wifi, const WifiEvent* event) {
  qoro_check(qoro_message_queue_put(wifi->event_queue, event, QoroWaitForever) == QoroStatusOk);
}

// ---- Callbacks from other threads ----

void wifi_intercom_rx_callback(const void* data, size_t size, void* context) {
  // Only frames exactly the size of WifiRequest are forwarded. Other sizes are logged and get no
  // answer. The request travels by value inside the event.
  auto* wifi = static_cast<Wifi*>(context);
  qoro_check(wifi != nullptr);
  if (size != sizeof(WifiRequest)) {
    QORO_LOG_E(TAG, "Dropping request of %u bytes", static_cast<unsigned>(size));
    return;
  }
  WifiEvent event = {};
  event.type = WifiEventTypeRequestReceived;
  memcpy(&event.request_received.request, data, sizeof(WifiRequest));
  wifi_put_event(wifi, &event);
}

sl_status_t wifi_scan_callback(sl_wifi_event_t event, void* data, uint32_t length, void* context) {
  // A fail-indicated event reports the status carried in data when data holds at least a status,
  // and SL_STATUS_FAIL otherwise. The flag is cleared so that a failed scan still matches the
  // scan-result event and reaches the service thread as a finished scan with that status.
  auto* wifi = static_cast<Wifi*>(context);
  qoro_check(wifi != nullptr);
  sl_status_t status = SL_STATUS_OK;
  sl_status_t result = SL_STATUS_OK;
  if ((event & SL_WIFI_EVENT_FAIL_INDICATION) != 0) {
    status = SL_STATUS_FAIL;
    if (data != nullptr && length >= sizeof(status)) {
      memcpy(&status, data, sizeof(status));
    }
    event &= ~SL_WIFI_EVENT_FAIL_INDICATION;
    result = 1;
  }
  if (event == SL_WIFI_SCAN_RESULT_EVENT) {
    WifiEvent finished = {};
    finished.type = WifiEventTypeScanFinished;
    finished.scan_finished.status = status;
    wifi_put_event(wifi, &finished);
  }
  return result;
}

// Fail-indicated events and every event other than a module state report are ignored. Only
// state_code and reason_code are passed on, copied into the event.
sl_status_t wifi_stats_callback(sl_wifi_event_t event, void* data, uint32_t length, void* context) {
  auto* wifi = static_cast<Wifi*>(context);
  qoro_check(wifi != nullptr);
  if ((event & SL_WIFI_EVENT_FAIL_INDICATION) != 0) {
    return 1;
  }
  if (event != SL_WIFI_STATS_MODULE_STATE_EVENT) {
    return SL_STATUS_OK;
  }
  // A report shorter than the driver's struct is dropped before any of its fields are read.
  if (data == nullptr || length < sizeof(sl_wifi_module_state_stats_response_t)) {
    QORO_LOG_E(TAG, "Dropping a module state report of %lu bytes", (unsigned long)length);
    return SL_STATUS_OK;
  }
  const auto* report = static_cast<const sl_wifi_module_state_stats_response_t*>(data);
  WifiEvent stats = {};
  stats.type = WifiEventTypeModuleStats;
  stats.module_stats.state_code = report->state_code;
  stats.module_stats.reason_code = report->reason_code;
  wifi_put_event(wifi, &stats);
  return SL_STATUS_OK;
}

}  // namespace

// ---- Start-up ----

extern "C" sl_status_t wifi_init_driver(Wifi* wifi) {
  // Each failing step returns at once and leaves the later steps undone. wifi_alloc only logs that
  // failure, so the service keeps running with a driver that may be only partly set up.
  sl_status_t status =
      sl_net_init(SL_NET_WIFI_CLIENT_INTERFACE, &wifi_config_client, nullptr, nullptr);
  if (status != SL_STATUS_OK) {
    return status;
  }
  status = sl_wifi_set_advanced_client_configuration(SL_WIFI_CLIENT_2_4GHZ_INTERFACE,
                                                     &wifi_client_settings);
  if (status != SL_STATUS_OK) {
    return status;
  }
  status = sl_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, wifi_scan_callback, wifi);
  if (status != SL_STATUS_OK) {
    return status;
  }
  status = sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, wifi_stats_callback, wifi);
  if (status != SL_STATUS_OK) {
    return status;
  }
  sl_mac_address_t mac = {};
  status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &mac);
  if (status != SL_STATUS_OK) {
    return status;
  }
  // The interface is added once; a later boot (after a test tool had the radio) keeps it.
  if (!wifi->netif_added) {
    wifi_net_tcpip_init(wifi, &mac);
    wifi->netif_added = true;
  }
  return SL_STATUS_OK;
}

namespace {

// Order: the event queue and its subscription are set up before the intercom callbacks that put
// into it are registered. The record is created last, after driver init, so other services find it
// only once setup has run.
Wifi* wifi_alloc() {
  auto* wifi = static_cast<Wifi*>(calloc(1, sizeof(Wifi)));
  wifi->event_loop = qoro_event_loop_alloc();
  wifi->event_queue = qoro_message_queue_alloc(kEventQueueSize, sizeof(WifiEvent));
  wifi->event_pubsub = qoro_pubsub_alloc();
  wifi->info_timer = qoro_event_loop_timer_alloc(
      wifi->event_loop, wifi_backend_info_callback, QoroEventLoopTimerTypePeriodic, wifi);
  wifi->intercom = static_cast<Intercom*>(qoro_record_open(INTERCOM_RECORD));
  wifi->tcpip_lock = qoro_semaphore_alloc(1, 0);
  wifi->ip6_addr_valid = qoro_semaphore_alloc(1, 0);
  // Waits until the TCP/IP stack runs.
  qoro_record_open(NETWORK_RECORD);
  qoro_event_loop_subscribe_message_queue(
      wifi->event_loop, wifi->event_queue, QoroEventLoopEventIn, wifi_event_queue_callback, wifi);
  intercom_set_rx_callback(wifi->intercom, IntercomChannelWifi, wifi_intercom_rx_callback, wifi);
  intercom_set_rx_callback(
      wifi->intercom, IntercomChannelWifiData, wifi_net_intercom_rx_callback, wifi);
  wifi_radio_attach(wifi);
  const sl_status_t status = wifi_init_driver(wifi);
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed to initialise Wifi: %lX", (unsigned long)status);
  }
  qoro_record_create(WIFI_RECORD, wifi->event_pubsub);
  return wifi;
}

}  // namespace

// Publishes only on a real change, so setting the same state again publishes nothing. A state
// outside the names table is logged as "?".
extern "C" void wifi_set_state(Wifi* wifi, WifiBackendState state) {
  qoro_check(wifi != nullptr);
  if (wifi->state == state) {
    return;
  }
  static const char* const names[] = {"Disconnected", "Connected", "Reconnecting"};
  wifi->state = state;
  // Publishes a pointer to wifi->state itself, so a subscriber reads the field as it stands.
  qoro_pubsub_publish(wifi->event_pubsub, &wifi->state);
  QORO_LOG_I(TAG, "Link state: %s", state < WifiBackendStateMax ? names[state] : "?");
}

// Sets everything up on the calling thread, then runs the event loop there. Returns 0 only if the
// loop ever stops.
extern "C" int32_t wifi_srv(void* context) {
  (void)context;
  Wifi* wifi = wifi_alloc();
  qoro_event_loop_run(wifi->event_loop);
  return 0;
}

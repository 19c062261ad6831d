// The Wi-Fi service lends the network processor to test tools and takes it back.
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/event_flag.h"
#include "qoro/core/log.h"
#include "qoro/core/message_queue.h"
#include "qoro/core/record.h"
#include "services/wifi/wifi_backend_i.h"
#include "services/wifi/wifi_radio.h"
#include "sl_net.h"

#define TAG "Wifi"

namespace {

constexpr uint32_t kDone = 0x1;

// The service the loans go to, set once at start-up.
Wifi* lender = nullptr;

bool same_borrower(const char* a, const char* b) {
  return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

const char* current_borrower(Wifi* wifi) {
  return __atomic_load_n(&wifi->radio_borrower, __ATOMIC_SEQ_CST);
}

void set_borrower(Wifi* wifi, const char* borrower, WifiRadioLoan loan) {
  wifi->radio_loan = loan;
  __atomic_store_n(&wifi->radio_borrower, borrower, __ATOMIC_SEQ_CST);
}

// Waits until the service exists, then hands it `type` and waits for the answer.
bool post_and_wait(WifiEventType type, const char* borrower, WifiRadioLoan loan) {
  qoro_check(borrower != nullptr);
  qoro_record_open(WIFI_RECORD);
  qoro_record_close(WIFI_RECORD);
  qoro_check(lender != nullptr);
  bool lent = false;
  WifiEvent event = {};
  event.type = type;
  event.radio.borrower = borrower;
  event.radio.loan = loan;
  event.radio.lent = &lent;
  event.radio.api_lock = qoro_event_flag_alloc();
  qoro_check(qoro_message_queue_put(lender->event_queue, &event, QoroWaitForever) ==
             QoroStatusOk);
  qoro_event_flag_wait(event.radio.api_lock, kDone, QoroFlagWaitAny, QoroWaitForever);
  qoro_event_flag_free(event.radio.api_lock);
  return lent;
}

// The service's own use of the radio ends: leave the network, tell the host, shut it down.
void give_up_radio(Wifi* wifi) {
  if (wifi->scan_in_progress) {
    wifi->scan_in_progress = false;
    WifiResponse response = {};
    response.type = WifiRequestTypeScan;
    response.status = WifiStatusError;
    wifi_send_response(wifi, &response);
  }
  if (wifi->state == WifiBackendStateConnected) {
    // The interface goes down and the station leaves its network.
    const sl_status_t status = sl_net_down(SL_NET_WIFI_CLIENT_INTERFACE);
    if (status != SL_STATUS_OK) {
      QORO_LOG_E(TAG, "Failed to bring Wifi interface DOWN: %lX", (unsigned long)status);
    }
  }
  if (wifi->state != WifiBackendStateDisconnected) {
    wifi_set_state(wifi, WifiBackendStateDisconnected);
    qoro_event_loop_timer_stop(wifi->info_timer);
    qoro_event_loop_pend_callback(wifi->event_loop, wifi_backend_info_callback, wifi);
  }
  const sl_status_t status = sl_net_deinit(SL_NET_WIFI_CLIENT_INTERFACE);
  if (status != SL_STATUS_OK && status != SL_STATUS_NOT_INITIALIZED) {
    QORO_LOG_E(TAG, "Failed to shut the radio down: %lX", (unsigned long)status);
  }
}

// The radio comes back from its borrower: boot it for the service again.
void take_back_radio(Wifi* wifi) {
  const char* borrower = wifi->radio_borrower;
  // The borrower may have left it running in its own mode.
  const sl_status_t down = sl_net_deinit(SL_NET_WIFI_CLIENT_INTERFACE);
  if (down != SL_STATUS_OK && down != SL_STATUS_NOT_INITIALIZED) {
    QORO_LOG_E(TAG, "Failed to shut the radio down: %lX", (unsigned long)down);
  }
  set_borrower(wifi, nullptr, WifiRadioLoanUntilReturned);
  const sl_status_t status = wifi_init_driver(wifi);
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed to initialise Wifi: %lX", (unsigned long)status);
    return;
  }
  QORO_LOG_I(TAG, "Radio back from %s", borrower);
}

bool lend(Wifi* wifi, const char* borrower, WifiRadioLoan loan) {
  const char* holder = wifi->radio_borrower;
  if (same_borrower(holder, borrower)) {
    wifi->radio_loan = loan;
    return true;
  }
  if (holder != nullptr) {
    if (wifi->radio_loan == WifiRadioLoanUntilReturned) {
      QORO_LOG_W(TAG, "Radio already lent to %s, not to %s", holder, borrower);
      return false;
    }
    // The previous borrower left it in its own mode: shut that down for the new one.
    const sl_status_t status = sl_net_deinit(SL_NET_WIFI_CLIENT_INTERFACE);
    if (status != SL_STATUS_OK && status != SL_STATUS_NOT_INITIALIZED) {
      QORO_LOG_E(TAG, "Failed to shut the radio down: %lX", (unsigned long)status);
    }
    QORO_LOG_I(TAG, "Radio passes from %s to %s", holder, borrower);
  } else {
    give_up_radio(wifi);
    QORO_LOG_I(TAG, "Radio lent to %s", borrower);
  }
  set_borrower(wifi, borrower, loan);
  return true;
}

}  // namespace

extern "C" void wifi_radio_attach(Wifi* wifi) {
  qoro_check(wifi != nullptr && lender == nullptr);
  lender = wifi;
}

extern "C" void wifi_radio_event_handler(Wifi* wifi,
                                         WifiEventType type,
                                         const WifiRadioEvent* event) {
  qoro_check(wifi != nullptr && event != nullptr && event->api_lock != nullptr);
  if (type == WifiEventTypeRadioLend) {
    *event->lent = lend(wifi, event->borrower, event->loan);
  } else if (same_borrower(wifi->radio_borrower, event->borrower)) {
    take_back_radio(wifi);
  }
  qoro_event_flag_set(event->api_lock, kDone);
}

extern "C" bool wifi_radio_request_allowed(Wifi* wifi, uint8_t type) {
  if (wifi->radio_borrower == nullptr || type == WifiRequestTypeInit) {
    return true;
  }
  if (wifi->radio_loan == WifiRadioLoanUntilHostAsks) {
    QORO_LOG_I(TAG, "The host needs the radio: taking it back from %s", wifi->radio_borrower);
    take_back_radio(wifi);
    return true;
  }
  QORO_LOG_W(TAG, "Radio lent to %s: request %u refused", wifi->radio_borrower, type);
  return false;
}

extern "C" bool wifi_radio_lend(const char* borrower, WifiRadioLoan loan) {
  return post_and_wait(WifiEventTypeRadioLend, borrower, loan);
}

extern "C" void wifi_radio_return(const char* borrower) {
  post_and_wait(WifiEventTypeRadioReturn, borrower, WifiRadioLoanUntilReturned);
}

extern "C" bool wifi_radio_is_lent_to(const char* borrower) {
  qoro_check(borrower != nullptr);
  return lender != nullptr && same_borrower(current_borrower(lender), borrower);
}

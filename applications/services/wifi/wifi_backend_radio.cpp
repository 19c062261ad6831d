// The Wi-Fi service lends the network processor to test tools and takes it back.
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/event_flag.h"
#include "qoro/core/log.h"
#include "qoro/core/message_queue.h"
#include "qoro/core/pubsub.h"
#include "qoro/core/record.h"
#include "services/intercom/intercom.h"
#include "services/wifi/wifi_backend_i.h"
#include "services/wifi/wifi_radio.h"
#include "sl_net.h"

#define TAG "Wifi"

namespace {

constexpr uint32_t kDone = 0x1;

// The service the loans go to, set once at start-up.
Wifi* lender = nullptr;

// The other user of the network processor (wifi_radio_set_hooks).
struct Hooks {
  WifiRadioHook before_lend;
  WifiRadioHook after_return;
  void* context;
};
// Published whole: a setter fills a slot, then points `hooks` at it.
Hooks hook_slots[2] = {};
unsigned hook_next = 0;
const Hooks* hooks = nullptr;

Hooks current_hooks() {
  const Hooks* h = __atomic_load_n(&hooks, __ATOMIC_ACQUIRE);
  return h != nullptr ? *h : Hooks{};
}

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
sl_status_t post_and_wait(WifiEventType type, const char* borrower, WifiRadioLoan loan) {
  qoro_check(borrower != nullptr);
  qoro_record_open(WIFI_RECORD);
  qoro_record_close(WIFI_RECORD);
  qoro_check(lender != nullptr);
  sl_status_t status = SL_STATUS_FAIL;
  WifiEvent event = {};
  event.type = type;
  event.radio.borrower = borrower;
  event.radio.loan = loan;
  event.radio.status = &status;
  event.radio.api_lock = qoro_event_flag_alloc();
  qoro_check(qoro_message_queue_put(lender->event_queue, &event, QoroWaitForever) == QoroStatusOk);
  qoro_event_flag_wait(event.radio.api_lock, kDone, QoroFlagWaitAny, QoroWaitForever);
  qoro_event_flag_free(event.radio.api_lock);
  return status;
}

// On "IntercomSrv": the host re-synced the link. A loan from before ends at the host's next
// Wi-Fi request.
void wifi_radio_link_event(const void* message, void* context) {
  auto* wifi = static_cast<Wifi*>(context);
  const auto* event = static_cast<const IntercomEvent*>(message);
  if (event->type == IntercomEventTypeSyncStateChanged && event->is_in_sync) {
    __atomic_store_n(&wifi->radio_host_resynced, true, __ATOMIC_SEQ_CST);
  }
}

// The service's own use of the radio ends: leave the network, tell the host, shut it down.
void give_up_radio(Wifi* wifi) {
  if (wifi->scan_in_progress) {
    wifi->scan_in_progress = false;
    WifiResponseBuffer buffer;
    WifiResponse& response = *buffer.response;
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

// The radio comes back from its borrower: shut down what it left running, boot it for the
// service again. Returns the status of the shut-down.
sl_status_t take_back_radio(Wifi* wifi) {
  const char* borrower = wifi->radio_borrower;
  const sl_status_t down = sl_net_deinit(SL_NET_WIFI_CLIENT_INTERFACE);
  if (down != SL_STATUS_OK && down != SL_STATUS_NOT_INITIALIZED) {
    QORO_LOG_E(TAG, "Failed to shut the radio down: %lX", (unsigned long)down);
  }
  set_borrower(wifi, nullptr, WifiRadioLoanUntilReturned);
  const sl_status_t status = wifi_init_driver(wifi);
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed to initialise Wifi: %lX", (unsigned long)status);
    return down;
  }
  QORO_LOG_I(TAG, "Radio back from %s", borrower);
  // The network processor booted afresh: its Bluetooth LE side knows nothing of before.
  const Hooks h = current_hooks();
  if (h.after_return != nullptr) {
    h.after_return(h.context);
  }
  return down;
}

bool lend(Wifi* wifi, const char* borrower, WifiRadioLoan loan) {
  const char* holder = wifi->radio_borrower;
  if (same_borrower(holder, borrower)) {
    wifi->radio_loan = loan;
    return true;
  }
  if (holder != nullptr) {
    if (wifi->radio_loan == WifiRadioLoanUntilReturned &&
        !__atomic_load_n(&wifi->radio_host_resynced, __ATOMIC_SEQ_CST)) {
      QORO_LOG_W(TAG, "Radio already lent to %s, not to %s", holder, borrower);
      return false;
    }
    // The previous borrower left it in its own mode, or lost its session with the host's
    // re-sync: shut that down for the new one.
    const sl_status_t status = sl_net_deinit(SL_NET_WIFI_CLIENT_INTERFACE);
    if (status != SL_STATUS_OK && status != SL_STATUS_NOT_INITIALIZED) {
      QORO_LOG_E(TAG, "Failed to shut the radio down: %lX", (unsigned long)status);
    }
    QORO_LOG_I(TAG, "Radio passes from %s to %s", holder, borrower);
  } else {
    const Hooks h = current_hooks();
    if (h.before_lend != nullptr) {
      h.before_lend(h.context);
    }
    give_up_radio(wifi);
    QORO_LOG_I(TAG, "Radio lent to %s", borrower);
  }
  set_borrower(wifi, borrower, loan);
  __atomic_store_n(&wifi->radio_host_resynced, false, __ATOMIC_SEQ_CST);
  return true;
}

}  // namespace

extern "C" void wifi_radio_attach(Wifi* wifi) {
  qoro_check(wifi != nullptr && lender == nullptr);
  lender = wifi;
  qoro_pubsub_subscribe(intercom_get_pubsub(wifi->intercom), wifi_radio_link_event, wifi);
}

extern "C" void wifi_radio_event_handler(Wifi* wifi,
                                         WifiEventType type,
                                         const WifiRadioEvent* event) {
  qoro_check(wifi != nullptr && event != nullptr && event->api_lock != nullptr);
  if (type == WifiEventTypeRadioLend) {
    *event->status = lend(wifi, event->borrower, event->loan) ? SL_STATUS_OK : SL_STATUS_BUSY;
  } else if (same_borrower(wifi->radio_borrower, event->borrower)) {
    *event->status = take_back_radio(wifi);
  } else {
    *event->status = SL_STATUS_INVALID_STATE;
  }
  qoro_event_flag_set(event->api_lock, kDone);
}

extern "C" bool wifi_radio_request_allowed(Wifi* wifi, uint8_t type) {
  if (wifi->radio_borrower == nullptr || type == WifiRequestTypeInit) {
    return true;
  }
  if (wifi->radio_loan == WifiRadioLoanUntilHostAsks ||
      __atomic_load_n(&wifi->radio_host_resynced, __ATOMIC_SEQ_CST)) {
    QORO_LOG_I(TAG, "The host needs the radio: taking it back from %s", wifi->radio_borrower);
    take_back_radio(wifi);
    return true;
  }
  QORO_LOG_W(TAG, "Radio lent to %s: request %u refused", wifi->radio_borrower, type);
  return false;
}

extern "C" bool wifi_radio_lend(const char* borrower, WifiRadioLoan loan) {
  return post_and_wait(WifiEventTypeRadioLend, borrower, loan) == SL_STATUS_OK;
}

extern "C" sl_status_t wifi_radio_return(const char* borrower) {
  return post_and_wait(WifiEventTypeRadioReturn, borrower, WifiRadioLoanUntilReturned);
}

extern "C" void wifi_radio_set_hooks(WifiRadioHook before_lend,
                                     WifiRadioHook after_return,
                                     void* context) {
  Hooks* slot = &hook_slots[hook_next++ % 2];
  *slot = Hooks{before_lend, after_return, context};
  __atomic_store_n(&hooks, slot, __ATOMIC_RELEASE);
}

extern "C" bool wifi_radio_is_lent_to(const char* borrower) {
  qoro_check(borrower != nullptr);
  return lender != nullptr && same_borrower(current_borrower(lender), borrower);
}

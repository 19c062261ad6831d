// ble_ibeacon: a connectable iBeacon, its worker thread and its nested shell.
#include "system/ble_ibeacon/ble_ibeacon.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli/shell/cli_shell.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "qoro/core/mutex.h"
#include "qoro/core/string.h"
#include "qoro/core/thread.h"
#include "rsi_ble_apis.h"
#include "rsi_bt_common_apis.h"
#include "services/wifi/wifi_radio.h"
#include "sl_wifi.h"
#include "system/ble_tool_common/ble_tool_common.h"

// Runs a connectable iBeacon as a tool on a borrowed radio. The command borrows the network
// processor and starts a worker thread that boots it with its own configuration, sets the name,
// advertising data and scan response, starts advertising, and then waits on thread flags. The
// SDK's GAP callbacks do no work of their own: under a mutex they copy the peer address and status
// into the running app and raise a flag. The worker does the slow work (reading RSSI, querying the
// device state, advertising again) on its own thread. When the shell ends, the worker clears the
// shared pointer and shuts the processor down, and the command frees the app and returns the
// radio.
#define TAG "BLEiBeaconApp"

namespace {

// The loan is held under this name; lending and returning must pass the same string.
constexpr const char* kBorrower = "ble_ibeacon";
// Distinct flag bits, so a connect and a disconnect raised before the worker wakes arrive together
// in one wait.
constexpr uint32_t kFlagConnected = 0x1;
constexpr uint32_t kFlagDisconnected = 0x2;
// Handed to ble_tool_worker_run. This bit only ends the wait; the loop itself tests worker.exit.
constexpr uint32_t kFlagExit = 0x4;
// Pause between failed advertising requests in advertise_again.
constexpr uint32_t kAdvertiseRetryMs = 100;
// Also copied in as the local name; sizeof counts the terminator, so these 10 characters take 11
// bytes.
constexpr char kName[] = "iBeaconVYX";

// The worker passes this boot configuration to sl_wifi_init in place of the Wi-Fi service's own.
constexpr sl_wifi_device_configuration_t ibeacon_configuration =
    ble_tool_configuration(SL_SI91X_WLAN_BLE_MODE, 0x80000004, 0x4000001);

// Flags, then Apple's manufacturer data: iBeacon type and length, proximity UUID, major, minor,
// measured power.
uint8_t advertising_data[30] = {0x02, 0x01, 0x02, 0x1A, 0xFF, 0x4C, 0x00, 0x02, 0x15, 0xFB,
                                0x0B, 0x57, 0xA2, 0x82, 0x28, 0x44, 0xCD, 0x91, 0x3A, 0x94,
                                0xA1, 0x22, 0xBA, 0x12, 0x06, 0x11, 0x22, 0x33, 0x44, 0x33};
// Flags and the complete local name, then zeros.
uint8_t scan_response_data[31] = {
    0x02, 0x01, 0x06, 0x0B, 0x09, 'i', 'B', 'e', 'a', 'c', 'o', 'n', 'V', 'Y', 'X'};

// Per-run state. The GAP callbacks write the peer address and status through `running` under
// callback_lock, and the worker reads them after a flag.
struct BLEiBeaconApp {
  BleToolWorker worker;
  uint8_t peer[RSI_DEV_ADDR_LEN];
  uint16_t status;
};

// The GAP callbacks reach the running tool through this pointer, under the lock.
QoroMutex* callback_lock = nullptr;
// Set by the command once the worker is allocated and cleared by the worker before deinit; a
// callback that finds it null drops the event.
BLEiBeaconApp* running = nullptr;

// Called from the SDK's callbacks. Holding the lock means the worker never reads a half-written
// address. When several events arrive between two wakes, their flags accumulate but only the last
// address and status are kept.
void raise(const uint8_t* address, uint16_t status, uint32_t flag) {
  qoro_mutex_acquire(callback_lock, QoroWaitForever);
  if (running != nullptr) {
    memcpy(running->peer, address, RSI_DEV_ADDR_LEN);
    running->status = status;
    qoro_thread_flags_set(qoro_thread_get_id(running->worker.thread), flag);
  }
  qoro_mutex_release(callback_lock);
}

void on_connect(rsi_ble_event_conn_status_t* event) {
  raise(event->dev_addr, event->status, kFlagConnected);
}
void on_enhanced_connect(rsi_ble_event_enhance_conn_status_t* event) {
  raise(event->dev_addr, event->status, kFlagConnected);
}
// The disconnect reason goes into the same status field that a connect's status uses.
void on_disconnect(rsi_ble_event_disconnect_t* event, uint16_t reason) {
  raise(event->dev_addr, reason, kFlagDisconnected);
}

// Advertises until the radio takes the request (or the tool ends).
void advertise_again(BLEiBeaconApp* app) {
  // Example: two failures and then a success print two error lines, wait about 200 ms in total,
  // then print the start line. If the tool is leaving, it returns after the failed try without
  // printing the start line.
  for (;;) {
    const int32_t status = rsi_ble_start_advertising();
    if (status == RSI_SUCCESS) {
      break;
    }
    ble_tool_notify(&app->worker,
                    "Failed to start advertising, error code : %lx",
                    static_cast<unsigned long>(status));
    if (app->worker.exit) {
      return;
    }
    qoro_delay_ms(kAdvertiseRetryMs);
  }
  ble_tool_notify(&app->worker, "Start advertising ...");
}

// Sets the radio up and advertises; false (with the reason shown) when it cannot.
bool set_up(BLEiBeaconApp* app) {
  // The borrowed radio arrives shut down, so the tool boots it itself with its own configuration
  // and the default event handler.
  sl_status_t status = sl_wifi_init(&ibeacon_configuration, nullptr, sl_wifi_default_event_handler);
  if (status != SL_STATUS_OK) {
    ble_tool_notify(&app->worker,
                    "Wi-Fi Initialization Failed, Error Code : 0x%lX",
                    static_cast<unsigned long>(status));
    return false;
  }
  ble_tool_notify(&app->worker, "Wi-Fi coex mode initialization is successful");
  // A failed version read is only reported; setup carries on.
  status = ble_tool_notify_firmware_version(&app->worker);
  if (status != SL_STATUS_OK) {
    ble_tool_notify(&app->worker,
                    "Firmware version Failed, Error Code : 0x%lX",
                    static_cast<unsigned long>(status));
  }
  // Registered after init so that connect, enhanced-connect and disconnect events reach raise; the
  // null slots are left unhandled.
  rsi_ble_gap_register_callbacks(
      nullptr, on_connect, on_disconnect, nullptr, nullptr, on_enhanced_connect, nullptr, nullptr);
  uint8_t address[RSI_DEV_ADDR_LEN] = {};
  int32_t result = rsi_bt_get_local_device_address(address);
  if (result != RSI_SUCCESS) {
    ble_tool_notify(
        &app->worker, "Get local device address failed = %lx", static_cast<unsigned long>(result));
    return false;
  }
  uint8_t text[18];
  rsi_6byte_dev_address_to_ascii(text, address);
  ble_tool_notify(&app->worker, "Local device address %s", reinterpret_cast<const char*>(text));
  // A writable copy of the constant name for the SDK call, terminator included.
  uint8_t name[sizeof(kName)];
  memcpy(name, kName, sizeof(kName));
  result = rsi_bt_set_local_name(name);
  if (result != RSI_SUCCESS) {
    ble_tool_notify(&app->worker,
                    "Failed to set local name, error code : %lx",
                    static_cast<unsigned long>(result));
    return false;
  }
  rsi_bt_resp_get_local_name_t local = {};
  // The name is read back so that the line shown is the name the radio holds.
  result = rsi_bt_get_local_name(&local);
  if (result != RSI_SUCCESS) {
    ble_tool_notify(&app->worker,
                    "Failed to get local name, error code : %lx",
                    static_cast<unsigned long>(result));
    return false;
  }
  ble_tool_notify(&app->worker, "Local name set to: %s", reinterpret_cast<const char*>(local.name));
  ble_tool_notify(&app->worker, "Start advertising ...");
  // Advertising data and scan response go in before advertising starts. The first failing step
  // ends setup with false, and nothing after it runs.
  result = rsi_ble_set_advertise_data(advertising_data, sizeof(advertising_data));
  if (result != RSI_SUCCESS) {
    ble_tool_notify(&app->worker,
                    "Set Advertise Data Failed, error code : %lx",
                    static_cast<unsigned long>(result));
    return false;
  }
  ble_tool_notify(&app->worker, "Set Advertise Data Success");
  result = rsi_ble_set_scan_response_data(scan_response_data, sizeof(scan_response_data));
  if (result != RSI_SUCCESS) {
    ble_tool_notify(&app->worker,
                    "Set Scan Response Data Failed, error code : %lx",
                    static_cast<unsigned long>(result));
    return false;
  }
  ble_tool_notify(&app->worker, "Set Scan Response Data Success");
  result = rsi_ble_start_advertising();
  if (result != RSI_SUCCESS) {
    ble_tool_notify(&app->worker,
                    "Failed to start advertising, error code : %lx",
                    static_cast<unsigned long>(result));
    return false;
  }
  ble_tool_notify(&app->worker, "Start advertising ...");
  return true;
}

// "BLEiBeaconAppWorker".
int32_t ble_ibeacon_worker(void* context) {
  // Runs setup once, then handles one wake per loop pass until worker.exit is set.
  auto* app = static_cast<BLEiBeaconApp*>(context);
  // After a failed step the beacon does nothing more: the worker waits for the tool's end.
  const bool ready = set_up(app);
  QORO_LOG_D(TAG, "Worker Start");
  // worker.exit is tested on each wake; kFlagExit only ends the wait so that this test runs.
  while (!app->worker.exit) {
    const uint32_t flags = qoro_thread_flags_wait(
        kFlagConnected | kFlagDisconnected | kFlagExit, QoroFlagWaitAny, QoroWaitForever);
    // A wait error, the exit bit or a failed setup skips the handling; after a failed setup the
    // loop just sleeps until exit.
    if ((flags & QoroFlagError) != 0 || (flags & kFlagExit) != 0 || !ready) {
      continue;
    }
    // The peer is copied out under the lock so that a callback arriving during the slow SDK calls
    // cannot change it while it is in use.
    qoro_mutex_acquire(callback_lock, QoroWaitForever);
    uint8_t peer[RSI_DEV_ADDR_LEN];
    memcpy(peer, app->peer, sizeof(peer));
    qoro_mutex_release(callback_lock);
    if ((flags & kFlagConnected) != 0) {
      uint8_t text[18];
      rsi_6byte_dev_address_to_ascii(text, peer);
      int8_t rssi = 0;
      // If the read fails, rssi stays 0 and the connect line still prints, showing 0.
      const int32_t status = rsi_bt_get_rssi(peer, &rssi);
      if (status != RSI_SUCCESS) {
        ble_tool_notify(&app->worker,
                        "Failed to read RSSI, error code : %lx",
                        static_cast<unsigned long>(status));
      }
      ble_tool_notify(&app->worker,
                      "Connected to address : %s RSSI : %d",
                      reinterpret_cast<const char*>(text),
                      rssi);
    }
    // Tested after the connect branch, so a connect and a disconnect caught in one wake are
    // printed in that order.
    if ((flags & kFlagDisconnected) != 0) {
      ble_tool_notify(&app->worker, "Disconnected");
      uint8_t state = 0;
      const int32_t status = rsi_ble_get_device_state(&state);
      if (status != RSI_SUCCESS) {
        ble_tool_notify(&app->worker,
                        "Failed to get device state, error code : %lx",
                        static_cast<unsigned long>(status));
      }
      // Advertising restarts whether or not the state query succeeded.
      advertise_again(app);
    }
  }
  // Cleared before deinit, so any callback from here on finds null and leaves the app alone.
  qoro_mutex_acquire(callback_lock, QoroWaitForever);
  running = nullptr;
  qoro_mutex_release(callback_lock);
  // The worker shuts the processor down itself; the command then only hands the radio back.
  sl_wifi_deinit();
  QORO_LOG_D(TAG, "Worker Stop");
  return 0;
}

void ble_ibeacon_motd(void* context) {
  (void)context;
  printf(
      "\r\n"
      "+---------------------------------+\r\n"
      "|  Welcome to BLE iBeacon shell!  |\r\n"
      "+---------------------------------+\r\n"
      "This application emulates an iBeacon beacon named \"iBeaconVYX\" with the ability to "
      "connect to it\r\n"
      "Run `help` or `?` to list available commands\r\n");
}

}  // namespace

extern "C" void ble_ibeacon_app(PipeSide* pipe, QoroString* args, void* context) {
  (void)args;
  (void)context;
  QORO_LOG_I(TAG, "Starting");
  // Nothing else is set up when the radio cannot be borrowed.
  if (!ble_tool_borrow_radio(kBorrower)) {
    return;
  }
  // Allocated on the first run and kept for later runs.
  if (callback_lock == nullptr) {
    callback_lock = qoro_mutex_alloc(QoroMutexTypeNormal);
  }
  auto* app = static_cast<BLEiBeaconApp*>(malloc(sizeof(BLEiBeaconApp)));
  ble_tool_worker_alloc(&app->worker,
                        pipe,
                        ble_ibeacon_motd,
                        "ibeacon",
                        "BLEiBeaconAppWorker",
                        ble_ibeacon_worker,
                        app);
  // Published only after the worker is allocated; until then, callbacks drop their events.
  qoro_mutex_acquire(callback_lock, QoroWaitForever);
  running = app;
  qoro_mutex_release(callback_lock);
  // Leaving the shell stops the worker, which shuts the network processor down.
  ble_tool_worker_run(&app->worker, kFlagExit);
  // Freed once ble_tool_worker_run returns; the radio then goes back under the same borrower name.
  free(app);
  wifi_radio_return(kBorrower);
}

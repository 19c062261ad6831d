// ble_ibeacon: a connectable iBeacon, its worker thread and its nested shell.
#include "system/ble_ibeacon/ble_ibeacon.h"

#include <stdarg.h>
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

#define TAG "BLEiBeaconApp"

namespace {

constexpr const char* kBorrower = "ble_ibeacon";
constexpr size_t kWorkerStack = 2048;
constexpr uint32_t kFlagConnected = 0x1;
constexpr uint32_t kFlagDisconnected = 0x2;
constexpr uint32_t kFlagExit = 0x4;
constexpr uint32_t kAdvertiseRetryMs = 100;
constexpr char kName[] = "iBeaconVYX";

const sl_wifi_device_configuration_t ibeacon_configuration = {
    .boot_option = LOAD_NWP_FW,
    .band = SL_SI91X_WIFI_BAND_2_4GHZ,
    .region_code = US,
    .boot_config =
        {
            .oper_mode = SL_SI91X_CLIENT_MODE,
            .coex_mode = SL_SI91X_WLAN_BLE_MODE,
            .feature_bit_map = 0xB0,
            .tcp_ip_feature_bit_map = 0x80000004,
            .custom_feature_bit_map = 0x80000000,
            .ext_custom_feature_bit_map = 0xA0480000,
            .bt_feature_bit_map = 0xC0000000,
            .ext_tcp_ip_feature_bit_map = 0x80000000,
            .ble_feature_bit_map = 0xE81E1A50,
            .ble_ext_feature_bit_map = 0x4A02,
            .config_feature_bit_map = 0x4000001,
        },
    .ta_pool = {1, 1, 1},
};

// Flags, then Apple's manufacturer data: iBeacon type and length, proximity UUID, major, minor,
// measured power.
uint8_t advertising_data[30] = {0x02, 0x01, 0x02, 0x1A, 0xFF, 0x4C, 0x00, 0x02, 0x15, 0xFB,
                                0x0B, 0x57, 0xA2, 0x82, 0x28, 0x44, 0xCD, 0x91, 0x3A, 0x94,
                                0xA1, 0x22, 0xBA, 0x12, 0x06, 0x11, 0x22, 0x33, 0x44, 0x33};
// Flags and the complete local name, then zeros.
uint8_t scan_response_data[31] = {
    0x02, 0x01, 0x06, 0x0B, 0x09, 'i', 'B', 'e', 'a', 'c', 'o', 'n', 'V', 'Y', 'X'};

struct BLEiBeaconApp {
  CliShell* shell;
  QoroThread* thread;
  QoroString* msg;
  volatile bool exit;
  uint8_t peer[RSI_DEV_ADDR_LEN];
  uint16_t status;
};

// The GAP callbacks reach the running tool through this pointer, under the lock.
QoroMutex* callback_lock = nullptr;
BLEiBeaconApp* running = nullptr;

void raise(const uint8_t* address, uint16_t status, uint32_t flag) {
  qoro_mutex_acquire(callback_lock, QoroWaitForever);
  if (running != nullptr) {
    memcpy(running->peer, address, RSI_DEV_ADDR_LEN);
    running->status = status;
    qoro_thread_flags_set(qoro_thread_get_id(running->thread), flag);
  }
  qoro_mutex_release(callback_lock);
}

void on_connect(rsi_ble_event_conn_status_t* event) {
  raise(event->dev_addr, event->status, kFlagConnected);
}
void on_enhanced_connect(rsi_ble_event_enhance_conn_status_t* event) {
  raise(event->dev_addr, event->status, kFlagConnected);
}
void on_disconnect(rsi_ble_event_disconnect_t* event, uint16_t reason) {
  raise(event->dev_addr, reason, kFlagDisconnected);
}

void notify(BLEiBeaconApp* app, const char* format, ...) __attribute__((format(printf, 2, 3)));
void notify(BLEiBeaconApp* app, const char* format, ...) {
  va_list args;
  va_start(args, format);
  qoro_string_vprintf(app->msg, format, args);
  va_end(args);
  cli_shell_notification_print(app->shell, qoro_string_get_cstr(app->msg));
}

// Advertises until the radio takes the request (or the tool ends).
void advertise_again(BLEiBeaconApp* app) {
  for (;;) {
    const int32_t status = rsi_ble_start_advertising();
    if (status == RSI_SUCCESS) {
      break;
    }
    notify(
        app, "Failed to start advertising, error code : %lx", static_cast<unsigned long>(status));
    if (app->exit) {
      return;
    }
    qoro_delay_ms(kAdvertiseRetryMs);
  }
  notify(app, "Start advertising ...");
}

// Sets the radio up and advertises; false (with the reason shown) when it cannot.
bool set_up(BLEiBeaconApp* app) {
  sl_status_t status = sl_wifi_init(&ibeacon_configuration, nullptr, sl_wifi_default_event_handler);
  if (status != SL_STATUS_OK) {
    notify(
        app, "Wi-Fi Initialization Failed, Error Code : 0x%lX", static_cast<unsigned long>(status));
    return false;
  }
  notify(app, "Wi-Fi coex mode initialization is successful");
  sl_wifi_firmware_version_t v = {};
  status = sl_wifi_get_firmware_version(&v);
  if (status != SL_STATUS_OK) {
    notify(app, "Firmware version Failed, Error Code : 0x%lX", static_cast<unsigned long>(status));
  } else {
    notify(app,
           "Firmware version is: %x%x.%d.%d.%d.%d.%d.%d",
           v.chip_id,
           v.rom_id,
           v.major,
           v.minor,
           v.security_version,
           v.patch_num,
           v.customer_id,
           v.build_num);
  }
  rsi_ble_gap_register_callbacks(
      nullptr, on_connect, on_disconnect, nullptr, nullptr, on_enhanced_connect, nullptr, nullptr);
  uint8_t address[RSI_DEV_ADDR_LEN] = {};
  int32_t result = rsi_bt_get_local_device_address(address);
  if (result != RSI_SUCCESS) {
    notify(app, "Get local device address failed = %lx", static_cast<unsigned long>(result));
    return false;
  }
  uint8_t text[18];
  rsi_6byte_dev_address_to_ascii(text, address);
  notify(app, "Local device address %s", reinterpret_cast<const char*>(text));
  uint8_t name[sizeof(kName)];
  memcpy(name, kName, sizeof(kName));
  result = rsi_bt_set_local_name(name);
  if (result != RSI_SUCCESS) {
    notify(app, "Failed to set local name, error code : %lx", static_cast<unsigned long>(result));
    return false;
  }
  rsi_bt_resp_get_local_name_t local = {};
  result = rsi_bt_get_local_name(&local);
  if (result != RSI_SUCCESS) {
    notify(app, "Failed to get local name, error code : %lx", static_cast<unsigned long>(result));
    return false;
  }
  notify(app, "Local name set to: %s", reinterpret_cast<const char*>(local.name));
  notify(app, "Start advertising ...");
  result = rsi_ble_set_advertise_data(advertising_data, sizeof(advertising_data));
  if (result != RSI_SUCCESS) {
    notify(app, "Set Advertise Data Failed, error code : %lx", static_cast<unsigned long>(result));
    return false;
  }
  notify(app, "Set Advertise Data Success");
  result = rsi_ble_set_scan_response_data(scan_response_data, sizeof(scan_response_data));
  if (result != RSI_SUCCESS) {
    notify(
        app, "Set Scan Response Data Failed, error code : %lx", static_cast<unsigned long>(result));
    return false;
  }
  notify(app, "Set Scan Response Data Success");
  result = rsi_ble_start_advertising();
  if (result != RSI_SUCCESS) {
    notify(
        app, "Failed to start advertising, error code : %lx", static_cast<unsigned long>(result));
    return false;
  }
  notify(app, "Start advertising ...");
  return true;
}

// "BLEiBeaconAppWorker".
int32_t ble_ibeacon_worker(void* context) {
  auto* app = static_cast<BLEiBeaconApp*>(context);
  // After a failed step the beacon does nothing more: the worker waits for the tool's end.
  const bool ready = set_up(app);
  QORO_LOG_D(TAG, "Worker Start");
  while (!app->exit) {
    const uint32_t flags = qoro_thread_flags_wait(
        kFlagConnected | kFlagDisconnected | kFlagExit, QoroFlagWaitAny, QoroWaitForever);
    if ((flags & QoroFlagError) != 0 || (flags & kFlagExit) != 0 || !ready) {
      continue;
    }
    qoro_mutex_acquire(callback_lock, QoroWaitForever);
    uint8_t peer[RSI_DEV_ADDR_LEN];
    memcpy(peer, app->peer, sizeof(peer));
    qoro_mutex_release(callback_lock);
    if ((flags & kFlagConnected) != 0) {
      uint8_t text[18];
      rsi_6byte_dev_address_to_ascii(text, peer);
      int8_t rssi = 0;
      const int32_t status = rsi_bt_get_rssi(peer, &rssi);
      if (status != RSI_SUCCESS) {
        notify(app, "Failed to read RSSI, error code : %lx", static_cast<unsigned long>(status));
      }
      notify(app, "Connected to address : %s RSSI : %d", reinterpret_cast<const char*>(text), rssi);
    }
    if ((flags & kFlagDisconnected) != 0) {
      notify(app, "Disconnected");
      uint8_t state = 0;
      const int32_t status = rsi_ble_get_device_state(&state);
      if (status != RSI_SUCCESS) {
        notify(app,
               "Failed to get device state, error code : %lx",
               static_cast<unsigned long>(status));
      }
      advertise_again(app);
    }
  }
  qoro_mutex_acquire(callback_lock, QoroWaitForever);
  running = nullptr;
  qoro_mutex_release(callback_lock);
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
  if (!wifi_radio_lend(kBorrower, WifiRadioLoanUntilReturned)) {
    printf("\033[31mThe network processor is in use by another tool\033[0m\r\n");
    return;
  }
  if (callback_lock == nullptr) {
    callback_lock = qoro_mutex_alloc(QoroMutexTypeNormal);
  }
  auto* app = static_cast<BLEiBeaconApp*>(malloc(sizeof(BLEiBeaconApp)));
  app->msg = qoro_string_alloc();
  app->exit = false;
  CliRegistry* registry = cli_registry_alloc();
  app->shell = cli_shell_alloc(ble_ibeacon_motd, app, pipe, registry, nullptr);
  cli_shell_set_prompt(app->shell, "ibeacon");
  app->thread = qoro_thread_alloc_ex("BLEiBeaconAppWorker", kWorkerStack, ble_ibeacon_worker, app);
  qoro_mutex_acquire(callback_lock, QoroWaitForever);
  running = app;
  qoro_mutex_release(callback_lock);
  cli_shell_start(app->shell);
  qoro_thread_start(app->thread);
  cli_shell_join(app->shell);
  // Leaving the shell stops the worker, which shuts the network processor down.
  app->exit = true;
  qoro_thread_flags_set(qoro_thread_get_id(app->thread), kFlagExit);
  qoro_thread_join(app->thread);
  qoro_thread_free(app->thread);
  cli_shell_free(app->shell);
  cli_registry_free(registry);
  qoro_string_free(app->msg);
  free(app);
  wifi_radio_return(kBorrower);
}

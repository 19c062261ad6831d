// ble_usart_echo: a serial-style GATT service that echoes writes, its worker and nested shell.
#include "system/ble_usart_echo/ble_usart_echo.h"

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

#define TAG "BLE_USART_Echo_App"

namespace {

// The name for borrowing and returning the network processor; ble_usart_echo_app uses it for both
// calls.
constexpr const char* kBorrower = "ble_usart_echo";
constexpr const char* kRed = "\033[31m";
constexpr const char* kOff = "\033[0m";
// Local name set on the radio and shown in the motd; the advertising data spells the same name
// byte by byte, so the two must change together.
constexpr char kName[] = "VYX_Usart_Echo";
// MTU requested in the exchange sent on each connection.
constexpr uint8_t kMtu = 240;
// Used as both the minimum and the maximum interval of the connection parameter update.
constexpr uint16_t kConnectionInterval = 8;
constexpr uint16_t kConnectionLatency = 0;
constexpr uint16_t kSupervisionTimeout = 2000;
// Together with kTxTime, the data length asked for when the peer's features show data length
// support.
constexpr uint16_t kTxOctets = 251;
constexpr uint16_t kTxTime = 17040;
constexpr uint8_t kPhy2M = 2;
// Ticks the worker waits after a data length change before it asks for the 2M PHY.
constexpr uint32_t kPhyDelayTicks = 500;
// Bit tested in the first octet of the remote features before the data length request.
constexpr uint8_t kFeatureDataLength = 0x20;  // octet 0
// Bit tested in the second octet of the remote features before a 2M PHY request.
constexpr uint8_t kFeature2M = 0x01;          // octet 1
constexpr uint8_t kBufferMode = 1;
constexpr uint8_t kBufferCount = 1;
// Shared limit for the data-length and PHY retries; their counter is reset on each connection.
constexpr uint8_t kMaxRetries = 5;
constexpr uint32_t kRetryDelayMs = 100;
// Capacity of the write queue filled by on_gatt_write; writes beyond it are dropped with a
// warning.
constexpr size_t kWriteSlots = 8;
// Longest wait for the notification buffer to free up before the echo is tried a second time.
constexpr uint32_t kMoreDataWaitMs = 1000;
constexpr uint16_t kUuidCharacteristic = 0x2803;
constexpr uint16_t kUuidCccd = 0x2902;
constexpr uint8_t kPropRead = 0x02;
constexpr uint8_t kPropWrite = 0x08;
constexpr uint8_t kPropNotify = 0x10;
// Initial value of both characteristics, stored without its terminating zero.
constexpr char kInitialValue[] = "vyx_ble_sampletest";

// Bluetooth LE beside Wi-Fi, whereas ble_test boots for Bluetooth LE alone.
constexpr sl_wifi_device_configuration_t echo_configuration =
    ble_tool_configuration(SL_SI91X_WLAN_BLE_MODE, 0x80000004, 0x1);

// Flags, then the complete local name.
uint8_t advertising_data[19] = {0x02,
                                0x01,
                                0x06,
                                0x0F,
                                0x09,
                                'V',
                                'Y',
                                'X',
                                '_',
                                'U',
                                's',
                                'a',
                                'r',
                                't',
                                '_',
                                'E',
                                'c',
                                'h',
                                'o'};

// State of one run, zeroed by calloc. The SDK callbacks write it through `running` under
// callback_lock, and the worker reads it.
struct BLEUsartEchoApp {
  BleToolWorker worker;
  BLEUsartEchoState state;
  uint16_t ble_att1_val_hndl;  // receive value
  uint16_t ble_att2_val_hndl;  // transmit value
  // Set by on_adv_report and cleared on disconnect; the worker never branches on it.
  uint8_t device_found;
  // Becomes 1 when a connection parameter update completes and 0 again on disconnect; while it is
  // 1, a Connected event skips the update request.
  uint8_t conn_params_updated;
  uint8_t remote_name[RSI_BT_MAX_LOCAL_NAME + 1];
  uint8_t remote_dev_address[RSI_DEV_ADDR_LEN];
  char str_remote_address[18];
  // The latest event records, overwritten by each callback and read by the worker only through
  // snapshot.
  rsi_ble_event_phy_update_t phy_update;
  rsi_ble_event_data_length_update_t data_length;
  rsi_ble_event_conn_update_t conn_update;
  rsi_ble_event_remote_features_t remote_features;
  rsi_ble_event_mtu_t mtu;
  // Writes not yet handled (several can arrive before the worker runs).
  rsi_ble_event_write_t writes[kWriteSlots];
  // Number of queued writes in writes[0..write_count); it changes only under callback_lock.
  size_t write_count;
  // Attempts used by the data-length and PHY retries together, measured against kMaxRetries.
  uint8_t data_length_retries;
};

// The callbacks reach the running tool through this pointer, under the lock.
QoroMutex* callback_lock = nullptr;
// Null outside a run. The worker clears it before shutting the radio down, so late callbacks find
// null and drop their event.
BLEUsartEchoApp* running = nullptr;

// Runs `copy` on the tool under the lock and raises `flag`.
template <typename Copy>
void raise(uint32_t flag, Copy copy) {
  // Holding the lock across the copy and the flag keeps the worker from reading a half-copied
  // record and keeps `running` from being cleared in between.
  qoro_mutex_acquire(callback_lock, QoroWaitForever);
  // With no running tool, the event is dropped and no flag is raised.
  if (running != nullptr) {
    copy(running);
    // The flag is raised after the copy, so the woken worker finds the data already in place.
    qoro_thread_flags_set(qoro_thread_get_id(running->worker.thread), flag);
  }
  qoro_mutex_release(callback_lock);
}

void set_peer(BLEUsartEchoApp* app, const uint8_t* address) {
  // Stores the raw address and its text form together; the worker prints the text and passes the
  // raw bytes to the connection calls.
  memcpy(app->remote_dev_address, address, RSI_DEV_ADDR_LEN);
  rsi_6byte_dev_address_to_ascii(reinterpret_cast<uint8_t*>(app->str_remote_address),
                                 app->remote_dev_address);
}

// ---- SDK callbacks (the SDK's event thread): copy and raise ----

void on_adv_report(rsi_ble_event_adv_report_t* event) {
  // The demo does not scan; a report naming a device is kept as the peer found.
  raise(BLEUsartEchoEvtAdvReport, [event](BLEUsartEchoApp* app) {
    app->device_found = 1;
    set_peer(app, event->dev_addr);
  });
}
void on_connect(rsi_ble_event_conn_status_t* event) {
  raise(BLEUsartEchoEvtConnected,
        [event](BLEUsartEchoApp* app) { set_peer(app, event->dev_addr); });
}
void on_enhanced_connect(rsi_ble_event_enhance_conn_status_t* event) {
  raise(BLEUsartEchoEvtConnected,
        [event](BLEUsartEchoApp* app) { set_peer(app, event->dev_addr); });
}
void on_disconnect(rsi_ble_event_disconnect_t* event, uint16_t reason) {
  (void)reason;
  raise(BLEUsartEchoEvtDisconnected,
        [event](BLEUsartEchoApp* app) { set_peer(app, event->dev_addr); });
}
void on_phy_update(rsi_ble_event_phy_update_t* event) {
  raise(BLEUsartEchoEvtPhyUpdateComplete,
        [event](BLEUsartEchoApp* app) { app->phy_update = *event; });
}
void on_data_length(rsi_ble_event_data_length_update_t* event) {
  raise(BLEUsartEchoEvtDataLengthChange,
        [event](BLEUsartEchoApp* app) { app->data_length = *event; });
}
void on_conn_update(rsi_ble_event_conn_update_t* event, uint16_t status) {
  (void)status;
  raise(BLEUsartEchoEvtConnUpdate, [event](BLEUsartEchoApp* app) { app->conn_update = *event; });
}
void on_remote_features(rsi_ble_event_remote_features_t* event) {
  raise(BLEUsartEchoEvtReceveRemoteFeatures,
        [event](BLEUsartEchoApp* app) { app->remote_features = *event; });
}
void on_more_data(rsi_ble_event_le_dev_buf_ind_t* event) {
  (void)event;
  // Nothing to copy: the flag alone tells handle_write that the notification buffer is free again.
  raise(BLEUsartEchoEvtMoreDataReq, [](BLEUsartEchoApp* app) { (void)app; });
}
void on_gatt_write(uint16_t event_id, rsi_ble_event_write_t* event) {
  (void)event_id;
  raise(BLEUsartEchoEvtWrite, [event](BLEUsartEchoApp* app) {
    // The event is copied into the queue; the flag is raised even when the write is dropped, and
    // the worker then drains whatever is queued.
    if (app->write_count < kWriteSlots) {
      app->writes[app->write_count++] = *event;
    } else {
      QORO_LOG_W(TAG, "Write dropped: %u waiting", static_cast<unsigned>(app->write_count));
    }
  });
}
void on_mtu(rsi_ble_event_mtu_t* event) {
  raise(BLEUsartEchoEvtMtu, [event](BLEUsartEchoApp* app) { app->mtu = *event; });
}

// ---- Output ----

// A red line with a status.
void notify_failure(BLEUsartEchoApp* app, const char* text, int32_t status) {
  // The status follows the text as eight hex digits, so status 0x4E60 prints as 00004e60.
  ble_tool_notify(
      &app->worker, "%s%s0x%08lx%s", kRed, text, static_cast<unsigned long>(status), kOff);
}

// ---- The GATT service ----

uuid_t uuid16(uint16_t value) {
  // A 16-bit UUID for a standard attribute type: the characteristic declaration or the CCCD here.
  uuid_t uuid = {};
  uuid.size = 2;
  uuid.val.val16 = value;
  return uuid;
}

// 6E40000x-B5A3-F393-E0A9-E50E24DCCA9E.
uuid_t nordic_uuid(uint8_t x) {
  uuid_t uuid = {};
  uuid.size = 16;
  // `x` picks the member of the family: 1 for the service, 2 for the receive characteristic and 3
  // for the transmit one; x = 2 gives data1 0x6E400002.
  uuid.val.val128.data1 = 0x6E400000u | x;
  uuid.val.val128.data2 = 0xB5A3;
  uuid.val.val128.data3 = 0xF393;
  const uint8_t data4[8] = {0xA9, 0xE0, 0x0E, 0xE5, 0x9E, 0xCA, 0xDC, 0x24};
  memcpy(uuid.val.val128.data4, data4, sizeof(data4));
  return uuid;
}

int32_t add_attribute(void* service,
                      uint16_t handle,
                      const uuid_t& type,
                      uint8_t property,
                      const void* data,
                      uint16_t length,
                      uint8_t config) {
  // Zeroed, so every field not set below goes to the SDK as zero.
  rsi_ble_req_add_att_t attribute = {};
  attribute.serv_handler = service;
  attribute.handle = handle;
  attribute.att_uuid = type;
  attribute.property = property;
  // Precondition: `length` must fit in attribute.data; callers pass a declaration, the two CCCD
  // bytes or an RSI_DEV_ATT_LEN buffer.
  memcpy(attribute.data, data, length);
  attribute.data_len = length;
  attribute.config_bitmap = config;
  return rsi_ble_add_attribute(&attribute);
}

// A characteristic declaration at `handle` and its value right after it.
int32_t add_characteristic(
    void* service, uint16_t handle, uint8_t x, uint8_t properties, uint8_t config) {
  // The declaration's value holds the characteristic's properties, its value handle (handle + 1)
  // and its 128-bit UUID.
  char_serv_data_t declaration = {};
  declaration.char_property = properties;
  declaration.char_handle = static_cast<uint16_t>(handle + 1);
  declaration.char_uuid.val128 = nordic_uuid(x).val.val128;
  // The declaration attribute itself is read-only, whatever the characteristic allows.
  int32_t status = add_attribute(service,
                                 handle,
                                 uuid16(kUuidCharacteristic),
                                 kPropRead,
                                 &declaration,
                                 sizeof(declaration),
                                 0);
  if (status != RSI_SUCCESS) {
    return status;
  }
  // The value attribute gets all RSI_DEV_ATT_LEN bytes: the initial string followed by zeros.
  uint8_t value[RSI_DEV_ATT_LEN] = {};
  memcpy(value, kInitialValue, sizeof(kInitialValue) - 1);
  // The value gets the characteristic's own properties and the given config: 1 for the receive
  // characteristic, 0 for the transmit one.
  return add_attribute(service,
                       static_cast<uint16_t>(handle + 1),
                       nordic_uuid(x),
                       properties,
                       value,
                       sizeof(value),
                       config);
}

// Handles count up from the service's start handle s: s+1 and s+2 are the declaration and value of
// the receive characteristic, s+3 and s+4 those of the transmit one, and s+5 its CCCD. With s =
// 10, the value handles are 12 and 14.
int32_t add_service(BLEUsartEchoApp* app) {
  rsi_ble_resp_add_serv_t response = {};
  int32_t status = rsi_ble_add_service(nordic_uuid(1), &response);
  if (status != RSI_SUCCESS) {
    return status;
  }
  const uint16_t s = response.start_handle;
  status = add_characteristic(
      response.serv_handler, static_cast<uint16_t>(s + 1), 2, kPropRead | kPropWrite, 1);
  // Each step runs only when the previous one succeeded, and the first failing status is returned.
  if (status == RSI_SUCCESS) {
    status = add_characteristic(
        response.serv_handler, static_cast<uint16_t>(s + 3), 3, kPropRead | kPropNotify, 0);
  }
  if (status == RSI_SUCCESS) {
    const uint8_t cccd[2] = {0, 0};
    status = add_attribute(response.serv_handler,
                           static_cast<uint16_t>(s + 5),
                           uuid16(kUuidCccd),
                           kPropRead | kPropWrite,
                           cccd,
                           sizeof(cccd),
                           0);
  }
  // The value handles are stored even after a failed step; set_up then stops on the returned
  // status.
  app->ble_att1_val_hndl = static_cast<uint16_t>(s + 2);
  app->ble_att2_val_hndl = static_cast<uint16_t>(s + 4);
  return status;
}

// ---- The worker ----

void start_advertising(BLEUsartEchoApp* app) {
  // Called at the end of set_up and after each disconnection; a failure is only shown, and the
  // worker keeps running.
  const int32_t status = rsi_ble_start_advertising();
  if (status != RSI_SUCCESS) {
    notify_failure(app, "Failed to start advertising, error code : ", status);
    return;
  }
  ble_tool_notify(&app->worker, "Start advertising ... Local Name : %s", kName);
}

bool set_up(BLEUsartEchoApp* app) {
  // Runs on the worker thread, so all output goes above the prompt through ble_tool_notify.
  sl_status_t status = sl_wifi_init(&echo_configuration, nullptr, sl_wifi_default_event_handler);
  if (status != SL_STATUS_OK) {
    notify_failure(
        app, "Wi-Fi Initialization Failed, Error Code : 0x", static_cast<int32_t>(status));
    return false;
  }
  ble_tool_notify(&app->worker, "Wireless Initialization Success");
  // A failed version read is shown, but set-up goes on.
  status = ble_tool_notify_firmware_version(&app->worker);
  if (status != SL_STATUS_OK) {
    notify_failure(app, "Firmware version Failed, Error Code : 0x", static_cast<int32_t>(status));
  }
  uint8_t address[RSI_DEV_ADDR_LEN] = {};
  int32_t result = rsi_bt_get_local_device_address(address);
  if (result != RSI_SUCCESS) {
    notify_failure(app, "Get local device address failed = ", result);
    return false;
  }
  uint8_t text[18];
  rsi_6byte_dev_address_to_ascii(text, address);
  ble_tool_notify(&app->worker, "Local device address %s", reinterpret_cast<const char*>(text));
  // The callbacks are registered before the service is added and advertising starts, so the first
  // connection already reaches raise.
  rsi_ble_gap_register_callbacks(on_adv_report,
                                 on_connect,
                                 on_disconnect,
                                 on_phy_update,
                                 on_data_length,
                                 on_enhanced_connect,
                                 nullptr,
                                 on_conn_update);
  rsi_ble_gap_extended_register_callbacks(on_remote_features, on_more_data);
  rsi_ble_gatt_register_callbacks(on_gatt_write, on_mtu, nullptr);
  result = add_service(app);
  if (result != RSI_SUCCESS) {
    notify_failure(app, "Failed to add the service, error code : ", result);
    return false;
  }
  // A writable copy of the name, terminating zero included, for the SDK call.
  uint8_t name[sizeof(kName)];
  memcpy(name, kName, sizeof(kName));
  result = rsi_bt_set_local_name(name);
  if (result != RSI_SUCCESS) {
    notify_failure(app, "Failed to set local name, error code : ", result);
    return false;
  }
  // The advertising data is set before advertising starts.
  result = rsi_ble_set_advertise_data(advertising_data, sizeof(advertising_data));
  if (result != RSI_SUCCESS) {
    notify_failure(app, "Failed to set the advertising data, error code : ", result);
    return false;
  }
  start_advertising(app);
  return true;
}

// What the handlers need of the callbacks' records, copied under the lock (the worker's stack
// is small: the writes stay where they are).
struct Snapshot {
  uint8_t remote_dev_address[RSI_DEV_ADDR_LEN];
  char str_remote_address[18];
  rsi_ble_event_phy_update_t phy_update;
  rsi_ble_event_data_length_update_t data_length;
  rsi_ble_event_conn_update_t conn_update;
  rsi_ble_event_remote_features_t remote_features;
  rsi_ble_event_mtu_t mtu;
};

// Copies every record except the write queue in one locked section, so a callback arriving during
// this round cannot change the values the handlers below are using.
Snapshot snapshot(BLEUsartEchoApp* app) {
  qoro_mutex_acquire(callback_lock, QoroWaitForever);
  Snapshot copy;
  memcpy(copy.remote_dev_address, app->remote_dev_address, sizeof(copy.remote_dev_address));
  memcpy(copy.str_remote_address, app->str_remote_address, sizeof(copy.str_remote_address));
  copy.phy_update = app->phy_update;
  copy.data_length = app->data_length;
  copy.conn_update = app->conn_update;
  copy.remote_features = app->remote_features;
  copy.mtu = app->mtu;
  qoro_mutex_release(callback_lock);
  return copy;
}

void request_phy(BLEUsartEchoApp* app, uint8_t* peer) {
  // Asks for 2M on both the TX and the RX side; success shows up later through the PHY update
  // event.
  const int32_t status = rsi_ble_setphy(reinterpret_cast<int8_t*>(peer), kPhy2M, kPhy2M, 0);
  if (status == RSI_SUCCESS) {
    return;
  }
  // A disallowed command is reported and not retried.
  if (status == RSI_ERROR_BT_COMMAND_DISALLOWED) {
    notify_failure(app, "Failed to set phy, error code : ", status);
  } else if (app->data_length_retries++ < kMaxRetries) {
    qoro_thread_flags_set(qoro_thread_get_current_id(), BLEUsartEchoEvtDataLengthChange);
  }
}

void handle_write(BLEUsartEchoApp* app, rsi_ble_event_write_t& write) {
  ble_tool_notify(&app->worker, "Received packet type = %u", write.pkt_type);
  uint8_t* peer = write.dev_addr;
  // The handle arrives as two bytes, low byte first: handle[0] = 0x0C and handle[1] = 0x00 give
  // 12.
  const uint16_t handle = static_cast<uint16_t>(write.handle[0] | write.handle[1] << 8);
  if (handle == app->ble_att1_val_hndl) {
    // A zeroed buffer one byte longer than an attribute value, so the received bytes print as a
    // terminated string as long as `length` is at most RSI_DEV_ATT_LEN.
    char text[RSI_DEV_ATT_LEN + 1] = {};
    memcpy(text, write.att_value, write.length);
    ble_tool_notify(&app->worker, "Received data: %s", text);
    // The write is acknowledged before the echo goes out.
    rsi_ble_gatt_write_response(peer, 0);
    // The echo is the same bytes, notified to the writer from the transmit value handle.
    int32_t status =
        rsi_ble_notify_value(peer, app->ble_att2_val_hndl, write.length, write.att_value);
    if (status == RSI_ERROR_BT_CONTROLLER_BUSY) {
      // The one notification buffer still holds the last echo: it is free again at the next
      // more-data event.
      qoro_thread_flags_wait(BLEUsartEchoEvtMoreDataReq, QoroFlagWaitAny, kMoreDataWaitMs);
      // After the wait, whether it ended with the event or timed out, the notification is tried
      // exactly once more.
      status = rsi_ble_notify_value(peer, app->ble_att2_val_hndl, write.length, write.att_value);
    }
    // A failure after the second try is shown, and that write gets no echo.
    if (status != RSI_SUCCESS) {
      notify_failure(app, "Failed to notify the value, error code : ", status);
    }
    return;
  }
  // The transmit characteristic and its descriptor: answered, nothing to echo.
  rsi_ble_gatt_write_response(peer, 0);
}

// "BLEUssartEchoAppWorker".
int32_t ble_usart_echo_worker(void* context) {
  auto* app = static_cast<BLEUsartEchoApp*>(context);
  // After a failed step the demo does nothing more: the worker waits for the tool's end.
  const bool ready = set_up(app);
  QORO_LOG_D(TAG, "Worker Start");
  // ble_tool_worker_run sets `exit` when the shell ends, and BLEUsartEchoEvtExit wakes the wait so
  // this check runs.
  while (!app->worker.exit) {
    const uint32_t flags =
        qoro_thread_flags_wait(BLEUsartEchoEvtAll, QoroFlagWaitAny, QoroWaitForever);
    // Errors, the exit flag and a failed set-up all skip the handlers; without set-up the loop
    // only waits for the end.
    if ((flags & QoroFlagError) != 0 || (flags & BLEUsartEchoEvtExit) != 0 || !ready) {
      continue;
    }
    // One snapshot per wakeup serves every handler below.
    Snapshot now = snapshot(app);
    // Handlers run in a fixed order within one wakeup, so a connection and a feature event raised
    // together are handled connection first.
    if ((flags & BLEUsartEchoEvtConnected) != 0) {
      ble_tool_notify(&app->worker, "Connected, str_remote_address : %s", now.str_remote_address);
      // Each connection starts with a fresh budget for the data-length and PHY retries.
      app->data_length_retries = 0;
      int32_t status = rsi_ble_mtu_exchange_event(now.remote_dev_address, kMtu);
      if (status != RSI_SUCCESS) {
        ble_tool_notify(&app->worker,
                        "%sMTU request cmd failed with error code = 0x%08lx%s",
                        kRed,
                        static_cast<unsigned long>(status),
                        kOff);
      }
      // Requested once per connection: the update event sets the flag and a disconnect clears it.
      if (app->conn_params_updated == 0) {
        status = rsi_ble_conn_params_update(now.remote_dev_address,
                                            kConnectionInterval,
                                            kConnectionInterval,
                                            kConnectionLatency,
                                            kSupervisionTimeout);
        if (status != RSI_SUCCESS) {
          notify_failure(app, "Failed to update connection parameters, error code : ", status);
        }
      }
    }
    if ((flags & BLEUsartEchoEvtDisconnected) != 0) {
      ble_tool_notify(
          &app->worker, "Disconnected, str_remote_address : %s", now.str_remote_address);
      // Under the lock because callbacks also write device_found.
      qoro_mutex_acquire(callback_lock, QoroWaitForever);
      app->device_found = 0;
      app->conn_params_updated = 0;
      qoro_mutex_release(callback_lock);
      // Advertising restarts so that a peer can connect again.
      start_advertising(app);
    }
    if ((flags & BLEUsartEchoEvtReceveRemoteFeatures) != 0) {
      const uint8_t* features = now.remote_features.remote_features;
      // Both feature octets printed as one number: 0x20 and 0x01 give 0x120.
      ble_tool_notify(&app->worker, "Feature received is 0x%x", features[0] | features[1] << 8);
      // Data length support comes first, and the 2M PHY is then asked for after the data length
      // change event; without it, the PHY is asked for directly.
      if ((features[0] & kFeatureDataLength) != 0) {
        const int32_t status = rsi_ble_set_data_len(now.remote_dev_address, kTxOctets, kTxTime);
        if (status != RSI_SUCCESS) {
          notify_failure(app, "Failed to set data length, error code : ", status);
          // Retries raise this same flag again after kRetryDelayMs, up to kMaxRetries attempts
          // counted together with the PHY retries.
          if (app->data_length_retries++ < kMaxRetries) {
            qoro_delay_ms(kRetryDelayMs);
            qoro_thread_flags_set(qoro_thread_get_current_id(),
                                  BLEUsartEchoEvtReceveRemoteFeatures);
          }
        }
      } else if ((features[1] & kFeature2M) != 0) {
        request_phy(app, now.remote_dev_address);
      }
    }
    if ((flags & BLEUsartEchoEvtDataLengthChange) != 0) {
      const rsi_ble_event_data_length_update_t& e = now.data_length;
      ble_tool_notify(
          &app->worker,
          "Max_tx_octets: %d\r\nMax_tx_time: %d\r\nMax_rx_octets: %d\r\nMax_rx_time: %d",
          e.MaxTxOctets,
          e.MaxTxTime,
          e.MaxRxOctets,
          e.MaxRxTime);
      // Uses the features from this round's snapshot; a DataLengthChange raised by request_phy's
      // retry comes back here.
      if ((now.remote_features.remote_features[1] & kFeature2M) != 0) {
        qoro_delay_tick(kPhyDelayTicks);
        request_phy(app, now.remote_dev_address);
      }
    }
    if ((flags & BLEUsartEchoEvtPhyUpdateComplete) != 0) {
      ble_tool_notify(&app->worker,
                      "Tx Phy rate = 0x%x  and Rx Phy rate = 0x%x",
                      now.phy_update.TxPhy,
                      now.phy_update.RxPhy);
    }
    if ((flags & BLEUsartEchoEvtConnUpdate) != 0) {
      qoro_mutex_acquire(callback_lock, QoroWaitForever);
      // Set so that later Connected events skip the parameter request until a disconnect clears
      // it.
      app->conn_params_updated = 1;
      qoro_mutex_release(callback_lock);
      ble_tool_notify(
          &app->worker,
          "Connection parameters update completed \r\n Connection interval = %d, Latency = %d, "
          "Supervision Timeout = %d",
          now.conn_update.conn_interval,
          now.conn_update.conn_latency,
          now.conn_update.timeout);
    }
    if ((flags & BLEUsartEchoEvtMtu) != 0) {
      ble_tool_notify(&app->worker,
                      "MTU size received from remote device(%s) is %u",
                      now.str_remote_address,
                      now.mtu.mtu_size);
      // Sets kBufferCount notification buffer for the peer; with that single buffer, handle_write
      // waits for the more-data event when the controller is busy.
      const int32_t status =
          rsi_ble_set_wo_resp_notify_buf_info(now.mtu.dev_addr, kBufferMode, kBufferCount);
      if (status != RSI_SUCCESS) {
        ble_tool_notify(&app->worker,
                        "%sFailed to set the buffer configuration mode, error: 0x%08lx%s",
                        kRed,
                        static_cast<unsigned long>(status),
                        kOff);
      } else {
        ble_tool_notify(
            &app->worker,
            "Buffer configuration done for notify and set_att cmds buf mode = %d , max buff "
            "count =%d",
            kBufferMode,
            kBufferCount);
      }
    }
    if ((flags & BLEUsartEchoEvtWrite) != 0) {
      // Drains the queue one write at a time: the front entry is taken and the rest move down
      // under the lock, which is released before handle_write so callbacks can queue more
      // meanwhile. With 3 queued, writes[0] is taken and 2 entries move to slots 0 and 1.
      for (;;) {
        qoro_mutex_acquire(callback_lock, QoroWaitForever);
        if (app->write_count == 0) {
          qoro_mutex_release(callback_lock);
          break;
        }
        rsi_ble_event_write_t write = app->writes[0];
        app->write_count--;
        memmove(&app->writes[0], &app->writes[1], app->write_count * sizeof(write));
        qoro_mutex_release(callback_lock);
        handle_write(app, write);
      }
    }
  }
  // `running` is cleared before the radio shuts down, so callbacks from here on drop their events.
  qoro_mutex_acquire(callback_lock, QoroWaitForever);
  running = nullptr;
  qoro_mutex_release(callback_lock);
  // The worker shuts the network processor down itself, and ble_tool_worker_run joins it before
  // the tool gives the radio back.
  sl_wifi_deinit();
  QORO_LOG_D(TAG, "Worker Stop");
  return 0;
}

void ble_usart_echo_motd(void* context) {
  (void)context;
  printf(
      "\r\n"
      "+-------------------------------+\r\n"
      "|  Welcome to BLE USART shell!  |\r\n"
      "+-------------------------------+\r\n"
      "This application emulates an BLE USART named \"%s\" with the ability to connect to it.\r\n"
      "Run `help` or `?` to list available commands\r\n",
      kName);
}

}  // namespace

extern "C" void ble_usart_echo_app(PipeSide* pipe, QoroString* args, void* context) {
  (void)args;
  (void)context;
  QORO_LOG_I(TAG, "Starting");
  // Borrowing comes first; on refusal nothing is allocated.
  if (!ble_tool_borrow_radio(kBorrower)) {
    return;
  }
  // The lock is made on the first run and kept for later runs.
  if (callback_lock == nullptr) {
    callback_lock = qoro_mutex_alloc(QoroMutexTypeNormal);
  }
  // calloc zeroes the queue count, the handles, the flags and the retry counter.
  auto* app = static_cast<BLEUsartEchoApp*>(calloc(1, sizeof(BLEUsartEchoApp)));
  app->state = BLEUsartEchoStateIdle;
  ble_tool_worker_alloc(&app->worker,
                        pipe,
                        ble_usart_echo_motd,
                        "ble_usart",
                        "BLEUssartEchoAppWorker",
                        ble_usart_echo_worker,
                        app);
  // `running` is set before ble_tool_worker_run starts the worker, whose set_up registers the
  // callbacks that read it.
  qoro_mutex_acquire(callback_lock, QoroWaitForever);
  running = app;
  qoro_mutex_release(callback_lock);
  ble_tool_worker_run(&app->worker, BLEUsartEchoEvtExit);
  // Freed only after the worker has ended and cleared `running`, so raise finds null from then on.
  free(app);
  // The radio goes back only after the worker has shut it down.
  wifi_radio_return(kBorrower);
}

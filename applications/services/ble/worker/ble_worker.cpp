// The BLE worker: the local device, advertising, the connection's tuning, the peer's writes,
// notifications and indications, and the pairing steps.
#include "services/ble/worker/ble_worker.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qoro/core/check.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "services/ble/worker/ble_worker_i.h"

#define TAG "BleWorker"

// The SDK callbacks receive no context, so they reach the worker through this pointer.
// ble_worker_init sets it before ble_hw_config registers them, and while it is null, init may run.
BleWorker* ble_worker_instance = nullptr;

namespace {

constexpr size_t kThreadStack = 2048;
// The payload before any MTU event: kRequestedMtu minus kAttHeader, 240 - 3 = 237. It is restored
// at disconnect and at reattach.
constexpr uint16_t kInitialPayload = 237;
constexpr uint8_t kRequestedMtu = 240;
// The ATT header size, taken off the negotiated MTU to get the largest value sent in one piece.
constexpr uint16_t kAttHeader = 3;
constexpr uint16_t kConnectionInterval = 8;  // 1.25 ms units: 10 ms
constexpr uint16_t kConnectionLatency = 0;
constexpr uint16_t kSupervisionTimeout = 2000;  // 10 ms units: 20 s
// Octets and time passed to rsi_ble_set_data_len when the peer's features allow a data length
// change.
constexpr uint16_t kTxOctets = 251;
constexpr uint16_t kTxTime = 17040;
constexpr uint8_t kPhy2M = 2;
// How long the thread sleeps after a data length update before it asks for the 2M PHY; nothing
// else is handled during that time.
constexpr uint32_t kPhyDelayTicks = 500;
constexpr int32_t kPhyDisallowed = RSI_ERROR_BT_COMMAND_DISALLOWED;
// Tested in remote_features[0]. When it is set, the data length is changed first and the PHY is
// requested later from handle_data_length.
constexpr uint8_t kFeatureDataLength = 0x20;  // feature byte 0
constexpr uint8_t kFeature2M = 0x01;          // feature byte 1
// Used as the bound for taking a service lock, for waiting for an indication's confirmation and
// for waiting for the notification semaphore.
constexpr QoroWait kSendWait = 1000;
constexpr uint8_t kBufferMode = 1;
constexpr uint8_t kBufferCount = 1;
constexpr uint8_t kIoNoInputNoOutput = RSI_BLE_SMP_IO_NO_INPUT_NO_OUTPUT;
constexpr uint8_t kMitm = 1;
constexpr uint8_t kLtkReplyPositive = 0x01;
// sc_enable is shifted to this bit of the LTK reply byte.
constexpr uint8_t kLtkReplySc = 7;  // bit of the Secure Connections flag
constexpr uint16_t kAppearanceHandleLimit = 30;
constexpr uint16_t kUuidAppearance = 0x2A01;
constexpr uint16_t kAppearance = 0x00C0;
constexpr uint8_t kMaxRetries = 3;
// Writes beyond this many waiting ones are dropped and logged, though the write flag is still
// raised.
constexpr size_t kMaxQueuedWrites = 16;
constexpr const char* kInitialName = "VYXEL";

// event_lock guards the fields shared by the SDK callbacks, the worker thread and the public API.
// It is never held while a service lock is taken or an SDK command is issued.
void lock(BleWorker* w) {
  qoro_check(qoro_mutex_acquire(w->event_lock, QoroWaitForever) == QoroStatusOk);
}
void unlock(BleWorker* w) { qoro_mutex_release(w->event_lock); }

// With `event_lock` held: wakes the thread while it runs.
void raise_locked(BleWorker* w, uint32_t flags) {
  // Before ble_worker_start or after the thread exits, a callback still stores its event data but
  // wakes no one, because thread_running is false.
  if (w->thread_running) {
    qoro_thread_flags_set(qoro_thread_get_id(w->thread), flags);
  }
}

void raise(BleWorker* w, uint32_t flags) {
  lock(w);
  raise_locked(w, flags);
  unlock(w);
}

// What a handler needs of the connection, taken under the lock.
struct Peer {
  // A snapshot, so that SDK commands can use the peer's address and state without event_lock being
  // held.
  uint8_t address[RSI_DEV_ADDR_LEN];
  char text[18];
  bool connected;
  uint16_t max_payload;
};

Peer peer_of(BleWorker* w) {
  Peer p;
  lock(w);
  memcpy(p.address, w->remote_dev_address, sizeof(p.address));
  memcpy(p.text, w->str_remote_address, sizeof(p.text));
  // Forces a terminator even if the stored text filled all 18 bytes.
  p.text[sizeof(p.text) - 1] = '\0';
  p.connected = w->connected;
  p.max_payload = w->max_payload_size;
  unlock(w);
  return p;
}

// Callers hold event_lock. The text form is rebuilt from the stored binary address.
void set_peer(BleWorker* w, const uint8_t* address) {
  memcpy(w->remote_dev_address, address, RSI_DEV_ADDR_LEN);
  rsi_6byte_dev_address_to_ascii(w->str_remote_address, w->remote_dev_address);
}

// ---- SDK callbacks (the SDK's event thread): copy and raise ----

void on_adv_report(rsi_ble_event_adv_report_t* event) {
  (void)event;
  QORO_LOG_D(TAG, "Advertising report");
}

void on_connect(rsi_ble_event_conn_status_t* event) {
  BleWorker* w = ble_worker_instance;
  lock(w);
  // Only the address is stored here; handle_connected sets connected later, on the thread.
  set_peer(w, event->dev_addr);
  raise_locked(w, BLEWorkerEvtConnected);
  unlock(w);
}

void on_enhanced_connect(rsi_ble_event_enhance_conn_status_t* event) {
  BleWorker* w = ble_worker_instance;
  lock(w);
  set_peer(w, event->dev_addr);
  raise_locked(w, BLEWorkerEvtConnected);
  unlock(w);
}

void on_disconnect(rsi_ble_event_disconnect_t* event, uint16_t reason) {
  BleWorker* w = ble_worker_instance;
  QORO_LOG_D(TAG, "Disconnect reason 0x%x", reason);
  lock(w);
  // The disconnecting peer's address is stored as well, so handle_disconnected can log it.
  set_peer(w, event->dev_addr);
  raise_locked(w, BLEWorkerEvtDisconnected);
  unlock(w);
}

void on_phy_update(rsi_ble_event_phy_update_t* event) {
  BleWorker* w = ble_worker_instance;
  lock(w);
  // Thread flags merge, so if two events arrive before the thread wakes, only the latest one
  // stored is handled.
  w->app_phy_update_complete = *event;
  raise_locked(w, BLEWorkerEvtPhyUpdateComplete);
  unlock(w);
}

void on_data_length(rsi_ble_event_data_length_update_t* event) {
  BleWorker* w = ble_worker_instance;
  lock(w);
  w->data_length_update = *event;
  raise_locked(w, BLEWorkerEvtDataLengthChange);
  unlock(w);
}

void on_directed_adv_report(rsi_ble_event_directedadv_report_t* event) {
  (void)event;
  QORO_LOG_W(TAG, "rsi_ble_on_directed_adv_report_event");
}

void on_conn_update(rsi_ble_event_conn_update_t* event, uint16_t status) {
  (void)status;
  BleWorker* w = ble_worker_instance;
  lock(w);
  w->event_conn_update_complete = *event;
  raise_locked(w, BLEWorkerEvtConnUpdate);
  unlock(w);
}

void on_remote_features(rsi_ble_event_remote_features_t* event) {
  BleWorker* w = ble_worker_instance;
  lock(w);
  w->remote_dev_feature = *event;
  raise_locked(w, BLEWorkerEvtReceveRemoteFeatures);
  unlock(w);
}

void on_more_data(rsi_ble_event_le_dev_buf_ind_t* event) {
  (void)event;
  raise(ble_worker_instance, BLEWorkerEvtMoreDataReq);
}

void on_gatt_write(uint16_t event_id, rsi_ble_event_write_t* event) {
  (void)event_id;
  BleWorker* w = ble_worker_instance;
  lock(w);
  // Writes are also queued, because the merged flag would otherwise lose every write but the last
  // one. The single stored copy is kept next to the queue.
  w->app_ble_write_event = *event;
  if (w->writes->size() < kMaxQueuedWrites) {
    w->writes->push_back(*event);
  } else {
    QORO_LOG_W(TAG, "Write dropped: %u waiting", static_cast<unsigned>(w->writes->size()));
  }
  raise_locked(w, BLEWorkerEvtWrite);
  unlock(w);
}

void on_mtu(rsi_ble_event_mtu_t* event) {
  BleWorker* w = ble_worker_instance;
  lock(w);
  w->app_ble_mtu_event = *event;
  // Refreshes the text form of the peer's address from the MTU event.
  rsi_6byte_dev_address_to_ascii(w->str_remote_address, event->dev_addr);
  raise_locked(w, BLEWorkerEvtMtu);
  unlock(w);
}

void on_indication_confirmation(uint16_t status, rsi_ble_set_att_resp_t* event) {
  (void)event;
  if (status != 0) {
    QORO_LOG_W(TAG, "Indicate_CB: %d", status);
  }
  // A confirmation with a nonzero status still wakes the sender; the status is only logged.
  raise(ble_worker_instance, BLEWorkerEvtIndicateConfirm);
}

void on_smp_request(rsi_bt_event_smp_req_t* event) {
  (void)event;
  QORO_LOG_W(TAG, "rsi_ble_on_smp_request");
}

void on_pairing_response(rsi_bt_event_smp_resp_t* event) {
  BleWorker* w = ble_worker_instance;
  lock(w);
  w->rsi_bt_event_smp_resp = *event;
  raise_locked(w, BLEWorkerSmpResponse);
  unlock(w);
}

void on_smp_passkey(rsi_bt_event_smp_passkey_t* event) {
  (void)event;
  QORO_LOG_W(TAG, "rsi_ble_on_smp_passkey");
}

void on_smp_failed(uint16_t status, rsi_bt_event_smp_failed_t* event) {
  (void)event;
  QORO_LOG_W(TAG, "rsi_ble_on_smp_failed status: %X", status);
}

void on_encrypt_started(uint16_t status, rsi_bt_event_encryption_enabled_t* event) {
  (void)status;
  BleWorker* w = ble_worker_instance;
  lock(w);
  // The LTK is written into the bond record under event_lock, which is how the worker guards that
  // record.
  ble_security_set_pairing_data(w->security_data, event);
  raise_locked(w, BLEWorkerSmpEncryptStarted);
  unlock(w);
}

void on_ltk_request(rsi_bt_event_le_ltk_request_t* event) {
  BleWorker* w = ble_worker_instance;
  lock(w);
  w->ble_ltk_req = *event;
  raise_locked(w, BLEWorkerSmpLtkRequest);
  unlock(w);
}

void on_security_keys(rsi_bt_event_le_security_keys_t* event) {
  BleWorker* w = ble_worker_instance;
  lock(w);
  // The IRKs and identity address go into the same record, under the same lock.
  ble_security_set_rpa_data(w->security_data, event);
  raise_locked(w, BLEWorkerSmpSecurityKeys);
  unlock(w);
}

void on_smp_response(rsi_bt_event_smp_resp_t* event) {
  (void)event;
  QORO_LOG_W(TAG, "rsi_ble_on_smp_response");
}

void on_sc_method(rsi_bt_event_sc_method_t* event) {
  (void)event;
  QORO_LOG_W(TAG, "rsi_ble_on_sc_method");
}

// ---- Advertising ----

bool ble_worker_start_advertising(bool rpa_enabled,
                                  const rsi_bt_event_le_security_keys_t* key,
                                  BleAdvertiseContext* advertise) {
  rsi_ble_req_adv_t parameters = {};
  parameters.status = 1;
  // With a bond, advertising is directed at the bonded peer and uses a resolvable private address;
  // otherwise it is undirected and uses the public address.
  parameters.adv_type = rpa_enabled ? DIR_CONN_LOW_DUTY_CYCLE : UNDIR_CONN;
  parameters.filter_type = 0;
  // A null key leaves the direct address zeroed, even when rpa_enabled is set.
  if (rpa_enabled && key != nullptr) {
    parameters.direct_addr_type = key->Identity_addr_type;
    memcpy(parameters.direct_addr, key->Identity_addr, RSI_DEV_ADDR_LEN);
  }
  parameters.adv_int_min = 0x100;
  parameters.adv_int_max = 0x200;
  parameters.own_addr_type = rpa_enabled ? LE_RESOLVABLE_RANDOM_ADDRESS : LE_PUBLIC_ADDRESS;
  parameters.adv_channel_map = 7;
  // Data is refreshed before advertising starts, so the latest name goes out. A refresh failure is
  // only logged, and advertising still starts.
  ble_advertise_refresh_data(advertise);
  const int32_t status = rsi_ble_start_advertising_with_values(&parameters);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(TAG,
               "Failed to start advertising, error code : 0x%08lx",
               static_cast<unsigned long>(status));
    return false;
  }
  QORO_LOG_I(TAG, "Start advertising...");
  return true;
}

// Directed at the bonded peer when there is one.
bool ble_worker_restart_advertising(BleWorker* w) {
  lock(w);
  // The bond flag and a copy of the keys are taken under the lock, and advertising then starts
  // without it.
  const bool bonded = w->pairing_info_available != 0;
  const rsi_bt_event_le_security_keys_t keys = w->security_data->irk;
  unlock(w);
  return ble_worker_start_advertising(bonded, &keys, w->advertise);
}

bool ble_worker_stop_advertising(BleWorker* w) {
  const Peer peer = peer_of(w);
  // A connected peer is disconnected first. If the disconnect fails it is only logged, and
  // advertising is still stopped.
  if (peer.connected) {
    const int32_t status =
        rsi_ble_disconnect(reinterpret_cast<int8_t*>(const_cast<uint8_t*>(peer.address)));
    if (status != RSI_SUCCESS) {
      QORO_LOG_W(
          TAG, "Failed to disconnect, error code : 0x%08lx", static_cast<unsigned long>(status));
    } else {
      QORO_LOG_I(TAG, "Disconnected");
    }
  }
  const int32_t status = rsi_ble_stop_advertising();
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(TAG,
               "Failed to stop advertising, error code : 0x%08lx",
               static_cast<unsigned long>(status));
    return false;
  }
  QORO_LOG_I(TAG, "Stop advertising...");
  return true;
}

// ---- The thread's handlers ----

void handle_connected(BleWorker* w) {
  Peer peer = peer_of(w);
  QORO_LOG_I(TAG, "Connected, str_remote_address : %s", peer.text);
  // Worker state and the retry counters are written only by this thread.
  w->state = BleWorkerStateConnected;
  w->data_length_retries = 0;
  w->phy_retries = 0;
  // The MTU exchange is requested with 240. Its answer arrives as BLEWorkerEvtMtu and sets the
  // payload size.
  int32_t status = rsi_ble_mtu_exchange_event(peer.address, kRequestedMtu);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(TAG,
               "MTU request cmd failed with error code = 0x%08lx",
               static_cast<unsigned long>(status));
  } else {
    QORO_LOG_I(TAG, "MTU sent");
  }
  // Connection parameters are requested once per connection. The ConnUpdate event sets the flag,
  // and a disconnect clears it.
  if (w->conn_params_updated == 0) {
    status = rsi_ble_conn_params_update(peer.address,
                                        kConnectionInterval,
                                        kConnectionInterval,
                                        kConnectionLatency,
                                        kSupervisionTimeout);
    if (status != RSI_SUCCESS) {
      QORO_LOG_W(TAG,
                 "Failed to update connection parameters, error code : 0x%08lx",
                 static_cast<unsigned long>(status));
    }
  }
  lock(w);
  // connected is set only after the requests, so until then ble_worker_send stores values instead
  // of pushing them.
  w->connected = true;
  unlock(w);
  if (w->on_connection_changed_cb != nullptr) {
    w->on_connection_changed_cb(w->on_connection_changed_ctx, true, peer.text);
  }
}

void handle_disconnected(BleWorker* w) {
  const Peer peer = peer_of(w);
  QORO_LOG_I(TAG, "Disconnected, str_remote_address : %s", peer.text);
  // Entries are copied under event_lock, and their service locks are taken only after it is
  // released, so the two locks are never held together.
  std::vector<BleServiceEntry> entries;
  lock(w);
  w->device_found = 0;
  w->conn_params_updated = 0;
  w->connected = false;
  w->pairing_started = false;
  w->max_payload_size = kInitialPayload;
  for (const auto& item : *w->service_dict) {
    entries.push_back(item.second);
  }
  unlock(w);
  // Nothing is notified until the next peer subscribes again.
  for (const BleServiceEntry& entry : entries) {
    qoro_mutex_acquire(entry.service->service_lock, QoroWaitForever);
    ble_characteristic_set_cccd_value(entry.service->chars[entry.char_index], 0);
    qoro_mutex_release(entry.service->service_lock);
  }
  // A notification in flight when the link went will never be reported as sent.
  if (qoro_semaphore_get_count(w->notification_sem) == 0) {
    qoro_semaphore_release(w->notification_sem);
  }
  // Advertising restarts at once, directed when a bond exists. The peer text is cleared only after
  // that, and the callback gets "".
  w->state = ble_worker_restart_advertising(w) ? BleWorkerStateAdvertising : BleWorkerStateError;
  lock(w);
  memset(w->str_remote_address, 0, sizeof(w->str_remote_address));
  unlock(w);
  if (w->on_connection_changed_cb != nullptr) {
    w->on_connection_changed_cb(w->on_connection_changed_ctx, false, "");
  }
}

bool peer_supports_2m(BleWorker* w) {
  lock(w);
  const bool supported = (w->remote_dev_feature.remote_features[1] & kFeature2M) != 0;
  unlock(w);
  return supported;
}

// Asks for the 2M PHY; a failure other than "disallowed" is tried again through `retry`.
void request_phy(BleWorker* w, uint32_t retry) {
  // The snapshot's connected flag decides whether a retry is scheduled.
  Peer peer = peer_of(w);
  const int32_t status = rsi_ble_setphy(reinterpret_cast<int8_t*>(peer.address), kPhy2M, kPhy2M, 0);
  if (status == RSI_SUCCESS) {
    return;
  }
  QORO_LOG_W(TAG, "Failed to set phy, error code : 0x%08lx", static_cast<unsigned long>(status));
  // A refused request stays refused; others are repeated while the peer is there, a few times.
  if (status != kPhyDisallowed && peer.connected && w->phy_retries < kMaxRetries) {
    w->phy_retries++;
    raise(w, retry);
  }
}

void handle_remote_features(BleWorker* w) {
  lock(w);
  const rsi_ble_event_remote_features_t features = w->remote_dev_feature;
  unlock(w);
  QORO_LOG_I(TAG,
             "Feature received is 0x%04X",
             features.remote_features[0] | features.remote_features[1] << 8);
  // When the peer can change its data length, that is done first and the PHY is not requested
  // here; handle_data_length asks for it after the update arrives.
  if ((features.remote_features[0] & kFeatureDataLength) != 0) {
    Peer peer = peer_of(w);
    const int32_t status = rsi_ble_set_data_len(peer.address, kTxOctets, kTxTime);
    if (status != RSI_SUCCESS) {
      QORO_LOG_W(TAG,
                 "Failed to set data length, error code : 0x%08lx",
                 static_cast<unsigned long>(status));
      // A failed data-length request is retried by raising the remote-features event again, up to
      // 3 times while the peer is connected.
      if (peer.connected && w->data_length_retries < kMaxRetries) {
        w->data_length_retries++;
        raise(w, BLEWorkerEvtReceveRemoteFeatures);
      }
    }
    return;
  }
  if ((features.remote_features[1] & kFeature2M) != 0) {
    request_phy(w, BLEWorkerEvtReceveRemoteFeatures);
  }
}

void handle_data_length(BleWorker* w) {
  lock(w);
  const rsi_ble_event_data_length_update_t e = w->data_length_update;
  unlock(w);
  QORO_LOG_I(TAG,
             "Max_tx_octets: %d\r\nMax_tx_time: %d\r\nMax_rx_octets: %d\r\nMax_rx_time: %d",
             e.MaxTxOctets,
             e.MaxTxTime,
             e.MaxRxOctets,
             e.MaxRxTime);
  if (peer_supports_2m(w)) {
    // Blocks the worker thread, so events raised in the meantime wait until the PHY request is
    // made.
    qoro_delay_tick(kPhyDelayTicks);
    request_phy(w, BLEWorkerEvtDataLengthChange);
  }
}

void handle_mtu(BleWorker* w) {
  lock(w);
  const rsi_ble_event_mtu_t e = w->app_ble_mtu_event;
  char text[18];
  memcpy(text, w->str_remote_address, sizeof(text));
  text[sizeof(text) - 1] = '\0';
  // The payload is the MTU less the 3-byte header. For example, 240 gives 237 and 23 gives 20; an
  // MTU of 3 or less gives 1, so the piece size in ble_worker_send is never 0.
  w->max_payload_size =
      e.mtu_size > kAttHeader ? static_cast<uint16_t>(e.mtu_size - kAttHeader) : 1;
  const uint16_t payload = w->max_payload_size;
  unlock(w);
  QORO_LOG_I(TAG, "MTU size received from remote device(%s) is %u", text, e.mtu_size);
  QORO_LOG_I(TAG, "Max payload size: %u", payload);
  uint8_t address[RSI_DEV_ADDR_LEN];
  memcpy(address, e.dev_addr, sizeof(address));
  // Notify and write-without-response buffering is set for the peer that sent the MTU.
  const int32_t status = rsi_ble_set_wo_resp_notify_buf_info(address, kBufferMode, kBufferCount);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(TAG,
               "Failed to set the buffer configuration mode, error: 0x%08lx",
               static_cast<unsigned long>(status));
  } else {
    QORO_LOG_I(TAG,
               "Buffer configuration done for notify and set_att cmds buf mode = %d , max buff "
               "count =%d",
               kBufferMode,
               kBufferCount);
  }
}

void handle_write(BleWorker* w, const rsi_ble_event_write_t& write) {
  // Only write requests reach the services. Notification and indication events are logged, and
  // other packet types are ignored.
  if (write.pkt_type == RSI_BLE_NOTIFICATION_EVENT) {
    QORO_LOG_W(TAG, "Notification event");
    return;
  }
  if (write.pkt_type == RSI_BLE_INDICATION_EVENT) {
    QORO_LOG_W(TAG, "Indication event");
    return;
  }
  if (write.pkt_type != RSI_BLE_WRITE_REQUEST_EVENT) {
    return;
  }
  // Little-endian: the handle bytes {0x12, 0x00} give 0x0012.
  const uint16_t handle = static_cast<uint16_t>(write.handle[0] | write.handle[1] << 8);
  uint8_t address[RSI_DEV_ADDR_LEN];
  memcpy(address, write.dev_addr, sizeof(address));
  lock(w);
  auto it = w->service_dict->find(handle);
  const bool found = it != w->service_dict->end();
  const BleServiceEntry entry = found ? it->second : BleServiceEntry{};
  unlock(w);
  if (!found) {
    QORO_LOG_W(TAG, "Not found: %04X", handle);
    // A handle with no service is still answered, so the peer is not kept waiting.
    rsi_ble_gatt_write_response(address, 0);
    return;
  }
  BleServiceObject* service = entry.service;
  BleCharacteristicObject* ch = service->chars[entry.char_index];
  // This is a bounded wait: if the service lock is not free within kSendWait, the write is dropped
  // and answered.
  if (qoro_mutex_acquire(service->service_lock, kSendWait) != QoroStatusOk) {
    // The peer must not wait for an answer that never comes.
    QORO_LOG_W(TAG, "%s - service lock failed, write to %04X lost", service->config->name, handle);
    rsi_ble_gatt_write_response(address, 0);
    return;
  }
  // A client configuration write keeps only its first byte, or 0 for an empty write. It is not
  // passed on to the host.
  if (ble_characteristic_is_cccd_handle(ch, handle)) {
    const uint8_t value = write.length > 0 ? write.att_value[0] : 0;
    ble_characteristic_set_cccd_value(ch, value);
    qoro_mutex_release(service->service_lock);
    QORO_LOG_D(TAG, "%s: client configuration %u", ch->descriptor->name, value);
    return;
  }
  // The value is stored under the service lock. The service's run is queued only after the lock is
  // released.
  const bool taken = ble_characteristic_set_data(ch, write.att_value, write.length);
  qoro_mutex_release(service->service_lock);
  if (!taken) {
    // The network processor refuses values longer than the attribute; this one the
    // characteristic cannot hold either: say so and let the peer go on.
    QORO_LOG_W(TAG,
               "%s - %u bytes refused for %s",
               service->config->name,
               write.length,
               ch->descriptor->name);
    rsi_ble_gatt_write_response(address, 0);
    return;
  }
  // The host reports the value; its acknowledgement answers the peer (ble_worker_receive_confirm).
  ble_service_enqueue_run(service);
}

void handle_smp_response(BleWorker* w) {
  QORO_LOG_I(TAG, "BLEWorkerSmpResponse");
  lock(w);
  uint8_t address[RSI_DEV_ADDR_LEN];
  memcpy(address, w->rsi_bt_event_smp_resp.dev_addr, sizeof(address));
  unlock(w);
  // The pairing is answered as a device without input or output, with the MITM flag set.
  const int32_t status = rsi_ble_smp_pair_response(address, kIoNoInputNoOutput, kMitm);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(TAG, "Passkey Status: %lX", static_cast<unsigned long>(status));
  }
  // A new pairing replaces the old bond.
  lock(w);
  w->pairing_info_available = 0;
  w->pairing_started = true;
  unlock(w);
}

void save_bond(BleWorker* w) {
  lock(w);
  BleSecurityData copy = *w->security_data;
  unlock(w);
  if (ble_security_save_data(&copy)) {
    QORO_LOG_I(TAG, "Security data saved");
  } else {
    QORO_LOG_W(TAG, "Failed to save Security");
  }
}

void handle_encrypt_started(BleWorker* w) {
  QORO_LOG_I(TAG, "BLEWorkerSmpEncryptStarted");
  // Only the encryption that ends a pairing is saved: re-encrypting a bonded link saves
  // nothing, nor may it bring back a bond the host has just forgotten.
  lock(w);
  // Only a pairing this device answered, and with no bond yet, counts. pairing_started then
  // becomes false, so a second encryption on the same link saves nothing.
  const bool first = w->pairing_info_available == 0 && w->pairing_started;
  if (first) {
    w->pairing_info_available = 1;
    w->pairing_started = false;
  }
  unlock(w);
  if (first) {
    // Saved outside the lock, from a copy, so the NVM access does not block the callbacks.
    save_bond(w);
  }
}

void handle_ltk_request(BleWorker* w) {
  QORO_LOG_I(TAG, "BLEWorkerSmpLtkRequest");
  lock(w);
  const bool bonded = w->pairing_info_available != 0;
  const rsi_bt_event_encryption_enabled_t ltk = w->security_data->ltk;
  uint8_t address[RSI_DEV_ADDR_LEN];
  memcpy(address, w->ble_ltk_req.dev_addr, sizeof(address));
  unlock(w);
  if (bonded) {
    // Bit 0 carries the enabled flag, bit 7 sc_enable, and the positive flag is always set. With
    // enabled = 1 and sc_enable = 1, the reply is 0x81.
    const uint8_t reply =
        static_cast<uint8_t>(ltk.enabled | (ltk.sc_enable << kLtkReplySc) | kLtkReplyPositive);
    const int32_t status = rsi_ble_ltk_req_reply(address, reply, ltk.localltk);
    if (status != RSI_SUCCESS) {
      QORO_LOG_W(
          TAG, "ltk req reply cmd failed with reason = %lx", static_cast<unsigned long>(status));
    }
    QORO_LOG_I(TAG, "Paired device");
    return;
  }
  QORO_LOG_I(TAG, "Not paired device");
  // Without a bond, the reply is negative and carries no key.
  const int32_t status = rsi_ble_ltk_req_reply(address, 0, nullptr);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(TAG,
               "ltk negative req reply cmd failed with reason = %lx \n",
               static_cast<unsigned long>(status));
  }
}

void handle_security_keys(BleWorker* w) {
  QORO_LOG_I(TAG, "BLEWorkerSmpSecurityKeys");
  lock(w);
  BleSecurityData copy = *w->security_data;
  unlock(w);
  // The peer is added to the resolving list from a copy, without the lock. The bond is saved only
  // when that succeeds, from a fresh copy that also holds keys stored since.
  if (ble_security_rpa_enable(&copy)) {
    save_bond(w);
  }
}

int32_t ble_worker_thread_callback(void* context) {
  auto* w = static_cast<BleWorker*>(context);
  qoro_check(w != nullptr);
  QORO_LOG_D(TAG, "Worker Thread Start");
  for (;;) {
    // One wake-up may carry several bits. They are handled in the order below, so a connect and a
    // disconnect merged into one wake-up run connect first.
    const uint32_t flags =
        qoro_thread_flags_wait(BLEWorkerEvtAll, QoroFlagWaitAny, QoroWaitForever);
    // An error from the wait carries no events and is skipped.
    if ((flags & QoroFlagError) != 0) {
      continue;
    }
    if ((flags & BLEWorkerEvtConnected) != 0) {
      handle_connected(w);
    }
    if ((flags & BLEWorkerEvtDisconnected) != 0) {
      handle_disconnected(w);
    }
    if ((flags & BLEWorkerEvtReceveRemoteFeatures) != 0) {
      handle_remote_features(w);
    }
    if ((flags & BLEWorkerEvtDataLengthChange) != 0) {
      handle_data_length(w);
    }
    if ((flags & BLEWorkerEvtPhyUpdateComplete) != 0) {
      lock(w);
      const rsi_ble_event_phy_update_t e = w->app_phy_update_complete;
      unlock(w);
      QORO_LOG_I(TAG, "Tx Phy rate = 0x%x  and Rx Phy rate = 0x%x", e.TxPhy, e.RxPhy);
    }
    if ((flags & BLEWorkerEvtConnUpdate) != 0) {
      lock(w);
      const rsi_ble_event_conn_update_t e = w->event_conn_update_complete;
      w->conn_params_updated = 1;
      unlock(w);
      QORO_LOG_I(TAG,
                 "Connection parameters update completed \r\n Connection interval = %d, Latency "
                 "= %d, Supervision Timeout = %d",
                 e.conn_interval,
                 e.conn_latency,
                 e.timeout);
    }
    if ((flags & BLEWorkerEvtMtu) != 0) {
      handle_mtu(w);
    }
    if ((flags & BLEWorkerEvtWrite) != 0) {
      // Drains the queue one write at a time, releasing the lock around each handler, so callbacks
      // can keep adding writes.
      for (;;) {
        lock(w);
        if (w->writes->empty()) {
          unlock(w);
          break;
        }
        const rsi_ble_event_write_t write = w->writes->front();
        w->writes->pop_front();
        unlock(w);
        handle_write(w, write);
      }
    }
    if ((flags & BLEWorkerEvtMoreDataReq) != 0) {
      // A more-data event lets one more notification through, releasing the semaphore
      // ble_worker_send_chunk waits on.
      qoro_semaphore_release(w->notification_sem);
    }
    // Exit returns before the bits checked after it, so indication and pairing events in the same
    // wake-up are not handled.
    if ((flags & BLEWorkerEvtExit) != 0) {
      w->state = ble_worker_stop_advertising(w) ? BleWorkerStateIdle : BleWorkerStateError;
      lock(w);
      // With thread_running false under the lock, later callbacks raise nothing on the finished
      // thread.
      w->thread_running = false;
      w->connected = false;
      unlock(w);
      return 0;
    }
    if ((flags & BLEWorkerEvtIndicateConfirm) != 0) {
      qoro_semaphore_release(w->indication_sem);
    }
    if ((flags & BLEWorkerSmpResponse) != 0) {
      handle_smp_response(w);
    }
    if ((flags & BLEWorkerSmpEncryptStarted) != 0) {
      handle_encrypt_started(w);
    }
    if ((flags & BLEWorkerSmpLtkRequest) != 0) {
      handle_ltk_request(w);
    }
    if ((flags & BLEWorkerSmpSecurityKeys) != 0) {
      handle_security_keys(w);
    }
  }
}

// Local device set-up at initialisation.
void ble_hw_config(BleWorker* w) {
  uint8_t address[RSI_DEV_ADDR_LEN] = {};
  int32_t status = rsi_bt_get_local_device_address(address);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(
        TAG, "Get local device address failed = 0x%08lx", static_cast<unsigned long>(status));
  } else {
    uint8_t text[18];
    rsi_6byte_dev_address_to_ascii(text, address);
    QORO_LOG_I(TAG, "Local device address %s", reinterpret_cast<const char*>(text));
  }
  // These register the static callbacks, which reach the worker through ble_worker_instance, so it
  // must already be set.
  rsi_ble_gap_register_callbacks(on_adv_report,
                                 on_connect,
                                 on_disconnect,
                                 on_phy_update,
                                 on_data_length,
                                 on_enhanced_connect,
                                 on_directed_adv_report,
                                 on_conn_update);
  rsi_ble_smp_register_callbacks(on_smp_request,
                                 on_pairing_response,
                                 on_smp_passkey,
                                 on_smp_failed,
                                 on_encrypt_started,
                                 on_ltk_request,
                                 on_security_keys,
                                 on_smp_response,
                                 on_sc_method);
  rsi_ble_gap_extended_register_callbacks(on_remote_features, on_more_data);
  rsi_ble_gatt_register_callbacks(on_gatt_write, on_mtu, on_indication_confirmation);
  // The controller's name is set to the first name here. ble_worker_reattach sets the stored name
  // again after this call.
  uint8_t name[] = "VYXEL";
  status = rsi_bt_set_local_name(name);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(
        TAG, "Failed to set local name, error code : 0x%08lx", static_cast<unsigned long>(status));
  }
  ble_advertise_print_data(w->advertise);
  // A bond counts as usable only when the local IRK is present and resolution could be set up.
  const bool bond = ble_security_init(w->security_data);
  lock(w);
  w->pairing_info_available = bond ? 1 : 0;
  unlock(w);
  // Set to the address read above, which stays zeroed if that read failed.
  status = rsi_ble_set_random_address_with_value(address);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(TAG, "Failed to set address: %08lX", static_cast<unsigned long>(status));
  }
}

// Sends one piece by indication or notification as the peer subscribed.
void ble_worker_send_chunk(BleWorker* w,
                           const Peer& peer,
                           uint16_t handle,
                           uint16_t size,
                           const uint8_t* data,
                           uint8_t cccd_value) {
  uint8_t address[RSI_DEV_ADDR_LEN];
  memcpy(address, peer.address, sizeof(address));
  // The SDK takes non-const pointers to the value.
  uint8_t* value = const_cast<uint8_t*>(data);
  int32_t status;
  if ((cccd_value & BLE_CCCD_INDICATE) != 0) {
    // A confirmation that came after its wait is over must not count for this piece.
    qoro_semaphore_acquire(w->indication_sem, 0);
    status = rsi_ble_indicate_value(address, handle, size, value);
    // The thread waits for the confirmation only when the indication went out. A timeout is
    // logged, and the next piece is still sent.
    if (status == RSI_SUCCESS &&
        qoro_semaphore_acquire(w->indication_sem, kSendWait) != QoroStatusOk) {
      QORO_LOG_W(TAG, "Indication not confirmed for %04X", handle);
    }
  } else {
    // Notifications are paced by this semaphore, which is released by the more-data event and by a
    // disconnect. After a timeout the piece is still sent.
    if (qoro_semaphore_acquire(w->notification_sem, kSendWait) != QoroStatusOk) {
      QORO_LOG_W(TAG, "Notification failed for %04X", handle);
    }
    status = rsi_ble_notify_value(address, handle, size, value);
  }
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(TAG, "Send fail %08lX", static_cast<unsigned long>(status));
  }
}

BleWorker* worker() {
  qoro_check(ble_worker_instance != nullptr);
  return ble_worker_instance;
}

// The GAP Appearance: a generic watch.
void set_appearance() {
  uint16_t appearance_handle = 0;
  // The appearance characteristic is looked up by its UUID among handles up to
  // kAppearanceHandleLimit. If it is not found, nothing is set.
  if (ble_find_characteristic_value_handle_by_uiid(
          ble_prepare_uuid(Char_UUID_t{.Char_UUID_16 = kUuidAppearance}, 2),
          kAppearanceHandleLimit,
          &appearance_handle)) {
    // Little-endian: 0x00C0 becomes {0xC0, 0x00}.
    const uint8_t appearance[2] = {kAppearance & 0xFF, kAppearance >> 8};
    rsi_ble_set_local_att_value(appearance_handle, sizeof(appearance), appearance);
  }
}

}  // namespace

extern "C" bool ble_worker_init(BleConnectionStateChanged connect_callback, void* context) {
  // Only one worker may exist. A second call changes nothing and returns false.
  if (ble_worker_instance != nullptr) {
    QORO_LOG_W(TAG, "BLE already initialised");
    return false;
  }
  auto* w = static_cast<BleWorker*>(malloc(sizeof(BleWorker)));
  w->state = BleWorkerStateIdle;
  // The thread is only created here; ble_worker_start starts it.
  w->thread = qoro_thread_alloc_ex("BleWorker", kThreadStack, ble_worker_thread_callback, w);
  w->on_connection_changed_cb = connect_callback;
  w->on_connection_changed_ctx = context;
  // The indication semaphore starts empty, so only a confirmation can release it. The notification
  // semaphore starts at 1, so the first notification does not wait.
  w->indication_sem = qoro_semaphore_alloc(1, 0);
  w->notification_sem = qoro_semaphore_alloc(1, 1);
  w->max_payload_size = kInitialPayload;
  w->security_data = ble_security_alloc();
  w->advertise = ble_advertise_alloc();
  // The advertised name is set before ble_hw_config logs the advertising data.
  ble_advertise_set_name(w->advertise, kInitialName);
  w->service_dict = new BleServiceEntryDict();
  w->writes = new std::deque<rsi_ble_event_write_t>();
  w->event_lock = qoro_mutex_alloc(QoroMutexTypeNormal);
  // device_name keeps the name that ble_worker_reattach sends to the controller again.
  strncpy(w->device_name, kInitialName, sizeof(w->device_name) - 1);
  // Published before ble_hw_config, because the callbacks it registers read this pointer.
  ble_worker_instance = w;
  ble_hw_config(w);
  set_appearance();
  return true;
}

extern "C" bool ble_worker_is_running(void) {
  BleWorker* w = ble_worker_instance;
  return w != nullptr && qoro_thread_get_state(w->thread) != QoroThreadStateStopped;
}

extern "C" void ble_worker_reattach(void) {
  BleWorker* w = ble_worker_instance;
  if (w == nullptr) {
    return;
  }
  // Only allowed while the thread is stopped, so no handler runs while its state is reset.
  qoro_check(!ble_worker_is_running());
  lock(w);
  // The handle table and waiting writes are emptied, so writes find no service until entries are
  // added again.
  w->service_dict->clear();
  w->writes->clear();
  w->connected = false;
  w->pairing_started = false;
  w->conn_params_updated = 0;
  w->device_found = 0;
  w->max_payload_size = kInitialPayload;
  memset(w->str_remote_address, 0, sizeof(w->str_remote_address));
  char name[sizeof(w->device_name)];
  memcpy(name, w->device_name, sizeof(name));
  unlock(w);
  w->state = BleWorkerStateIdle;
  // Callbacks are registered again and the bond is reloaded. The stored name then replaces the
  // "VYXEL" that ble_hw_config sets.
  ble_hw_config(w);
  uint8_t local_name[RSI_BT_MAX_LOCAL_NAME + 1] = {};
  memcpy(local_name, name, sizeof(local_name) - 1);
  const int32_t status = rsi_bt_set_local_name(local_name);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(
        TAG, "Failed to set local name, error code : 0x%08lx", static_cast<unsigned long>(status));
  }
  set_appearance();
  QORO_LOG_I(TAG, "Set up again on the network processor");
}

extern "C" bool ble_worker_is_initialized(void) { return ble_worker_instance != nullptr; }

extern "C" bool ble_worker_is_stopping(void) {
  BleWorker* w = ble_worker_instance;
  if (w == nullptr) {
    return false;
  }
  lock(w);
  const bool stopping = w->stopping;
  unlock(w);
  return stopping;
}

extern "C" void ble_worker_start(void) {
  BleWorker* w = worker();
  // Starts only from Idle. Advertising begins before the thread does, so early events are stored
  // but not signalled.
  if (w->state != BleWorkerStateIdle) {
    QORO_LOG_W(TAG, "BLE not in Idle state, skip advertise start");
    return;
  }
  ble_worker_restart_advertising(w);
  w->state = BleWorkerStateAdvertising;
  lock(w);
  // Set before the thread starts, so events raised from here on wake it.
  w->thread_running = true;
  unlock(w);
  qoro_thread_start(w->thread);
}

extern "C" void ble_worker_stop(void) {
  BleWorker* w = worker();
  if (qoro_thread_get_state(w->thread) == QoroThreadStateStopped) {
    QORO_LOG_I(TAG, "BLE Stopped");
    return;
  }
  lock(w);
  // stopping stays true while the join waits, so ble_worker_is_stopping reports it.
  w->stopping = true;
  raise_locked(w, BLEWorkerEvtExit);
  unlock(w);
  // Waits until the thread has stopped advertising, disconnected a peer and returned.
  qoro_thread_join(w->thread);
  lock(w);
  w->stopping = false;
  unlock(w);
  QORO_LOG_I(TAG, "BLE Stopped");
}

extern "C" bool ble_worker_forget_pairing(void) {
  BleWorker* w = worker();
  const bool advertising = w->state == BleWorkerStateAdvertising;
  // Advertising is stopped first, disconnecting a connected peer. Resolution is then cleared and
  // the record deleted, and advertising restarts undirected on the public address.
  if (advertising) {
    ble_worker_stop_advertising(w);
  }
  ble_security_rpa_disable();
  lock(w);
  // The delete runs under event_lock, because the pairing callbacks write to the same record.
  const bool deleted = ble_security_delete_data(w->security_data);
  w->pairing_info_available = 0;
  w->pairing_started = false;
  unlock(w);
  if (advertising) {
    ble_worker_start_advertising(false, nullptr, w->advertise);
  }
  if (deleted) {
    QORO_LOG_I(TAG, "Security data removed");
  }
  return deleted;
}

extern "C" bool ble_worker_pairing_exists(void) {
  BleWorker* w = ble_worker_instance;
  if (w == nullptr) {
    return false;
  }
  lock(w);
  // A pairing exists when the record holds a local IRK, whether or not pairing_info_available is
  // set.
  const bool exists = ble_security_rpa_present(w->security_data);
  unlock(w);
  return exists;
}

extern "C" void ble_worker_set_name(const char* new_name) {
  qoro_check(new_name != nullptr);
  BleWorker* w = worker();
  const bool advertising = w->state == BleWorkerStateAdvertising;
  if (advertising) {
    ble_worker_stop_advertising(w);
  }
  // The advertised name may be cut to 11 characters plus "...". The GAP name below keeps up to
  // RSI_BT_MAX_LOCAL_NAME characters.
  ble_advertise_set_name(w->advertise, new_name);
  // The GAP Device Name a connected peer reads says the same.
  uint8_t name[RSI_BT_MAX_LOCAL_NAME + 1] = {};
  // The buffer's extra zero byte ends a name cut at RSI_BT_MAX_LOCAL_NAME.
  strncpy(reinterpret_cast<char*>(name), new_name, RSI_BT_MAX_LOCAL_NAME);
  lock(w);
  memcpy(w->device_name, name, sizeof(w->device_name));
  unlock(w);
  const int32_t status = rsi_bt_set_local_name(name);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(
        TAG, "Failed to set local name, error code : 0x%08lx", static_cast<unsigned long>(status));
  }
  if (advertising) {
    // Advertising restarts undirected on the public address, even when a bond exists.
    ble_worker_start_advertising(false, nullptr, w->advertise);
  }
}

extern "C" void ble_worker_send(uint16_t handle,
                                uint16_t data_size,
                                const uint8_t* data,
                                uint8_t cccd_value) {
  BleWorker* w = worker();
  qoro_check(data != nullptr || data_size == 0);
  const Peer peer = peer_of(w);
  // A value is pushed only to a connected peer that subscribed to notifications or indications.
  const bool pushed = peer.connected && (cccd_value & (BLE_CCCD_NOTIFY | BLE_CCCD_INDICATE)) != 0;
  if (!pushed) {
    // Kept whole for later reads: pieces would leave only the last one in the attribute.
    const int32_t status = rsi_ble_set_local_att_value(handle, data_size, data);
    if (status != RSI_SUCCESS) {
      QORO_LOG_W(TAG, "Send fail %08lX", static_cast<unsigned long>(status));
    }
    return;
  }
  // The data goes out in pieces of the current payload size. For example, 500 bytes with a
  // 237-byte payload go out as 237, 237 and 26.
  const uint16_t piece = peer.max_payload > 0 ? peer.max_payload : 1;
  for (uint16_t offset = 0; offset < data_size; offset = static_cast<uint16_t>(offset + piece)) {
    const uint16_t size =
        static_cast<uint16_t>(data_size - offset < piece ? data_size - offset : piece);
    // Pieces go out one after another, on the caller's thread.
    ble_worker_send_chunk(w, peer, handle, size, data + offset, cccd_value);
  }
}

extern "C" void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value) {
  BleWorker* w = ble_worker_instance;
  if (w == nullptr) {
    // An acknowledgement from the host before Init: nothing waits for it.
    QORO_LOG_W(TAG, "Recv confirmation for %04X before Init", handle);
    return;
  }
  Peer peer = peer_of(w);
  int32_t status;
  // An indication is answered with its confirmation. Anything else gets the write response that
  // handle_write left pending after queuing the service.
  if (peer.connected && (cccd_value & BLE_CCCD_INDICATE) != 0) {
    status = rsi_ble_indicate_confirm(peer.address);
  } else {
    status = rsi_ble_gatt_write_response(peer.address, 0);
  }
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(TAG, "Recv fail %08lX", static_cast<unsigned long>(status));
  }
}

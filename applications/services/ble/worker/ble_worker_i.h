// Private to the BLE worker: the worker instance and the helpers its files share.
#pragma once

#include <deque>
#include <map>

#include "qoro/core/mutex.h"
#include "qoro/core/semaphore.h"
#include "qoro/core/thread.h"
#include "rsi_ble_apis.h"
#include "services/ble/worker/ble_advertise.h"
#include "services/ble/worker/ble_security.h"
#include "services/ble/worker/ble_worker.h"

typedef enum : uint8_t {
  BleWorkerStateIdle = 0,
  BleWorkerStateAdvertising = 1,
  BleWorkerStateConnected = 2,
  BleWorkerStateError = 3,
} BleWorkerState;

// Thread flags of "BleWorker".
typedef enum : uint32_t {
  BLEWorkerEvtExit = 0x1,
  BLEWorkerEvtAdvReport = 0x2,
  BLEWorkerEvtConnected = 0x4,
  BLEWorkerEvtDisconnected = 0x8,
  BLEWorkerEvtPhyUpdateComplete = 0x10,
  BLEWorkerEvtConnUpdate = 0x20,
  BLEWorkerEvtDataLengthChange = 0x40,
  BLEWorkerEvtReceveRemoteFeatures = 0x80,
  BLEWorkerEvtMoreDataReq = 0x100,
  BLEWorkerEvtWrite = 0x200,
  BLEWorkerEvtDataTransmit = 0x400,
  BLEWorkerEvtMtu = 0x800,
  BLEWorkerEvtIndicateConfirm = 0x1000,
  BLEWorkerSmpResponse = 0x2000,
  BLEWorkerSmpEncryptStarted = 0x4000,
  BLEWorkerSmpLtkRequest = 0x8000,
  BLEWorkerSmpSecurityKeys = 0x10000,
  BLEWorkerEvtAll = 0x1FFFF,
} BleWorkerEvent;

// Where a mapped attribute handle belongs.
typedef struct {
  BleServiceObject* service;
  uint8_t char_index;
} BleServiceEntry;

typedef std::map<uint16_t, BleServiceEntry> BleServiceEntryDict;

typedef struct {
  QoroThread* thread;
  QoroSemaphore* indication_sem;
  QoroSemaphore* notification_sem;
  uint8_t pairing_info_available;
  bool pairing_started;  // a pairing response was given on this connection
  bool connected;
  BleWorkerState state;
  uint16_t max_payload_size;
  uint8_t device_found;
  uint8_t conn_params_updated;
  uint8_t remote_name[32];
  uint8_t remote_addr_type;
  uint8_t remote_dev_str_addr[18];
  uint8_t remote_dev_bd_addr[RSI_DEV_ADDR_LEN];
  uint8_t str_remote_address[18];
  uint8_t remote_dev_address[RSI_DEV_ADDR_LEN];
  // The last event of each kind, copied by the callbacks under `event_lock`.
  rsi_ble_event_phy_update_t app_phy_update_complete;
  rsi_ble_event_data_length_update_t data_length_update;
  rsi_ble_event_conn_update_t event_conn_update_complete;
  rsi_ble_event_remote_features_t remote_dev_feature;
  rsi_ble_event_write_t app_ble_write_event;
  rsi_ble_event_mtu_t app_ble_mtu_event;
  rsi_bt_event_smp_resp_t rsi_bt_event_smp_resp;
  rsi_bt_event_le_ltk_request_t ble_ltk_req;
  // Writes of the peer not yet handled: client configurations are answered by the network
  // processor at once, so several can arrive before the thread runs.
  std::deque<rsi_ble_event_write_t>* writes;
  BleSecurityData* security_data;
  BleAdvertiseContext* advertise;
  BleServiceEntryDict* service_dict;
  BleConnectionStateChanged on_connection_changed_cb;
  void* on_connection_changed_ctx;
  // Guards the event records, the security record and `thread_running`: callbacks raise flags
  // only while the thread runs, so none reaches a thread that has ended.
  QoroMutex* event_lock;
  bool thread_running;
  bool stopping;  // ble_worker_stop waits for the thread
  // Retries of a data length or PHY request that failed on this connection.
  uint8_t data_length_retries;
  uint8_t phy_retries;
  // The GAP Device Name as the host last set it (set up again after a reboot of the radio).
  char device_name[RSI_BT_MAX_LOCAL_NAME + 1];
} BleWorker;

extern BleWorker* ble_worker_instance;

// ble_worker_util.cpp
// The SDK form of a service's or characteristic's UUID.
uuid_t ble_prepare_uuid(const Char_UUID_t& uuid, uint8_t size);
void ble_worker_prepare_128bit_uuid(const uint8_t* uuid, uuid128_t* out);
bool ble_compare_uuid(const uuid_t& a, const uuid_t& b);
// Finds the value handle of the characteristic `uuid` among local handles 1..last_handle.
bool ble_find_characteristic_value_handle_by_uiid(const uuid_t& uuid,
                                                  uint16_t last_handle,
                                                  uint16_t* output_handle);

// The BLE service while a radio test tool has the network processor: the peripheral pauses
// before the loan (advertising stops, a peer is disconnected) and, once the Wi-Fi service has
// booted the network processor again, sets itself up anew (local device, the host's GATT
// services in their first order and so with their handles, advertising if it advertised). The
// host hears each change as a SetStatus.
#include <string.h>

#include <utility>

#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "services/ble/ble_i.h"
#include "services/ble/ble_system_command.h"
#include "services/ble/worker/ble_worker.h"
#include "services/wifi/wifi_radio.h"

#define TAG "BLE"

namespace {

// With `ble_lock` held: the status to the host.
void report_status(Ble* ble) {
  qoro_check(qoro_semaphore_acquire(ble->mailbox_lock, QoroWaitForever) == QoroStatusOk);
  BleIntercomFrameGeneric* frame = &ble->mailbox;
  memset(frame, 0, sizeof(*frame));
  frame->command = BleCommandSetStatus;
  frame->result = 1;
  const BleStatus status = ble_make_status(ble);
  memcpy(frame->data, &status, sizeof(status));
  frame->data_size = sizeof(status);
  ble_command_request_process(frame, ble);
  qoro_semaphore_release(ble->mailbox_lock);
}

// On "WifiSrv", before the loan: the network processor still runs.
void before_lend(void* context) {
  auto* ble = static_cast<Ble*>(context);
  qoro_check(qoro_mutex_acquire(ble->ble_lock, QoroWaitForever) == QoroStatusOk);
  if (ble_worker_is_running()) {
    QORO_LOG_I(TAG, "Radio lent to a tool: BLE pauses");
    ble_worker_stop();
    ble->paused_enabled = true;
    ble->state = BleServiceStateReady;
    memset(ble->remote_device_address, 0, sizeof(ble->remote_device_address));
    report_status(ble);
  }
  qoro_mutex_release(ble->ble_lock);
}

// On "WifiSrv", once the network processor is the services' again.
void after_return(void* context) {
  auto* ble = static_cast<Ble*>(context);
  qoro_check(qoro_mutex_acquire(ble->ble_lock, QoroWaitForever) == QoroStatusOk);
  if (ble_worker_is_initialized()) {
    if (ble_worker_is_running()) {
      // Not paused (the radio went without a word to us): what it did is gone with it.
      ble_worker_stop();
      ble->paused_enabled = true;
    }
    ble_worker_reattach();
    // The host's services, in the order they were first registered (their start handles).
    BleServiceObject* registered[BleServiceIndexCount];
    size_t count = 0;
    for (BleServiceObject* service : ble->services) {
      if (service->service_handler != nullptr) {
        registered[count++] = service;
      }
    }
    for (size_t i = 1; i < count; i++) {
      for (size_t j = i; j > 0 && registered[j - 1]->handle > registered[j]->handle; j--) {
        std::swap(registered[j - 1], registered[j]);
      }
    }
    for (size_t i = 0; i < count; i++) {
      qoro_mutex_acquire(registered[i]->service_lock, QoroWaitForever);
      for (uint8_t c = 0; c < registered[i]->config->char_count; c++) {
        ble_characteristic_forget_handles(registered[i]->chars[c]);
      }
      registered[i]->ready = ble_worker_register_service(registered[i]);
      qoro_mutex_release(registered[i]->service_lock);
      if (!registered[i]->ready) {
        QORO_LOG_W(TAG, "%s - not registered again", registered[i]->config->name);
      }
    }
    if (ble->paused_enabled) {
      ble->paused_enabled = false;
      ble_worker_start();
      ble->state = BleServiceStateAdvertising;
      memset(ble->remote_device_address, 0, sizeof(ble->remote_device_address));
      report_status(ble);
    }
    QORO_LOG_I(TAG, "Radio back: BLE set up again");
  }
  qoro_mutex_release(ble->ble_lock);
}

}  // namespace

extern "C" void ble_radio_attach(Ble* ble) {
  qoro_check(ble != nullptr);
  wifi_radio_set_hooks(before_lend, after_return, ble);
}

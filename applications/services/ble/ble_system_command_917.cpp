// The BLE service's system requests on the network processor's worker.
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "services/ble/ble_i.h"
#include "services/ble/ble_system_command.h"
#include "services/ble/worker/ble_worker.h"

#define TAG "BLE"

namespace {

// A null context is a crash rather than a null Ble.
Ble* instance(void* context) {
  qoro_check(context != nullptr);
  return static_cast<Ble*>(context);
}

// The worker exists only after Init: a command before it is answered with result false.
bool initialized(BleIntercomFrameGeneric* frame) {
  if (ble_worker_is_initialized()) {
    return true;
  }
  QORO_LOG_W(TAG, "Command %u before Init", frame->command);
  frame->result = 0;
  return false;
}

}  // namespace

extern "C" bool ble_command_init_request(BleIntercomFrameGeneric* frame, void* context) {
  Ble* ble = instance(context);
  // Sets up the worker with the connection report as its callback. The response is the host's
  // frame as received, with its data and result untouched.
  ble_worker_init(ble_connection_changed_callback, ble);
  return ble_command_response_process(frame, ble);
}

extern "C" bool ble_command_enable_request(BleIntercomFrameGeneric* frame, void* context) {
  Ble* ble = instance(context);
  // The answer is header only. data_size is cleared before the check, so a refused command also
  // sends no data.
  frame->data_size = 0;
  if (initialized(frame)) {
    ble_worker_start();
    // Enable reports advertising at once; later state changes arrive through connection reports.
    ble->state = BleServiceStateAdvertising;
    frame->result = 1;
  }
  return ble_command_response_process(frame, ble);
}

extern "C" bool ble_command_disable_request(BleIntercomFrameGeneric* frame, void* context) {
  Ble* ble = instance(context);
  frame->data_size = 0;
  if (initialized(frame)) {
    ble_worker_stop();
    ble->state = BleServiceStateReady;
    // No peer after Disable, so the next status shows an all-zero address.
    memset(ble->remote_device_address, 0, sizeof(ble->remote_device_address));
    frame->result = 1;
  }
  return ble_command_response_process(frame, ble);
}

// Works before Init as well, because ble_make_status also answers for the Reset state.
extern "C" bool ble_command_get_status_request(BleIntercomFrameGeneric* frame, void* context) {
  Ble* ble = instance(context);
  const BleStatus status = ble_make_status(ble);
  memcpy(frame->data, &status, sizeof(status));
  frame->data_size = sizeof(status);
  frame->result = 1;
  return ble_command_response_process(frame, ble);
}

extern "C" bool ble_command_forget_pairing_request(BleIntercomFrameGeneric* frame, void* context) {
  Ble* ble = instance(context);
  if (initialized(frame)) {
    // The result is 1 or 0, as the worker reports.
    frame->result = ble_worker_forget_pairing() ? 1 : 0;
  }
  return ble_command_response_process(frame, ble);
}

extern "C" bool ble_command_set_device_name_request(BleIntercomFrameGeneric* frame, void* context) {
  Ble* ble = instance(context);
  if (initialized(frame)) {
    // The data read as a NUL-terminated name, never beyond what the host sent.
    char name[BLE_DEVICE_NAME_MAX + 1] = {};
    // At most 31 bytes are taken: a data_size of 40 copies 31, and name[31] stays zero. A zero
    // byte inside the data ends the name earlier.
    const size_t size =
        frame->data_size < BLE_DEVICE_NAME_MAX ? frame->data_size : BLE_DEVICE_NAME_MAX;
    memcpy(name, frame->data, size);
    ble_worker_set_name(name);
    frame->result = 1;
  }
  return ble_command_response_process(frame, ble);
}

// The commands of the GATT services: Init, Update and Run, as the host and the worker use them.
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "services/ble/service/ble_service.h"
#include "services/ble/worker/ble_worker.h"

#define TAG "BleService917"

namespace {

// State for apply_value across one message: the service, whether each accepted value also goes to
// the peer, and whether every entry so far was accepted.
struct Apply {
  BleServiceObject* service;
  bool send;
  bool ok;
};

// Returns true even for a refused entry, so later entries are still applied; the failure is
// recorded only in ok and in the service's error text.
bool apply_value(uint8_t index, const uint8_t* value, uint8_t length, void* context) {
  auto* apply = static_cast<Apply*>(context);
  BleServiceObject* service = apply->service;
  // chars holds char_count entries, so a larger index would read past it.
  if (index >= service->config->char_count) {
    QORO_LOG_W(TAG, "%s - unknown characteristic %u", service->config->name, index);
    ble_service_set_error(service, "Unknown characteristic %u", index);
    apply->ok = false;
    return true;
  }
  BleCharacteristicObject* ch = service->chars[index];
  if (!ble_characteristic_set_data(ch, value, length)) {
    QORO_LOG_W(
        TAG, "%s - %u bytes refused for %s", service->config->name, length, ch->descriptor->name);
    ble_service_set_error(
        service, "Value of %u bytes refused for %s", length, ch->descriptor->name);
    apply->ok = false;
    return true;
  }
  // Values go to the peer only once the characteristic has a handle on the network processor;
  // before that they are only stored. Reading the value here also clears modified, so the next Run
  // does not echo it back to the host.
  if (apply->send && ch->handle != 0) {
    const uint8_t value_size = ble_characteristic_get_data_size(ch);
    const uint8_t* current = ble_characteristic_get_data(ch);
    ble_worker_send(ch->handle, value_size, current, ble_characteristic_get_cccd_value(ch));
  }
  return true;
}

// Sets the values of a BleIntercomServiceData message; with `send`, each goes to the peer right
// after. Returns false (with the service's error set) when an entry is refused or the message
// is malformed; the entries before it are kept.
bool apply_values(BleServiceObject* service, size_t size, const uint8_t* data, bool send) {
  Apply apply = {service, send, true};
  // A malformed message, empty or with an entry past size, makes the result false whatever the
  // entries returned; entries before the bad one stay applied.
  if (!ble_service_data_foreach(data, size, apply_value, &apply)) {
    QORO_LOG_W(TAG, "%s - malformed values", service->config->name);
    ble_service_set_error(service, "Malformed data");
    return false;
  }
  return apply.ok;
}

void respond(BleServiceObject* service, BleCommandCode command, bool result) {
  const size_t length = qoro_string_size(service->error);
  ble_service_prepare_send_intercom_frame(
      service,
      BleIntercomFrameTypeResponse,
      command,
      result,
      length,
      reinterpret_cast<const uint8_t*>(qoro_string_get_cstr(service->error)));
}

void ble_service_target_init(BleServiceObject* service, size_t size, const uint8_t* data) {
  // set_error clears ready, so an empty Init is answered with false.
  if (size == 0) {
    ble_service_set_error(service, "Empty init data");
  } else if (service->service_handler != nullptr) {
    // Attributes cannot be removed: a second Init updates the values of the registered service.
    QORO_LOG_W(TAG, "%s - already registered", service->config->name);
    apply_values(service, size, data, true);
    service->ready = true;
  } else {
    // On first registration the values are only stored, not sent, and then the init hook and
    // ble_worker_register_service run; ready follows the registration result.
    apply_values(service, size, data, false);
    if (service->config->init != nullptr) {
      service->config->init(service);
    }
    if (ble_worker_register_service(service)) {
      service->ready = true;
    } else {
      ble_service_set_error(service, "Failed to register service");
    }
  }
  QORO_LOG_I(TAG, "%s - %s", service->config->name, service->ready ? "Ready" : "Not ready");
  respond(service, BleServiceCommandInit, service->ready);
}

void ble_service_update_request(BleServiceObject* service, size_t size, const uint8_t* data) {
  bool result = true;
  if (size == 0) {
    ble_service_set_error(service, "Empty data");
    result = false;
  } else {
    // Unlike Init, an Update reports whether every entry was accepted.
    result = apply_values(service, size, data, true);
  }
  respond(service, BleServiceCommandUpdate, result);
}

void ble_service_update_response(BleServiceObject* service, size_t size, const uint8_t* data) {
  // Acknowledgement layout: data[0] is a count and data[1] a characteristic index; the worker's
  // receive confirmation is repeated data[0] times for that characteristic, so {3, 1} confirms
  // three times for characteristic 1.
  if (size < 2 || data[1] >= service->config->char_count) {
    QORO_LOG_W(TAG, "%s - malformed acknowledgement", service->config->name);
    return;
  }
  const BleCharacteristicObject* ch = service->chars[data[1]];
  for (uint8_t i = 0; i < data[0]; i++) {
    ble_worker_receive_confirm(ch->handle, ch->cccd_value);
  }
}

// Runs the service's hook, then gathers modified values into a BleIntercomServiceData message and
// sends it as an Update request, even with a count of 0, when the message is only the count byte.
void ble_service_command_handler_run(BleServiceObject* service) {
  if (service->config->run != nullptr) {
    service->config->run(service);
  }
  uint8_t message[BLE_FRAME_DATA_SIZE];
  size_t size = 1;
  uint8_t count = 0;
  for (uint8_t i = 0; i < service->config->char_count; i++) {
    BleCharacteristicObject* ch = service->chars[i];
    if (!ble_characteristic_is_modified(ch)) {
      continue;
    }
    // Checked before writing, because fill_update_struct writes 2 + data_size bytes into message
    // without a bound of its own.
    if (size + 2U + ch->data_size > sizeof(message)) {
      break;  // the rest goes with the next Run
    }
    size += ble_characteristic_fill_update_struct(ch, &message[size]);
    count++;
  }
  // Written last, once the number of entries that fit is known.
  message[0] = count;
  ble_service_prepare_send_intercom_frame(
      service, BleIntercomFrameTypeRequest, BleServiceCommandUpdate, true, size, message);
}

}  // namespace

extern "C" void ble_service_target_execute(BleServiceObject* service,
                                           BleIntercomFrameType frame_type,
                                           BleCommandCode command,
                                           size_t data_size,
                                           const uint8_t* data) {
  qoro_check(service != nullptr);
  // Init is acted on only as a request; Update requests set values while other Update frames are
  // the host's acknowledgements; Run ignores frame_type.
  switch (command) {
    case BleServiceCommandInit:
      if (frame_type == BleIntercomFrameTypeRequest) {
        ble_service_target_init(service, data_size, data);
      }
      return;
    case BleServiceCommandUpdate:
      if (frame_type == BleIntercomFrameTypeRequest) {
        ble_service_update_request(service, data_size, data);
      } else {
        ble_service_update_response(service, data_size, data);
      }
      return;
    case BleServiceCommandRun:
      ble_service_command_handler_run(service);
      return;
    default:
      QORO_LOG_W(TAG, "%s - unknown command %u", service->config->name, command);
      return;
  }
}

// A GATT characteristic of the BLE service.
#include "services/ble/service/ble_characteristic.h"

#include <stdlib.h>
#include <string.h>

#include "qoro/core/check.h"

// Allocates the object and, when the descriptor gives a nonzero initial_data_size, a value buffer
// of exactly that size whose capacity and current size both equal it; with 0 the buffer is left
// for the first ble_characteristic_set_data call to create.
extern "C" BleCharacteristicObject* ble_characteristic_alloc(
    const BleCharacteristicDescriptor* descriptor) {
  qoro_check(descriptor != nullptr);
  auto* ch = static_cast<BleCharacteristicObject*>(malloc(sizeof(BleCharacteristicObject)));
  ch->descriptor = descriptor;
  if (descriptor->initial_data_size > 0) {
    ch->data = static_cast<uint8_t*>(malloc(descriptor->initial_data_size));
    ch->max_data_size = descriptor->initial_data_size;
    ch->data_size = descriptor->initial_data_size;
  }
  return ch;
}

extern "C" const uint8_t* ble_characteristic_get_data(BleCharacteristicObject* ch) {
  qoro_check(ch != nullptr);
  // Reading the value counts as reporting it, so a later Run, which checks is_modified, no longer
  // sends this value to the host.
  ch->modified = false;
  return ch->data;
}

extern "C" uint8_t ble_characteristic_get_data_size(const BleCharacteristicObject* ch) {
  qoro_check(ch != nullptr);
  return ch->data_size;
}

extern "C" bool ble_characteristic_set_data(BleCharacteristicObject* ch,
                                            const uint8_t* data,
                                            size_t size) {
  qoro_check(ch != nullptr && (data != nullptr || size == 0));
  // data_size and max_data_size are uint8_t, so values of 256 bytes or more cannot be stored;
  // zero-length values are refused as well.
  if (size == 0 || size > UINT8_MAX) {
    return false;
  }
  // The first value of a characteristic without a buffer fixes its capacity: a 12-byte serial
  // number allocates 12 bytes, and a later 13-byte value is then refused by the next check.
  if (ch->data == nullptr) {
    ch->data = static_cast<uint8_t*>(malloc(size));
    ch->max_data_size = static_cast<uint8_t>(size);
  }
  if (size > ch->max_data_size) {
    return false;
  }
  memcpy(ch->data, data, size);
  ch->data_size = static_cast<uint8_t>(size);
  ch->modified = true;
  // With an update callback installed, the change is reported at once, so modified goes back to
  // false and Run will not send it again.
  if (ch->update_cb != nullptr) {
    ch->update_cb(ch->update_ctx);
    ch->modified = false;
  }
  return true;
}

extern "C" bool ble_characteristic_is_modified(const BleCharacteristicObject* ch) {
  qoro_check(ch != nullptr);
  return ch->modified;
}

extern "C" const BleCharacteristicDescriptor* ble_characteristic_get_config(
    const BleCharacteristicObject* ch) {
  qoro_check(ch != nullptr);
  return ch->descriptor;
}

extern "C" void ble_characteristic_set_handle(BleCharacteristicObject* ch, uint16_t handle) {
  // Each handle is set once per registration; forget_handles resets it to 0 so the next
  // registration can set it again.
  qoro_check(ch != nullptr && handle != 0 && ch->handle == 0);
  ch->handle = handle;
}

extern "C" uint16_t ble_characteristic_get_handle(const BleCharacteristicObject* ch) {
  qoro_check(ch != nullptr);
  return ch->handle;
}

extern "C" void ble_characteristic_set_cccd_handle(BleCharacteristicObject* ch, uint16_t handle) {
  qoro_check(ch != nullptr && handle != 0 && ch->cccd_handle == 0);
  ch->cccd_handle = handle;
}

extern "C" void ble_characteristic_forget_handles(BleCharacteristicObject* ch) {
  qoro_check(ch != nullptr);
  ch->handle = 0;
  ch->cccd_handle = 0;
  ch->cccd_value = 0;
}

extern "C" bool ble_characteristic_is_cccd_handle(const BleCharacteristicObject* ch,
                                                  uint16_t handle) {
  qoro_check(ch != nullptr);
  // Testing for 0 first keeps handle 0 from matching a characteristic that has no client
  // configuration descriptor.
  return ch->cccd_handle != 0 && ch->cccd_handle == handle;
}

extern "C" void ble_characteristic_set_cccd_value(BleCharacteristicObject* ch, uint8_t value) {
  qoro_check(ch != nullptr);
  ch->cccd_value = value;
}

extern "C" uint8_t ble_characteristic_get_cccd_value(const BleCharacteristicObject* ch) {
  qoro_check(ch != nullptr);
  return ch->cccd_value;
}

extern "C" size_t ble_characteristic_fill_update_struct(BleCharacteristicObject* ch, uint8_t* out) {
  qoro_check(ch != nullptr && out != nullptr);
  // Entry layout: byte 0 is the intercom_index truncated to eight bits, byte 1 the length, then
  // the value; a 3-byte value yields 5 bytes.
  out[0] = static_cast<uint8_t>(ch->descriptor->intercom_index);
  out[1] = ch->data_size;
  if (ch->data_size > 0) {
    memcpy(&out[2], ch->data, ch->data_size);
  }
  ch->modified = false;
  return 2U + ch->data_size;
}

// The Device Information service: serial number, hardware and software revisions as texts whose
// size the host's first value fixes.
#include "qoro/core/log.h"
#include "services/ble/service/ble_service_config.h"

#define TAG "BleDevInfo"

extern "C" const BleCharacteristicDescriptor ble_device_info_chars[3] = {
    {0, {.Char_UUID_16 = 0x2A25}, 2, BLE_CHAR_PROPERTY_READ, 0, 0, "Serial Number"},
    {1, {.Char_UUID_16 = 0x2A27}, 2, BLE_CHAR_PROPERTY_READ, 0, 0, "Hardware Revision"},
    {2, {.Char_UUID_16 = 0x2A26}, 2, BLE_CHAR_PROPERTY_READ, 0, 0, "Software Revision"},
};

extern "C" bool ble_service_device_info_init(BleServiceObject* service) {
  (void)service;
  QORO_LOG_W(TAG, "device_info_init_917");
  return true;
}

extern "C" bool ble_service_device_info_run(BleServiceObject* service) {
  (void)service;
  return true;
}

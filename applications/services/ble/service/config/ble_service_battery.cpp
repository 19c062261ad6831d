// The Battery service: the level (one byte, percent) and the status (three bytes), readable and
// notified.
#include "services/ble/service/ble_service_config.h"

extern "C" const BleCharacteristicDescriptor ble_battery_chars[2] = {
    {0,
     {.Char_UUID_16 = 0x2A19},
     2,
     BLE_CHAR_PROPERTY_READ | BLE_CHAR_PROPERTY_NOTIFY,
     1,
     0,
     "Battery Level"},
    {1,
     {.Char_UUID_16 = 0x2BED},
     2,
     BLE_CHAR_PROPERTY_READ | BLE_CHAR_PROPERTY_NOTIFY,
     3,
     0,
     "Battery Status"},
};

extern "C" bool ble_service_battery_init(BleServiceObject* service) {
  (void)service;
  return true;
}

extern "C" bool ble_service_battery_run(BleServiceObject* service) {
  (void)service;
  return true;
}

// The Device Events service: four bytes of event flags, readable and indicated.
#include "services/ble/service/ble_service_config.h"

// Event Flags: a 128-bit UUID, stored most significant byte first, with a fixed capacity of 4
// bytes that the peer can read and have indicated.
extern "C" const BleCharacteristicDescriptor ble_device_events_chars[1] = {
    {0,
     {.Char_UUID_128 = {0xAF,
                        0x56,
                        0x9D,
                        0x01,
                        0x71,
                        0x6A,
                        0x45,
                        0x2D,
                        0xBE,
                        0x64,
                        0x66,
                        0xE4,
                        0x65,
                        0x76,
                        0x6C,
                        0x29}},
     16,
     BLE_CHAR_PROPERTY_READ | BLE_CHAR_PROPERTY_INDICATE,
     4,
     0,
     "Event Flags"},
};

// Leaves registration to the common code; there is nothing service-specific to prepare.
extern "C" bool ble_service_device_events_init(BleServiceObject* service) {
  (void)service;
  // True lets the common Init go on to register the service.
  return true;
}

// No values are produced here; Run only reports what the host or peer changed.
extern "C" bool ble_service_device_events_run(BleServiceObject* service) {
  (void)service;
  // The result is not checked by the common Run.
  return true;
}

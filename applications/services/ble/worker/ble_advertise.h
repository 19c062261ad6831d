/// The advertising data of the device: flags, appearance, manufacturer, a 16-bit service class and
/// the complete local name, as AD structures in a 31-byte buffer guarded by its own lock. Any
/// thread but an interrupt handler.
#pragma once

#include <stdint.h>

#include "qoro/core/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The longest advertised name.
#define BLE_ADVERTISE_NAME_MAX 14U
/// The manufacturer's company identifier in the advertising data: 0xFFFF, the value the
/// Bluetooth assigned numbers keep for devices without an identifier of their own.
#define BLE_ADVERTISE_COMPANY_ID 0xFFFFU

typedef struct {
  QoroMutex* lock;
  uint8_t actual_size;  ///< bytes of advertise_config in use
  uint8_t advertise_config[31];
} BleAdvertiseContext;

/// The advertising data with an empty name.
BleAdvertiseContext* ble_advertise_alloc(void);
/// Sets the name: one longer than 14 characters is cut to its first 11 followed by "...".
/// Misuse (crash): null arguments.
void ble_advertise_set_name(BleAdvertiseContext* advertise, const char* name);
/// Hands the advertising data to the network processor. Returns its status.
int32_t ble_advertise_refresh_data(BleAdvertiseContext* advertise);
/// Logs flags, appearance, manufacturer and name.
void ble_advertise_print_data(BleAdvertiseContext* advertise);

#ifdef __cplusplus
}
#endif

/// A GATT characteristic as the BLE service keeps it: its constant descriptor, its value (which
/// belongs to the host controller), whether the peer changed it, and its handles on the network
/// processor. Not locked: the owning service's `service_lock` guards it (ble_service.h). Not for
/// interrupt context.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// A characteristic's UUID: 16-bit, or 128-bit stored most significant byte first.
typedef union {
  uint16_t Char_UUID_16;
  uint8_t Char_UUID_128[16];
} Char_UUID_t;

/// GATT property bits.
#define BLE_CHAR_PROPERTY_READ 0x02U
#define BLE_CHAR_PROPERTY_WRITE 0x08U
#define BLE_CHAR_PROPERTY_NOTIFY 0x10U
#define BLE_CHAR_PROPERTY_INDICATE 0x20U

/// Client configuration bits.
#define BLE_CCCD_NOTIFY 0x01U
#define BLE_CCCD_INDICATE 0x02U

typedef struct {
  uint16_t intercom_index;  ///< number in service frames and slot in the service
  Char_UUID_t uuid;
  uint8_t uuid_size;  ///< 2 or 16
  uint8_t char_properties;
  uint8_t initial_data_size;  ///< capacity; 0: sized by the first value
  uint8_t security_permissions;
  const char* name;
} BleCharacteristicDescriptor;

typedef void (*BleCharacteristicCallback)(void* context);

typedef struct {
  bool modified;  ///< written by the peer and not yet reported to the host
  uint8_t max_data_size;
  uint8_t data_size;
  uint8_t cccd_value;    ///< the peer's client configuration; 0 after a disconnection
  uint16_t cccd_handle;  ///< 0 if none
  uint16_t handle;       ///< value handle; 0 until registered
  uint8_t* data;
  BleCharacteristicCallback update_cb;
  void* update_ctx;
  BleCharacteristicCallback tx_done_cb;
  void* tx_done_ctx;
  const BleCharacteristicDescriptor* descriptor;
} BleCharacteristicObject;

/// A characteristic with a zeroed value buffer of the descriptor's `initial_data_size` (none when
/// 0). Misuse (crash): null descriptor.
BleCharacteristicObject* ble_characteristic_alloc(const BleCharacteristicDescriptor* descriptor);

/// The value (null while there is none); clears `modified`.
const uint8_t* ble_characteristic_get_data(BleCharacteristicObject* ch);
uint8_t ble_characteristic_get_data_size(const BleCharacteristicObject* ch);
/// Sets the value: the first value of a characteristic without a buffer sets its capacity.
/// Returns false (and changes nothing) for a size of 0 or above the capacity. Sets `modified`.
bool ble_characteristic_set_data(BleCharacteristicObject* ch, const uint8_t* data, size_t size);
bool ble_characteristic_is_modified(const BleCharacteristicObject* ch);
const BleCharacteristicDescriptor* ble_characteristic_get_config(const BleCharacteristicObject* ch);
/// Handles are set once. Misuse (crash): 0, or a second set.
void ble_characteristic_set_handle(BleCharacteristicObject* ch, uint16_t handle);
uint16_t ble_characteristic_get_handle(const BleCharacteristicObject* ch);
void ble_characteristic_set_cccd_handle(BleCharacteristicObject* ch, uint16_t handle);
/// Forgets both handles and the peer's subscription: the network processor was booted again and
/// the characteristic is registered anew. Misuse (crash): null ch.
void ble_characteristic_forget_handles(BleCharacteristicObject* ch);
bool ble_characteristic_is_cccd_handle(const BleCharacteristicObject* ch, uint16_t handle);
void ble_characteristic_set_cccd_value(BleCharacteristicObject* ch, uint8_t value);
uint8_t ble_characteristic_get_cccd_value(const BleCharacteristicObject* ch);
/// Writes the characteristic as a BleCharacteristicData entry (index, length, value) to `out`
/// and clears `modified`; returns the bytes written (2 + length).
size_t ble_characteristic_fill_update_struct(BleCharacteristicObject* ch, uint8_t* out);

#ifdef __cplusplus
}
#endif

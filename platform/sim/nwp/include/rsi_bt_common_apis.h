/// The network processor's Bluetooth API common to all Bluetooth modes. Calls block the calling
/// thread until the network processor answers; none is for interrupt context. They return
/// RSI_SUCCESS or a failure status: the values of sl_status.h, or one of the Bluetooth statuses
/// below.
#pragma once

#include <stdint.h>

#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RSI_SUCCESS 0
/// Length of a Bluetooth device address.
#define RSI_DEV_ADDR_LEN 6
/// Longest local name (rsi_bt_set_local_name), without its terminating zero.
#define RSI_BT_MAX_LOCAL_NAME 31

// Failures of the Bluetooth controller: 0x4E00 plus the controller's error code.
/// No connection with the given peer address.
#define RSI_ERROR_BT_UNKNOWN_CONNECTION 0x4E02
/// The request is not allowed now (a procedure of the same kind is under way, advertising is
/// already on, nothing waits for this answer, ...).
#define RSI_ERROR_BT_COMMAND_DISALLOWED 0x4E0C
/// A parameter is out of its range.
#define RSI_ERROR_BT_INVALID_PARAMETERS 0x4E12
/// The peer does not support the requested feature.
#define RSI_ERROR_BT_UNSUPPORTED_REMOTE_FEATURE 0x4E1A
/// No transmit buffer is free (notifications in buffer mode 1).
#define RSI_ERROR_BT_CONTROLLER_BUSY 0x4E3A
// Failures of the attribute database: 0x4A00 plus the attribute protocol's error code.
/// No attribute with that handle.
#define RSI_ERROR_BLE_ATT_INVALID_HANDLE 0x4A01
/// The value is longer than the attribute holds.
#define RSI_ERROR_BLE_ATT_INVALID_LENGTH 0x4A0D
/// The attribute database is full.
#define RSI_ERROR_BLE_ATT_NO_RESOURCES 0x4A11

/// Stores the local Bluetooth device address in `resp` (RSI_DEV_ADDR_LEN bytes, least
/// significant octet first). Returns SL_STATUS_NULL_POINTER for a null `resp`,
/// SL_STATUS_NOT_SUPPORTED when the booted configuration runs no Bluetooth.
int32_t rsi_bt_get_local_device_address(uint8_t* resp);

/// Sets the device's local name, the value of the GAP Device Name characteristic, to the
/// zero-terminated `local_name` (at most RSI_BT_MAX_LOCAL_NAME bytes, else
/// RSI_ERROR_BT_INVALID_PARAMETERS). The advertising data is the caller's own and does not change.
int32_t rsi_bt_set_local_name(uint8_t* local_name);

/// Writes the address `hex_addr` (RSI_DEV_ADDR_LEN bytes, least significant octet first) into
/// `ascii_addr` as text, most significant octet first: "C0:11:22:33:44:55" (18 bytes with the
/// terminating zero). Returns `ascii_addr`. Pure; any thread.
uint8_t* rsi_6byte_dev_address_to_ascii(uint8_t* ascii_addr, uint8_t* hex_addr);

#ifdef __cplusplus
}
#endif

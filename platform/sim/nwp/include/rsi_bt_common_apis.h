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

/// The local name as rsi_bt_get_local_name answers it: its length and the name, zero-terminated.
typedef struct {
  uint8_t name_len;
  uint8_t name[RSI_BT_MAX_LOCAL_NAME + 1];
} rsi_bt_resp_get_local_name_t;

/// Stores the device's local name (the GAP Device Name) in `bt_resp_get_local_name`.
int32_t rsi_bt_get_local_name(rsi_bt_resp_get_local_name_t* bt_resp_get_local_name);

/// rsi_bt_per_stats's command type: the statistics of the packet error rate test.
#define RSI_BT_PER_STATS_CMD_ID 8

/// What the packet error rate test counted since the previous query (or its start).
typedef struct {
  uint16_t crc_fail_cnt;  ///< packets received with a bad check
  uint16_t crc_pass_cnt;  ///< packets received with a good one
  uint16_t tx_abort_cnt;
  uint16_t rx_drop_cnt;
  uint16_t rx_cca_idle_cnt;
  uint16_t rx_start_idle_cnt;
  uint16_t rx_abrt_cnt;
  uint16_t tx_dones;  ///< packets sent
  int8_t rssi;        ///< dBm of the strongest packet received, 0 when none
  uint16_t id_pkts_rcvd;
} rsi_bt_per_stats_t;

/// Stores the packet error rate statistics (`cmd_type` RSI_BT_PER_STATS_CMD_ID) in
/// `per_stats`, and starts counting anew.
int32_t rsi_bt_per_stats(uint8_t cmd_type, rsi_bt_per_stats_t* per_stats);

#ifdef __cplusplus
}
#endif

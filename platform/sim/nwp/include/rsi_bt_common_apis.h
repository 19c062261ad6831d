/// The network processor's Bluetooth API common to all Bluetooth modes. Calls block the calling
/// thread until the network processor answers; none is for interrupt context. They return
/// RSI_SUCCESS or a failure status (the values of sl_status.h).
#pragma once

#include <stdint.h>

#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RSI_SUCCESS 0
/// Length of a Bluetooth device address.
#define RSI_DEV_ADDR_LEN 6

/// Stores the local Bluetooth device address in `resp` (RSI_DEV_ADDR_LEN bytes, least
/// significant octet first). Returns SL_STATUS_NULL_POINTER for a null `resp`,
/// SL_STATUS_NOT_SUPPORTED when the booted configuration runs no Bluetooth.
int32_t rsi_bt_get_local_device_address(uint8_t* resp);

#ifdef __cplusplus
}
#endif

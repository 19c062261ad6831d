/// The network processor's Wi-Fi API: boot and shut-down of the network processor, and the
/// queries of its identity. Calls block the calling thread until the network processor answers
/// (or a time-out); none is for interrupt context. Every call returns SL_STATUS_OK or a failure
/// status; a call before the network processor is booted returns SL_STATUS_NOT_INITIALIZED.
#pragma once

#include "sl_status.h"
#include "sl_wifi_device.h"
#include "sl_wifi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Boots the network processor with `configuration` (copied); `device_context` is reserved and may
/// be null; `event_handler` (may be null) receives asynchronous events. Returns
/// SL_STATUS_NULL_POINTER without a configuration, SL_STATUS_INVALID_PARAMETER or
/// SL_STATUS_NOT_SUPPORTED for a configuration the chip cannot run, SL_STATUS_ALREADY_INITIALIZED
/// when it is booted already.
sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration,
                         void* device_context,
                         sl_wifi_event_handler_t event_handler);
/// Shuts the network processor down. Returns SL_STATUS_NOT_INITIALIZED when it is not booted.
sl_status_t sl_wifi_deinit(void);

/// Stores the running network processor firmware's version in `version`.
/// Returns SL_STATUS_NULL_POINTER for a null `version`.
sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version);

/// Stores the MAC address of `interface` in `mac`. Returns SL_STATUS_NULL_POINTER for a null
/// `mac`, SL_STATUS_NOT_SUPPORTED for an interface the booted configuration does not run.
sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac);

#ifdef __cplusplus
}
#endif

/// The BLE service's system commands: request handlers (ble_system_command_917.cpp) that drive the
/// worker and answer the host, and response handlers that accept the host's responses. Each takes
/// the frame, answered in place, and the Ble instance. Run on "BleSrv" with `ble_lock` held.
#pragma once

#include <stdbool.h>

#include "services/ble/ble.h"

#ifdef __cplusplus
extern "C" {
#endif

bool ble_command_init_request(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_enable_request(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_disable_request(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_get_status_request(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_forget_pairing_request(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_set_device_name_request(BleIntercomFrameGeneric* frame, void* context);

bool ble_command_init_response(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_enable_response(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_disable_response(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_get_status_response(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_forget_pairing_response(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_set_device_name_response(BleIntercomFrameGeneric* frame, void* context);

#ifdef __cplusplus
}
#endif

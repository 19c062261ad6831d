/// The five GATT services the co-processor offers, in BleServiceIndex order: Device Information,
/// Battery, Nordic UART, HM-10 UART and Device Events. Constant.
#pragma once

#include "services/ble/service/ble_service.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const BleServiceDescriptor service_config[BleServiceIndexCount];

// The services' hooks (they only return true).
bool ble_service_device_info_init(BleServiceObject* service);
bool ble_service_device_info_run(BleServiceObject* service);
bool ble_service_battery_init(BleServiceObject* service);
bool ble_service_battery_run(BleServiceObject* service);
bool ble_service_uart_init(BleServiceObject* service);
bool ble_service_uart_run(BleServiceObject* service);
bool ble_service_device_events_init(BleServiceObject* service);
bool ble_service_device_events_run(BleServiceObject* service);

#ifdef __cplusplus
}
#endif

/// ble_ibeacon: a demonstration command of the main command table. It borrows the network
/// processor from the Wi-Fi service (services/wifi/wifi_radio.h; the BLE service pauses
/// meanwhile) and advertises an iBeacon named "iBeaconVYX" (proximity UUID
/// FB0B57A2-8228-44CD-913A-94A122BA1206, major 0x1122, minor 0x3344, measured power 0x33) that
/// can also be connected to; it advertises again after every disconnection. A nested shell
/// (prompt "ibeacon", no commands of its own) shows what happens; leaving it stops the worker
/// thread "BLEiBeaconAppWorker", which shuts the network processor down, and gives the radio
/// back (the Wi-Fi and BLE services set it up again). Runs on its command thread.
#pragma once

#include "cli/cli_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The command body (stack 2048 bytes).
void ble_ibeacon_app(PipeSide* pipe, QoroString* args, void* context);

#ifdef __cplusplus
}
#endif

/// ble_per_test: a command of the main command table for the Bluetooth LE radio's packet error
/// rate test. It borrows the network processor from the Wi-Fi service (services/wifi/wifi_radio.h;
/// the BLE service pauses meanwhile), boots it for Wi-Fi and Bluetooth LE with the Wi-Fi radio
/// off, and opens a nested shell (prompt "ble_per") with the commands
///   tx, rx, stop                 start transmitting or receiving, stop the running test
///   channel <0..39>  phy_rate <0..3>  payload_len <1..255>  payload_type <0..7>
///   mode <0..2>  hopping <0..2>  tx_power <1..10 | 127>      (parameters: only while idle)
/// While a burst transmission or a reception runs, the thread "BLEPerTestShowStatus" asks for the
/// statistics every 500 ms and prints them above the prompt. Leaving the nested shell stops the
/// test, shuts the network processor down and gives it back (the Wi-Fi and BLE services set it
/// up again). Runs on its command thread with the session's pipe as standard I/O.
#pragma once

#include <stdint.h>

#include "cli/cli_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  BLEPerTestStateIdle = 0,
  BLEPerTestStateTx = 1,
  BLEPerTestStateRx = 2,
} BLEPerTestState;

/// The command body (stack 2048 bytes).
void ble_per_test_app(PipeSide* pipe, QoroString* args, void* context);

#ifdef __cplusplus
}
#endif

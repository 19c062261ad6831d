/// ble_test: a command of the main command table for testing the Bluetooth LE radio by hand or in
/// the factory with the controller's direct test mode. It borrows the network processor from the
/// Wi-Fi service (services/wifi/wifi_radio.h; the BLE service pauses meanwhile), boots it for
/// Bluetooth LE alone and opens a nested shell (prompt "ble_per") with the commands
///   tx, rx, stop                 transmit or receive test packets, end the test (with the count)
///   channel <0..39>              RF channel: 2402 + 2 x channel MHz (default 16)
///   phy_rate <0..3>              1Mbps, 2Mbps, 125Kbps, 500Kbps (default 1Mbps)
///   payload_len <1..251>         payload_type <0..7>      (parameters: only while idle)
/// Leaving the nested shell ends a running test, shuts the network processor down and gives it
/// back (the Wi-Fi and BLE services set it up again). Runs on its command thread with the
/// session's pipe as standard I/O.
#pragma once

#include <stdint.h>

#include "cli/cli_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  BLETestStateIdle = 0,
  BLETestStateTx = 1,
  BLETestStateRx = 2,
} BLETestState;

/// The command body (stack 2048 bytes).
void ble_test_app(PipeSide* pipe, QoroString* args, void* context);

#ifdef __cplusplus
}
#endif

/// wifi_rf_test: a command of the main command table for testing the Wi-Fi radio by hand or in
/// the factory. It borrows the network processor from the Wi-Fi service (wifi_radio.h), boots it
/// in transmit test mode and opens a nested shell (prompt "wifi_rf_test") with the commands
///   set_rate <name>       transmit rate: 1, 2, 5.5, 11, 6 ... 54, MCS0 ... MCS7, MCS7_SG,
///                         802.11b_1, 802.11b_5.5, 802.11g, 802.11n
///   set_mode <name>       burst, continuous, cw, cw_low, cw_high
///   set_channel <1..14>   set_power <2..18 | 127>     (parameter commands: only while idle)
///   tx_start, tx_stop     the transmit test
///   rx [count]            receive statistics on the channel: count reports (10 by default),
///                         printed as they come, with the averages after the last
/// Leaving the nested shell stops the test, shuts the network processor down and gives it back
/// to the Wi-Fi service. Runs on its command thread with the session's pipe as standard I/O; the
/// statistics arrive on the SDK's thread and are printed by the thread "WifiRfTestShowStatus".
#pragma once

#include <stdint.h>

#include "cli/cli_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  WifiTestStateIdle = 0,
  WifiTestStateReceive = 1,
  WifiTestStateTransmit = 2,
} WifiTestState;

/// The command body (stack 2048 bytes).
void wifi_rf_test_app(PipeSide* pipe, QoroString* args, void* context);

#ifdef __cplusplus
}
#endif

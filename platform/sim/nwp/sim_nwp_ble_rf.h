/// Simulation controls of the Bluetooth LE radio tests, for the board program and tests (the
/// firmware never includes this header). Callable from any host thread.
///
/// The simulated air carries the test packets of the network processor's direct test mode and
/// packet error rate test (ble_test_air.h): a test receiver of the board counts what the device
/// sends, and a test transmitter of the board gives the device's receiver something to count.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The board lines of the Bluetooth LE test air, as `vyxel-sim --help` shows them.
#define SIM_NWP_BLE_RF_BOARD_HELP                                                               \
  "  blerf                           the device's radio test now:\n"                            \
  "                                    blerf device test=none|dtm_tx|dtm_rx|per_tx|per_rx\n"    \
  "                                    channel=C phy=P length=L sent=N wlan=on|off\n"           \
  "  blerf listen CHANNEL            tune the board's test receiver to CHANNEL (0-39, 2402 +\n" \
  "                                  2 x CHANNEL MHz); its count starts at 0\n"                 \
  "  blerf receiver                  blerf receiver channel=C packets=N bad=N: the device's\n"  \
  "                                  test packets it heard since it was tuned\n"                \
  "  blerf send CHANNEL [pps=N] [error=PERMILLE] [rssi=DBM]\n"                                  \
  "                                  the board's test transmitter sends N packets a second\n"   \
  "                                  (default 100) on CHANNEL, PERMILLE of them bad (default\n" \
  "                                  0), at DBM (default -40); 'blerf send off' stops it\n"

/// Carries out a "blerf ..." board line. Returns null when it was carried out, with what to answer
/// the asking client in `answer` (lines separated by '\n'), or the reason it was refused.
const char* sim_nwp_ble_rf_board_command(int argc,
                                         const char* const* argv,
                                         char* answer,
                                         size_t answer_size);

#ifdef __cplusplus
}
#endif

/// Simulation controls of the network processor's radio test and calibration, for the board
/// program and tests (the firmware never includes this header). Callable from any host thread.
///
/// The simulated air: a transmit test (sl_si91x_transmit_test_start) puts its packets on the air
/// at the pace its settings give (the packet's airtime at its rate, plus the gap between packets
/// in burst mode; none for the carrier modes), and a test receiver tuned to one channel counts
/// them. The receive statistics count the frames on the channel under test in each one-second
/// period: the beacons of the radio world's access points on that channel (one every 102.4 ms,
/// good), those of access points one or two channels away (heard only as frames with a bad
/// check), and the traffic set with "rf traffic".
///
/// The calibration area lives in DIR/nwp_calib.img (in memory without a state directory; then
/// sim_nwp_set_state_dir and sim_nwp_reset start it erased).
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The file in the state directory that holds the calibration area.
#define SIM_NWP_CALIBRATION_FILE "nwp_calib.img"

/// The board lines of the air, as `vyxel-sim --help` shows them.
#define SIM_NWP_RF_BOARD_HELP                                                                      \
  "  rf                              the air now: the 'rf tx' and 'rf receiver' lines below\n"     \
  "  rf tx                           the transmit test, answered as\n"                             \
  "                                    rf tx on|off channel=C mhz=M rate=R length=L mode=NAME\n"   \
  "                                    power=P power_dbm=D antenna=A carrier_khz=K\n"              \
  "                                    carrier_error_khz=E period_ns=T pps=N packets=N us=N\n"     \
  "                                  (packets and us since the test started; 'rf tx off'\n"        \
  "                                  alone before the first test)\n"                               \
  "  rf listen CHANNEL               tune the test receiver to CHANNEL (1-14); its count starts\n" \
  "                                  at 0\n"                                                       \
  "  rf receiver                     rf receiver channel=C packets=N us=N: the test packets it\n"  \
  "                                  heard since it was tuned\n"                                   \
  "  rf traffic CHANNEL PASS FAIL [rssi=DBM]\n"                                                    \
  "                                  every statistics period on CHANNEL carries PASS good and\n"   \
  "                                  FAIL bad frames more (rf traffic CHANNEL 0 0: none)\n"        \
  "  rf calibration                  the calibration area (rf calibration efuse|flash ...) and\n"  \
  "                                  what the radio applies now (rf calibration applied ...)\n"

/// Carries out an "rf ..." board line. Returns null when it was carried out, with what to answer
/// the asking client in `answer` (lines separated by '\n'; empty for nothing), or the reason it
/// was refused.
const char* sim_nwp_rf_board_command(int argc,
                                     const char* const* argv,
                                     char* answer,
                                     size_t answer_size);

#ifdef __cplusplus
}
#endif

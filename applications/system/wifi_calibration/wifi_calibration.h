/// wifi_calibration: a command of the main command table for calibrating the Wi-Fi radio in the
/// factory. It borrows the network processor from the Wi-Fi service (wifi_radio.h), boots it in
/// transmit test mode, starts a carrier (CW) on channel 1 and opens a nested shell (prompt
/// "wifi_calibration") with the commands
///   sl_freq_offset <kHz>                      correct the carrier frequency by the offset measured
///   sl_calib_write <target> <flags> <gain low> <gain mid> <gain high> [<xo_ctune> <gain ch14>]
///                                             write calibration data (target 0 eFuse, 1 flash)
///                                             and read it back
///   sl_evm_offset <index> <offset>            apply an EVM offset
///   sl_evm_write <target> <flags> <11B> <11G 36M-54M> <11G 6M-24M> <11N MCS0> <11N MCS7>
///   sl_process_dpd_calibration                predistortion on channels 1, 3, 6, 8, 11 and 13
///   set_mode <0..4>, set_channel <1..13>, set_power <2..18 | 127>, set_rate <name>
///                                             change the transmission and restart it
/// Leaving the nested shell stops transmitting, shuts the network processor down and gives it
/// back to the Wi-Fi service. Runs on its command thread with the session's pipe as standard I/O.
#pragma once

#include <stdint.h>

#include "cli/cli_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  CalibStateIdle = 0,
  CalibStateTx = 1,
} CalibState;

/// The command body (stack 2048 bytes).
void wifi_calibration_app(PipeSide* pipe, QoroString* args, void* context);

#ifdef __cplusplus
}
#endif

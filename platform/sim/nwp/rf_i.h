// Internal to the simulated network processor's radio test and calibration: the radio's state,
// the simulated air around it, and the hooks the boot calls. Shared by rf_test.cpp and
// rf_board.cpp.
#pragma once

#include <stdint.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "calib_store.h"
#include "sl_si91x_rf_test.h"
#include "sl_wifi_device.h"

namespace sim_nwp {

using RfClock = std::chrono::steady_clock;

// The crystal of every simulated chip runs fast: its carrier sits this far above the channel's
// centre until it is calibrated.
constexpr int32_t kCrystalErrorKhz = 22;
// The factory's crystal trim; each step away from it pulls the carrier 2 kHz.
constexpr uint8_t kFactoryXoCtune = 80;
constexpr int32_t kXoStepKhz = 2;
// The transmit power of SL_SI91X_TX_POWER_MAX.
constexpr int32_t kMaxPowerDbm = 18;

// One stretch of a transmit test on the air.
struct TxSegment {
  RfClock::time_point start;
  std::optional<RfClock::time_point> end;  // none while it runs
  uint16_t channel = 0;
  uint64_t period_ns = 0;    // 0: a carrier, no packets
  uint32_t max_packets = 0;  // 0: no end

  // Packets this stretch had sent at `t`.
  uint64_t packets_at(RfClock::time_point t) const;
};

// Traffic that the air carries on a channel in every statistics period.
struct Traffic {
  uint32_t pass = 0;
  uint32_t fail = 0;
  int32_t rssi = -40;
};

struct Rf {
  std::mutex mutex;
  // Held while a statistics report runs in the firmware's callback: stopping the reports waits
  // for it, so no report arrives once the stop has returned.
  std::mutex report_mutex;

  // The boot.
  bool booted = false;
  bool test_mode = false;

  // The transmitter.
  sl_wifi_antenna_t antenna = SL_WIFI_ANTENNA_INTERNAL;
  bool transmitting = false;
  sl_si91x_request_tx_test_info_t settings{};  // of the running or the last test
  std::optional<TxSegment> last_test;          // the running or the last test
  uint16_t tested_channel = 0;                 // of the last test since the boot; 0: none

  // The test receiver on the air: it counts the test packets on its channel.
  uint16_t listen_channel = 1;
  RfClock::time_point listening_since = RfClock::now();
  std::vector<TxSegment> heard;  // stretches on the air since the receiver was tuned

  // The receive statistics.
  bool reporting = false;
  uint16_t report_channel = 0;
  uint64_t report_generation = 0;
  uint32_t report_index = 0;
  Traffic traffic[15];  // by channel

  // Calibration: the area, and what the radio applies now.
  CalibFlash* flash = nullptr;
  CalibStore* store = nullptr;
  int32_t freq_correction_khz = 0;
  int8_t evm_offset[SL_SI91X_EVM_INDEX_COUNT] = {};
  uint32_t dpd_collected = 0;  // bit c: channel c
  int16_t dpd_coefficient[15] = {};
};

Rf& rf();

// Called by the boot (sl_wifi_init, with the configuration), the shut-down, the power cycle of
// the tests (sim_nwp_reset) and sim_nwp_set_state_dir (the calibration area's file).
void rf_boot(const sl_wifi_device_configuration_t& configuration);
void rf_shutdown();
void rf_reset();
void rf_set_state_dir(const std::string& dir);

// What the radio applies now (the caller holds rf().mutex).
int32_t rf_gain_offset(const Rf& r, uint16_t channel);
uint8_t rf_xo_ctune(const Rf& r);
// The carrier's distance from where it should be, in kHz.
int32_t rf_carrier_error_khz(const Rf& r);
// The channel's centre frequency in MHz.
uint32_t rf_channel_mhz(uint16_t channel);
// Time between the starts of two packets of `settings` on the air; 0 for a carrier.
uint64_t rf_packet_period_ns(const sl_si91x_request_tx_test_info_t& settings);

// The "rf ..." board lines; returns null (and what to answer in `answer`) or the reason the line
// was refused.
const char* rf_board_command(int argc, const char* const* argv, std::string* answer);

}  // namespace sim_nwp

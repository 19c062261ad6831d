// The simulated network processor's radio test and calibration: the transmit test on the
// simulated air, the receive statistics counted from the frames on the channel under test, and
// the calibration data in the calibration area of the state directory.
#include <string.h>

#include <algorithm>
#include <memory>

#include "nwp_i.h"
#include "rf_i.h"
#include "sl_si91x_rf_test.h"
#include "station.h"
#include "world.h"

namespace sim_nwp {

namespace {

// Length of one statistics period: each report covers this span and the next report is posted this
// far ahead.
constexpr uint32_t kReportPeriodMs = 1000;
// Beacons go out every 100 time units of 1024 microseconds.
constexpr uint64_t kBeaconIntervalUs = 102400;
// A receiver on one channel hears the frames of a channel this close only as garbage.
constexpr int kOverlappingChannels = 2;
// A single frequency-offset call may move the correction by at most 100 kHz, and the running total
// may not exceed 200 kHz either way.
constexpr int32_t kMaxFreqStepKhz = 100;
constexpr int32_t kMaxFreqCorrectionKhz = 200;
// The three sub-band gain flags that the whole-band flag stands for in sl_si91x_calibration_write.
constexpr uint32_t kGainFlags =
    SL_SI91X_BURN_GAIN_OFFSET_LOW | SL_SI91X_BURN_GAIN_OFFSET_MID | SL_SI91X_BURN_GAIN_OFFSET_HIGH;
// Every flag that sl_si91x_calibration_write accepts; a request with any other bit set is refused.
constexpr uint32_t kCalibrationFlags = SL_SI91X_BURN_GAIN_OFFSET | SL_SI91X_BURN_FREQ_OFFSET |
                                       SL_SI91X_SW_XO_CTUNE_VALID | kGainFlags |
                                       SL_SI91X_BURN_GAIN_OFFSET_CH14 | SL_SI91X_BURN_DPD_COEFF;
constexpr uint32_t kEvmFlags = SL_SI91X_EVM_11B | SL_SI91X_EVM_11G_6M_24M_11N_MCS0_MCS2 |
                               SL_SI91X_EVM_11G_36M_54M_11N_MCS3_MCS7 | SL_SI91X_EVM_11N_MCS0 |
                               SL_SI91X_EVM_11N_MCS7;

// The EVM write flag of each sl_si91x_evm_index_t.
constexpr uint32_t kEvmFlagOfIndex[SL_SI91X_EVM_INDEX_COUNT] = {
    SL_SI91X_EVM_11B,
    SL_SI91X_EVM_11G_36M_54M_11N_MCS3_MCS7,
    SL_SI91X_EVM_11G_6M_24M_11N_MCS0_MCS2,
    SL_SI91X_EVM_11N_MCS0,
    SL_SI91X_EVM_11N_MCS7,
};

// Data bits per OFDM symbol of each rate at 20 MHz; 0 for the DSSS/CCK rates.
struct RateInfo {
  uint32_t rate;
  uint32_t kbps;   // DSSS/CCK: the bit rate
  uint32_t ndbps;  // OFDM: data bits per symbol
  bool ht;         // 802.11n: the longer mixed-format preamble
  bool short_gi;
};

// OFDM rates list data bits per 4 µs symbol, for example 216 at 54 Mbit/s. The 802.11n entries run
// from MCS0 to MCS7, and the last entry is MCS7 with the short guard interval.
constexpr RateInfo kRates[] = {
    {SL_WIFI_RATE_11B_1, 1000, 0, false, false},
    {SL_WIFI_RATE_11B_2, 2000, 0, false, false},
    {SL_WIFI_RATE_11B_5_5, 5500, 0, false, false},
    {SL_WIFI_RATE_11B_11, 11000, 0, false, false},
    {SL_WIFI_RATE_11G_6, 0, 24, false, false},
    {SL_WIFI_RATE_11G_9, 0, 36, false, false},
    {SL_WIFI_RATE_11G_12, 0, 48, false, false},
    {SL_WIFI_RATE_11G_18, 0, 72, false, false},
    {SL_WIFI_RATE_11G_24, 0, 96, false, false},
    {SL_WIFI_RATE_11G_36, 0, 144, false, false},
    {SL_WIFI_RATE_11G_48, 0, 192, false, false},
    {SL_WIFI_RATE_11G_54, 0, 216, false, false},
    {SL_WIFI_RATE_11N_MCS0, 0, 26, true, false},
    {SL_WIFI_RATE_11N_MCS0 + 1, 0, 52, true, false},
    {SL_WIFI_RATE_11N_MCS0 + 2, 0, 78, true, false},
    {SL_WIFI_RATE_11N_MCS0 + 3, 0, 104, true, false},
    {SL_WIFI_RATE_11N_MCS0 + 4, 0, 156, true, false},
    {SL_WIFI_RATE_11N_MCS0 + 5, 0, 208, true, false},
    {SL_WIFI_RATE_11N_MCS0 + 6, 0, 234, true, false},
    {SL_WIFI_RATE_11N_MCS7, 0, 260, true, false},
    {SL_WIFI_RATE_11N_MCS7_SG, 0, 260, true, true},
};

// Linear search; null for a rate not in the table, which sl_si91x_transmit_test_start refuses.
const RateInfo* find_rate(uint32_t rate) {
  for (const RateInfo& r : kRates) {
    if (r.rate == rate) {
      return &r;
    }
  }
  return nullptr;
}

// What the network processor answers a radio test call with, from its boot state.
struct Answer {
  sl_status_t status;
  bool test_mode;
};

// Takes the State mutex, not rf().mutex. A booted chip whose coexistence mode has no Wi-Fi part
// answers SL_STATUS_NOT_SUPPORTED.
Answer booted_status() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  sl_status_t status = command_status(s);
  if (status == SL_STATUS_OK && !runs_wifi(s)) {
    status = SL_STATUS_NOT_SUPPORTED;
  }
  // The test-mode flag is read under the same lock as the status, so both come from one consistent
  // view.
  return {status, s.configuration.boot_config.oper_mode == SL_SI91X_TRANSMIT_TEST_MODE};
}

// SL_STATUS_OK when the network processor runs the transmit test mode.
sl_status_t test_mode_status() {
  // Errors from booted_status come first. A booted Wi-Fi chip outside the transmit test mode gives
  // SL_STATUS_NOT_SUPPORTED.
  const Answer answer = booted_status();
  if (answer.status != SL_STATUS_OK) {
    return answer.status;
  }
  return answer.test_mode ? SL_STATUS_OK : SL_STATUS_NOT_SUPPORTED;
}

// Powers 2–18 dBm, or the MAX marker that tx_line reports as 18 dBm.
bool valid_power(uint16_t power) {
  return (power >= 2 && power <= 18) || power == SL_SI91X_TX_POWER_MAX;
}

bool gain_in_range(int8_t gain) {
  return gain >= -SL_SI91X_GAIN_OFFSET_LIMIT && gain <= SL_SI91X_GAIN_OFFSET_LIMIT;
}

bool evm_in_range(int8_t offset) {
  return offset >= -SL_SI91X_EVM_OFFSET_LIMIT && offset <= SL_SI91X_EVM_OFFSET_LIMIT;
}

// Ends the running transmit test on the air (the caller holds the mutex).
void end_transmit(Rf& r, RfClock::time_point now) {
  // Safe to call when nothing runs, which lets boot, shut-down and stop share it.
  if (!r.transmitting) {
    return;
  }
  r.transmitting = false;
  // last_test stays set after the end, so the tx line still shows the finished test.
  r.last_test->end = now;
  // Only stretches on the receiver's channel are kept, since receiver_line counts nothing else.
  // Retuning clears `heard` anyway.
  if (r.last_test->channel == r.listen_channel) {
    r.heard.push_back(*r.last_test);
  }
}

// Applies the stored values that take effect at the boot (the caller holds the mutex).
void apply_stored(Rf& r) {
  // Only the frequency correction and the EVM offsets are copied into the radio here. Gain and
  // crystal trim are read from the store each time they are needed.
  const CalibData& data = r.store->data();
  r.freq_correction_khz = 0;
  // Flash takes precedence over eFuse field by field, and a field written in neither place gives
  // 0.
  if ((data.flash.written & SL_SI91X_BURN_FREQ_OFFSET) != 0) {
    r.freq_correction_khz = data.flash.freq_offset_khz;
  } else if ((data.efuse.written & SL_SI91X_BURN_FREQ_OFFSET) != 0) {
    r.freq_correction_khz = data.efuse.freq_offset_khz;
  }
  for (int i = 0; i < SL_SI91X_EVM_INDEX_COUNT; i++) {
    r.evm_offset[i] = 0;
    if ((data.flash.evm_written & kEvmFlagOfIndex[i]) != 0) {
      r.evm_offset[i] = data.flash.evm_offset[i];
    } else if ((data.efuse.evm_written & kEvmFlagOfIndex[i]) != 0) {
      r.evm_offset[i] = data.efuse.evm_offset[i];
    }
  }
}

// Any target other than eFuse means flash. Callers check the target before this, so only those two
// values arrive.
CalibTarget* target_of(CalibData* data, uint8_t target) {
  return target == SL_SI91X_BURN_INTO_EFUSE ? &data->efuse : &data->flash;
}

// Whether an eFuse field already burnt with `old` can take `value` (only the same value).
template <typename T>
bool burnable(bool efuse, uint32_t written, uint32_t flag, T old, T value) {
  // Flash can always be rewritten, and an unwritten eFuse field can take any value. For example,
  // an eFuse gain burnt as 3 accepts 3 again but refuses 4.
  return !efuse || (written & flag) == 0 || old == value;
}

// The statistics period `index` (1, 2, ...) on `channel` (the caller holds the mutex).
sl_si91x_async_stats_response_t count_period(const Rf& r, uint16_t channel, uint32_t index) {
  // Built from three sources: the traffic set by "rf traffic", the beacons of the world's access
  // points, and the channel given by the caller.
  sl_si91x_async_stats_response_t report{};
  report.channel = channel;
  report.period_ms = kReportPeriodMs;
  uint32_t pass = r.traffic[channel].pass;
  uint32_t fail = r.traffic[channel].fail;
  // -1000 marks that no frame was heard yet; a channel with configured traffic starts from its set
  // RSSI.
  int32_t strongest = pass + fail > 0 ? r.traffic[channel].rssi : -1000;
  // The beacons of the access points around, counted over whole periods so that none is lost
  // or counted twice between two reports.
  const uint64_t beacons =
      (static_cast<uint64_t>(index) * kReportPeriodMs * 1000) / kBeaconIntervalUs -
      (static_cast<uint64_t>(index - 1) * kReportPeriodMs * 1000) / kBeaconIntervalUs;
  // At 102400 µs, period 1 counts 1,000,000/102400 = 9 beacons and period 2 counts 19 − 9 = 10.
  // The periods average 9.77 per access point.
  for (const AccessPoint& ap : world().snapshot()) {
    // Same-channel access points add good beacons and may raise the strongest RSSI. Those one or
    // two channels away add only CRC failures, and farther ones add nothing.
    const int distance = std::abs(static_cast<int>(ap.channel) - static_cast<int>(channel));
    if (distance == 0) {
      pass += static_cast<uint32_t>(beacons);
      strongest = std::max(strongest, ap.rssi);
    } else if (distance <= kOverlappingChannels) {
      fail += static_cast<uint32_t>(beacons);
    }
  }
  // The report's counters are 16-bit, so larger counts stop at 65535.
  report.crc_pass = static_cast<uint16_t>(std::min<uint32_t>(pass, 0xFFFF));
  report.crc_fail = static_cast<uint16_t>(std::min<uint32_t>(fail, 0xFFFF));
  // RSSI is reported as a positive magnitude, so -40 dBm becomes 40, and 0 means nothing was
  // heard.
  report.cal_rssi = strongest > -1000 ? static_cast<uint16_t>(-strongest) : 0;
  return report;
}

// SDK event thread: one statistics report of the reports started in `generation`.
void report_statistics(uint64_t generation) {
  Rf& r = rf();
  // Held for the whole report, callback included. This is what sl_wifi_stop_statistic_report waits
  // on.
  std::lock_guard<std::mutex> reporting(r.report_mutex);
  sl_si91x_async_stats_response_t report;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // A job from an earlier start, or one posted before a stop, boot or shut-down bumped the
    // generation, ends here without reporting or rescheduling.
    if (!r.reporting || r.report_generation != generation) {
      return;
    }
    // report_index counts 1, 2, … from the start, which keeps the beacon count per period exact.
    report = count_period(r, r.report_channel, ++r.report_index);
    // The next report is posted before this one is delivered, under r.mutex, so a stop that takes
    // the mutex afterwards always sees and invalidates it.
    post_event_job([generation] { report_statistics(generation); }, kReportPeriodMs);
  }
  void* arg = nullptr;
  // The firmware's callback runs after r.mutex is released but while report_mutex is still held.
  const sl_wifi_callback_function_t callback = event_callback(SL_WIFI_STATS_RESPONSE_EVENTS, &arg);
  if (callback != nullptr) {
    callback(SL_WIFI_STATS_ASYNC_EVENT, &report, sizeof(report), arg);
  }
}

}  // namespace

// Carriers (period 0) send no packets, and nothing has been sent by the start time.
uint64_t TxSegment::packets_at(RfClock::time_point t) const {
  if (period_ns == 0 || t <= start) {
    return 0;
  }
  // A finished stretch counts only up to its end.
  const RfClock::time_point until = end && *end < t ? *end : t;
  const uint64_t elapsed_ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(until - start).count());
  // The first packet leaves at the start.
  const uint64_t packets = elapsed_ns / period_ns + 1;
  // Only burst stretches carry a cap. For example, with a 1 ms period, 2.5 ms after the start
  // gives 2 + 1 = 3 packets, or 2 if max_packets is 2.
  return max_packets != 0 ? std::min<uint64_t>(packets, max_packets) : packets;
}

Rf& rf() {
  // The radio is created once on first use and never destroyed. Until rf_set_state_dir replaces
  // it, its calibration area is a CalibFlash on which no file was opened.
  static Rf* r = [] {
    auto* created = new Rf;
    created->flash = new CalibFlash;
    created->store = new CalibStore(*created->flash);
    created->store->open();
    return created;
  }();
  return *r;
}

// Channel 1 is 2412 MHz and channel 13 is 2472 MHz; channel 14 stands apart at 2484 MHz.
uint32_t rf_channel_mhz(uint16_t channel) { return channel == 14 ? 2484 : 2407 + 5 * channel; }

// The carrier modes and an unknown rate give 0, which packets_at takes as "no packets".
uint64_t rf_packet_period_ns(const sl_si91x_request_tx_test_info_t& settings) {
  if (settings.mode != SL_SI91X_BURST_MODE && settings.mode != SL_SI91X_CONTINUOUS_MODE) {
    return 0;
  }
  const RateInfo* rate = find_rate(settings.rate);
  if (rate == nullptr) {
    return 0;
  }
  uint64_t airtime_ns;
  uint64_t gap_ns;
  // For example 1 Mbit/s with 100 bytes gives 192000 + 800,000 = 992,000 ns on the air. In burst
  // mode without delay the period is 1,042,000 ns.
  if (rate->ndbps == 0) {
    // DSSS/CCK: the long preamble and header (192 us), then the bytes at the bit rate.
    airtime_ns = 192000 + (8ULL * settings.length * 1000000 + rate->kbps - 1) / rate->kbps;
    gap_ns = 50000;  // DIFS of 802.11b
  } else {
    // OFDM: service bits, the bytes and the tail bits in whole symbols after the preamble.
    const uint64_t symbols = (16 + 8ULL * settings.length + 6 + rate->ndbps - 1) / rate->ndbps;
    // For example 54 Mbit/s with 100 bytes needs ceil(822 / 216) = 4 symbols. That is 20,000 +
    // 16,000 = 36,000 ns on the air, and a 64,000 ns period in burst mode.
    const uint64_t symbol_ns = rate->short_gi ? 3600 : 4000;
    airtime_ns = (rate->ht ? 36000 : 20000) + symbols * symbol_ns;
    gap_ns = 28000;  // DIFS of 802.11g/n: SIFS 10 us and two slots of 9 us
  }
  // Continuous mode ignores both the gap and the delay.
  if (settings.mode == SL_SI91X_CONTINUOUS_MODE) {
    return airtime_ns;  // back to back
  }
  // The delay is taken in microseconds and converted to nanoseconds.
  return airtime_ns + gap_ns + 1000ULL * settings.delay;
}

int32_t rf_gain_offset(const Rf& r, uint16_t channel) {
  const CalibData& data = r.store->data();
  // Channels 1–4 use index 0, 5–9 index 1, 10–13 index 2 and channel 14 index 3. The written flag
  // checked is LOW shifted by the index, or the channel-14 flag.
  const int index = channel == 14 ? 3 : channel <= 4 ? 0 : channel <= 9 ? 1 : 2;
  const uint32_t flag =
      index == 3 ? SL_SI91X_BURN_GAIN_OFFSET_CH14 : SL_SI91X_BURN_GAIN_OFFSET_LOW << index;
  // Flash overrides eFuse, and nothing written gives no offset.
  if ((data.flash.written & flag) != 0) {
    return data.flash.gain_offset[index];
  }
  if ((data.efuse.written & flag) != 0) {
    return data.efuse.gain_offset[index];
  }
  return 0;
}

// Same order of precedence as the gain: flash, then eFuse, then the factory trim of 80.
uint8_t rf_xo_ctune(const Rf& r) {
  const CalibData& data = r.store->data();
  if ((data.flash.written & SL_SI91X_SW_XO_CTUNE_VALID) != 0) {
    return data.flash.xo_ctune;
  }
  if ((data.efuse.written & SL_SI91X_SW_XO_CTUNE_VALID) != 0) {
    return data.efuse.xo_ctune;
  }
  return kFactoryXoCtune;
}

// Uncalibrated, the error is 22 − 0 − 0 = 22 kHz. A trim of 91 cancels it (22 − 2 × 11), and so
// does a correction of 22 kHz at the factory trim.
int32_t rf_carrier_error_khz(const Rf& r) {
  return kCrystalErrorKhz - kXoStepKhz * (static_cast<int32_t>(rf_xo_ctune(r)) - kFactoryXoCtune) -
         r.freq_correction_khz;
}

void rf_boot(const sl_wifi_device_configuration_t& configuration) {
  Rf& r = rf();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A boot while a test runs ends that test's stretch on the air first.
  end_transmit(r, RfClock::now());
  r.booted = true;
  r.test_mode = configuration.boot_config.oper_mode == SL_SI91X_TRANSMIT_TEST_MODE;
  r.antenna = SL_WIFI_ANTENNA_INTERNAL;
  r.tested_channel = 0;
  r.reporting = false;
  // The bump makes any report job still queued from before the boot drop out.
  r.report_generation++;
  // DPD measurements do not survive a boot, so writing DPD coefficients needs a new
  // sl_si91x_dpd_calibration after each boot.
  r.dpd_collected = 0;
  // A boot reloads the stored frequency correction and EVM offsets, which drops any correction
  // that was made but not written.
  apply_stored(r);
}

// Leaves last_test, the receiver and the traffic in place; only rf_reset clears them.
void rf_shutdown() {
  Rf& r = rf();
  std::lock_guard<std::mutex> lock(r.mutex);
  end_transmit(r, RfClock::now());
  r.booted = false;
  r.reporting = false;
  r.report_generation++;
}

void rf_reset() {
  // Called before this function's own lock, because rf_shutdown takes the same non-recursive mutex
  // itself.
  rf_shutdown();
  Rf& r = rf();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.last_test.reset();
  r.listen_channel = 1;
  r.listening_since = RfClock::now();
  r.heard.clear();
  for (Traffic& t : r.traffic) {
    t = Traffic{};
  }
}

// The new area is built and opened outside the lock. An empty dir leaves its CalibFlash without a
// file.
void rf_set_state_dir(const std::string& dir) {
  auto flash = std::make_unique<CalibFlash>();
  if (!dir.empty()) {
    flash->open_file(dir + "/nwp_calib.img");
  }
  // The store keeps a reference to the flash it was built on, so the two are always swapped
  // together.
  auto store = std::make_unique<CalibStore>(*flash);
  store->open();
  Rf& r = rf();
  std::unique_ptr<CalibFlash> old_flash;
  std::unique_ptr<CalibStore> old_store;
  {
    // Everything reads the area under the mutex only: the old one can go once it is swapped.
    std::lock_guard<std::mutex> lock(r.mutex);
    // The old pair is moved into unique_ptrs so it is freed after the lock is released.
    old_flash.reset(r.flash);
    old_store.reset(r.store);
    r.flash = flash.release();
    r.store = store.release();
    apply_stored(r);
  }
  // The old store goes first, while the flash it refers to still exists; old_flash is freed at the
  // end of the function.
  old_store.reset();
}

}  // namespace sim_nwp

using sim_nwp::Rf;
using sim_nwp::RfClock;

// Order of checks: null pointer, then the boot and test mode, then the settings, then the radio's
// state. A refusal leaves the radio as it was.
extern "C" sl_status_t sl_si91x_transmit_test_start(const sl_si91x_request_tx_test_info_t* info) {
  if (info == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  if (const sl_status_t status = sim_nwp::test_mode_status(); status != SL_STATUS_OK) {
    return status;
  }
  // Carrier modes send no packets, so their length is not checked.
  const bool carrier = info->mode != SL_SI91X_BURST_MODE && info->mode != SL_SI91X_CONTINUOUS_MODE;
  if (info->enable != 1 || !sim_nwp::valid_power(info->power) ||
      sim_nwp::find_rate(info->rate) == nullptr || info->mode > SL_SI91X_CW_HIGH_MODE ||
      info->channel < 1 || info->channel > 14 ||
      (!carrier && (info->length < 24 || info->length > 1500))) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  Rf& r = sim_nwp::rf();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Transmit test and receive statistics share the radio; either one refuses to start while the
  // other runs.
  if (r.transmitting || r.reporting) {
    return SL_STATUS_INVALID_STATE;
  }
  r.settings = *info;
  sim_nwp::TxSegment segment;
  segment.start = RfClock::now();
  segment.channel = info->channel;
  segment.period_ns = sim_nwp::rf_packet_period_ns(*info);
  // Only burst mode stops after no_of_pkts packets; continuous and carrier modes run until
  // stopped.
  segment.max_packets = info->mode == SL_SI91X_BURST_MODE ? info->no_of_pkts : 0;
  r.last_test = segment;
  r.transmitting = true;
  // Remembered for sl_si91x_dpd_calibration, which trains on this channel once the test has
  // stopped.
  r.tested_channel = info->channel;
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_si91x_transmit_test_stop(void) {
  if (const sl_status_t status = sim_nwp::test_mode_status(); status != SL_STATUS_OK) {
    return status;
  }
  Rf& r = sim_nwp::rf();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Stopping when nothing runs is refused instead of being ignored.
  if (!r.transmitting) {
    return SL_STATUS_INVALID_STATE;
  }
  sim_nwp::end_transmit(r, RfClock::now());
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_wifi_set_antenna(sl_wifi_interface_t interface,
                                           sl_wifi_antenna_t antenna) {
  // Needs only a booted Wi-Fi chip, not the transmit test mode.
  if (const sl_status_t status = sim_nwp::booted_status().status; status != SL_STATUS_OK) {
    return status;
  }
  // Only an interface value with the client bit set is accepted.
  if ((interface & SL_WIFI_CLIENT_INTERFACE) == 0) {
    return SL_STATUS_NOT_SUPPORTED;
  }
  if (antenna != SL_WIFI_ANTENNA_INTERNAL && antenna != SL_WIFI_ANTENNA_EXTERNAL) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  Rf& r = sim_nwp::rf();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.antenna = antenna;
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_wifi_start_statistic_report(sl_wifi_interface_t interface,
                                                      sl_wifi_channel_t channel) {
  if (const sl_status_t status = sim_nwp::booted_status().status; status != SL_STATUS_OK) {
    return status;
  }
  if ((interface & SL_WIFI_CLIENT_INTERFACE) == 0) {
    return SL_STATUS_NOT_SUPPORTED;
  }
  // 2.4 GHz channels 1–14 only, and band and bandwidth must be 0.
  if (channel.channel < 1 || channel.channel > 14 || channel.band != 0 || channel.bandwidth != 0) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  Rf& r = sim_nwp::rf();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.reporting || r.transmitting) {
    return SL_STATUS_INVALID_STATE;
  }
  r.reporting = true;
  r.report_channel = channel.channel;
  // The period count restarts, so the first report counts beacons from period 1.
  r.report_index = 0;
  // Captured by the job, so a later stop or restart that bumps the generation ends this chain of
  // reports.
  const uint64_t generation = ++r.report_generation;
  sim_nwp::post_event_job([generation] { sim_nwp::report_statistics(generation); },
                          sim_nwp::kReportPeriodMs);
  // The first report arrives one period later through the SL_WIFI_STATS_RESPONSE_EVENTS callback.
  return SL_STATUS_IN_PROGRESS;
}

extern "C" sl_status_t sl_wifi_stop_statistic_report(sl_wifi_interface_t interface) {
  if (const sl_status_t status = sim_nwp::booted_status().status; status != SL_STATUS_OK) {
    return status;
  }
  if ((interface & SL_WIFI_CLIENT_INTERFACE) == 0) {
    return SL_STATUS_NOT_SUPPORTED;
  }
  Rf& r = sim_nwp::rf();
  {
    // Stopping when no report runs still succeeds.
    std::lock_guard<std::mutex> lock(r.mutex);
    r.reporting = false;
    r.report_generation++;
  }
  // A report already in the firmware's callback finishes before the stop answers.
  std::lock_guard<std::mutex> reporting(r.report_mutex);
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_si91x_calibration_write(sl_si91x_calibration_write_t calibration) {
  if (const sl_status_t status = sim_nwp::test_mode_status(); status != SL_STATUS_OK) {
    return status;
  }
  // Everything the caller sends is checked before the radio's lock is taken, so an invalid request
  // changes nothing.
  const uint32_t flags = calibration.flags;
  if ((calibration.target != SL_SI91X_BURN_INTO_EFUSE &&
       calibration.target != SL_SI91X_BURN_INTO_FLASH) ||
      flags == 0 || (flags & ~sim_nwp::kCalibrationFlags) != 0) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  // Whole-band gains stand for the three sub-band flags.
  const uint32_t selected = (flags & SL_SI91X_BURN_GAIN_OFFSET) != 0
                                ? (flags & ~SL_SI91X_BURN_GAIN_OFFSET) | sim_nwp::kGainFlags
                                : flags;
  // The range is checked only for gains whose flag is selected; unselected gain values may be
  // anything.
  for (int band = 0; band < 3; band++) {
    if ((selected & (SL_SI91X_BURN_GAIN_OFFSET_LOW << band)) != 0 &&
        !sim_nwp::gain_in_range(calibration.gain_offset[band])) {
      return SL_STATUS_INVALID_PARAMETER;
    }
  }
  if (((selected & SL_SI91X_BURN_GAIN_OFFSET_CH14) != 0 &&
       !sim_nwp::gain_in_range(calibration.gain_offset_ch14)) ||
      ((selected & SL_SI91X_SW_XO_CTUNE_VALID) != 0 &&
       calibration.xo_ctune > SL_SI91X_XO_CTUNE_MAX)) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  Rf& r = sim_nwp::rf();
  std::lock_guard<std::mutex> lock(r.mutex);
  // DPD coefficients can only be written after a DPD measurement since the last boot.
  if ((selected & SL_SI91X_BURN_DPD_COEFF) != 0 && r.dpd_collected == 0) {
    return SL_STATUS_INVALID_STATE;
  }
  // Work is done on a copy. A refusal partway through leaves the store untouched, because the copy
  // reaches the store only in the final write.
  sim_nwp::CalibData data = r.store->data();
  sim_nwp::CalibTarget* t = sim_nwp::target_of(&data, calibration.target);
  const bool efuse = calibration.target == SL_SI91X_BURN_INTO_EFUSE;
  const int8_t gains[4] = {calibration.gain_offset[0],
                           calibration.gain_offset[1],
                           calibration.gain_offset[2],
                           calibration.gain_offset_ch14};
  // For example, flags of whole-band gain plus frequency offset select LOW, MID, HIGH and FREQ.
  // Band 3 (channel 14) is then skipped.
  for (int band = 0; band < 4; band++) {
    const uint32_t flag =
        band == 3 ? SL_SI91X_BURN_GAIN_OFFSET_CH14 : SL_SI91X_BURN_GAIN_OFFSET_LOW << band;
    if ((selected & flag) == 0) {
      continue;
    }
    // On eFuse each sub-band can be burnt once. A later write must repeat the same value, and any
    // other value refuses the whole request.
    if (!sim_nwp::burnable(efuse, t->written, flag, t->gain_offset[band], gains[band])) {
      return SL_STATUS_INVALID_STATE;
    }
    t->gain_offset[band] = gains[band];
  }
  if ((selected & SL_SI91X_SW_XO_CTUNE_VALID) != 0) {
    if (!sim_nwp::burnable(
            efuse, t->written, SL_SI91X_SW_XO_CTUNE_VALID, t->xo_ctune, calibration.xo_ctune)) {
      return SL_STATUS_INVALID_STATE;
    }
    t->xo_ctune = calibration.xo_ctune;
  }
  // The frequency offset stored is the radio's present correction, built up by
  // sl_si91x_frequency_offset; the request carries no value for it.
  if ((selected & SL_SI91X_BURN_FREQ_OFFSET) != 0) {
    if (!sim_nwp::burnable(efuse,
                           t->written,
                           SL_SI91X_BURN_FREQ_OFFSET,
                           t->freq_offset_khz,
                           r.freq_correction_khz)) {
      return SL_STATUS_INVALID_STATE;
    }
    t->freq_offset_khz = r.freq_correction_khz;
  }
  // Every DPD write replaces all 14 channels: channels without a measurement since the boot get
  // coefficient 0 and no bit.
  if ((selected & SL_SI91X_BURN_DPD_COEFF) != 0) {
    if (efuse && (t->written & SL_SI91X_BURN_DPD_COEFF) != 0) {
      return SL_STATUS_INVALID_STATE;
    }
    t->dpd_channels = 0;
    for (uint16_t channel = 1; channel <= 14; channel++) {
      t->dpd_coefficient[channel - 1] = 0;
      if ((r.dpd_collected & (1U << channel)) != 0) {
        t->dpd_channels |= 1U << channel;
        t->dpd_coefficient[channel - 1] = r.dpd_coefficient[channel];
      }
    }
  }
  // The written mask records the sub-band flags in place of the whole-band flag.
  t->written |= selected;
  // A failed store write returns SL_STATUS_FAIL, and the radio's applied values are not changed
  // here either way.
  if (!r.store->write(data)) {
    return SL_STATUS_FAIL;
  }
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_si91x_calibration_read(sl_si91x_calibration_read_t target,
                                                 sl_si91x_calibration_read_t* calibration) {
  if (calibration == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  if (const sl_status_t status = sim_nwp::test_mode_status(); status != SL_STATUS_OK) {
    return status;
  }
  if (target.target != SL_SI91X_BURN_INTO_EFUSE && target.target != SL_SI91X_BURN_INTO_FLASH) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  Rf& r = sim_nwp::rf();
  std::lock_guard<std::mutex> lock(r.mutex);
  sim_nwp::CalibData data = r.store->data();
  const sim_nwp::CalibTarget& t = *sim_nwp::target_of(&data, target.target);
  *calibration = {};
  calibration->target = target.target;
  for (int band = 0; band < 3; band++) {
    calibration->gain_offset[band] = t.gain_offset[band];
  }
  calibration->gain_offset_ch14 = t.gain_offset[3];
  // An unwritten crystal trim reads as the factory 80. The other fields are returned as stored,
  // with the written masks showing which ones are set.
  calibration->xo_ctune =
      (t.written & SL_SI91X_SW_XO_CTUNE_VALID) != 0 ? t.xo_ctune : sim_nwp::kFactoryXoCtune;
  calibration->freq_offset_khz = t.freq_offset_khz;
  memcpy(calibration->evm_offset, t.evm_offset, sizeof(calibration->evm_offset));
  calibration->written = t.written;
  calibration->evm_written = t.evm_written;
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_si91x_frequency_offset(
    const sl_si91x_freq_offset_t* frequency_calibration) {
  if (frequency_calibration == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  if (const sl_status_t status = sim_nwp::test_mode_status(); status != SL_STATUS_OK) {
    return status;
  }
  const int32_t step = frequency_calibration->frequency_offset_in_khz;
  Rf& r = sim_nwp::rf();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The offset is measured on the carrier: without one there is nothing to correct.
  if (!r.transmitting) {
    return SL_STATUS_INVALID_STATE;
  }
  // Summed in 64 bits before the range check. For example, a correction of 150 with a step of +60
  // gives 210, which is refused, and the correction stays 150.
  const int64_t correction = static_cast<int64_t>(r.freq_correction_khz) + step;
  // Both the single step and the running total are limited; a refused step changes nothing.
  if (step < -sim_nwp::kMaxFreqStepKhz || step > sim_nwp::kMaxFreqStepKhz ||
      correction < -sim_nwp::kMaxFreqCorrectionKhz || correction > sim_nwp::kMaxFreqCorrectionKhz) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  r.freq_correction_khz = static_cast<int32_t>(correction);
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_si91x_evm_offset(const sl_si91x_evm_offset_t* evm_offset) {
  if (evm_offset == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  if (const sl_status_t status = sim_nwp::test_mode_status(); status != SL_STATUS_OK) {
    return status;
  }
  if (evm_offset->evm_index >= SL_SI91X_EVM_INDEX_COUNT ||
      !sim_nwp::evm_in_range(evm_offset->evm_offset_val)) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  Rf& r = sim_nwp::rf();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A new EVM offset is refused while a transmit test runs.
  if (r.transmitting) {
    return SL_STATUS_INVALID_STATE;
  }
  // Applied to the radio only; it is lost at the next boot unless sl_si91x_evm_write stores it.
  r.evm_offset[evm_offset->evm_index] = evm_offset->evm_offset_val;
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_si91x_evm_write(const sl_si91x_evm_write_t* evm_write) {
  if (evm_write == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  if (const sl_status_t status = sim_nwp::test_mode_status(); status != SL_STATUS_OK) {
    return status;
  }
  // Ordered by sl_si91x_evm_index_t, so values[i] pairs with kEvmFlagOfIndex[i].
  const int8_t values[SL_SI91X_EVM_INDEX_COUNT] = {
      evm_write->evm_offset_11B,
      evm_write->evm_offset_11G_36M_54M_11N_MCS3_MCS7,
      evm_write->evm_offset_11G_6M_24M_11N_MCS0_MCS2,
      evm_write->evm_offset_11N_MCS0,
      evm_write->evm_offset_11N_MCS7,
  };
  if ((evm_write->target != SL_SI91X_BURN_INTO_EFUSE &&
       evm_write->target != SL_SI91X_BURN_INTO_FLASH) ||
      evm_write->flags == 0 || (evm_write->flags & ~sim_nwp::kEvmFlags) != 0) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  // Only offsets whose flag is set are range-checked and written.
  for (int i = 0; i < SL_SI91X_EVM_INDEX_COUNT; i++) {
    if ((evm_write->flags & sim_nwp::kEvmFlagOfIndex[i]) != 0 &&
        !sim_nwp::evm_in_range(values[i])) {
      return SL_STATUS_INVALID_PARAMETER;
    }
  }
  Rf& r = sim_nwp::rf();
  std::lock_guard<std::mutex> lock(r.mutex);
  // As in the calibration write, a copy is changed and stored only if every selected offset may be
  // written.
  sim_nwp::CalibData data = r.store->data();
  sim_nwp::CalibTarget* t = sim_nwp::target_of(&data, evm_write->target);
  const bool efuse = evm_write->target == SL_SI91X_BURN_INTO_EFUSE;
  for (int i = 0; i < SL_SI91X_EVM_INDEX_COUNT; i++) {
    const uint32_t flag = sim_nwp::kEvmFlagOfIndex[i];
    if ((evm_write->flags & flag) == 0) {
      continue;
    }
    if (!sim_nwp::burnable(efuse, t->evm_written, flag, t->evm_offset[i], values[i])) {
      return SL_STATUS_INVALID_STATE;
    }
    t->evm_offset[i] = values[i];
  }
  // The radio takes the new offsets only after the store write below succeeds.
  t->evm_written |= evm_write->flags;
  if (!r.store->write(data)) {
    return SL_STATUS_FAIL;
  }
  // Written offsets take effect at once, without a boot.
  for (int i = 0; i < SL_SI91X_EVM_INDEX_COUNT; i++) {
    if ((evm_write->flags & sim_nwp::kEvmFlagOfIndex[i]) != 0) {
      r.evm_offset[i] = values[i];
    }
  }
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_si91x_dpd_calibration(
    const sl_si91x_get_dpd_calib_data_t* dpd_calib_data) {
  if (dpd_calib_data == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  if (const sl_status_t status = sim_nwp::test_mode_status(); status != SL_STATUS_OK) {
    return status;
  }
  // Power indexes above the MAX marker are refused.
  if (dpd_calib_data->dpd_power_inx > SL_SI91X_TX_POWER_MAX) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  Rf& r = sim_nwp::rf();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The measurement trains on the channel of the last transmit test, with the transmitter free.
  if (r.transmitting || r.tested_channel == 0) {
    return SL_STATUS_INVALID_STATE;
  }
  // One bit per channel. A later measurement on the same channel overwrites its coefficient.
  r.dpd_collected |= 1U << r.tested_channel;
  // For example, channel 6 at power index 18 gives 1000 + 60 + 18/8 = 1062, using integer
  // division.
  r.dpd_coefficient[r.tested_channel] =
      static_cast<int16_t>(1000 + 10 * r.tested_channel + dpd_calib_data->dpd_power_inx / 8);
  return SL_STATUS_OK;
}

// The "rf ..." board lines: the simulated air as a test or a person sees it.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "rf_i.h"
#include "sim_nwp_rf.h"

namespace sim_nwp {

namespace {

// The mode number indexes the names directly: 0 gives "burst" and 3 gives "cw_low". Anything past
// the table prints "unknown".
const char* mode_name(uint16_t mode) {
  static const char* const names[] = {"burst", "continuous", "cw", "cw_low", "cw_high"};
  return mode < sizeof(names) / sizeof(names[0]) ? names[mode] : "unknown";
}

// The carrier's offset from the channel's centre in the carrier modes.
int32_t mode_offset_khz(uint16_t mode) {
  // Continuous and burst modes sit on the channel centre. The low and high carrier modes sit 2.5
  // MHz below and 5 MHz above it.
  switch (mode) {
    case SL_SI91X_CW_LOW_MODE:
      return -2500;
    case SL_SI91X_CW_HIGH_MODE:
      return 5000;
    default:
      return 0;
  }
}

// The whole string must be a base-10 number inside [min, max]. "7x", an empty string and "15" with
// max 14 all fail. An out-of-range value that strtol clamps is also caught by the range test.
bool parse_long(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < min || value > max) {
    return false;
  }
  *out = value;
  return true;
}

uint64_t microseconds(RfClock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// Lines longer than 511 characters are cut off by vsnprintf.
std::string format(const char* pattern, ...) {
  char text[512];
  va_list args;
  va_start(args, pattern);
  vsnprintf(text, sizeof(text), pattern, args);
  va_end(args);
  return text;
}

// The caller holds the mutex.
std::string tx_line(const Rf& r, RfClock::time_point now) {
  // last_test is empty until the first test since a power cycle of the tests, since rf_reset
  // clears it; afterwards the line shows the running or the last test.
  if (!r.last_test) {
    return "rf tx off";
  }
  const sl_si91x_request_tx_test_info_t& s = r.settings;
  const TxSegment& test = *r.last_test;
  // SL_SI91X_TX_POWER_MAX reports as 18 dBm. The printed power_dbm then adds the gain offset the
  // radio applies on that channel.
  const int32_t nominal = s.power == SL_SI91X_TX_POWER_MAX ? kMaxPowerDbm : s.power;
  const int32_t error = rf_carrier_error_khz(r);
  // For example channel 6 in burst mode on an uncalibrated chip gives 1000 × 2437 + 0 + 22 =
  // 2437022 kHz.
  const int64_t carrier = 1000LL * rf_channel_mhz(s.channel) + mode_offset_khz(s.mode) + error;
  // A finished test is measured up to its end and a running one up to now, so packets and
  // microseconds stop growing once it is stopped.
  const RfClock::time_point until = test.end ? *test.end : now;
  // A packet period of 1,000,000 ns prints as 1000.0 pps; a carrier has period 0 and prints 0.0.
  const double pps = test.period_ns == 0 ? 0.0 : 1e9 / static_cast<double>(test.period_ns);
  return format(
      "rf tx %s channel=%u mhz=%u rate=%u length=%u mode=%s power=%u power_dbm=%d antenna=%s "
      "carrier_khz=%lld carrier_error_khz=%d period_ns=%llu pps=%.1f packets=%llu us=%llu",
      r.transmitting ? "on" : "off",
      s.channel,
      rf_channel_mhz(s.channel),
      static_cast<unsigned>(s.rate),
      s.length,
      mode_name(s.mode),
      s.power,
      static_cast<int>(nominal + rf_gain_offset(r, s.channel)),
      r.antenna == SL_WIFI_ANTENNA_EXTERNAL ? "external" : "internal",
      static_cast<long long>(carrier),
      static_cast<int>(error),
      static_cast<unsigned long long>(test.period_ns),
      pps,
      static_cast<unsigned long long>(test.packets_at(until)),
      static_cast<unsigned long long>(microseconds(until - test.start)));
}

// The caller holds the mutex.
std::string receiver_line(const Rf& r, RfClock::time_point now) {
  // Counts test packets on the receiver's channel that went out after it was tuned. Finished
  // stretches come from `heard`, and the running test comes from last_test, because end_transmit
  // adds a stretch to `heard` only when it ends.
  uint64_t packets = 0;
  auto count = [&](const TxSegment& segment) {
    if (segment.channel != r.listen_channel) {
      return;
    }
    // A stretch that began before the receiver was tuned counts only from listening_since. Its
    // packets sent before that moment are subtracted.
    const RfClock::time_point from = std::max(segment.start, r.listening_since);
    const uint64_t before = from > segment.start ? segment.packets_at(from) : 0;
    // The min keeps the unsigned subtraction from wrapping if `before` ever exceeds the packets at
    // `now`.
    packets += segment.packets_at(now) - std::min(before, segment.packets_at(now));
  };
  for (const TxSegment& segment : r.heard) {
    count(segment);
  }
  // last_test is set whenever transmitting is true, so this dereference holds.
  if (r.transmitting) {
    count(*r.last_test);
  }
  return format("rf receiver channel=%u packets=%llu us=%llu",
                r.listen_channel,
                static_cast<unsigned long long>(packets),
                static_cast<unsigned long long>(microseconds(now - r.listening_since)));
}

// Bit c stands for channel c, and bit 0 is unused. For example 0x42 (bits 1 and 6) gives "1,6",
// and no bits give "-".
std::string dpd_list(uint32_t channels) {
  std::string list;
  for (int channel = 1; channel <= 14; channel++) {
    if ((channels & (1U << channel)) != 0) {
      list += (list.empty() ? "" : ",") + std::to_string(channel);
    }
  }
  return list.empty() ? "-" : list;
}

std::string target_line(const char* name, const CalibTarget& t) {
  return format(
      "rf calibration %s written=0x%X gain=%d,%d,%d,%d xo_ctune=%u freq_offset_khz=%d "
      "evm_written=0x%X evm=%d,%d,%d,%d,%d dpd=%s",
      name,
      static_cast<unsigned>(t.written),
      t.gain_offset[0],
      t.gain_offset[1],
      t.gain_offset[2],
      t.gain_offset[3],
      t.xo_ctune,
      static_cast<int>(t.freq_offset_khz),
      static_cast<unsigned>(t.evm_written),
      t.evm_offset[0],
      t.evm_offset[1],
      t.evm_offset[2],
      t.evm_offset[3],
      t.evm_offset[4],
      dpd_list(t.dpd_channels).c_str());
}

// The caller holds the mutex.
std::string calibration_lines(const Rf& r) {
  // The area is read under r.mutex, which rf_set_state_dir holds while it swaps the store.
  const CalibData& data = r.store->data();
  // The applied gain is sampled at channels 1, 5, 10 and 14, one per gain index that
  // rf_gain_offset picks: channels 1–4, 5–9, 10–13 and 14.
  return target_line("efuse", data.efuse) + "\n" + target_line("flash", data.flash) + "\n" +
         format(
             "rf calibration applied gain=%d,%d,%d,%d xo_ctune=%u freq_correction_khz=%d "
             "evm=%d,%d,%d,%d,%d dpd_collected=%s",
             static_cast<int>(rf_gain_offset(r, 1)),
             static_cast<int>(rf_gain_offset(r, 5)),
             static_cast<int>(rf_gain_offset(r, 10)),
             static_cast<int>(rf_gain_offset(r, 14)),
             rf_xo_ctune(r),
             static_cast<int>(r.freq_correction_khz),
             r.evm_offset[0],
             r.evm_offset[1],
             r.evm_offset[2],
             r.evm_offset[3],
             r.evm_offset[4],
             dpd_list(r.dpd_collected).c_str());
}

}  // namespace

const char* rf_board_command(int argc, const char* const* argv, std::string* answer) {
  Rf& r = rf();
  const std::string verb = argc > 1 ? argv[1] : "";
  const RfClock::time_point now = RfClock::now();
  // A bare "rf" prints both lines, the tx line first. "rf tx" and "rf receiver" print only their
  // own line.
  if (argc == 1 || (verb == "tx" && argc == 2) || (verb == "receiver" && argc == 2)) {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (verb != "receiver") {
      *answer = tx_line(r, now);
    }
    if (verb != "tx") {
      *answer += (answer->empty() ? "" : "\n") + receiver_line(r, now);
    }
    return nullptr;
  }
  // Arguments are parsed before the lock is taken, so a refused line changes nothing.
  if (verb == "listen" && argc == 3) {
    long channel = 0;
    if (!parse_long(argv[2], 1, 14, &channel)) {
      return "channel must be 1 to 14";
    }
    std::lock_guard<std::mutex> lock(r.mutex);
    r.listen_channel = static_cast<uint16_t>(channel);
    r.listening_since = now;
    // Retuning starts the count afresh: older stretches and the start time are both replaced.
    r.heard.clear();
    return nullptr;
  }
  // The PASS and FAIL frames are added to every statistics period on that channel, on top of the
  // beacons.
  if (verb == "traffic" && (argc == 5 || argc == 6)) {
    long channel = 0;
    long pass = 0;
    long fail = 0;
    // The RSSI used when the optional rssi= argument is absent.
    long rssi = -40;
    if (!parse_long(argv[2], 1, 14, &channel)) {
      return "channel must be 1 to 14";
    }
    if (!parse_long(argv[3], 0, 10000, &pass) || !parse_long(argv[4], 0, 10000, &fail)) {
      return "PASS and FAIL are frames per period, 0 to 10000";
    }
    // The sixth argument must be literally "rssi=" followed by a number from -100 to -1.
    if (argc == 6 &&
        (strncmp(argv[5], "rssi=", 5) != 0 || !parse_long(argv[5] + 5, -100, -1, &rssi))) {
      return "rssi must be -100 to -1 dBm";
    }
    // The channel is already checked to be 1–14, so it indexes the 15-entry table without index 0.
    std::lock_guard<std::mutex> lock(r.mutex);
    r.traffic[channel] = Traffic{
        static_cast<uint32_t>(pass), static_cast<uint32_t>(fail), static_cast<int32_t>(rssi)};
    return nullptr;
  }
  if (verb == "calibration" && argc == 2) {
    std::lock_guard<std::mutex> lock(r.mutex);
    *answer = calibration_lines(r);
    return nullptr;
  }
  // Any other verb or argument count comes here, and `answer` is left untouched.
  return "usage: rf | rf tx | rf listen CHANNEL | rf receiver | "
         "rf traffic CHANNEL PASS FAIL [rssi=DBM] | rf calibration";
}

}  // namespace sim_nwp

// On error the caller's buffer receives an empty string and the reason is returned. With
// answer_size 0 nothing is written, and longer text is cut to fit by snprintf.
extern "C" const char* sim_nwp_rf_board_command(int argc,
                                                const char* const* argv,
                                                char* answer,
                                                size_t answer_size) {
  std::string text;
  const char* error = sim_nwp::rf_board_command(argc, argv, &text);
  if (answer_size > 0) {
    snprintf(answer, answer_size, "%s", error == nullptr ? text.c_str() : "");
  }
  return error;
}

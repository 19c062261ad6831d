// The simulated network processor's radio test and calibration through the SDK calls the
// firmware makes: the statuses of each call, the transmit test's packets on the air, the receive
// statistics counted from the world's frames and the traffic set on the board, and calibration
// data kept in the calibration area across a power cycle.
#include "sim_nwp_rf.h"

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_nwp.h"
#include "sl_net.h"
#include "sl_si91x_rf_test.h"
#include "sl_wifi.h"
#include "world.h"

namespace {

using namespace std::chrono_literals;

// Builds the boot configuration the tests pass to sl_wifi_init: the network processor firmware on
// 2.4 GHz in the world domain, Wi-Fi only beside no Bluetooth, in operation mode `mode`. The tests
// boot in client mode to see the radio test calls refused, and in transmit test mode to see them
// served.
sl_wifi_device_configuration_t configuration(sl_si91x_operation_mode_t mode) {
  sl_wifi_device_configuration_t c{};
  c.boot_option = LOAD_NWP_FW;
  c.band = SL_SI91X_WIFI_BAND_2_4GHZ;
  c.region_code = WORLD_DOMAIN;
  c.boot_config.oper_mode = mode;
  c.boot_config.coex_mode = SL_SI91X_WLAN_ONLY_MODE;
  c.ta_pool = {1, 1, 1};
  return c;
}

// Settings that the simulator accepts as they stand: burst mode, 6 Mbps, 100 bytes, channel 1,
// power 127. Each case below changes one field of a fresh copy, so a refusal can only come from
// that field.
sl_si91x_request_tx_test_info_t tx_settings() {
  sl_si91x_request_tx_test_info_t info{};
  info.enable = 1;
  info.power = 127;
  info.rate = SL_WIFI_RATE_11G_6;
  info.length = 100;
  info.mode = SL_SI91X_BURST_MODE;
  info.channel = 1;
  return info;
}

// The answer to a board line, and the value of `key=` in it (empty when absent).
std::string board(std::vector<const char*> words) {
  // Zeroed so that a command that is carried out but writes nothing comes back as "", which the
  // traffic check below compares against.
  char answer[2048] = {};
  const char* error = sim_nwp_rf_board_command(
      static_cast<int>(words.size()), words.data(), answer, sizeof(answer));
  // A refusal gets the "error " prefix so that answers and refusals share one string; tests match
  // refusals with rfind("error ...", 0).
  return error != nullptr ? std::string("error ") + error : answer;
}

// Searches for " key=" with the leading space so that a key cannot match the tail of a longer one,
// such as "khz" inside "carrier_khz". The value starts two characters past the match, after the
// space and the '='. With "rf receiver channel=6 packets=12 us=9" and "packets" it is "12". When
// no space or newline follows, npos - start as the length takes the rest of the line.
std::string field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) {
    return "";
  }
  const size_t start = at + key.size() + 2;
  return line.substr(start, line.find_first_of(" \n", start) - start);
}

// An absent key gives "", on which std::stoull throws, so a missing field fails the test instead
// of reading as 0.
uint64_t number(const std::string& line, const std::string& key) {
  return std::stoull(field(line, key));
}

// The statistics reports the callback receives.
struct Reports {
  // Taken both by collect, which appends, and by the test body, which reads list and its size.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<sl_si91x_async_stats_response_t> list;

  // The predicate is checked before waiting, so reports that came earlier count at once. Returns
  // false when `count` reports have not come within `timeout`.
  bool wait_for(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, timeout, [&] { return list.size() >= count; });
  }
};

// Copies only statistics responses of exactly the expected size; any other event is ignored but
// still answered with SL_STATUS_OK.
sl_status_t collect(sl_wifi_event_t event, void* data, uint32_t length, void* arg) {
  auto* reports = static_cast<Reports*>(arg);
  if (event == SL_WIFI_STATS_ASYNC_EVENT && length == sizeof(sl_si91x_async_stats_response_t)) {
    std::lock_guard<std::mutex> lock(reports->mutex);
    reports->list.push_back(*static_cast<const sl_si91x_async_stats_response_t*>(data));
    reports->arrived.notify_all();
  }
  return SL_STATUS_OK;
}

class SimNwpRf : public testing::Test {
 protected:
  // No state directory plus a reset: the calibration area starts erased in memory, and the
  // built-in identity and default world are used, so each test starts from the same radio.
  void SetUp() override {
    sim_nwp_set_state_dir(nullptr);
    sim_nwp_reset();
  }
  void TearDown() override {
    // The callback is cleared before the reset so that no later report reaches a Reports object
    // that lived on the finished test's stack.
    sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, nullptr, nullptr);
    sim_nwp_set_state_dir(nullptr);
    sim_nwp_reset();
  }

  void boot(sl_si91x_operation_mode_t mode) {
    const sl_wifi_device_configuration_t c = configuration(mode);
    ASSERT_EQ(sl_wifi_init(&c, nullptr, nullptr), SL_STATUS_OK);
  }
};

TEST_F(SimNwpRf, TransmitTestNeedsItsModeValidSettingsAndAFreeRadio) {
  sl_si91x_request_tx_test_info_t info = tx_settings();
  // The order of statuses: before any boot NOT_INITIALIZED, in client mode NOT_SUPPORTED; changing
  // mode needs a deinit before the next sl_wifi_init.
  EXPECT_EQ(sl_si91x_transmit_test_start(&info), SL_STATUS_NOT_INITIALIZED);
  boot(SL_SI91X_CLIENT_MODE);
  EXPECT_EQ(sl_si91x_transmit_test_start(&info), SL_STATUS_NOT_SUPPORTED);
  ASSERT_EQ(sl_wifi_deinit(), SL_STATUS_OK);
  boot(SL_SI91X_TRANSMIT_TEST_MODE);

  struct Case {
    const char* what;
    void (*change)(sl_si91x_request_tx_test_info_t*);
  };
  // Each refused value sits just past an accepted one below: power 1, 19 and 126 against 2, 18 and
  // 127; channel 0 and 15 against 1 to 14; length 23 and 1501 against 24 and 1500.
  const Case refused[] = {
      {"enable 0", [](sl_si91x_request_tx_test_info_t* i) { i->enable = 0; }},
      {"power 1", [](sl_si91x_request_tx_test_info_t* i) { i->power = 1; }},
      {"power 19", [](sl_si91x_request_tx_test_info_t* i) { i->power = 19; }},
      {"power 126", [](sl_si91x_request_tx_test_info_t* i) { i->power = 126; }},
      {"rate 1", [](sl_si91x_request_tx_test_info_t* i) { i->rate = 1; }},
      {"rate 264", [](sl_si91x_request_tx_test_info_t* i) { i->rate = 264; }},
      {"channel 0", [](sl_si91x_request_tx_test_info_t* i) { i->channel = 0; }},
      {"channel 15", [](sl_si91x_request_tx_test_info_t* i) { i->channel = 15; }},
      {"length 23", [](sl_si91x_request_tx_test_info_t* i) { i->length = 23; }},
      {"length 1501", [](sl_si91x_request_tx_test_info_t* i) { i->length = 1501; }},
      {"mode 5", [](sl_si91x_request_tx_test_info_t* i) { i->mode = 5; }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    sl_si91x_request_tx_test_info_t bad = tx_settings();
    c.change(&bad);
    EXPECT_EQ(sl_si91x_transmit_test_start(&bad), SL_STATUS_INVALID_PARAMETER);
  }
  // The boundaries that are fine: power 2, 18 and 127, channel 14, lengths 24 and 1500, and any
  // length for a carrier.
  const Case accepted[] = {
      {"power 2", [](sl_si91x_request_tx_test_info_t* i) { i->power = 2; }},
      {"power 18", [](sl_si91x_request_tx_test_info_t* i) { i->power = 18; }},
      {"channel 14", [](sl_si91x_request_tx_test_info_t* i) { i->channel = 14; }},
      {"length 24", [](sl_si91x_request_tx_test_info_t* i) { i->length = 24; }},
      {"length 1500", [](sl_si91x_request_tx_test_info_t* i) { i->length = 1500; }},
      {"cw length 0",
       [](sl_si91x_request_tx_test_info_t* i) {
         i->mode = SL_SI91X_CW_MODE;
         i->length = 0;
       }},
      {"MCS7 short GI", [](sl_si91x_request_tx_test_info_t* i) { i->rate = 775; }},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.what);
    sl_si91x_request_tx_test_info_t good = tx_settings();
    c.change(&good);
    // A second start while the test runs is refused, and so is a statistics report (the radio is
    // busy). The stop then frees it for the next case.
    ASSERT_EQ(sl_si91x_transmit_test_start(&good), SL_STATUS_OK);
    EXPECT_EQ(sl_si91x_transmit_test_start(&good), SL_STATUS_INVALID_STATE);
    sl_wifi_channel_t channel{6, 0, 0};
    EXPECT_EQ(sl_wifi_start_statistic_report(SL_WIFI_CLIENT_INTERFACE, channel),
              SL_STATUS_INVALID_STATE);
    EXPECT_EQ(sl_si91x_transmit_test_stop(), SL_STATUS_OK);
  }
  // With every test stopped, a further stop has nothing to end.
  EXPECT_EQ(sl_si91x_transmit_test_stop(), SL_STATUS_INVALID_STATE);
  EXPECT_EQ(sl_si91x_transmit_test_start(nullptr), SL_STATUS_NULL_POINTER);
  EXPECT_EQ(sl_wifi_set_antenna(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, SL_WIFI_ANTENNA_EXTERNAL),
            SL_STATUS_OK);
  // Antenna value 2 is outside the accepted choices, while SL_WIFI_ANTENNA_EXTERNAL is taken.
  EXPECT_EQ(sl_wifi_set_antenna(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, static_cast<sl_wifi_antenna_t>(2)),
            SL_STATUS_INVALID_PARAMETER);
  // The station does not run beside the transmit test.
  EXPECT_EQ(sl_wifi_start_scan(
                SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr, &default_wifi_scan_configuration),
            SL_STATUS_NOT_SUPPORTED);
}

TEST_F(SimNwpRf, PacketsOnTheAirFollowTheSettings) {
  boot(SL_SI91X_TRANSMIT_TEST_MODE);
  // Airtime plus gap, worked out by hand: OFDM 20 us preamble + 4 us symbols, 802.11n 36 us,
  // 802.11b 192 us; DIFS 28 us (OFDM) or 50 us (802.11b); no gap in continuous mode.
  struct Case {
    uint32_t rate;
    uint16_t length;
    uint16_t mode;
    uint64_t period_ns;
  };
  // A worked period: 6 Mbps with 100 bytes is 35 symbols, 20 + 35 x 4 = 160 us on air, plus 28 us
  // DIFS = 188 us. For 54 Mbps with 1500 bytes, 20 + 56 x 4 + 28 = 272 us. For 1 Mbps 802.11b, 192
  // + 800 + 50 = 1042 us. The CW carrier sends no packets, so its period is 0.
  const Case cases[] = {
      {SL_WIFI_RATE_11G_6, 100, SL_SI91X_BURST_MODE, 188000},    // 35 symbols
      {SL_WIFI_RATE_11G_54, 1500, SL_SI91X_BURST_MODE, 272000},  // 56 symbols
      {SL_WIFI_RATE_11B_1, 100, SL_SI91X_BURST_MODE, 1042000},   // 800 us of data
      {SL_WIFI_RATE_11B_5_5, 100, SL_SI91X_BURST_MODE, 387455},  // 145.455 us of data
      {SL_WIFI_RATE_11N_MCS0 + 7, 100, SL_SI91X_CONTINUOUS_MODE, 52000},
      {SL_WIFI_RATE_11N_MCS7_SG, 1000, SL_SI91X_CONTINUOUS_MODE, 147600},  // 31 short symbols
      {SL_WIFI_RATE_11G_6, 100, SL_SI91X_CW_MODE, 0},
  };
  // The receiver is tuned once for every case and its count is never restarted, so each case
  // subtracts the count it read before starting.
  board({"rf", "listen", "6"});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " length " << c.length);
    sl_si91x_request_tx_test_info_t info = tx_settings();
    info.rate = c.rate;
    info.length = c.length;
    info.mode = c.mode;
    info.channel = 6;
    const uint64_t heard_before = number(board({"rf", "receiver"}), "packets");
    ASSERT_EQ(sl_si91x_transmit_test_start(&info), SL_STATUS_OK);
    // 200 ms keeps the test's running time above the 150000 us checked below.
    std::this_thread::sleep_for(200ms);
    const std::string on = board({"rf", "tx"});
    EXPECT_EQ(on.rfind("rf tx on channel=6 mhz=2437 ", 0), 0U) << on;
    EXPECT_EQ(number(on, "period_ns"), c.period_ns) << on;
    ASSERT_EQ(sl_si91x_transmit_test_stop(), SL_STATUS_OK);
    const std::string off = board({"rf", "tx"});
    // Whole packets from the start: the first leaves at once.
    const uint64_t expected = c.period_ns == 0 ? 0 : number(off, "us") * 1000 / c.period_ns + 1;
    EXPECT_NEAR(static_cast<double>(number(off, "packets")), static_cast<double>(expected), 1.0)
        << off;
    EXPECT_GT(number(off, "us"), 150000U);
    // The receiver on channel 6 heard exactly those packets.
    EXPECT_EQ(number(board({"rf", "receiver"}), "packets") - heard_before, number(off, "packets"));
  }
  // A receiver on another channel hears nothing of a test on channel 6.
  board({"rf", "listen", "11"});
  sl_si91x_request_tx_test_info_t info = tx_settings();
  info.channel = 6;
  ASSERT_EQ(sl_si91x_transmit_test_start(&info), SL_STATUS_OK);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(number(board({"rf", "receiver"}), "packets"), 0U);
  // Shutting the network processor down ends the test on the air.
  ASSERT_EQ(sl_wifi_deinit(), SL_STATUS_OK);
  // No explicit transmit_test_stop: the deinit alone must leave the air with the test off.
  EXPECT_EQ(board({"rf", "tx"}).rfind("rf tx off ", 0), 0U);
  // A burst of a fixed number of packets ends by itself.
  boot(SL_SI91X_TRANSMIT_TEST_MODE);
  // The settings are still those of the channel 6 test. At 188 us a packet, five take under 1 ms,
  // so after 20 ms the count has stopped at exactly 5.
  info.no_of_pkts = 5;
  ASSERT_EQ(sl_si91x_transmit_test_start(&info), SL_STATUS_OK);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(number(board({"rf", "tx"}), "packets"), 5U);
}

TEST_F(SimNwpRf, StatisticsCountTheFramesOnTheChannel) {
  // An empty world, so the first reports hold only the board traffic: 30 good and 10 bad frames at
  // rssi -47, reported as cal_rssi 47.
  sim_nwp::world().set({});
  boot(SL_SI91X_TRANSMIT_TEST_MODE);
  Reports reports;
  ASSERT_EQ(sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, collect, &reports), SL_STATUS_OK);
  EXPECT_EQ(board({"rf", "traffic", "6", "30", "10", "rssi=-47"}), "");
  // A traffic line without FAIL is refused with usage text; one with channel 15 is refused with
  // the range.
  EXPECT_EQ(board({"rf", "traffic", "6", "30"}).rfind("error usage", 0), 0U);
  EXPECT_EQ(board({"rf", "traffic", "15", "30", "10"}), "error channel must be 1 to 14");
  EXPECT_EQ(sl_wifi_start_statistic_report(SL_WIFI_CLIENT_INTERFACE, {15, 0, 0}),
            SL_STATUS_INVALID_PARAMETER);
  // IN_PROGRESS is the answer of a successful start: the reports come later, one a period, through
  // the callback.
  ASSERT_EQ(sl_wifi_start_statistic_report(SL_WIFI_CLIENT_INTERFACE, {6, 0, 0}),
            SL_STATUS_IN_PROGRESS);
  EXPECT_EQ(sl_wifi_start_statistic_report(SL_WIFI_CLIENT_INTERFACE, {6, 0, 0}),
            SL_STATUS_INVALID_STATE);
  sl_si91x_request_tx_test_info_t info = tx_settings();
  // The radio is busy with the statistics, the mirror of the refused report during a transmit test
  // above.
  EXPECT_EQ(sl_si91x_transmit_test_start(&info), SL_STATUS_INVALID_STATE);
  // 20 s is far above the two one-second periods awaited, so a slow host does not fail the test.
  ASSERT_TRUE(reports.wait_for(2, 20s));
  {
    std::lock_guard<std::mutex> lock(reports.mutex);
    for (const auto& r : reports.list) {
      EXPECT_EQ(r.crc_pass, 30);
      EXPECT_EQ(r.crc_fail, 10);
      EXPECT_EQ(r.cal_rssi, 47);
      EXPECT_EQ(r.channel, 6);
    }
  }
  // An access point appears on the channel: its beacons (9 or 10 a second) pass; one two
  // channels away only adds bad frames; one five channels away is not heard.
  const char* on_channel[] = {"world", "add", "Lab", "open", "channel=6", "rssi=-33"};
  const char* next_door[] = {"world", "add", "Next", "open", "channel=8"};
  const char* far_away[] = {"world", "add", "Far", "open", "channel=11"};
  ASSERT_EQ(sim_nwp_world_board_command(6, on_channel, nullptr), nullptr);
  ASSERT_EQ(sim_nwp_world_board_command(5, next_door, nullptr), nullptr);
  ASSERT_EQ(sim_nwp_world_board_command(5, far_away, nullptr), nullptr);
  // The report after `seen` may have begun its period before the world changed, which is why the
  // check reads list[seen + 1].
  size_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(reports.mutex);
    seen = reports.list.size();
  }
  // The report after the next one surely counts the whole period with the new world.
  ASSERT_TRUE(reports.wait_for(seen + 2, 20s));
  {
    std::lock_guard<std::mutex> lock(reports.mutex);
    const auto& r = reports.list[seen + 1];
    EXPECT_GE(r.crc_pass, 39);
    EXPECT_LE(r.crc_pass, 40);
    EXPECT_GE(r.crc_fail, 19);
    EXPECT_LE(r.crc_fail, 20);
    EXPECT_EQ(r.cal_rssi, 33);
  }
  // Once the stop has answered, no report comes any more.
  ASSERT_EQ(sl_wifi_stop_statistic_report(SL_WIFI_CLIENT_INTERFACE), SL_STATUS_OK);
  size_t stopped_at = 0;
  {
    std::lock_guard<std::mutex> lock(reports.mutex);
    stopped_at = reports.list.size();
  }
  // 2.5 s spans more than two periods, so a report still running would have arrived.
  EXPECT_FALSE(reports.wait_for(stopped_at + 1, 2500ms));
  // A stop with no report running still answers OK, and afterwards the radio is free for a
  // transmit test again.
  EXPECT_EQ(sl_wifi_stop_statistic_report(SL_WIFI_CLIENT_INTERFACE), SL_STATUS_OK);
  EXPECT_EQ(sl_si91x_transmit_test_start(&info), SL_STATUS_OK);
}

TEST_F(SimNwpRf, CalibrationCallsCheckTheirValuesAndTheRadiosState) {
  sl_si91x_freq_offset_t offset{10};
  sl_si91x_get_dpd_calib_data_t dpd{127};
  sl_si91x_evm_offset_t evm{12, 1};
  sl_si91x_calibration_write_t write{};
  write.target = SL_SI91X_BURN_INTO_FLASH;
  write.flags = SL_SI91X_BURN_GAIN_OFFSET;
  boot(SL_SI91X_CLIENT_MODE);
  // In client mode the calibration calls are not supported at all.
  EXPECT_EQ(sl_si91x_frequency_offset(&offset), SL_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(sl_si91x_calibration_write(write), SL_STATUS_NOT_SUPPORTED);
  ASSERT_EQ(sl_wifi_deinit(), SL_STATUS_OK);
  boot(SL_SI91X_TRANSMIT_TEST_MODE);

  // Without a carrier there is no frequency to correct, and no predistortion to measure before
  // the first test.
  EXPECT_EQ(sl_si91x_frequency_offset(&offset), SL_STATUS_INVALID_STATE);
  EXPECT_EQ(sl_si91x_dpd_calibration(&dpd), SL_STATUS_INVALID_STATE);
  write.flags = SL_SI91X_BURN_DPD_COEFF;
  EXPECT_EQ(sl_si91x_calibration_write(write), SL_STATUS_INVALID_STATE);

  sl_si91x_request_tx_test_info_t info = tx_settings();
  info.mode = SL_SI91X_CW_MODE;
  // A CW carrier on channel 1; before any correction the simulated carrier is 22 kHz off.
  ASSERT_EQ(sl_si91x_transmit_test_start(&info), SL_STATUS_OK);
  EXPECT_EQ(number(board({"rf", "tx"}), "carrier_error_khz"), 22U);
  // The corrections add up, each limited to +/-100 kHz and their total to +/-200 kHz. 101 and -101
  // are refused, 100 and 100 reach 200, and a further 1 would make 201.
  const int32_t steps[] = {101, -101, 100, 100, 1};
  const sl_status_t expected[] = {SL_STATUS_INVALID_PARAMETER,
                                  SL_STATUS_INVALID_PARAMETER,
                                  SL_STATUS_OK,
                                  SL_STATUS_OK,
                                  SL_STATUS_INVALID_PARAMETER};  // beyond 200 kHz in all
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
    SCOPED_TRACE(steps[i]);
    offset.frequency_offset_in_khz = steps[i];
    EXPECT_EQ(sl_si91x_frequency_offset(&offset), expected[i]);
  }
  // From 200: -100 brings the total to 100, then -78 to 22, which cancels the carrier's 22 kHz
  // error.
  offset.frequency_offset_in_khz = -100;
  ASSERT_EQ(sl_si91x_frequency_offset(&offset), SL_STATUS_OK);
  offset.frequency_offset_in_khz = -78;  // a correction of 22 kHz in all
  ASSERT_EQ(sl_si91x_frequency_offset(&offset), SL_STATUS_OK);
  EXPECT_EQ(field(board({"rf", "tx"}), "carrier_error_khz"), "0");
  // EVM offsets and predistortion are refused while the carrier test runs. After the stop the EVM
  // offset is taken; predistortion, refused before the first test, is then taken as well.
  EXPECT_EQ(sl_si91x_evm_offset(&evm), SL_STATUS_INVALID_STATE);
  EXPECT_EQ(sl_si91x_dpd_calibration(&dpd), SL_STATUS_INVALID_STATE);
  ASSERT_EQ(sl_si91x_transmit_test_stop(), SL_STATUS_OK);
  EXPECT_EQ(sl_si91x_evm_offset(&evm), SL_STATUS_OK);
  // Indexes run 0 to 4 (the five evm values of the applied line), and 21 is out of the offset
  // range; {12, 1} sets index 1 to 12.
  evm.evm_index = 5;
  EXPECT_EQ(sl_si91x_evm_offset(&evm), SL_STATUS_INVALID_PARAMETER);
  evm = {21, 0};
  EXPECT_EQ(sl_si91x_evm_offset(&evm), SL_STATUS_INVALID_PARAMETER);
  // 127 is the highest accepted predistortion power index.
  dpd.dpd_power_inx = 128;
  EXPECT_EQ(sl_si91x_dpd_calibration(&dpd), SL_STATUS_INVALID_PARAMETER);
  dpd.dpd_power_inx = 127;
  EXPECT_EQ(sl_si91x_dpd_calibration(&dpd), SL_STATUS_OK);

  struct WriteCase {
    const char* what;
    uint8_t target;
    uint32_t flags;
    int8_t low;
    uint8_t xo;
    sl_status_t status;
  };
  // The cases run in order against one calibration area. Only selected fields are checked, so gain
  // 9 passes when only the crystal trim is selected. Gain -8 is accepted where 9 and -9 are not.
  // An eFuse value can be written again only unchanged: 70 twice passes, 71 is refused.
  const WriteCase writes[] = {
      {"no flags", 1, 0, 0, 80, SL_STATUS_INVALID_PARAMETER},
      {"unknown flag", 1, 1U << 3, 0, 80, SL_STATUS_INVALID_PARAMETER},
      {"target 2", 2, SL_SI91X_BURN_GAIN_OFFSET, 0, 80, SL_STATUS_INVALID_PARAMETER},
      {"gain 9", 1, SL_SI91X_BURN_GAIN_OFFSET, 9, 80, SL_STATUS_INVALID_PARAMETER},
      {"gain -9", 1, SL_SI91X_BURN_GAIN_OFFSET_LOW, -9, 80, SL_STATUS_INVALID_PARAMETER},
      {"xo 128", 1, SL_SI91X_SW_XO_CTUNE_VALID, 0, 128, SL_STATUS_INVALID_PARAMETER},
      {"gain 9 not selected", 1, SL_SI91X_SW_XO_CTUNE_VALID, 9, 90, SL_STATUS_OK},
      {"gain -8", 1, SL_SI91X_BURN_GAIN_OFFSET_LOW, -8, 80, SL_STATUS_OK},
      {"efuse xo", 0, SL_SI91X_SW_XO_CTUNE_VALID, 0, 70, SL_STATUS_OK},
      {"efuse xo again", 0, SL_SI91X_SW_XO_CTUNE_VALID, 0, 70, SL_STATUS_OK},
      {"efuse xo changed", 0, SL_SI91X_SW_XO_CTUNE_VALID, 0, 71, SL_STATUS_INVALID_STATE},
      {"dpd and frequency",
       1,
       SL_SI91X_BURN_DPD_COEFF | SL_SI91X_BURN_FREQ_OFFSET,
       0,
       80,
       SL_STATUS_OK},
  };
  for (const WriteCase& c : writes) {
    SCOPED_TRACE(c.what);
    // Cleared for each case so that no field of the previous case leaks into this one.
    write = {};
    write.target = c.target;
    write.flags = c.flags;
    write.gain_offset[0] = c.low;
    write.xo_ctune = c.xo;
    EXPECT_EQ(sl_si91x_calibration_write(write), c.status);
  }
  sl_si91x_calibration_read_t target{};
  sl_si91x_calibration_read_t read{};
  target.target = SL_SI91X_BURN_INTO_FLASH;
  // Flash keeps each field from the last write that selected it: gain -8 from "gain -8", trim 90
  // from "gain 9 not selected", and the summed 22 kHz correction from "dpd and frequency".
  ASSERT_EQ(sl_si91x_calibration_read(target, &read), SL_STATUS_OK);
  EXPECT_EQ(read.gain_offset[0], -8);
  EXPECT_EQ(read.xo_ctune, 90);
  EXPECT_EQ(read.freq_offset_khz, 22);
  target.target = SL_SI91X_BURN_INTO_EFUSE;
  // The eFuse holds only the crystal trim 70 that was written there; its gain was never written.
  ASSERT_EQ(sl_si91x_calibration_read(target, &read), SL_STATUS_OK);
  EXPECT_EQ(read.xo_ctune, 70);
  EXPECT_EQ(read.gain_offset[0], 0);
  // Flash wins over the eFuse: the crystal runs at trim 90, 20 kHz lower than the factory's.
  const std::string applied = board({"rf", "calibration"});
  EXPECT_NE(applied.find("rf calibration applied gain=-8,0,0,0 xo_ctune=90 "
                         "freq_correction_khz=22 evm=0,12,0,0,0 dpd_collected=1"),
            std::string::npos)
      << applied;
  EXPECT_NE(applied.find("rf calibration flash written=0x116 gain=-8,0,0,0 xo_ctune=90 "
                         "freq_offset_khz=22 evm_written=0x0 evm=0,0,0,0,0 dpd=1"),
            std::string::npos)
      << applied;
}

TEST_F(SimNwpRf, CalibrationSurvivesAPowerCycleInTheStateDirectory) {
  char pattern[] = "/tmp/sim_nwp_rf_test.XXXXXX";
  const std::string dir = mkdtemp(pattern);
  sim_nwp_set_state_dir(dir.c_str());
  boot(SL_SI91X_TRANSMIT_TEST_MODE);
  sl_si91x_calibration_write_t write{};
  write.target = SL_SI91X_BURN_INTO_FLASH;
  // Gains for three channel groups and channel 14 plus the crystal trim 91, all in flash, to read
  // back after the power cycle.
  write.flags =
      SL_SI91X_BURN_GAIN_OFFSET | SL_SI91X_SW_XO_CTUNE_VALID | SL_SI91X_BURN_GAIN_OFFSET_CH14;
  write.gain_offset[0] = 3;
  write.gain_offset[1] = -2;
  write.gain_offset[2] = 5;
  write.xo_ctune = 91;
  write.gain_offset_ch14 = -7;
  ASSERT_EQ(sl_si91x_calibration_write(write), SL_STATUS_OK);
  sl_si91x_evm_write_t evm{};
  evm.target = SL_SI91X_BURN_INTO_FLASH;
  evm.flags = SL_SI91X_EVM_11G_6M_24M_11N_MCS0_MCS2 | SL_SI91X_EVM_11N_MCS7;
  evm.evm_offset_11G_6M_24M_11N_MCS0_MCS2 = 10;
  evm.evm_offset_11N_MCS7 = -4;
  // Selecting 11B with the same 99 is refused on the next write, so 99 is outside the accepted
  // range.
  evm.evm_offset_11B = 99;  // not selected: not checked, not written
  ASSERT_EQ(sl_si91x_evm_write(&evm), SL_STATUS_OK);
  evm.flags = SL_SI91X_EVM_11B;
  EXPECT_EQ(sl_si91x_evm_write(&evm), SL_STATUS_INVALID_PARAMETER);

  // sim_nwp_reset reloads the calibration area from DIR/nwp_calib.img, so what follows reads what
  // was written to the file, not memory.
  sim_nwp_reset();  // a power cycle: the calibration area is read again from its file
  EXPECT_TRUE(std::filesystem::exists(dir + "/" SIM_NWP_CALIBRATION_FILE));
  boot(SL_SI91X_TRANSMIT_TEST_MODE);
  sl_si91x_calibration_read_t target{};
  target.target = SL_SI91X_BURN_INTO_FLASH;
  sl_si91x_calibration_read_t read{};
  ASSERT_EQ(sl_si91x_calibration_read(target, &read), SL_STATUS_OK);
  EXPECT_EQ(read.gain_offset[0], 3);
  EXPECT_EQ(read.gain_offset[1], -2);
  EXPECT_EQ(read.gain_offset[2], 5);
  EXPECT_EQ(read.gain_offset_ch14, -7);
  EXPECT_EQ(read.xo_ctune, 91);
  EXPECT_EQ(read.evm_offset[SL_SI91X_EVM_INDEX_11G_6M_24M_11N_MCS0_MCS2], 10);
  EXPECT_EQ(read.evm_offset[SL_SI91X_EVM_INDEX_11N_MCS7], -4);
  // The 11B offset was never written, so it reads as 0.
  EXPECT_EQ(read.evm_offset[SL_SI91X_EVM_INDEX_11B], 0);
  // Applied from the boot on: 18 dBm + 5 dB on channel 11, the carrier 22 kHz high moved 22 kHz
  // down by the trim.
  sl_si91x_request_tx_test_info_t info = tx_settings();
  info.channel = 11;
  ASSERT_EQ(sl_si91x_transmit_test_start(&info), SL_STATUS_OK);
  const std::string tx = board({"rf", "tx"});
  // 18 dBm at power 127 plus the 5 dB of gain_offset[2] on channel 11 gives 23. Channel 11 is 2407
  // + 5 x 11 = 2462 MHz, shown in kHz.
  EXPECT_EQ(field(tx, "power_dbm"), "23") << tx;
  EXPECT_EQ(field(tx, "carrier_error_khz"), "0") << tx;
  EXPECT_EQ(field(tx, "carrier_khz"), "2462000") << tx;
  // The state directory is dropped before the directory is removed, so the simulator no longer
  // uses the files deleted below.
  sim_nwp_set_state_dir(nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace

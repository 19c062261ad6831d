// Bluetooth LE radio tests of the simulated network processor: the test packets on the air, the
// direct test mode and the packet error rate test behind rsi_ble_apis.h, the region and Wi-Fi
// radio calls the packet error rate tool makes, and the "blerf" board lines.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble_controller.h"
#include "ble_test_air.h"
#include "nwp_i.h"
#include "rsi_ble_apis.h"
#include "sim_nwp_ble_rf.h"
#include "sl_wifi.h"
#include "station.h"

namespace sim_ble {

namespace {

using TestClock = std::chrono::steady_clock;
// The air's channel count; a hopping sender's channel, and the distance from its first channel to
// a receiver's, are both taken modulo this.
constexpr uint8_t kChannels = 40;
// Each TestParty value, cast to an index, picks its own receiver slot, so this count must cover
// every TestParty value.
constexpr size_t kParties = 3;

// One stretch of one party's sending with fixed settings, from `start` until `end`; `end` stays
// empty while the party is still sending with these settings.
struct Segment {
  TestParty party;
  TestSending sending;
  TestClock::time_point start;
  std::optional<TestClock::time_point> end;
};

// One party's test receiver: it counts only packets that start on `channel` after `since`, the
// moment it was last tuned.
struct Receiver {
  bool on = false;
  uint8_t channel = 0;
  TestClock::time_point since;
};

// The air every party shares; `mutex` guards both the segments and the receivers, and every
// test_air_* call takes it.
struct TestAir {
  std::mutex mutex;
  std::vector<Segment> segments;
  Receiver receivers[kParties];
};

// Allocated on first use and never freed, so calls made while the program exits still find a live
// object.
TestAir& test_air() {
  static TestAir* air = new TestAir;
  return *air;
}

// Saturates at 0 instead of wrapping when `b` is not after `a`.
uint64_t ns_between(TestClock::time_point a, TestClock::time_point b) {
  return b <= a ? 0
                : static_cast<uint64_t>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}

// Packets of `s` that started before `t` (all channels).
uint64_t packets_before(const Segment& s, TestClock::time_point t) {
  // A zero period means the sender puts a signal on the channel but no packets, as the continuous
  // and carrier modes do.
  if (s.sending.period_ns == 0) {
    return 0;
  }
  if (s.end && t > *s.end) {
    t = *s.end;
  }
  const uint64_t elapsed = ns_between(s.start, t);
  // Packet i starts at start + i·period, so this counts the i with i·period < elapsed: with a
  // 625000 ns period, 1000000 ns elapsed gives 2, and exactly 1250000 ns also gives 2, because the
  // third packet has not started yet.
  uint64_t k = (elapsed + s.sending.period_ns - 1) / s.sending.period_ns;
  if (s.sending.max_packets != 0) {
    k = std::min<uint64_t>(k, s.sending.max_packets);
  }
  return k;
}

// Of the first `k` packets of `s`, those on `channel`.
uint64_t on_channel(const Segment& s, uint64_t k, uint8_t channel) {
  if (!s.sending.hopping) {
    return s.sending.channel == channel ? k : 0;
  }
  // A hopping sender moves up one channel per packet, so packet i is on (first + i) mod 40, and
  // the packets on `channel` are those with index d, d+40, d+80 and so on.
  const uint64_t d = (channel + kChannels - s.sending.channel % kChannels) % kChannels;
  // Counts the indices d + 40·j below k: first channel 38 and target 1 give d = 3, and k = 44
  // gives (44−3−1)/40+1 = 2 (packets 3 and 43).
  return k <= d ? 0 : (k - d - 1) / kChannels + 1;
}

// Drops segments no receiver can still count.
void prune(TestAir& air) {
  // The earliest tuning time among the receivers that are on; with none on, every ended segment
  // goes.
  std::optional<TestClock::time_point> oldest;
  for (const Receiver& r : air.receivers) {
    if (r.on && (!oldest || r.since < *oldest)) {
      oldest = r.since;
    }
  }
  // Open segments always stay, because test_air_sent reads them; an ended segment stays while a
  // receiver tuned before its end could still count some of its packets.
  std::erase_if(air.segments,
                [&](const Segment& s) { return s.end && (!oldest || *s.end < *oldest); });
}

// Closes the party's open segment at `now`, so its later packets stop counting; the caller holds
// the air's mutex.
void silence_locked(TestAir& air, TestParty party, TestClock::time_point now) {
  for (Segment& s : air.segments) {
    if (s.party == party && !s.end) {
      s.end = now;
    }
  }
}

}  // namespace

uint64_t test_packet_interval_ns(uint8_t phy, uint16_t length) {
  // Airtime in µs: preamble, access address, header, payload and check at the PHY's rate; the
  // coded PHYs add their coding indicator and terminators.
  uint64_t airtime_us;
  // Any other PHY value is costed as 1M.
  switch (phy) {
    case kTestPhy2M:
      airtime_us = (length + 11u) * 4u;
      break;
    case kTestPhyCodedS8:
      airtime_us = 400u + (length + 5u) * 64u;
      break;
    case kTestPhyCodedS2:
      airtime_us = 382u + (length + 5u) * 16u;
      break;
    default:
      airtime_us = (length + 10u) * 8u;
      break;
  }
  // The smallest multiple of 625 µs that is at least airtime + 249 µs: 1M with 37 octets is 376
  // µs, giving 625 µs, while 38 octets is 384 µs, giving 1250 µs.
  const uint64_t interval_us = (airtime_us + 249u + 624u) / 625u * 625u;
  return interval_us * 1000u;
}

// Replaces the party's sending: at most one segment per party is ever open, and the packet count
// restarts with the new segment.
void test_air_send(TestParty party, const TestSending& sending) {
  TestAir& air = test_air();
  std::lock_guard<std::mutex> lock(air.mutex);
  const TestClock::time_point now = TestClock::now();
  silence_locked(air, party, now);
  air.segments.push_back(Segment{party, sending, now, std::nullopt});
  prune(air);
}

void test_air_silence(TestParty party) {
  TestAir& air = test_air();
  std::lock_guard<std::mutex> lock(air.mutex);
  silence_locked(air, party, TestClock::now());
  prune(air);
}

// Counts only the open segment, so it is 0 when the party is silent and starts again from 0 after
// every test_air_send.
uint64_t test_air_sent(TestParty party) {
  TestAir& air = test_air();
  std::lock_guard<std::mutex> lock(air.mutex);
  for (const Segment& s : air.segments) {
    if (s.party == party && !s.end) {
      return packets_before(s, TestClock::now());
    }
  }
  return 0;
}

// Retuning resets `since`, so packets heard before this call are no longer counted.
void test_air_listen(TestParty party, uint8_t channel) {
  TestAir& air = test_air();
  std::lock_guard<std::mutex> lock(air.mutex);
  Receiver& r = air.receivers[static_cast<size_t>(party)];
  r.on = true;
  r.channel = channel;
  r.since = TestClock::now();
  prune(air);
}

void test_air_stop_listening(TestParty party) {
  TestAir& air = test_air();
  std::lock_guard<std::mutex> lock(air.mutex);
  air.receivers[static_cast<size_t>(party)].on = false;
  prune(air);
}

// Fills `channel` and `heard` only when the receiver is on; returns false and leaves both
// untouched otherwise.
bool test_air_heard(TestParty party, uint8_t* channel, TestHeard* heard) {
  TestAir& air = test_air();
  std::lock_guard<std::mutex> lock(air.mutex);
  const Receiver& r = air.receivers[static_cast<size_t>(party)];
  if (!r.on) {
    return false;
  }
  *channel = r.channel;
  *heard = TestHeard{};
  const TestClock::time_point now = TestClock::now();
  for (const Segment& s : air.segments) {
    // A party never hears its own sending.
    if (s.party == party) {
      continue;
    }
    // Counts are cumulative from each segment's start, so the packets heard are the difference
    // between now and the tuning time.
    const uint64_t from = on_channel(s, packets_before(s, r.since), r.channel);
    const uint64_t to = on_channel(s, packets_before(s, now), r.channel);
    if (to <= from) {
      continue;
    }
    // The bad ones are spread evenly over the sender's packets.
    const uint64_t bad =
        to * s.sending.error_per_mille / 1000 - from * s.sending.error_per_mille / 1000;
    // Rounding both cumulative totals keeps the split consistent between queries: 100 per mille
    // with from = 5 and to = 25 gives 2 − 0 = 2 bad and 18 good.
    heard->bad += bad;
    heard->good += to - from - bad;
    // Reports the strongest sender heard this time; 0 stands for "none yet", so a sender at
    // exactly 0 dBm never sets it.
    if (heard->rssi == 0 || s.sending.rssi > heard->rssi) {
      heard->rssi = s.sending.rssi;
    }
  }
  return true;
}

}  // namespace sim_ble

namespace sim_nwp {

namespace {

using sim_ble::TestParty;

// The one test the device runs at a time; kNone means the radio is free for a new test.
enum class DeviceTest { kNone, kDtmTx, kDtmRx, kPerTx, kPerRx };

const char* test_name(DeviceTest t) {
  switch (t) {
    case DeviceTest::kDtmTx:
      return "dtm_tx";
    case DeviceTest::kDtmRx:
      return "dtm_rx";
    case DeviceTest::kPerTx:
      return "per_tx";
    case DeviceTest::kPerRx:
      return "per_rx";
    default:
      return "none";
  }
}

// The device's test state, guarded by its own `mutex`; test entry points take that mutex only
// after test_ready has released the state lock.
struct DeviceRadio {
  std::mutex mutex;
  DeviceTest test = DeviceTest::kNone;
  uint8_t channel = 0;
  uint8_t phy = 0;  // as the direct test mode numbers it
  uint16_t length = 0;
  // The packet error rate statistics count from the previous query.
  uint64_t sent_at_query = 0;
  sim_ble::TestHeard heard_at_query;
  // Set by sl_si91x_disable_radio and shown on the board line; only ble_test_boot clears it.
  bool wlan_off = false;
};

DeviceRadio& radio() {
  static DeviceRadio* r = new DeviceRadio;
  return *r;
}

// What a test call needs: the network processor answering, booted with BLE; `idle`: neither
// advertising nor connected.
int32_t test_ready(bool idle) {
  {
    // The state lock is held only inside this block and is released before the radio check below.
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const sl_status_t status = command_status(s);
    if (status != SL_STATUS_OK) {
      return static_cast<int32_t>(status);
    }
    if (!runs_ble(s)) {
      return static_cast<int32_t>(SL_STATUS_NOT_SUPPORTED);
    }
  }
  // Only calls that start a test pass `idle`; ending or querying a test is allowed while
  // advertising or connected.
  if (idle && ble_radio_busy()) {
    return RSI_ERROR_BT_COMMAND_DISALLOWED;
  }
  return RSI_SUCCESS;
}

// The caller holds the radio's mutex.
void end_test(DeviceRadio& r) {
  // Called with no test running, it leaves the air and the controller's test mode untouched.
  if (r.test == DeviceTest::kNone) {
    return;
  }
  sim_ble::test_air_silence(TestParty::kDevice);
  sim_ble::test_air_stop_listening(TestParty::kDevice);
  r.test = DeviceTest::kNone;
  ble_set_test_mode(false);
}

// Records the test and enters the controller's test mode; the caller puts the device on the air
// itself, with test_air_send or test_air_listen.
void begin_test(DeviceRadio& r, DeviceTest test, uint8_t channel, uint8_t phy, uint16_t length) {
  r.test = test;
  r.channel = channel;
  r.phy = phy;
  r.length = length;
  r.sent_at_query = 0;
  r.heard_at_query = sim_ble::TestHeard{};
  ble_set_test_mode(true);
}

// The packet error rate test's PHY rates as the direct test mode numbers them; 0 when unknown.
uint8_t per_phy(uint8_t phy_rate) {
  switch (phy_rate) {
    case RSI_BLE_PER_PHY_1M:
      return sim_ble::kTestPhy1M;
    case RSI_BLE_PER_PHY_2M:
      return sim_ble::kTestPhy2M;
    case RSI_BLE_PER_PHY_CODED_S8:
      return sim_ble::kTestPhyCodedS8;
    case RSI_BLE_PER_PHY_CODED_S2:
      return sim_ble::kTestPhyCodedS2;
    default:
      return 0;
  }
}

// Saturates instead of truncating: 70000 becomes 65535.
uint16_t clamp16(uint64_t v) { return static_cast<uint16_t>(std::min<uint64_t>(v, 0xFFFF)); }

}  // namespace

// Silences the device and clears any test left from before the boot; unlike shutdown, it also
// turns the Wi-Fi radio flag back on.
void ble_test_boot() {
  DeviceRadio& r = radio();
  std::lock_guard<std::mutex> lock(r.mutex);
  sim_ble::test_air_silence(TestParty::kDevice);
  sim_ble::test_air_stop_listening(TestParty::kDevice);
  r.test = DeviceTest::kNone;
  r.wlan_off = false;
}

// Leaves `wlan_off` as it is; only the next boot resets it.
void ble_test_shutdown() {
  DeviceRadio& r = radio();
  std::lock_guard<std::mutex> lock(r.mutex);
  sim_ble::test_air_silence(TestParty::kDevice);
  sim_ble::test_air_stop_listening(TestParty::kDevice);
  r.test = DeviceTest::kNone;
}

}  // namespace sim_nwp

using sim_ble::TestParty;
using sim_nwp::DeviceRadio;
using sim_nwp::DeviceTest;

// ---- Direct test mode ----

extern "C" int32_t rsi_ble_tx_test_mode(uint8_t tx_channel,
                                        uint8_t phy,
                                        uint8_t tx_len,
                                        uint8_t mode) {
  // Starting a test needs the device to be neither advertising nor connected.
  const int32_t status = sim_nwp::test_ready(true);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (tx_channel >= 40 || phy < RSI_BLE_TEST_PHY_1M || phy > RSI_BLE_TEST_PHY_CODED_S2 ||
      tx_len < 1 || tx_len > 251 || mode > 7) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  DeviceRadio& r = sim_nwp::radio();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.test != DeviceTest::kNone) {
    return RSI_ERROR_BT_COMMAND_DISALLOWED;
  }
  sim_nwp::begin_test(r, DeviceTest::kDtmTx, tx_channel, phy, tx_len);
  sim_ble::TestSending sending;
  sending.channel = tx_channel;
  // The PHY value goes through unchanged, since the direct test mode and the test air number PHYs
  // alike; no hopping and no packet limit, so the device sends until the test ends.
  sending.period_ns = sim_ble::test_packet_interval_ns(phy, tx_len);
  sim_ble::test_air_send(TestParty::kDevice, sending);
  return RSI_SUCCESS;
}

extern "C" int32_t rsi_ble_rx_test_mode(uint8_t rx_channel, uint8_t phy, uint8_t modulation) {
  const int32_t status = sim_nwp::test_ready(true);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (rx_channel >= 40 || phy < RSI_BLE_TEST_PHY_1M || phy > RSI_BLE_TEST_PHY_CODED_S2 ||
      modulation > 1) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  DeviceRadio& r = sim_nwp::radio();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.test != DeviceTest::kNone) {
    return RSI_ERROR_BT_COMMAND_DISALLOWED;
  }
  sim_nwp::begin_test(r, DeviceTest::kDtmRx, rx_channel, phy, 0);
  sim_ble::test_air_listen(TestParty::kDevice, rx_channel);
  return RSI_SUCCESS;
}

// Ends either direct test mode test; the count is the good packets heard since the receiver was
// tuned, and 0 for a transmit test.
extern "C" int32_t rsi_ble_end_test_mode(uint16_t* num_of_pkts) {
  const int32_t status = sim_nwp::test_ready(false);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (num_of_pkts == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  DeviceRadio& r = sim_nwp::radio();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.test != DeviceTest::kDtmTx && r.test != DeviceTest::kDtmRx) {
    return RSI_ERROR_BT_COMMAND_DISALLOWED;
  }
  *num_of_pkts = 0;
  uint8_t channel;
  sim_ble::TestHeard heard;
  // The count is taken before end_test, because stopping the receiver turns it off and
  // test_air_heard would then return false.
  if (r.test == DeviceTest::kDtmRx &&
      sim_ble::test_air_heard(TestParty::kDevice, &channel, &heard)) {
    *num_of_pkts = sim_nwp::clamp16(heard.good);
  }
  sim_nwp::end_test(r);
  return RSI_SUCCESS;
}

// ---- Packet error rate test ----

extern "C" int32_t rsi_ble_per_transmit(rsi_ble_per_transmit_t* tx) {
  if (tx == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  // Only enabling needs an idle device; disabling is accepted while advertising or connected.
  const int32_t status = sim_nwp::test_ready(tx->transmit_enable == 1);
  if (status != RSI_SUCCESS) {
    return status;
  }
  // The PHY is checked only when enabling, so a disable request with an unknown phy_rate still
  // succeeds.
  const uint8_t phy = sim_nwp::per_phy(tx->phy_rate);
  if (tx->cmd_ix != RSI_BLE_PER_TRANSMIT_CMD_ID || tx->transmit_enable > 1) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  DeviceRadio& r = sim_nwp::radio();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (tx->transmit_enable == 0) {
    if (r.test != DeviceTest::kPerTx) {
      return RSI_ERROR_BT_COMMAND_DISALLOWED;
    }
    sim_nwp::end_test(r);
    return RSI_SUCCESS;
  }
  // freq_hop_en values 1 and 2 are both accepted and both just turn hopping on.
  if (phy == 0 || tx->tx_chnl_num >= 40 || tx->pkt_len < 1 || tx->pkt_len > 255 ||
      tx->payload_type > 7 || tx->transmit_mode > RSI_BLE_PER_CW_MODE || tx->freq_hop_en > 2 ||
      tx->tx_power > RSI_BLE_PER_TX_POWER_MAX) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  if (r.test != DeviceTest::kNone) {
    return RSI_ERROR_BT_COMMAND_DISALLOWED;
  }
  sim_nwp::begin_test(r, DeviceTest::kPerTx, tx->tx_chnl_num, phy, tx->pkt_len);
  sim_ble::TestSending sending;
  sending.channel = tx->tx_chnl_num;
  sending.hopping = tx->freq_hop_en != 0;
  // num_pkts 0 means no limit, because packets_before ignores a zero max_packets.
  sending.max_packets = tx->num_pkts;
  // Burst mode: packets with the gap between them; the continuous and carrier modes put a
  // signal on the channel but no packets.
  if (tx->transmit_mode == RSI_BLE_PER_BURST_MODE) {
    // The gap is counted in milliseconds: 1M with 37 octets and a gap of 2 gives 625000 + 2000000
    // = 2625000 ns between packet starts.
    sending.period_ns = sim_ble::test_packet_interval_ns(phy, tx->pkt_len) +
                        static_cast<uint64_t>(tx->inter_pkt_gap) * 1000000u;
  }
  sim_ble::test_air_send(TestParty::kDevice, sending);
  return RSI_SUCCESS;
}

extern "C" int32_t rsi_ble_per_receive(rsi_ble_per_receive_t* rx) {
  if (rx == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  // As with transmit, only enabling needs an idle device.
  const int32_t status = sim_nwp::test_ready(rx->receive_enable == 1);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (rx->cmd_ix != RSI_BLE_PER_RECEIVE_CMD_ID || rx->receive_enable > 1) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  DeviceRadio& r = sim_nwp::radio();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (rx->receive_enable == 0) {
    if (r.test != DeviceTest::kPerRx) {
      return RSI_ERROR_BT_COMMAND_DISALLOWED;
    }
    sim_nwp::end_test(r);
    return RSI_SUCCESS;
  }
  // The PHY and freq_hop_en are only validated here; the device's receiver stays on one channel
  // and hears every PHY.
  const uint8_t phy = sim_nwp::per_phy(rx->phy_rate);
  if (phy == 0 || rx->rx_chnl_num >= 40 || rx->freq_hop_en > 2) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  if (r.test != DeviceTest::kNone) {
    return RSI_ERROR_BT_COMMAND_DISALLOWED;
  }
  sim_nwp::begin_test(r, DeviceTest::kPerRx, rx->rx_chnl_num, phy, 0);
  sim_ble::test_air_listen(TestParty::kDevice, rx->rx_chnl_num);
  return RSI_SUCCESS;
}

// Reports counts since the previous query, or since the test began; fields for the side not under
// test stay 0 from the memset.
extern "C" int32_t rsi_bt_per_stats(uint8_t cmd_type, rsi_bt_per_stats_t* per_stats) {
  const int32_t status = sim_nwp::test_ready(false);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (per_stats == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  if (cmd_type != RSI_BT_PER_STATS_CMD_ID) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  DeviceRadio& r = sim_nwp::radio();
  std::lock_guard<std::mutex> lock(r.mutex);
  memset(per_stats, 0, sizeof(*per_stats));
  if (r.test == DeviceTest::kPerTx) {
    const uint64_t sent = sim_ble::test_air_sent(TestParty::kDevice);
    // The min guards against a count smaller than the baseline, which would otherwise wrap to a
    // huge value.
    per_stats->tx_dones = sim_nwp::clamp16(sent - std::min(sent, r.sent_at_query));
    r.sent_at_query = sent;
  } else if (r.test == DeviceTest::kPerRx) {
    uint8_t channel;
    sim_ble::TestHeard heard;
    if (sim_ble::test_air_heard(TestParty::kDevice, &channel, &heard)) {
      // Both counts are cumulative from tuning and never fall while the receiver stays tuned, so
      // these differences stay non-negative.
      per_stats->crc_pass_cnt = sim_nwp::clamp16(heard.good - r.heard_at_query.good);
      per_stats->crc_fail_cnt = sim_nwp::clamp16(heard.bad - r.heard_at_query.bad);
      per_stats->rssi = heard.rssi;
      r.heard_at_query = heard;
    }
  }
  return RSI_SUCCESS;
}

// ---- Region and the Wi-Fi radio ----

extern "C" sl_status_t sl_si91x_set_device_region(sl_si91x_operation_mode_t operation_mode,
                                                  sl_si91x_band_mode_t band,
                                                  sl_si91x_region_code_t region_code) {
  sim_nwp::State& s = sim_nwp::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const sl_status_t status = sim_nwp::command_status(s);
  if (status != SL_STATUS_OK) {
    return status;
  }
  // Only the client mode on 2.4 GHz is accepted, with a region code from DEFAULT_REGION to CN
  // inclusive.
  if (operation_mode != SL_SI91X_CLIENT_MODE || band != SL_SI91X_WIFI_BAND_2_4GHZ ||
      region_code < DEFAULT_REGION || region_code > CN) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  s.configuration.region_code = region_code;
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_si91x_disable_radio(void) {
  sim_nwp::State& s = sim_nwp::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const sl_status_t status = sim_nwp::command_status(s);
  if (status != SL_STATUS_OK) {
    return status;
  }
  if (!sim_nwp::runs_wifi(s)) {
    return SL_STATUS_NOT_SUPPORTED;
  }
  // The station is gone until the next boot.
  sim_nwp::station_shutdown();
  DeviceRadio& r = sim_nwp::radio();
  // Taken while the state lock is still held; code that needs both locks must take them in this
  // order, state before radio.
  std::lock_guard<std::mutex> radio_lock(r.mutex);
  r.wlan_off = true;
  return SL_STATUS_OK;
}

// ---- Board lines ----

namespace {

// Accepts only a whole decimal number within [min, max]; an empty string, trailing text or an
// out-of-range value fails and leaves `value` untouched.
bool number(const char* text, long min, long max, long* value) {
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > max) {
    return false;
  }
  *value = v;
  return true;
}

}  // namespace

extern "C" const char* sim_nwp_ble_rf_board_command(int argc,
                                                    const char* const* argv,
                                                    char* answer,
                                                    size_t answer_size) {
  // Returns nullptr on success with the reply in `answer`, or a usage message on failure, in which
  // case `answer` is left empty.
  answer[0] = '\0';
  const std::string verb = argc > 1 ? argv[1] : "";
  if (argc == 1) {
    DeviceRadio& r = sim_nwp::radio();
    std::lock_guard<std::mutex> lock(r.mutex);
    snprintf(answer,
             answer_size,
             "blerf device test=%s channel=%u phy=%u length=%u sent=%llu wlan=%s",
             sim_nwp::test_name(r.test),
             r.channel,
             r.phy,
             r.length,
             static_cast<unsigned long long>(sim_ble::test_air_sent(TestParty::kDevice)),
             r.wlan_off ? "off" : "on");
    return nullptr;
  }
  if (verb == "listen" && argc == 3) {
    long channel;
    if (!number(argv[2], 0, 39, &channel)) {
      return "usage: blerf listen CHANNEL (0-39)";
    }
    sim_ble::test_air_listen(TestParty::kBoard, static_cast<uint8_t>(channel));
    snprintf(answer, answer_size, "blerf listening channel=%ld", channel);
    return nullptr;
  }
  if (verb == "receiver" && argc == 2) {
    uint8_t channel;
    sim_ble::TestHeard heard;
    if (!sim_ble::test_air_heard(TestParty::kBoard, &channel, &heard)) {
      return "the board's test receiver is not tuned: blerf listen CHANNEL";
    }
    snprintf(answer,
             answer_size,
             "blerf receiver channel=%u packets=%llu bad=%llu",
             channel,
             static_cast<unsigned long long>(heard.good + heard.bad),
             static_cast<unsigned long long>(heard.bad));
    return nullptr;
  }
  // Must come before the general send branch, where "off" would fail as a channel number and yield
  // only the usage message.
  if (verb == "send" && argc == 3 && strcmp(argv[2], "off") == 0) {
    sim_ble::test_air_silence(TestParty::kBoard);
    snprintf(answer, answer_size, "blerf sending off");
    return nullptr;
  }
  if (verb == "send" && argc >= 3) {
    static const char kUsage[] =
        "usage: blerf send CHANNEL [pps=N] [error=PERMILLE] [rssi=DBM] | blerf send off";
    long channel;
    long pps = 100;
    long error = 0;
    long rssi = -40;
    if (!number(argv[2], 0, 39, &channel)) {
      return kUsage;
    }
    // Each option is key=value; a repeated key keeps its last value, and a word without '=', or
    // with an unknown key, returns the usage message.
    for (int i = 3; i < argc; i++) {
      const std::string word = argv[i];
      const size_t eq = word.find('=');
      const std::string key = word.substr(0, eq);
      // Indexes into argv[i] itself, so `value` stays valid after `word` goes out of scope.
      const char* value = eq == std::string::npos ? "" : argv[i] + eq + 1;
      bool ok = false;
      if (key == "pps") {
        ok = number(value, 1, 10000, &pps);
      } else if (key == "error") {
        ok = number(value, 0, 1000, &error);
      } else if (key == "rssi") {
        ok = number(value, -127, 20, &rssi);
      }
      if (!ok) {
        return kUsage;
      }
    }
    sim_ble::TestSending sending;
    sending.channel = static_cast<uint8_t>(channel);
    // Integer division: 3 packets per second gives 333333333 ns; the board's sending never hops
    // and has no packet limit.
    sending.period_ns = 1000000000ull / static_cast<uint64_t>(pps);
    sending.error_per_mille = static_cast<uint32_t>(error);
    sending.rssi = static_cast<int8_t>(rssi);
    sim_ble::test_air_send(TestParty::kBoard, sending);
    snprintf(answer,
             answer_size,
             "blerf sending channel=%ld pps=%ld error=%ld rssi=%ld",
             channel,
             pps,
             error,
             rssi);
    return nullptr;
  }
  return "usage: blerf | blerf listen CHANNEL | blerf receiver | blerf send CHANNEL [...] | blerf "
         "send off";
}

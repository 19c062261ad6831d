// The test packets of Bluetooth LE on the simulated air: the direct test mode's and the packet
// error rate test's. Transmitters put test packets on one RF channel (0..39) at the pace of their
// settings; a receiver tuned to a channel counts the packets of the other transmitters on it
// (with a share of bad ones, as the sender's error rate says). Three parties use the air: the
// network processor (its direct test mode and packet error rate test, ble_rf_test.cpp), the
// board's test equipment ("blerf" board lines) and the HCI controller's direct test mode. Any
// host thread; not from inside the air's own calls.
#pragma once

#include <stdint.h>

namespace sim_ble {

enum class TestParty { kDevice = 0, kBoard = 1, kHci = 2 };

// PHYs as the direct test mode of HCI numbers them.
inline constexpr uint8_t kTestPhy1M = 1;
inline constexpr uint8_t kTestPhy2M = 2;
inline constexpr uint8_t kTestPhyCodedS8 = 3;
inline constexpr uint8_t kTestPhyCodedS2 = 4;

// Time between the starts of two direct test mode packets of `length` payload octets on `phy`:
// the packet's airtime rounded up, with 249 µs to spare, to whole 625 µs.
uint64_t test_packet_interval_ns(uint8_t phy, uint16_t length);

struct TestSending {
  uint8_t channel = 0;
  uint64_t period_ns = 0;    // 0: a signal without packets
  uint32_t max_packets = 0;  // 0: no end
  uint32_t error_per_mille = 0;
  int8_t rssi = -40;
  bool hopping = false;  // packet k on channel (channel + k) mod 40
};

// `party` starts sending (replacing what it sent), or falls silent.
void test_air_send(TestParty party, const TestSending& sending);
void test_air_silence(TestParty party);
// Packets `party` has sent since it started sending (on every channel).
uint64_t test_air_sent(TestParty party);

// `party` tunes its receiver to `channel`; its counts start at 0.
void test_air_listen(TestParty party, uint8_t channel);
void test_air_stop_listening(TestParty party);
// What `party`'s receiver heard since it was tuned: good and bad packets, the strongest signal
// (0 when nothing). False when it does not listen.
struct TestHeard {
  uint64_t good = 0;
  uint64_t bad = 0;
  int8_t rssi = 0;
};
bool test_air_heard(TestParty party, uint8_t* channel, TestHeard* heard);

}  // namespace sim_ble

// The Wi-Fi station end to end: vyxel-sim's Wi-Fi service and simulated radio, driven through
// the host library as the host controller drives it (channel 1 requests, channel 2 frames), with
// the radio world changed through board.sock lines.
#include "vyxel/link/wifi.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/sim_process.h"
#include "vyxel/link/link.h"
#include "vyxel/link/sim_transport.h"

namespace {

using namespace std::chrono_literals;
using vyxel::link::Frame;
using vyxel::link::Link;
using vyxel::link::SimTransport;
using namespace vyxel::link::wifi;

constexpr auto kBoot = 30s;
constexpr auto kRequest = 30s;
constexpr auto kJoin = 60s;

// One simulated co-processor with the host library's link and Wi-Fi client on it.
class WifiFixture : public ::testing::Test {
 protected:
  // The radio world of DIR/world.json; empty: the default world.
  virtual std::string world() const { return ""; }

  void SetUp() override {
    if (!world().empty()) {
      dir_.write("world.json", world());
    }
    sim_ = std::make_unique<SimProcess>(dir_.path());
    ASSERT_TRUE(sim_->wait_started(kBoot)) << sim_->all_output();
    link_ = std::make_unique<Link>(SimTransport::connect(dir_.path(), 10s));
    client_ = std::make_unique<WifiClient>(*link_);
    link_->set_channel_handler(vyxel::link::kChannelWifiData, [this](const Frame& frame) {
      std::lock_guard<std::mutex> lock(mutex_);
      data_frames_.push_back(frame.data);
      changed_.notify_all();
    });
    link_->start();
    ASSERT_TRUE(link_->wait_in_sync(20s));
  }

  void TearDown() override {
    client_.reset();
    link_.reset();
    sim_.reset();
  }

  void board(const std::string& line) {
    auto& transport = dynamic_cast<SimTransport&>(link_->transport());
    ASSERT_TRUE(transport.send_board_line(line));
  }

  // Waits until the log has a line with `text`; returns it without colours.
  std::string log_line(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return without_colours(sim_->wait_for_line(text, timeout));
  }

  Response connect(const std::string& ssid, const std::string& passphrase, SecurityMode mode) {
    std::optional<Response> r = client_->request(
        RequestType::kConnect, kJoin, ssid, passphrase, static_cast<uint8_t>(mode));
    EXPECT_TRUE(r) << "no answer to Connect " << ssid;
    return r.value_or(Response{});
  }

  // The next link report in `state`, skipping others; nullopt on time-out.
  std::optional<Response> report_in(LinkState state, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      std::optional<Response> r = client_->wait_report(left);
      if (r && r->report.state == state) {
        return r;
      }
    }
  }

  std::optional<std::vector<uint8_t>> data_frame(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return !data_frames_.empty(); })) {
      return std::nullopt;
    }
    std::vector<uint8_t> frame = data_frames_.front();
    data_frames_.pop_front();
    return frame;
  }

  std::array<uint8_t, 6> station_mac() {
    const std::string mac =
        nlohmann::json::parse(dir_.read("nwp.json"))["wifi_mac"].get<std::string>();
    std::array<uint8_t, 6> octets{};
    unsigned int p[6];
    sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &p[0], &p[1], &p[2], &p[3], &p[4], &p[5]);
    for (int i = 0; i < 6; i++) {
      octets[i] = static_cast<uint8_t>(p[i]);
    }
    return octets;
  }

  size_t count_lines(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : sim_->lines()) {
      n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  StateDir dir_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<Link> link_;
  std::unique_ptr<WifiClient> client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> data_frames_;
};

TEST_F(WifiFixture, InitScanAndMalformedRequests) {
  std::optional<Response> init = client_->request(RequestType::kInit, kRequest);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->status, Status::kOk);
  EXPECT_EQ(init->hw_address, station_mac());

  std::optional<Response> scan = client_->request(RequestType::kScan, kRequest);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->status, Status::kOk);
  // The default world has 36 networks: the response holds the 28 strongest.
  ASSERT_EQ(scan->scan.size(), 28u);
  struct Expected {
    const char* ssid;
    SecurityMode security;
    uint8_t rssi;
  };
  const Expected expected[] = {
      {"VyxelOpen", SecurityMode::kOpen, 38},
      {"VyxelWpa", SecurityMode::kWpa, 40},
      {"VyxelWpa2", SecurityMode::kWpa2, 41},
      {"VyxelWep", SecurityMode::kWep, 43},
      {"VyxelWpaWpa2", SecurityMode::kWpaWpa2Mixed, 44},
      {"VyxelWpa3", SecurityMode::kWpa3, 45},
      {"VyxelWpa3Transition", SecurityMode::kWpa3Transition, 46},
      {"VyxelWpaEnterprise", SecurityMode::kUnsupported, 48},
      {"VyxelEnterprise", SecurityMode::kUnsupported, 49},
      {"VyxelWpa3Enterprise", SecurityMode::kUnsupported, 50},
      {"VyxelWpa3TransitionEnterprise", SecurityMode::kUnsupported, 51},
  };
  for (size_t i = 0; i < std::size(expected); i++) {
    SCOPED_TRACE(expected[i].ssid);
    EXPECT_EQ(scan->scan[i].ssid, expected[i].ssid);
    EXPECT_EQ(scan->scan[i].security, expected[i].security);
    EXPECT_EQ(scan->scan[i].rssi, expected[i].rssi);
  }

  // A request of the wrong size and one of an unknown type are dropped with a log line; a
  // security mode beyond the table is refused.
  const std::vector<uint8_t> short_request(99, 0);
  ASSERT_TRUE(client_->send_raw(short_request, kRequest));
  EXPECT_NE(log_line("Dropping request of 99 bytes"), "");
  std::vector<uint8_t> unknown(100, 0);
  unknown[0] = 9;
  ASSERT_TRUE(client_->send_raw(unknown, kRequest));
  EXPECT_NE(log_line("Dropping request of unknown type 9"), "");
  EXPECT_EQ(connect("VyxelOpen", "", static_cast<SecurityMode>(8)).status, Status::kError);
  EXPECT_NE(log_line("Invalid security mode 8"), "");
  // Still answering.
  init = client_->request(RequestType::kInit, kRequest);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->status, Status::kOk);
}

TEST_F(WifiFixture, ConnectsToEverySecurityModeAndRefusesWrongCredentials) {
  struct Case {
    const char* ssid;
    SecurityMode mode;
    const char* passphrase;
    const char* wrong;         // passphrase (or, for open, nothing with a secured mode)
    SecurityMode wrong_mode;   // the mode the wrong attempt uses
    const char* wrong_status;  // the SDK status of the failed attempts, as logged
  };
  const Case cases[] = {
      {"VyxelOpen", SecurityMode::kOpen, "", "some-passphrase", SecurityMode::kWpa2, "10008"},
      {"VyxelWpa",
       SecurityMode::kWpa,
       "wpa-passphrase-1",
       "wrong-passphrase",
       SecurityMode::kWpa,
       "10028"},
      {"VyxelWpa2",
       SecurityMode::kWpa2,
       "wpa2-passphrase-1",
       "wrong-passphrase",
       SecurityMode::kWpa2,
       "10028"},
      {"VyxelWep",
       SecurityMode::kWep,
       "vyxelwepkey13",
       "wrongwepkey13",
       SecurityMode::kWep,
       "10008"},
      {"VyxelWpaWpa2",
       SecurityMode::kWpaWpa2Mixed,
       "mixed-passphrase-1",
       "wrong-passphrase",
       SecurityMode::kWpaWpa2Mixed,
       "10028"},
      {"VyxelWpa3",
       SecurityMode::kWpa3,
       "wpa3-passphrase-1",
       "wrong-passphrase",
       SecurityMode::kWpa3,
       "10028"},
      {"VyxelWpa3Transition",
       SecurityMode::kWpa3Transition,
       "transition-passphrase-1",
       "wrong-passphrase",
       SecurityMode::kWpa3Transition,
       "10028"},
      // Unsupported goes to the radio as open: an enterprise network refuses it.
      {"VyxelOpen",
       SecurityMode::kUnsupported,
       "",
       "enterprise-secret-2",
       SecurityMode::kUnsupported,
       "10008"},
  };
  size_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ssid) + " " + to_string(c.mode));
    const char* wrong_ssid = c.mode == SecurityMode::kUnsupported ? "VyxelEnterprise" : c.ssid;
    EXPECT_EQ(connect(wrong_ssid, c.wrong, c.wrong_mode).status, Status::kAuthenticationFailed);
    failures++;
    EXPECT_NE(log_line(std::string("Failed to bring Wifi interface UP: ") + c.wrong_status), "");
    EXPECT_EQ(connect(c.ssid, c.passphrase, c.mode).status, Status::kOk);
    EXPECT_NE(log_line("IPv6 link-local addr: FE80::"), "");
    EXPECT_NE(log_line("Link state: Connected"), "");
    std::optional<Response> off = client_->request(RequestType::kDisconnect, kRequest);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->status, Status::kOk);
    EXPECT_NE(log_line("Link state: Disconnected"), "");
  }
  EXPECT_EQ(connect("NoSuchNetwork", "whatever-pass", SecurityMode::kWpa2).status,
            Status::kAccessPointNotFound);
  EXPECT_NE(log_line("Failed to bring Wifi interface UP: 10003"), "");
  // A connect that fails leaves the state alone: one change each way per successful connect.
  EXPECT_EQ(count_lines("Link state: Connected"), std::size(cases));
  EXPECT_EQ(count_lines("Link state: Disconnected"), std::size(cases));
  EXPECT_EQ(count_lines("Failed to bring Wifi interface UP"), failures + 1);
  // The access point repeats our duplicate address detection probes; they are dropped while the
  // address is tentative.
  EXPECT_GT(count_lines("Dropping packet"), 0u);
}

// The 15 s link report and the access point's comings and goings, in one run.
TEST_F(WifiFixture, LinkReportsReconnectsAndNoticesChangedCredentials) {
  ASSERT_EQ(connect("VyxelWpa2", "wpa2-passphrase-1", SecurityMode::kWpa2).status, Status::kOk);
  std::optional<Response> first = report_in(LinkState::kConnected, 20s);
  ASSERT_TRUE(first);
  const auto first_at = std::chrono::steady_clock::now();
  EXPECT_EQ(first->status, Status::kOk);
  EXPECT_EQ(mac_to_string(first->report.bssid), "02:41:50:00:00:03");
  EXPECT_EQ(first->report.rssi, -41);
  EXPECT_EQ(first->report.channel, 11);

  board("world rssi VyxelWpa2 -63");
  std::optional<Response> periodic = report_in(LinkState::kConnected, 40s);
  ASSERT_TRUE(periodic);
  const auto gap = std::chrono::steady_clock::now() - first_at;
  EXPECT_GT(gap, 12s);
  EXPECT_LT(gap, 25s);
  EXPECT_EQ(periodic->report.rssi, -63);

  // The access point goes away: Reconnecting; it comes back: Connected again.
  board("world remove VyxelWpa2");
  ASSERT_TRUE(report_in(LinkState::kReconnecting, 30s));
  EXPECT_NE(log_line("No response from AP"), "");
  board("world add VyxelWpa2 wpa2 wpa2-passphrase-1 channel=11 rssi=-41 bssid=02:41:50:00:00:03");
  std::optional<Response> back = report_in(LinkState::kConnected, 40s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->report.channel, 11);

  // It goes away and returns with another passphrase: the link gives up.
  board("world remove VyxelWpa2");
  ASSERT_TRUE(report_in(LinkState::kReconnecting, 30s));
  board("world add VyxelWpa2 wpa2 a-new-passphrase channel=11 rssi=-41 bssid=02:41:50:00:00:03");
  ASSERT_TRUE(report_in(LinkState::kDisconnected, 40s));
  EXPECT_NE(log_line("AP credentials were changed, disconnecting"), "");
  EXPECT_NE(log_line("Link state: Disconnected"), "");

  // Joined with the new passphrase, the access point changes it under us: it drops the station,
  // whose rejoin is refused.
  ASSERT_EQ(connect("VyxelWpa2", "a-new-passphrase", SecurityMode::kWpa2).status, Status::kOk);
  client_->clear_reports();
  board("world passphrase VyxelWpa2 a-third-passphrase");
  ASSERT_TRUE(report_in(LinkState::kReconnecting, 30s));
  ASSERT_TRUE(report_in(LinkState::kDisconnected, 30s));
  EXPECT_NE(log_line("AP credentials were changed, disconnecting"), "");
  EXPECT_NE(log_line("Link state: Disconnected"), "");

  // Each change reached the hub once, in order.
  std::vector<std::string> changes;
  for (const std::string& line : sim_->lines()) {
    const size_t at = line.find("Link state: ");
    if (at != std::string::npos) {
      changes.push_back(without_colours(line.substr(at + 12)));
    }
  }
  const std::vector<std::string> expected = {"Connected\r\n",
                                             "Reconnecting\r\n",
                                             "Connected\r\n",
                                             "Reconnecting\r\n",
                                             "Disconnected\r\n",
                                             "Connected\r\n",
                                             "Reconnecting\r\n",
                                             "Disconnected\r\n"};
  EXPECT_EQ(changes, expected);
}

// Channel 2: the host's frames go out through the access point; the internal segment's echo
// station answers; IPv6 frames stay with the co-processor's stack.
TEST_F(WifiFixture, EthernetPathCarriesHostFramesBothWays) {
  ASSERT_EQ(connect("VyxelOpen", "", SecurityMode::kOpen).status, Status::kOk);
  const std::array<uint8_t, 6> mac = station_mac();
  const uint8_t echo[6] = {0x02, 0x56, 0x59, 0x58, 0xec, 0x00};
  auto frame_of = [&](size_t size, uint16_t ether_type) {
    std::vector<uint8_t> f(size, 0);
    std::memcpy(f.data(), echo, 6);
    std::memcpy(f.data() + 6, mac.data(), 6);
    f[12] = static_cast<uint8_t>(ether_type >> 8);
    f[13] = static_cast<uint8_t>(ether_type);
    for (size_t i = 14; i < size; i++) {
      f[i] = static_cast<uint8_t>(i);
    }
    return f;
  };
  struct Case {
    size_t size;
    size_t returned;  // short frames come back padded to 60 bytes
  };
  for (Case c : {Case{40, 60}, Case{60, 60}, Case{1019, 1019}}) {
    SCOPED_TRACE(c.size);
    const std::vector<uint8_t> sent = frame_of(c.size, 0x0800);
    ASSERT_EQ(link_->send(vyxel::link::kChannelWifiData, sent, 10s), sent.size());
    std::optional<std::vector<uint8_t>> back = data_frame(10s);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), c.returned);
    EXPECT_EQ(std::memcmp(back->data(), mac.data(), 6), 0);
    EXPECT_EQ(std::memcmp(back->data() + 6, echo, 6), 0);
    EXPECT_EQ(std::memcmp(back->data() + 12, sent.data() + 12, c.size - 12), 0);
  }
  // An IPv6 frame the echo station returns is the co-processor's own business.
  const std::vector<uint8_t> ipv6 = frame_of(80, 0x86DD);
  ASSERT_EQ(link_->send(vyxel::link::kChannelWifiData, ipv6, 10s), ipv6.size());
  const std::vector<uint8_t> arp = frame_of(42, 0x0806);
  ASSERT_EQ(link_->send(vyxel::link::kChannelWifiData, arp, 10s), arp.size());
  std::optional<std::vector<uint8_t>> next = data_frame(10s);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)[12], 0x08);
  EXPECT_EQ((*next)[13], 0x06);
}

// A scan while one runs is refused at once; the first one still answers.
TEST_F(WifiFixture, ScanWhileScanningIsNotPossible) {
  std::mutex mutex;
  std::vector<Response> responses;
  client_->set_report_handler([&](const Response& r) {
    std::lock_guard<std::mutex> lock(mutex);
    if (r.type == static_cast<uint8_t>(RequestType::kScan)) {
      responses.push_back(r);
    }
  });
  const std::vector<uint8_t> scan = encode_request(RequestType::kScan);
  ASSERT_TRUE(client_->send_raw(scan, kRequest));
  ASSERT_TRUE(client_->send_raw(scan, kRequest));
  wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return responses.size() >= 2;
      },
      kRequest);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].status, Status::kScanNotPossible);
  EXPECT_EQ(responses[1].status, Status::kOk);
  EXPECT_EQ(responses[1].scan.size(), 28u);
}

// In a world without networks the scan ends with an error: a Scan response with no entries.
class EmptyWorld : public WifiFixture {
 protected:
  std::string world() const override { return R"({"access_points": []})"; }
};

TEST_F(EmptyWorld, ScanEndsWithAnErrorAndNoEntries) {
  std::optional<Response> scan = client_->request(RequestType::kScan, kRequest);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->status, Status::kAccessPointNotFound);
  EXPECT_TRUE(scan->scan.empty());
  EXPECT_NE(log_line("Scan finished with error: 0x10003"), "");
}

// Device information waits for record "wifi", which the service creates; vyxel-host's scan
// prints a table.
TEST(WifiRecord, DeviceInfoShowsTheStationAndTheHostToolScans) {
  StateDir dir;
  SimProcess sim(dir.path());
  ASSERT_TRUE(sim.wait_started(kBoot)) << sim.all_output();
  auto [output, status] = run_host("--sim " + dir.path() + " shell -c device_info");
  EXPECT_EQ(status, 0) << output;
  const std::string mac =
      nlohmann::json::parse(dir.read("nwp.json"))["wifi_mac"].get<std::string>();
  std::string upper = mac;
  for (char& ch : upper) {
    ch = static_cast<char>(toupper(ch));
  }
  EXPECT_TRUE(output.find(mac) != std::string::npos || output.find(upper) != std::string::npos)
      << output;

  auto [scan, scan_status] = run_host("--sim " + dir.path() + " wifi scan");
  EXPECT_EQ(scan_status, 0) << scan;
  EXPECT_EQ(scan.rfind("SSID ", 0), 0u) << scan;
  EXPECT_NE(scan.find("VyxelWpa3Transition                wpa3-transition  -46\n"),
            std::string::npos)
      << scan;
  EXPECT_NE(scan.find("\n28 networks\n"), std::string::npos) << scan;
}

}  // namespace

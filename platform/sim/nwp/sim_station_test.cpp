// The simulated station: its radio world (file and board lines) and the statuses and reports of
// its joins, through the SDK calls the firmware makes.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "qoro/core/kernel.h"
#include "sim_nwp.h"
#include "sl_net.h"
#include "sl_wifi.h"
#include "tests/harness/qoro_test.h"
#include "tests/harness/state_dir.h"
#include "world.h"

namespace {

// Tests the simulated station through the same SDK calls the firmware makes. The world tests load
// an access-point list from a state directory's world.json and change it with board command lines.
// The join test runs inside a kernel task: it boots the client, registers collect_report for
// statistics events, tries a series of joins, then sends a frame and disconnects. collect_report
// runs on the SDK's event thread and appends to the shared `reports` vector under `reports_mutex`.
// Each fixture clears that vector and resets the simulation, so every test starts from the default
// world.
sl_wifi_device_configuration_t client_configuration() {
  sl_wifi_device_configuration_t c{};
  c.boot_option = LOAD_NWP_FW;
  c.band = SL_SI91X_WIFI_BAND_2_4GHZ;
  c.region_code = WORLD_DOMAIN;
  c.boot_config.oper_mode = SL_SI91X_CLIENT_MODE;
  c.boot_config.coex_mode = SL_SI91X_WLAN_BLE_MODE;
  c.ta_pool = {1, 1, 1};
  return c;
}

// Guards `reports`, which the event thread writes while the test's task reads it.
std::mutex reports_mutex;
// One (state_code, reason_code) pair per module-state report, in arrival order.
std::vector<std::pair<uint8_t, uint8_t>> reports;

sl_status_t collect_report(sl_wifi_event_t event, void* data, uint32_t length, void* arg) {
  (void)arg;
  // The length check comes before the cast, so a shorter payload is ignored instead of read past
  // its end.
  if (event == SL_WIFI_STATS_MODULE_STATE_EVENT &&
      length >= sizeof(sl_wifi_module_state_stats_response_t)) {
    const auto* r = static_cast<const sl_wifi_module_state_stats_response_t*>(data);
    std::lock_guard<std::mutex> lock(reports_mutex);
    reports.emplace_back(r->state_code, r->reason_code);
  }
  return SL_STATUS_OK;
}

class SimStation : public testing::Test {
 protected:
  void SetUp() override {
    // Clearing the state directory first means the reset that follows rebuilds the default world,
    // not one loaded from a previous test's files.
    sim_nwp_set_state_dir(nullptr);
    sim_nwp_reset();
    // Taken because a callback from an earlier test's event thread could still be appending.
    std::lock_guard<std::mutex> lock(reports_mutex);
    reports.clear();
  }
  void TearDown() override {
    // Runs even when a test fails, so a loaded world.json or a booted station does not leak into
    // the next test.
    sim_nwp_set_state_dir(nullptr);
    sim_nwp_reset();
  }
};

TEST_F(SimStation, WorldFileIsUsedAndABadOneFallsBackToTheDefault) {
  StateDir dir;
  std::ofstream(dir.path() + "/world.json")
      << R"({"access_points": [{"ssid": "Lab", "security": "wpa3", "passphrase": "lab-passphrase",
             "channel": 3, "rssi": -30}]})";
  // Setting the directory makes world() read world.json from it, as the snapshot below shows.
  sim_nwp_set_state_dir(dir.path().c_str());
  std::vector<sim_nwp::AccessPoint> aps = sim_nwp::world().snapshot();
  ASSERT_EQ(aps.size(), 1u);
  EXPECT_EQ(aps[0].ssid, "Lab");
  EXPECT_EQ(aps[0].security, SL_WIFI_WPA3);

  // A five-character passphrase is invalid, so the whole file is refused and the default access
  // points are used instead.
  std::ofstream(dir.path() + "/world.json")
      << R"({"access_points": [{"ssid": "Lab", "security": "wpa3", "passphrase": "short"}]})";
  sim_nwp_set_state_dir(dir.path().c_str());
  EXPECT_EQ(sim_nwp::world().snapshot().size(), sim_nwp::World::default_access_points().size());
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/world.json"));  // kept for its owner
}

TEST_F(SimStation, BoardLinesChangeTheWorldOrSayWhyNot) {
  // Each case is one board line split into words, plus whether the world should take it.
  struct Case {
    std::vector<const char*> words;
    bool accepted;
  };
  // The cases share one world and run in order. "rssi", "passphrase" and the first "remove" rely
  // on the accepted "add", and the second "remove" fails because Cafe is already gone.
  const Case cases[] = {
      {{"world", "add", "Cafe", "wpa2", "cafe-passphrase", "channel=6", "rssi=-70"}, true},
      {{"world", "add", "Cafe", "wpa2", "short"}, false},
      {{"world", "add", "Cafe", "wpa9", "cafe-passphrase"}, false},
      {{"world", "add", "Cafe", "open", "channel=15"}, false},
      {{"world", "rssi", "Cafe", "-55"}, true},
      {{"world", "rssi", "Cafe", "-101"}, false},
      {{"world", "passphrase", "Cafe", "new-cafe-passphrase"}, true},
      {{"world", "passphrase", "Nowhere", "new-cafe-passphrase"}, false},
      {{"world", "remove", "Cafe"}, true},
      {{"world", "remove", "Cafe"}, false},
      {{"world", "fly"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.words[1]) + " " + (c.words.size() > 2 ? c.words[2] : ""));
    // A null return means the line was applied; otherwise the return is the reason it was refused,
    // printed below on a mismatch.
    const char* reason =
        sim_nwp_world_board_command(static_cast<int>(c.words.size()), c.words.data(), nullptr);
    EXPECT_EQ(reason == nullptr, c.accepted) << (reason != nullptr ? reason : "");
    // Only the accepted rssi case is checked, because only after it is Cafe known to be at -55.
    if (c.words[1] == std::string("rssi") && c.accepted) {
      EXPECT_EQ(sim_nwp::world().find("Cafe")->rssi, -55);
    }
  }
}

TEST_F(SimStation, JoinsReportTheSdkStatusesAndModuleStates) {
  // Runs the body in a kernel task, because sl_wifi_connect blocks with vTaskDelay and the reports
  // need the event task running.
  qoro_test_run([] {
    sl_wifi_device_configuration_t c = client_configuration();
    ASSERT_EQ(sl_wifi_init(&c, nullptr, nullptr), SL_STATUS_OK);
    // Routes statistics events to collect_report, which records every module-state report raised
    // below.
    ASSERT_EQ(sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, collect_report, nullptr),
              SL_STATUS_OK);
    struct Case {
      const char* ssid;
      sl_wifi_security_t security;
      const char* key;
      sl_status_t status;
      uint8_t reason;
    };
    // Traced through try_join: an unknown SSID gives NO_AP_FOUND with reason 3. A wrong WPA2 key
    // gives HANDSHAKE_FAILED with reason 8. A WPA3 client against a WPA2 network, an open client
    // against the enterprise one, and a wrong WEP key each give AUTHENTICATION_FAILED with reason
    // 2. A WPA2 client is accepted by the transition network.
    const Case cases[] = {
        {"Nowhere", SL_WIFI_WPA2, "wpa2-passphrase-1", SL_STATUS_SI91X_NO_AP_FOUND, 3},
        {"VyxelWpa2", SL_WIFI_WPA2, "wrong-passphrase", SL_STATUS_SI91X_HANDSHAKE_FAILED, 8},
        {"VyxelWpa2", SL_WIFI_WPA3, "wpa2-passphrase-1", SL_STATUS_SI91X_AUTHENTICATION_FAILED, 2},
        {"VyxelWep", SL_WIFI_WEP, "wrongwepkey13", SL_STATUS_SI91X_AUTHENTICATION_FAILED, 2},
        {"VyxelEnterprise", SL_WIFI_OPEN, "", SL_STATUS_SI91X_AUTHENTICATION_FAILED, 2},
        {"VyxelWpa3Transition", SL_WIFI_WPA2, "transition-passphrase-1", SL_STATUS_OK, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.ssid);
      // The credential is stored before each join, because sl_wifi_connect reads it by credential
      // id only when the security is not open.
      ASSERT_EQ(
          sl_net_set_credential(
              SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID, SL_NET_WIFI_PSK, c.key, strlen(c.key)),
          SL_STATUS_OK);
      sl_wifi_client_configuration_t join = {};
      join.ssid.length = static_cast<uint8_t>(strlen(c.ssid));
      memcpy(join.ssid.value, c.ssid, join.ssid.length);
      join.security = c.security;
      join.credential_id = SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID;
      // Failed joins leave the link idle, so the next case may join again; only the last case
      // leaves the station associated.
      EXPECT_EQ(sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &join, 120000), c.status);
    }
    // Joined: a frame goes out; a second join must wait for a disconnect.
    const uint8_t frame[60] = {0x02, 0x56, 0x59, 0x58, 0xec, 0x00};
    // The frame is 60 bytes, within the 14 to 1514 bytes that sl_wifi_send_raw_data_frame accepts.
    EXPECT_EQ(sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, frame, sizeof(frame)),
              SL_STATUS_OK);
    int32_t rssi = 0;
    // The value is the world's current rssi for the joined access point, found by its BSSID.
    EXPECT_EQ(sl_wifi_get_signal_strength(SL_WIFI_CLIENT_INTERFACE, &rssi), SL_STATUS_OK);
    EXPECT_EQ(rssi, -46);
    EXPECT_EQ(sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE), SL_STATUS_OK);
    // After the disconnect the link is idle, so the send is refused with NOT_READY.
    EXPECT_EQ(sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, frame, sizeof(frame)),
              SL_STATUS_NOT_READY);
    // The reports come on the SDK's event thread, in order.
    const std::vector<std::pair<uint8_t, uint8_t>> expected = {
        {0x90, 3}, {0x90, 8}, {0x90, 2}, {0x90, 2}, {0x90, 2}, {0x80, 0}, {0x90, 6}};
    // Polls for up to 500 × 10 ms = 5 s, because the reports are posted to the event task and may
    // not have arrived yet.
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard<std::mutex> lock(reports_mutex);
        if (reports.size() >= expected.size()) {
          break;
        }
      }
      qoro_delay_ms(10);
    }
    std::lock_guard<std::mutex> lock(reports_mutex);
    // The last pair comes from sl_wifi_disconnect, which reports not-associated with reason 6.
    EXPECT_EQ(reports, expected);
  });
}

}  // namespace

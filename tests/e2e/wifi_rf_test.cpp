// The Wi-Fi radio test and calibration tools end to end: wifi_rf_test, wifi_calibration and
// wifi_cli_test typed into a shell session through the host library as the host controller (or a
// test engineer through vyxel-host) types them; what they print, what the simulated air shows of
// them (board lines), calibration data across a restart of vyxel-sim, and the Wi-Fi service
// getting its radio back however a tool ends.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/sim_process.h"
#include "vyxel/link/cli_session.h"
#include "vyxel/link/link.h"
#include "vyxel/link/sim_transport.h"
#include "vyxel/link/wifi.h"

namespace {

using namespace std::chrono_literals;
using vyxel::link::CliSession;
using vyxel::link::Link;
using vyxel::link::SimTransport;
using namespace vyxel::link::wifi;

constexpr auto kWait = 30s;
const std::string kRed = "\033[31m";
const std::string kOff = "\033[0m";

// One access point, on channel 11: far from channel 6, where the statistics are taken.
constexpr const char* kWorld =
    R"({"access_points": [{"ssid": "RfLab", "security": "wpa2", "passphrase": "rf-lab-passphrase",
        "channel": 11, "rssi": -40, "bssid": "02:41:50:aa:00:01"}]})";

// The rate names in the order the tools list them.
const std::string kCommonRates =
    "1, 2, 5.5, 11, 6, 9, 12, 18, 24, 36, 48, 54, MCS0, MCS1, MCS2, MCS3, MCS4, MCS5, MCS6, "
    "MCS7, MCS7_SG";
const std::string kAllRates = kCommonRates + ", 802.11b_1, 802.11b_5.5, 802.11g, 802.11n";

// The value of `key=` in an air line ("" when absent).
std::string field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) {
    return "";
  }
  const size_t start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

uint64_t number(const std::string& line, const std::string& key) {
  const std::string value = field(line, key);
  return value.empty() ? 0 : std::stoull(value);
}

// `text` without its ANSI control sequences (colours, cursor moves, line clears).
std::string without_controls(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && (text[i] < 0x40 || text[i] > 0x7E)) {
        i++;
      }
      continue;
    }
    out += text[i];
  }
  return out;
}

// What the nested shell notified (cli_shell_notification_print), piece by piece, without the
// colours and the line redraws around them.
std::vector<std::string> notifications(const std::string& output, const std::string& prompt) {
  const std::string text = without_controls(output);
  const std::string tag = "[" + prompt + "] ";
  std::vector<std::string> pieces;
  for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at)) {
    at += tag.size();
    const size_t end = text.find("\r\n", at);
    pieces.push_back(text.substr(at, end - at));
  }
  return pieces;
}

// A simulated co-processor with the radio world above, the host's link, a shell session on it,
// the host's Wi-Fi client and a client of the board connector for the air.
class RfTools : public testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() + "/world.json") << kWorld;
    sim_ = std::make_unique<SimProcess>(dir_.path());
    ASSERT_TRUE(sim_->wait_started()) << sim_->log();
    ASSERT_NO_FATAL_FAILURE(open_link(false));
    board_ = std::make_unique<BoardClient>(dir_.path());
    ASSERT_TRUE(board_->connected());
  }

  void TearDown() override {
    close_link(true);
    sim_.reset();
  }

  // Waits until the shell printed `text` and the end of its line: a notification's colours and
  // line end may still be on their way when its text has arrived.
  bool wait_for_line(const std::string& text) {
    return wait_until(
        [&] {
          const std::string out = session_->output();
          const size_t at = out.find(text);
          return at != std::string::npos && out.find("\r\n", at) != std::string::npos;
        },
        kWait);
  }

  // The host's side: a link (re-synced when `resync`, as a host that starts against a running
  // co-processor does), the Wi-Fi client and a shell session at its prompt.
  void open_link(bool resync, bool spawn = true) {
    link_ = std::make_unique<Link>(SimTransport::connect(dir_.path(), kWait));
    wifi_ = std::make_unique<WifiClient>(*link_);
    link_->start();
    ASSERT_TRUE(resync ? link_->resync(kWait) : link_->wait_in_sync(kWait)) << sim_->log();
    if (spawn) {
      ASSERT_NO_FATAL_FAILURE(open_session());
    }
  }

  void open_session() {
    session_.reset();  // gives channel 4 back before the next session takes it
    session_ = std::make_unique<CliSession>(*link_);
    ASSERT_TRUE(session_->spawn(kWait));
    ASSERT_TRUE(session_->wait_prompt(kWait)) << session_->output() << sim_->log();
    session_->take_output();
  }

  // The host goes away: with a Disconnect of its session, or just gone (`orderly` false).
  void close_link(bool orderly) {
    if (session_ && orderly && session_->disconnects() == 0) {
      session_->disconnect(kWait);
    }
    session_.reset();
    wifi_.reset();
    link_.reset();
  }

  // Types `line` and returns what the command printed: without the echo of the line before and
  // the next prompt after it.
  std::string run(const std::string& line) {
    session_->take_output();
    EXPECT_TRUE(session_->type(line + "\r", kWait));
    EXPECT_TRUE(session_->wait_prompt(kWait))
        << line << ": " << testing::PrintToString(session_->output());
    const std::string text = session_->take_output();
    const size_t start = text.find("\r\n");
    const size_t end = text.rfind("\r\n");
    if (start == std::string::npos || end <= start) {
      return "";
    }
    return text.substr(start + 2, end - start - 2);
  }

  // Sends a board line and waits until the board has carried it out (it answers the next one).
  void board_line(const std::string& line) {
    board_->send_line(line);
    air("rf receiver", "rf receiver ");
  }

  // Waits for a link report in `state`, skipping others.
  bool wait_state(LinkState state) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Response> r = wifi_->wait_report(1s);
      if (r && r->report.state == state) {
        return true;
      }
    }
    return false;
  }

  // Asks the air with an "rf ..." line; returns the answer starting with `answer`.
  std::string air(const std::string& line, const std::string& answer) {
    board_->send_line(line);
    return board_->wait_for(answer, true);
  }

  Status connect_wifi() {
    std::optional<Response> r = wifi_->request(RequestType::kConnect,
                                               kWait,
                                               "RfLab",
                                               "rf-lab-passphrase",
                                               static_cast<uint8_t>(SecurityMode::kWpa2));
    EXPECT_TRUE(r) << "no answer to Connect";
    return r ? r->status : Status::kTimeout;
  }

  // Connects, then leaves the network again: the Wi-Fi service has its radio.
  void expect_wifi_works() {
    EXPECT_EQ(connect_wifi(), Status::kOk) << sim_->log();
    std::optional<Response> r = wifi_->request(RequestType::kDisconnect, kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, Status::kOk);
  }

  struct Case {
    const char* line;
    std::string output;
  };

  // Types each line and expects exactly its output.
  void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      EXPECT_EQ(run(c.line), c.output);
    }
  }

  StateDir dir_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<Link> link_;
  std::unique_ptr<WifiClient> wifi_;
  std::unique_ptr<CliSession> session_;
  std::unique_ptr<BoardClient> board_;
};

TEST_F(RfTools, RfTestCommandsCheckTheirArgumentsAndState) {
  const std::string start = run("wifi_rf_test");
  EXPECT_EQ(start.rfind("Wi-Fi initialization successful\r\nstart_app: 1\r\n", 0), 0U) << start;
  EXPECT_NE(start.find("|  Welcome to Wi-Fi RF test shell!  |"), std::string::npos) << start;
  const std::string out_of_bounds_1_14 =
      kRed + "argument out of bounds; expected >= 1, <= 14\r\n" + kOff;
  const std::string power_bounds =
      kRed + "argument out of bounds; expected >= 2, <= 18, or 127\r\n" + kOff;
  const std::string numeric = kRed + "expected numeric argument\r\n" + kOff;
  const std::vector<Case> idle = {
      {"set_rate 54", "Rate set\r\n"},
      {"set_rate 802.11b_5.5", "Rate set\r\n"},
      {"set_rate", kRed + "expected string argument\r\n" + kOff},
      {"set_rate 7", kRed + "unrecognized variant\r\n" + kOff + kAllRates + "\r\n"},
      {"set_mode cw_high", "Mode set\r\n"},
      {"set_mode square",
       kRed + "unrecognized variant\r\n" + kOff + "burst, continuous, cw, cw_low, cw_high\r\n"},
      {"set_channel 0", out_of_bounds_1_14},
      {"set_channel 1", "Channel set: 2412 MHz\r\n"},
      {"set_channel 13", "Channel set: 2472 MHz\r\n"},
      {"set_channel 14", "Channel set: 2484 MHz\r\n"},
      {"set_channel 15", out_of_bounds_1_14},
      {"set_channel six", numeric},
      {"set_power 1", power_bounds},
      {"set_power 2", "Power set to 2\r\n"},
      {"set_power 18", "Power set to 18\r\n"},
      {"set_power 19", power_bounds},
      {"set_power 126", power_bounds},
      {"set_power 127", "Power set to 127\r\n"},
      {"set_power", numeric},
      {"set_mode continuous", "Mode set\r\n"},
      {"tx_stop", "Transmit test not started\r\n"},
      {"tx_start", "Transmit test start Success\r\n"},
      // Transmitting: the parameters stay as they are.
      {"set_channel 3", kRed + "invalid state 2; expected to be in state 0\r\n" + kOff},
      {"set_rate 6", kRed + "invalid state 2; expected to be in state 0\r\n" + kOff},
      {"tx_stop", "Transmit test stop Success\r\n"},
      // A count that is not a number leaves the receive state without a report running.
      {"rx ten", kRed + "invalid argument\r\n" + kOff},
      {"rx", "Receive test already enabled\r\n"},
      {"set_power 5", kRed + "invalid state 1; expected to be in state 0\r\n" + kOff},
      {"tx_start", "Transmit test start Success\r\n"},
      {"rx 2",
       "Transmit test stop Success\r\nReceive Statistics...\r\nNOTE: Receive stats testing "
       "should be done in a controlled environment (RF shield box or chamber).\r\n"},
      {"rx", "Receive test already enabled\r\n"},
  };
  run_cases(idle);
  EXPECT_EQ(run("exit"), "");
  EXPECT_FALSE(sim_->wait_for_line("Radio back from wifi_rf_test", kWait).empty()) << sim_->log();
}

TEST_F(RfTools, TransmitTestPutsThePacketsItsSettingsGiveOnTheAir) {
  run("wifi_rf_test");
  run("set_channel 6");
  // The packet's airtime at its rate and length (100 bytes), plus the gap between packets in
  // burst mode: OFDM 20 us preamble and 4 us symbols, 802.11n 36 us, 802.11b 192 us; gaps of
  // 28 us (OFDM) and 50 us (802.11b).
  struct Air {
    const char* rate;
    const char* mode;
    const char* rate_value;
    uint64_t period_ns;
  };
  const Air settings[] = {
      {"6", "burst", "139", 188000},
      {"54", "burst", "140", 64000},
      {"802.11b_1", "burst", "0", 1042000},
      {"MCS7", "continuous", "263", 52000},
      {"6", "cw", "139", 0},
  };
  for (const Air& a : settings) {
    SCOPED_TRACE(std::string(a.rate) + " " + a.mode);
    ASSERT_EQ(run(std::string("set_rate ") + a.rate), "Rate set\r\n");
    ASSERT_EQ(run(std::string("set_mode ") + a.mode), "Mode set\r\n");
    board_line("rf listen 6");
    ASSERT_EQ(run("tx_start"), "Transmit test start Success\r\n");
    const std::string on = air("rf tx", "rf tx ");
    EXPECT_EQ(
        on.rfind(std::string("rf tx on channel=6 mhz=2437 rate=") + a.rate_value +
                     " length=100 mode=" + a.mode + " power=127 power_dbm=18 antenna=internal ",
                 0),
        0U)
        << on;
    EXPECT_EQ(number(on, "period_ns"), a.period_ns) << on;
    // Let the air carry packets for a while, then stop.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(run("tx_stop"), "Transmit test stop Success\r\n");
    const std::string off = air("rf tx", "rf tx ");
    const std::string heard = air("rf receiver", "rf receiver ");
    const uint64_t packets = number(off, "packets");
    const uint64_t us = number(off, "us");
    EXPECT_GT(us, 300000U) << off;
    // Every packet the settings give in that time, the first at the start, and the test
    // receiver on channel 6 heard each one (and, in the other modes, those of the short
    // continuous transmission before the test as well).
    const uint64_t expected = a.period_ns == 0 ? 0 : us * 1000 / a.period_ns + 1;
    EXPECT_LE(packets, expected + 1) << off;
    EXPECT_GE(packets + 1, expected) << off;
    EXPECT_EQ(field(heard, "channel"), "6") << heard;
    if (std::string(a.mode) == "burst") {
      EXPECT_EQ(number(heard, "packets"), packets) << heard;
    } else {
      EXPECT_GT(number(heard, "packets"), packets) << heard;
    }
  }
  // A receiver on another channel hears nothing of it.
  board_line("rf listen 1");
  ASSERT_EQ(run("set_mode burst"), "Mode set\r\n");
  ASSERT_EQ(run("tx_start"), "Transmit test start Success\r\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_GT(number(air("rf tx", "rf tx "), "packets"), 0U);
  EXPECT_EQ(number(air("rf receiver", "rf receiver "), "packets"), 0U);
  // Leaving the tool stops the transmitter.
  EXPECT_EQ(run("exit"), "");
  EXPECT_EQ(air("rf tx", "rf tx ").rfind("rf tx off ", 0), 0U);
}

TEST_F(RfTools, ReceiveStatisticsFollowTheTrafficOnTheChannel) {
  run("wifi_rf_test");
  run("set_channel 6");
  board_line("rf traffic 6 30 10 rssi=-47");
  ASSERT_NE(run("rx 3").find("Receive Statistics...\r\n"), std::string::npos);
  ASSERT_TRUE(wait_for_line("Start Statistic Report Success"))
      << testing::PrintToString(session_->output());
  const std::vector<std::string> first = notifications(session_->take_output(), "wifi_rf_test");
  std::vector<std::string> expected;
  for (int n = 1; n <= 3; n++) {
    expected.push_back("WIFI STATS Recieved packet# " + std::to_string(n));
    expected.insert(expected.end(),
                    {"Rx Stats", "crc_fail_cnt: 10", "crc_pass_cnt: 30", "rssi: -47"});
  }
  expected.insert(expected.end(),
                  {"CRC Average pass% = 75.000000,         CRC Average fail% = 25.000000",
                   "Total : total_crc_pass 90, total_crc_fail 30",
                   "Stop Statistics Report\r",
                   "Start Statistic Report Success\r"});
  EXPECT_EQ(first, expected);

  // The traffic changes: so do the next statistics. The report is idle again and takes the
  // parameters and a new count.
  board_line("rf traffic 6 5 15 rssi=-60");
  ASSERT_EQ(run("set_power 10"), "Power set to 10\r\n");
  run("rx 2");
  ASSERT_TRUE(wait_for_line("Start Statistic Report Success"))
      << testing::PrintToString(session_->output());
  const std::vector<std::string> second = notifications(session_->take_output(), "wifi_rf_test");
  ASSERT_GE(second.size(), 12U);
  EXPECT_EQ(second[2], "crc_fail_cnt: 15");
  EXPECT_EQ(second[3], "crc_pass_cnt: 5");
  EXPECT_EQ(second[4], "rssi: -60");
  EXPECT_EQ(second[10], "CRC Average pass% = 25.000000,         CRC Average fail% = 75.000000");
  EXPECT_EQ(second[11], "Total : total_crc_pass 10, total_crc_fail 30");

  // A transmit test started while reports come in ends the receive test at once (a report the
  // command held up may still be printed right after it): nothing waits for the printing, and
  // no later report of it comes.
  ASSERT_EQ(run("set_mode continuous"), "Mode set\r\n");
  run("rx 100");
  ASSERT_TRUE(session_->wait_for("WIFI STATS Recieved packet# 1", kWait));
  for (int i = 0; i < 3; i++) {
    ASSERT_NE(run("tx_start").find("Transmit test start Success\r\n"), std::string::npos);
    EXPECT_EQ(run("tx_stop"), "Transmit test stop Success\r\n");
    run("rx 100");
    ASSERT_TRUE(session_->wait_for("WIFI STATS Recieved packet# 1", kWait));
  }
  ASSERT_NE(run("tx_start").find("Transmit test start Success\r\n"), std::string::npos);
  std::this_thread::sleep_for(500ms);
  session_->take_output();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(session_->output().find("WIFI STATS"), std::string::npos) << session_->output();
  EXPECT_EQ(run("exit"), "");
}

TEST_F(RfTools, CliTestCommandsPrintTheirTexts) {
  const std::string usage =
      "Usage:\r\nwifi_cli_test <cmd> <args>\r\nCmd list:\r\n"
      "\twifi_init Init Wi-Fi interface \"ap-1\", \"apsta-2\", \"ble_coex\", \"client-0\", "
      "\"client_ipv6\", \"eap-3\", \"transmit_test-6\"\r\n"
      "\twifi_deinit Deinit Wi-Fi interface\r\n\twifi_scan Start Wi-Fi scanning\r\n";
  const std::string hint =
      "The network processor runs for the Wi-Fi service: start it with `wifi_cli_test "
      "wifi_init` first\r\n";
  const std::vector<Case> cases = {
      {"wifi_cli_test", usage},
      {"wifi_cli_test wifi_connect", usage},
      {"wifi_cli_test wifi_scan", "Failed to scan Wi-Fi: 0x11\r\n" + hint},
      {"wifi_cli_test wifi_deinit", "Failed to stop Wi-Fi interface: 0x11\r\n" + hint},
      {"wifi_cli_test wifi_init 4",
       "Selected Wi-Fi mode is not supported. Try 'help'\r\n"
       "Failed to start Wi-Fi interface: 0xb36\r\n"},
      {"wifi_cli_test wifi_init 5",
       "Selected Wi-Fi mode is not supported. Try 'help'\r\n"
       "Failed to start Wi-Fi interface: 0xb36\r\n"},
      // Not a number: the usage, then the default mode.
      {"wifi_cli_test wifi_init client", usage + "Started STA + AP mode\r\n"},
      {"wifi_cli_test wifi_init 0", "Failed to start Wi-Fi interface: 0x12\r\n"},
      {"wifi_cli_test wifi_scan now",
       "wifi_cli_test wifi_scan not used arg\r\nScanning...\r\n1 scan results:\r\n"
       "\r\n   SSID                 SECURITY NETWORK       BSSID      CHANNEL RSSI\r\n"
       "RfLab                       2,     1,   02:41:50:aa:00:01,   11,  -40\r\nEnd\r\n"},
      {"wifi_cli_test wifi_deinit", ""},
      {"wifi_cli_test wifi_init 0", "Started client mode\r\n"},
      {"wifi_cli_test wifi_deinit", ""},
      {"wifi_cli_test wifi_init 1", "Started AP mode\r\n"},
      {"wifi_cli_test wifi_scan", "Failed to scan Wi-Fi: 0xf\r\n"},
      {"wifi_cli_test wifi_deinit", ""},
      {"wifi_cli_test wifi_init 3", "Started enterprise client mode\r\n"},
      {"wifi_cli_test wifi_deinit", ""},
      {"wifi_cli_test wifi_init 6", "Started Transmit Test mode\r\n"},
      {"wifi_cli_test wifi_scan", "Failed to scan Wi-Fi: 0xf\r\n"},
  };
  run_cases(cases);
  // Left in transmit test mode, the radio comes back when the host asks for Wi-Fi.
  expect_wifi_works();
  EXPECT_FALSE(sim_->wait_for_line("taking it back from wifi_cli_test", kWait).empty());
  EXPECT_EQ(run("wifi_cli_test wifi_deinit"), "Failed to stop Wi-Fi interface: 0x11\r\n" + hint);
}

// Each tool, entered while the station is connected and left again: the service leaves its
// network for the tool, refuses the host's Wi-Fi requests meanwhile, and works again after.
TEST_F(RfTools, LeavingEachToolGivesTheWifiServiceItsRadioBack) {
  struct Tool {
    const char* enter;
    const char* leave;
    const char* borrower;
  };
  const Tool tools[] = {
      {"wifi_rf_test", "exit", "wifi_rf_test"},
      {"wifi_calibration", "exit", "wifi_calibration"},
      {"wifi_cli_test wifi_init 6", "wifi_cli_test wifi_deinit", "wifi_cli_test"},
  };
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.enter);
    ASSERT_EQ(connect_wifi(), Status::kOk) << sim_->log();
    wifi_->clear_reports();
    run(tool.enter);
    ASSERT_FALSE(sim_->wait_for_line(std::string("Radio lent to ") + tool.borrower, kWait).empty());
    // The host learns that the station left.
    EXPECT_TRUE(wait_state(LinkState::kDisconnected));
    if (std::string(tool.borrower) != "wifi_cli_test") {
      // While the tool runs the host's requests are refused (Init still answers).
      EXPECT_EQ(connect_wifi(), Status::kError);
      std::optional<Response> init = wifi_->request(RequestType::kInit, kWait);
      ASSERT_TRUE(init);
      EXPECT_EQ(init->status, Status::kOk);
    }
    run(tool.leave);
    ASSERT_FALSE(
        sim_->wait_for_line(std::string("Radio back from ") + tool.borrower, kWait).empty());
    expect_wifi_works();
  }
}

// The host ends the session while a tool runs, with a Disconnect or by losing the link (it went
// away, and a new host re-syncs): the Wi-Fi service has its radio again, at once or at the new
// host's first Wi-Fi request, and the new host's session ends the old one.
TEST_F(RfTools, ASessionDroppedWhileAToolRunsGivesTheRadioBack) {
  run("wifi_rf_test");
  run("tx_start");
  EXPECT_EQ(air("rf tx", "rf tx ").rfind("rf tx on ", 0), 0U);
  ASSERT_TRUE(session_->disconnect(kWait));
  EXPECT_FALSE(sim_->wait_for_line("Radio back from wifi_rf_test", kWait).empty()) << sim_->log();
  EXPECT_EQ(air("rf tx", "rf tx ").rfind("rf tx off ", 0), 0U);
  expect_wifi_works();

  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_NE(run("wifi_calibration").find("Transmit test started"), std::string::npos);
  close_link(false);
  ASSERT_NO_FATAL_FAILURE(open_link(true, false));
  expect_wifi_works();
  EXPECT_FALSE(sim_->wait_for_line("taking it back from wifi_calibration", kWait).empty())
      << sim_->log();
  EXPECT_EQ(air("rf tx", "rf tx ").rfind("rf tx off ", 0), 0U);
  // A shell for the new host: the old session, and the tool in it, end first.
  ASSERT_NO_FATAL_FAILURE(open_session());
  EXPECT_FALSE(sim_->wait_for_line("Spawn after a re-sync: the old session ends", kWait).empty());
  EXPECT_FALSE(sim_->wait_for_line("[Calibration] \033[0mStopping", kWait).empty());
  EXPECT_EQ(run("echo fresh"), "fresh\r\n");
  expect_wifi_works();
}

TEST_F(RfTools, CalibrationCommandsAndDataWrittenSurviveARestart) {
  const std::string start = run("wifi_calibration");
  EXPECT_EQ(start.rfind("Wi-Fi initialization successful\r\nTransmit test started\r\n", 0), 0U)
      << start;
  EXPECT_NE(start.find("|  Welcome to Wi-Fi calibration shell!  |"), std::string::npos);
  // The tool starts a carrier: the crystal of the simulated chip runs 22 kHz high.
  const std::string carrier = air("rf tx", "rf tx ");
  EXPECT_EQ(field(carrier, "mode"), "cw") << carrier;
  EXPECT_EQ(field(carrier, "power"), "12") << carrier;
  EXPECT_EQ(field(carrier, "carrier_error_khz"), "22") << carrier;

  const std::string calib_usage =
      "sl_calib_write <target> <flags> <gain_offset_low> <gain_offset_mid> <gain_offset_high> "
      "<xo_ctune> <gain_offset_ch14>\r\n";
  const std::string evm_usage =
      "sl_evm_write <target> <flags> <evm_offset_11B> <evm_offset_11G_36M_54M_11N_MCS3_MCS7> "
      "<evm_offset_11G_6M_24M_11N_MCS0_MCS2> <evm_offset_11N_MCS0>,<evm_offset_11N_MCS7>\r\n";
  const std::string restarted = "Transmit test started\r\n";
  const std::vector<Case> cases = {
      {"sl_freq_offset", "sl_freq_offset <freq_offset_in_KHz>\r\n"},
      {"sl_freq_offset 2k", "sl_freq_offset <freq_offset_in_KHz>\r\n"},
      {"sl_freq_offset 101", "Frequency offset correction failed: 0x21\r\n"},
      {"sl_freq_offset 22", "Frequency offset correction successful\r\n"},
      {"sl_calib_write 1 6 1 2", calib_usage},
      {"sl_calib_write 1 6 1 2 300", calib_usage},
      {"sl_calib_write 1 6 0 0 0 91", calib_usage},
      {"sl_calib_write 1 1 9 0 0", "Calibration data write failed: 0x21\r\n"},
      {"sl_calib_write 2 1 0 0 0", "Calibration data write failed: 0x21\r\n"},
      {"sl_calib_write 1 0 0 0 0", "Calibration data write failed: 0x21\r\n"},
      {"sl_calib_write 1 0x97 3 -2 5 91 -7",
       "Calibration data write successful\r\nCalibration data read successful\r\n"
       "target 1, gain_offset_low:3, gain_offset_2:-2, gain_offset_3:5,xo_tune:91,"
       "gain_offset_ch14:-7\r\n"},
      {"sl_calib_write 0 4 0 0 0 77 0",
       "Calibration data write successful\r\nCalibration data read successful\r\n"
       "target 0, gain_offset_low:0, gain_offset_2:0, gain_offset_3:0,xo_tune:77,"
       "gain_offset_ch14:0\r\n"},
      // An eFuse value, once burnt, stays.
      {"sl_calib_write 0 4 0 0 0 78 0", "Calibration data write failed: 0x2\r\n"},
      {"sl_evm_offset 1", "sl_evm_offset <index> <evm_offset>\r\n"},
      {"sl_evm_offset 1 12",
       "Transmit test stopped\r\nEVM offset correction successful\r\nTransmit test started\r\n"},
      {"sl_evm_offset 5 1",
       "Transmit test stopped\r\nEVM offset correction failed: 0x21\r\nTransmit test started\r\n"},
      {"sl_evm_write 1 2 0 0 10 0", evm_usage},
      {"sl_evm_write 1 2 0 0 30 0 0", "EVM offset correction failed: 0x21\r\n"},
      {"sl_evm_write 1 0x12 0 0 10 0,-4", "EVM offset correction successful\r\n"},
      {"set_mode 5", "set_mode <index> 0-Burst, 1-Continuos, 2-CW, 3-CW-2,5, 4-CW+5\r\n"},
      {"set_mode 0", restarted},
      {"set_channel", "set_channel <channel> 1-13, 1-2412Mhz, 6-2437Mhz, 13-2472Mhz\r\n"},
      {"set_channel 14", "Invalid channel number\r\n"},
      {"set_channel 0", "Invalid channel number\r\n"},
      {"set_channel 11", restarted},
      {"set_power x", "set_power <power>  default=12, 2-18dBm, 127-max power\r\n"},
      {"set_power 19", "Invalid power value\r\n"},
      {"set_power 127", restarted},
      {"set_rate 802.11g", kRed + "unrecognized variant\r\n" + kOff + kCommonRates + "\r\n"},
      {"set_rate 54", restarted + "Rate set\r\n"},
  };
  run_cases(cases);
  // The changes are on the air: burst at 54 Mbps on channel 11 at full power, 5 dB more from the
  // high band's gain offset; the correction (22 kHz) and the crystal trim written after it
  // (11 steps of 2 kHz) together pull the carrier 22 kHz below the channel.
  const std::string burst = air("rf tx", "rf tx ");
  EXPECT_EQ(field(burst, "mode"), "burst") << burst;
  EXPECT_EQ(field(burst, "channel"), "11") << burst;
  EXPECT_EQ(field(burst, "rate"), "140") << burst;
  EXPECT_EQ(field(burst, "power_dbm"), "23") << burst;
  EXPECT_EQ(field(burst, "carrier_error_khz"), "-22") << burst;

  // Predistortion over six channels, a second of each step; then nothing transmits, and the
  // frequency cannot be corrected without a carrier.
  std::string dpd = "Transmit command stopped\r\n";
  for (const char* channel : {"1", "3", "6", "8", "b", "d"}) {
    dpd += std::string("Transmit command started with channel num ") + channel +
           "\r\nTransmit command stopped\r\ncalib val collect\r\n";
  }
  dpd += "calib-write pass\r\nDPD calibration successful\r\n";
  EXPECT_EQ(run("sl_process_dpd_calibration"), dpd);
  EXPECT_EQ(run("sl_freq_offset 5"), "Frequency offset correction failed: 0x2\r\n");
  EXPECT_EQ(run("exit"), "");
  ASSERT_FALSE(sim_->wait_for_line("Radio back from wifi_calibration", kWait).empty());
  const std::string before = air("rf calibration", "rf calibration flash ");

  // A power cut and a new start: the calibration area still holds every value.
  close_link(true);
  board_.reset();
  sim_->restart();
  ASSERT_TRUE(sim_->wait_started()) << sim_->log();
  ASSERT_NO_FATAL_FAILURE(open_link(false));
  board_ = std::make_unique<BoardClient>(dir_.path());
  EXPECT_EQ(air("rf calibration", "rf calibration flash "), before);
  EXPECT_NE(before.find("gain=3,-2,5,-7 xo_ctune=91 freq_offset_khz=22 evm_written=0x12 "
                        "evm=0,0,10,0,-4 dpd=1,3,6,8,11,13"),
            std::string::npos)
      << before;
  run("wifi_calibration");
  // Writing the crystal trim again reads back the gains written before the restart.
  EXPECT_EQ(run("sl_calib_write 1 4 0 0 0 91 0"),
            "Calibration data write successful\r\nCalibration data read successful\r\n"
            "target 1, gain_offset_low:3, gain_offset_2:-2, gain_offset_3:5,xo_tune:91,"
            "gain_offset_ch14:-7\r\n");
  // The stored correction applies from the boot on.
  EXPECT_EQ(field(air("rf tx", "rf tx "), "carrier_error_khz"), "-22");
  EXPECT_EQ(run("exit"), "");
}

}  // namespace

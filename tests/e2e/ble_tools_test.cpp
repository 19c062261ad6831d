// The BLE radio test tools end to end: ble_test and ble_per_test typed into a shell session
// through the host library; their packets counted on the simulated air by the board's test
// receiver, the device's receiver fed by the board's test transmitter ("blerf" board lines); and
// the BLE service working again after every radio tool (the Wi-Fi ones too), checked with the
// scripted central of the air.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/sim_process.h"
#include "vyxel/link/ble.h"
#include "vyxel/link/cli_session.h"
#include "vyxel/link/link.h"
#include "vyxel/link/sim_transport.h"

namespace {

using namespace std::chrono_literals;
using vyxel::link::CliSession;
using vyxel::link::Link;
using vyxel::link::SimTransport;
using namespace vyxel::link::ble;

// One timeout of 30 s serves every wait on the simulator, the shell session, the BLE client and
// the board, so a slow step fails the test only after this long.
constexpr auto kWait = 30s;
// The shell wraps error text in these ANSI colour sequences, so expected outputs must carry them
// byte for byte around each error message.
const std::string kRed = "\033[31m";
const std::string kOff = "\033[0m";

// Finds " key=" with its leading space, so a key at the very start of the line is not found and
// gives "". The value runs to the next space, or to the line end when there is none (npos minus
// start makes substr take the rest). Example: in "blerf receiver packets=12 crc=0" with key
// "packets", start is at + 7 + 2, and the value is "12".
std::string field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) {
    return "";
  }
  const size_t start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// A missing key gives 0, which a wait_until predicate treats as "keep waiting". A value that is
// present but not a number makes stoull throw.
uint64_t number(const std::string& line, const std::string& key) {
  const std::string value = field(line, key);
  return value.empty() ? 0 : std::stoull(value);
}

// Each test gets a fresh simulator in its own state directory, a synced link, a shell session at
// its prompt, and a BLE service advertising as "Tools" with a battery service.
// expect_ble_service_works later checks that same setup.
class BleTools : public testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<SimProcess>(dir_.path());
    ASSERT_TRUE(sim_->wait_started()) << sim_->log();
    link_ = std::make_unique<Link>(SimTransport::connect(dir_.path(), kWait));
    client_ = std::make_unique<BleClient>(*link_);
    link_->start();
    // The link must be in sync before the board client or the shell session is created.
    ASSERT_TRUE(link_->wait_in_sync(kWait));
    board_ = std::make_unique<BoardClient>(dir_.path());
    session_ = std::make_unique<CliSession>(*link_);
    ASSERT_TRUE(session_->spawn(kWait));
    // Waiting for the first prompt lets each run() start from a prompt, which its echo search
    // relies on.
    ASSERT_TRUE(session_->wait_prompt(kWait)) << session_->output();
    // The BLE service advertises under a name of the host's.
    ASSERT_TRUE(client_->system(SystemCommand::kInit, kWait)->result);
    // Initialises the battery service with 42 for entry 0, so expect_ble_service_works has
    // something to read through 2A19.
    ASSERT_TRUE(client_->service(ServiceIndex::kBattery, ServiceCommand::kInit, {{0, {42}}}, kWait)
                    ->result);
    // The device name "Tools" is what the board's scan must report after every radio tool.
    ASSERT_TRUE(
        client_->system(SystemCommand::kSetDeviceName, kWait, {'T', 'o', 'o', 'l', 's'})->result);
    ASSERT_TRUE(client_->system(SystemCommand::kEnable, kWait)->result);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "vyxel-sim's log:\n" << sim_->log();
    }
    // Session and client are reset before the link they were built on. The remaining members are
    // then destroyed in reverse declaration order, with dir_ last.
    session_.reset();
    client_.reset();
    link_.reset();
  }

  // Types `line`; returns what it printed between its echo and the next prompt, without its last
  // line end. A status line printed while the line is typed comes before the echo (the shell
  // draws the prompt and the line again after it) and is skipped.
  std::string run(const std::string& line) {
    // Drops output buffered before this line, so the text searched below holds only this command's
    // output.
    session_->take_output();
    EXPECT_TRUE(session_->type(line + "\r", kWait));
    EXPECT_TRUE(session_->wait_prompt(kWait)) << line << ": " << session_->output();
    const std::string text = session_->take_output();
    const std::string echo = line + "\r\n";
    const size_t at = text.find(echo);
    // The last line end is the one just before the new prompt. If it is the echo's own, end falls
    // below at + echo.size() and a silent command yields "". Example: "> stop\r\n> " gives "".
    const size_t end = text.rfind("\r\n");
    if (at == std::string::npos || end == std::string::npos || end < at + echo.size()) {
      return "";
    }
    const size_t start = at + echo.size();
    std::string out = text.substr(start, end - start);
    // One more trailing line end is removed. Example: "Tx mode stopped\r\n\r\n> " first gives "Tx
    // mode stopped\r\n", then "Tx mode stopped".
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) {
      out.resize(out.size() - 2);
    }
    return out;
  }

  // Sends a command to the board and returns what wait_for gives back for `answer`; callers use it
  // as the board's answering line.
  std::string board(const std::string& line, const std::string& answer) {
    board_->send_line(line);
    return board_->wait_for(answer, true, kWait);
  }

  // The BLE service is back: advertising under its name, connectable, its battery readable.
  void expect_ble_service_works() {
    // Waits for the simulator to log that BLE was set up again before asking for status, so the
    // status reflects the restored service.
    ASSERT_NE(sim_->wait_for_line("Radio back: BLE set up again", kWait), "") << sim_->log();
    std::optional<Status> s = client_->status(kWait);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, ServiceState::kAdvertising);
    const std::string adv = board("ble scan 0.5", "ble adv");
    EXPECT_EQ(field(adv, "name"), "Tools") << adv;
    // Waits for the scan to finish so the connect that follows doesn't overlap it.
    EXPECT_NE(board_->wait_for("ble scan done", true, kWait), "");
    // rfind(prefix, 0) == 0 is a starts-with check.
    EXPECT_EQ(board("ble connect", "ble connected").rfind("ble connected", 0), 0u);
    EXPECT_EQ(board("ble discover", "ble discover done").rfind("ble discover done", 0), 0u);
    EXPECT_EQ(board("ble read 2A19", "ble read").rfind("ble read 0x", 0), 0u);
    // Reason 0x16 is the Bluetooth code for a link ended by the local host.
    EXPECT_EQ(board("ble disconnect", "ble disconnected"), "ble disconnected reason=0x16");
  }

  // Declared first, so the state directory outlives the simulator and every client that uses its
  // path.
  StateDir dir_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<Link> link_;
  std::unique_ptr<BleClient> client_;
  std::unique_ptr<BoardClient> board_;
  std::unique_ptr<CliSession> session_;
};

TEST_F(BleTools, BleTestChecksArgumentsAndItsPacketsAreCountedOnTheAir) {
  const std::string start = run("ble_test");
  EXPECT_EQ(start.rfind("Wi-Fi initialization is successful\r\nFirmware version is: ", 0), 0u)
      << start;
  EXPECT_NE(start.find("Local device address "), std::string::npos) << start;
  EXPECT_NE(start.find("|  Welcome to BLE Test shell!  |"), std::string::npos) << start;
  const std::string channel_usage =
      "Usage: channel <0..39>\r\n  BLE channels 2402MHz to 2480MHz with 2MHz spacing";
  struct Case {
    const char* line;
    std::string output;
  };
  // The cases run in order and depend on the tool's state: stop before tx is refused, and channel
  // 6 and rx are refused while tx runs. Channel 5 is reported as 2402 + 2×5 = 2412 MHz.
  const std::vector<Case> cases = {
      {"channel 40",
       kRed + "argument out of bounds; expected >= 0, <= 39\r\n" + kOff + channel_usage},
      {"channel x", kRed + "expected numeric argument\r\n" + kOff + channel_usage},
      {"payload_len 0",
       kRed + "argument out of bounds; expected >= 1, <= 251\r\n" + kOff +
           "Usage: payload_len <1..251>\r\n  Payload length"},
      {"stop", kRed + "Invalid state" + kOff},
      {"channel 5", ""},
      {"phy_rate 1", ""},
      {"payload_len 37", ""},
      {"payload_type 3", ""},
      {"tx",
       "Tx test mode started. Channel:2412Mhz, Phy:2Mbps, Payload_len:37, "
       "Payload_type:PRBS15"},
      {"channel 6", kRed + "invalid state 1; expected to be in state 0\r\n" + kOff + channel_usage},
      {"rx", kRed + "Invalid state" + kOff},
  };
  // The board starts listening on channel 5 before tx starts, so the device's packets are not
  // missed.
  board("blerf listen 5", "blerf listening");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(c.line), c.output);
  }
  // The board's receiver on channel 5 hears the test packets.
  EXPECT_TRUE(wait_until(
      [&] { return number(board("blerf receiver", "blerf receiver"), "packets") > 10; }, kWait));
  EXPECT_EQ(run("stop"), "Tx mode stopped");
  // Receiving: the board's transmitter sends on channel 5.
  board("blerf send 5 pps=500", "blerf sending");
  EXPECT_EQ(run("rx"), "Rx test mode started. Channel:2412Mhz, Phy:2Mbps");
  // At 500 packets per second, 300 ms leaves room for about 150 packets before stop.
  std::this_thread::sleep_for(300ms);
  const std::string stopped = run("stop");
  ASSERT_EQ(stopped.rfind("Rx mode stopped, number of packets: ", 0), 0u) << stopped;
  // The packet count is the text after the last space of the stop line.
  EXPECT_GT(std::stoi(stopped.substr(stopped.rfind(' ') + 1)), 0) << stopped;
  board("blerf send off", "blerf sending off");
  // Only checks that exit was not refused; the tool's closing output is not compared.
  EXPECT_EQ(run("exit").find("Invalid"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(expect_ble_service_works());
}

TEST_F(BleTools, BlePerTestReportsStatisticsOfItsBurstsAndOfWhatItHears) {
  const std::string start = run("ble_per_test");
  EXPECT_EQ(start.rfind("Wireless Initialization Success\r\nSet Region Success\r\nDisable WLAN "
                        "radio success\r\nFirmware version is: ",
                        0),
            0u)
      << start;
  EXPECT_NE(start.find("Local name set to: BLE_PERIPHERAL\r\nstart_app: 1\r\n"), std::string::npos)
      << start;
  EXPECT_NE(start.find("|  Welcome to BLE PER shell!  |"), std::string::npos) << start;
  const std::string power_usage =
      "Usage: tx_power <1..10 | 127>\r\n  Transmit power\r\n  1..10: 1dBm..10dBm, 127: Max Power "
      "Supported by Country region";
  struct Case {
    const char* line;
    std::string output;
  };
  // tx_power accepts 1 to 10 and also 127, so 126 is refused while 127 is accepted.
  const std::vector<Case> cases = {
      {"mode 3",
       kRed + "argument out of bounds; expected >= 0, <= 2\r\n" + kOff +
           "Usage: mode <0..3>\r\n  Transmit mode\r\n  0: Burst, 1: Continuous 2: Cw"},
      {"tx_power 11",
       kRed + "argument out of bounds; expected >= 1, <= 10\r\n" + kOff + power_usage},
      {"tx_power 126",
       kRed + "argument out of bounds; expected >= 1, <= 10\r\n" + kOff + power_usage},
      {"tx_power 127", "Tx power set to 127"},
      {"tx_power 10", "Tx power set to 10"},
      {"hopping 2", "Hopping set to 2"},
      {"hopping 0", "Hopping set to 0"},
      {"channel 7", "BLE channel set to 7"},
      {"phy_rate 0", "PHY rate set to 0"},
      {"payload_len 255", "Payload length set to 255"},
      {"payload_type 7", "Payload type set to 7"},
      {"stop", "Invalid state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(c.line), c.output);
  }
  // Listens on channel 7, the channel set in the cases above.
  board("blerf listen 7", "blerf listening");
  const std::string tx = run("tx");
  EXPECT_EQ(
      tx.rfind("BLE PER test Tx started\r\ncmd id: 0x13\r\nenable: 1\r\naccess_addr: "
               "0x71764129\r\npkt_len: 255\r\nphy_rate: 1\r\nrx_chnl_num: 7\r\ntx_chnl_num: 7",
               0),
      0u)
      << tx;
  // A channel change is refused while the PER transmitter runs.
  EXPECT_EQ(run("channel 8"),
            kRed + "invalid state 1; expected to be in state 0\r\n" + kOff +
                "Usage: channel <0..39>\r\n  BLE channels 2402MHz to 2480MHz "
                "with 2MHz spacing");
  // The status thread prints what went out every 500 ms.
  ASSERT_TRUE(session_->wait_for("tx_dones: ", kWait)) << session_->output();
  EXPECT_TRUE(wait_until(
      [&] { return number(board("blerf receiver", "blerf receiver"), "packets") > 0; }, kWait));
  EXPECT_EQ(run("stop"), "BLE PER test Tx stopped");
  // Receiving what the board sends on channel 7, a tenth of it bad.
  board("blerf send 7 pps=1000 error=100", "blerf sending");
  EXPECT_EQ(run("rx").rfind("BLE PER test Rx started\r\ncmd id: 0x14\r\nenable: 1\r\n", 0), 0u);
  // CRC failures are counted because part of the board's packets are sent bad.
  ASSERT_TRUE(session_->wait_for("crc_fail_cnt: ", kWait)) << session_->output();
  ASSERT_TRUE(session_->wait_for("rssi: -40", kWait)) << session_->output();
  EXPECT_EQ(run("stop"), "BLE PER test Rx stopped");
  // Continuous mode: no packets, so no statistics.
  EXPECT_EQ(run("mode 1"), "Transmit mode set to 1");
  EXPECT_EQ(run("tx").rfind("BLE PER test Tx started", 0), 0u);
  // Clears the output so the check below sees only what follows tx. 1500 ms spans three 500 ms
  // status periods with no statistics printed.
  session_->take_output();
  EXPECT_FALSE(session_->wait_for("Tx Stats", 1500ms)) << session_->output();
  EXPECT_EQ(run("stop"), "BLE PER test Tx stopped");
  board("blerf send off", "blerf sending off");
  run("exit");
  // Waits for the Wi-Fi shutdown the PER tool logs on exit before checking the BLE service.
  ASSERT_NE(sim_->wait_for_line("Wi-Fi deinit status: 0x00000000", kWait), "");
  ASSERT_NO_FATAL_FAILURE(expect_ble_service_works());
}

TEST_F(BleTools, TheBleServiceWorksAfterAWifiRadioTool) {
  const std::string start = run("wifi_rf_test");
  EXPECT_NE(start.find("start_app: 1"), std::string::npos) << start;
  // While the Wi-Fi tool runs, the BLE service is set up but reports kReady, not advertising.
  // Advertising is expected again only after exit.
  std::optional<Status> s = client_->status(kWait);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, ServiceState::kReady);
  run("exit");
  ASSERT_NO_FATAL_FAILURE(expect_ble_service_works());
}

}  // namespace

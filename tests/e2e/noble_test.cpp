// The simulated co-processor and an independent BLE stack: noble (npm @stoprocent/noble over its
// HCI UART transport, installed by the fixture noble_install) is the central, through vyxel-sim's
// HCI controller (--hci, a pseudo-terminal). The firmware's BLE service is driven through the host
// library as the host controller drives it; the demos run in a shell session over the link.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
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

constexpr auto kWait = 60s;
const char kNordicService[] = "6e400001b5a3f393e0a9e50e24dcca9e";
const char kNordicRx[] = "6e400002b5a3f393e0a9e50e24dcca9e";
const char kNordicTx[] = "6e400003b5a3f393e0a9e50e24dcca9e";
const char kHm10Tx[] = "0000ffe100001000800000805f9b34fb";

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<uint8_t> bytes_of(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(std::toupper(c));
  });
  return text;
}

// The value of `key=` in a line ("" when absent).
std::string field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) {
    return "";
  }
  const size_t start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// noble's central script (tests/noble/central.mjs) on the HCI controller's port.
class Noble : public ChildProcess {
 public:
  explicit Noble(const std::string& port)
      : ChildProcess({"/usr/bin/env",
                      "BLUETOOTH_HCI_SOCKET_UART_PORT=" + port,
                      "node",
                      std::string(NOBLE_DIR) + "/central.mjs"},
                     options()) {}

  // The next line starting with `prefix` (or an error line), "" at the deadline.
  std::string until(const std::string& prefix, std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::optional<std::string> line = next_line(std::max(left, 0ms));
      if (!line) {
        return "";
      }
      if (line->rfind(prefix, 0) == 0 || line->rfind("error", 0) == 0) {
        return *line;
      }
    }
  }

  // Sends a command and returns its answer (the first line starting with `answer`).
  std::string run(const std::string& command, const std::string& answer) {
    EXPECT_TRUE(write_input(command + "\n")) << command;
    return until(answer);
  }

 private:
  static ChildOptions options() {
    ::signal(SIGPIPE, SIG_IGN);  // a script that died must fail the test, not end it
    ChildOptions o;
    o.input_pipe = true;
    o.keep_newline = false;
    o.err = ChildOptions::Stderr::kMerge;
    return o;
  }
};

class NobleFixture : public testing::Test {
 protected:
  void SetUp() override {
    port_ = dir_.path() + "/hci";
    sim_ = std::make_unique<SimProcess>(dir_.path(), std::vector<std::string>{"--hci", port_});
    ASSERT_TRUE(sim_->wait_started()) << sim_->log();
    link_ = std::make_unique<Link>(SimTransport::connect(dir_.path(), kWait));
    client_ = std::make_unique<BleClient>(*link_);
    link_->start();
    ASSERT_TRUE(link_->wait_in_sync(kWait));
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "vyxel-sim's log:\n" << sim_->log();
      if (noble_) {
        std::cerr << "noble:\n" << noble_->output_now();
      }
    }
    noble_.reset();
    session_.reset();
    client_.reset();
    link_.reset();
  }

  // A fresh noble, powered on; returns its address.
  std::string start_noble() {
    noble_ = std::make_unique<Noble>(port_);
    const std::string ready = noble_->until("ready");
    EXPECT_EQ(ready.rfind("ready ", 0), 0u) << ready << noble_->output_now();
    return ready.size() > 6 ? ready.substr(6) : "";
  }

  Status status() {
    std::optional<Status> s = client_->status(kWait);
    EXPECT_TRUE(s) << "no status";
    return s.value_or(Status{});
  }

  // The next status report in `state`, skipping others.
  bool wait_status(ServiceState state) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      std::optional<BleClient::Event> e = client_->wait_event(1s);
      if (e && e->kind == BleClient::Event::Kind::kStatus && e->status.state == state) {
        return true;
      }
    }
    return false;
  }

  std::optional<BleClient::Event> event(BleClient::Event::Kind kind) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      std::optional<BleClient::Event> e = client_->wait_event(1s);
      if (e && e->kind == kind) {
        return e;
      }
    }
    return std::nullopt;
  }

  // Init, the five services (device information and battery filled), the name, Enable.
  void start_ble(const std::string& name) {
    ASSERT_TRUE(client_->system(SystemCommand::kInit, kWait)->result);
    const std::vector<Value> values[kServiceCount] = {
        {{0, bytes_of("SN-0042")}, {1, bytes_of("r5k-B")}, {2, bytes_of("1.4.2")}},
        {{0, {87}}, {1, {0x01, 0x02, 0x03}}},
        {},
        {},
        {}};
    for (size_t i = 0; i < kServiceCount; i++) {
      std::optional<Frame> r =
          client_->service(static_cast<ServiceIndex>(i), ServiceCommand::kInit, values[i], kWait);
      ASSERT_TRUE(r && r->result) << i;
    }
    ASSERT_TRUE(client_->system(SystemCommand::kSetDeviceName, kWait, bytes_of(name))->result);
    ASSERT_TRUE(client_->system(SystemCommand::kEnable, kWait)->result);
    EXPECT_EQ(status().state, ServiceState::kAdvertising);
  }

  // noble finds the firmware's peripheral by its name, connects (the status follows), reads the
  // battery level and leaves again.
  void expect_ble_service_works(const std::string& name) {
    const std::string address = start_noble();
    const std::string found = noble_->run("scan " + name, "found");
    ASSERT_EQ(field(found, "name"), name) << found;
    EXPECT_EQ(noble_->run("connect", "connected"), "connected");
    ASSERT_TRUE(wait_status(ServiceState::kConnected));
    EXPECT_EQ(upper(status().address), upper(address));
    EXPECT_NE(noble_->run("discover", "discovered").find("discovered 7 services"),
              std::string::npos);
    EXPECT_EQ(noble_->run("read 2a19", "read"), "read 2a19 57");
    EXPECT_EQ(noble_->run("disconnect", "disconnected").rfind("disconnected", 0), 0u);
    ASSERT_TRUE(wait_status(ServiceState::kAdvertising));
    noble_->run("quit", "never");
  }

  // A shell session over the link, at its prompt.
  void open_session() {
    session_ = std::make_unique<CliSession>(*link_);
    ASSERT_TRUE(session_->spawn(kWait));
    ASSERT_TRUE(session_->wait_prompt(kWait)) << session_->output();
    session_->take_output();
  }

  StateDir dir_;
  std::string port_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<Link> link_;
  std::unique_ptr<BleClient> client_;
  std::unique_ptr<CliSession> session_;
  std::unique_ptr<Noble> noble_;
};

TEST_F(NobleFixture, NobleFindsConnectsDiscoversReadsPairsIsNotifiedAndWrites) {
  ASSERT_NO_FATAL_FAILURE(start_ble("Noble-Desk"));
  const std::string address = start_noble();
  EXPECT_EQ(address, "02:56:59:58:48:43");

  const std::string found = noble_->run("scan Noble-Desk", "found");
  EXPECT_EQ(field(found, "connectable"), "true") << found;
  EXPECT_EQ(status().state, ServiceState::kAdvertising);

  ASSERT_EQ(noble_->run("connect", "connected"), "connected");
  std::optional<BleClient::Event> e = event(BleClient::Event::Kind::kStatus);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status.state, ServiceState::kConnected);
  const Status connected = status();
  EXPECT_EQ(connected.state, ServiceState::kConnected);
  EXPECT_EQ(connected.pairing, PairingState::kNotPaired);
  EXPECT_EQ(upper(connected.address), upper(address));

  // Every service and characteristic: the network processor's two services, then the host's
  // five.
  ASSERT_EQ(noble_->run("discover", "discovered"), "discovered 7 services 13 characteristics");
  const std::vector<std::string>& lines = noble_->lines();
  auto seen = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(seen("service 180a"));
  EXPECT_TRUE(seen("char 180f 2a19 read,notify"));
  EXPECT_TRUE(seen(std::string("char ") + kNordicService + " " + kNordicRx + " write"));
  EXPECT_TRUE(seen(std::string("char ") + kNordicService + " " + kNordicTx + " read,indicate"));

  // What the host filled: Device Information and Battery.
  struct Read {
    const char* uuid;
    std::string value;
  };
  const Read reads[] = {{"2a25", hex(bytes_of("SN-0042"))},
                        {"2a27", hex(bytes_of("r5k-B"))},
                        {"2a26", hex(bytes_of("1.4.2"))},
                        {"2a19", "57"},
                        {"2bed", "010203"},
                        {"2a00", hex(bytes_of("Noble-Desk"))}};
  for (const Read& r : reads) {
    SCOPED_TRACE(r.uuid);
    EXPECT_EQ(noble_->run(std::string("read ") + r.uuid, "read"),
              std::string("read ") + r.uuid + " " + r.value);
  }

  // noble pairs (legacy Just Works, bonding): the link is encrypted, the co-processor hands over
  // its long-term key and keeps the bond, and everything below runs on the encrypted link.
  const std::string paired = noble_->run("pair", "paired");
  EXPECT_EQ(paired.rfind("paired ltk=", 0), 0u) << paired;
  EXPECT_EQ(field(paired, "ltk").size(), 32u) << paired;
  EXPECT_EQ(field(paired, "rand").size(), 16u) << paired;
  ASSERT_NE(sim_->wait_for_line("Security data saved", kWait), "");
  EXPECT_EQ(status().pairing, PairingState::kPaired);

  // The host sends a full MTU's payload (ATT MTU 240: 237 bytes, all UART TX holds) on UART TX
  // (indications), as much as the HM-10 port holds (notifications), then more: noble receives
  // every value whole, in order (each crosses the HCI in several ACL packets).
  ASSERT_EQ(noble_->run(std::string("subscribe ") + kNordicTx, "subscribed"),
            std::string("subscribed ") + kNordicTx);
  ASSERT_EQ(noble_->run(std::string("subscribe ") + kHm10Tx, "subscribed"),
            std::string("subscribed ") + kHm10Tx);
  ASSERT_NE(sim_->wait_for_line("HM10 Tx: client configuration 1", kWait), "");
  std::vector<uint8_t> long_value;
  for (int i = 0; i < 237; i++) {
    long_value.push_back(static_cast<uint8_t>('A' + i % 26));
  }
  struct Port {
    ServiceIndex service;
    const char* uuid;
    size_t capacity;
  };
  for (const Port& port : {Port{ServiceIndex::kNordicUart, kNordicTx, 237},
                           Port{ServiceIndex::kHm10Uart, kHm10Tx, 100}}) {
    SCOPED_TRACE(port.uuid);
    long_value.resize(port.capacity);
    std::vector<uint8_t> second(60, 0x5A);
    for (std::vector<uint8_t>* value : {&long_value, &second}) {
      std::optional<Frame> sent =
          client_->service(port.service, ServiceCommand::kUpdate, {{1, *value}}, kWait);
      ASSERT_TRUE(sent);
      ASSERT_TRUE(sent->result) << std::string(sent->data.begin(), sent->data.end());
    }
    std::string received;
    std::vector<size_t> pieces;
    const std::string prefix = std::string("data ") + port.uuid + " ";
    while (received.size() < 2 * (long_value.size() + second.size())) {
      const std::string line = noble_->until(prefix);
      ASSERT_EQ(line.rfind(prefix, 0), 0u) << line << " after " << received.size() / 2;
      pieces.push_back((line.size() - prefix.size()) / 2);
      received += line.substr(prefix.size());
    }
    EXPECT_EQ(pieces, (std::vector<size_t>{port.capacity, 60}));
    EXPECT_EQ(received, hex(long_value) + hex(second));
  }

  // noble writes UART RX: the host library receives it on channel 5.
  const std::vector<uint8_t> written = bytes_of("Hello from noble over HCI");
  ASSERT_TRUE(noble_->write_input(std::string("write ") + kNordicRx + " " + hex(written) + "\n"));
  std::optional<BleClient::Event> write = event(BleClient::Event::Kind::kWrite);
  ASSERT_TRUE(write);
  EXPECT_EQ(write->service, ServiceIndex::kNordicUart);
  ASSERT_EQ(write->values.size(), 1u);
  EXPECT_EQ(write->values[0].bytes, written);
  // The host's acknowledgement answers noble's write.
  EXPECT_EQ(noble_->until("written"), std::string("written ") + kNordicRx);

  EXPECT_EQ(noble_->run("disconnect", "disconnected").rfind("disconnected", 0), 0u);
  e = event(BleClient::Event::Kind::kStatus);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status.state, ServiceState::kAdvertising);
  const Status after = status();
  EXPECT_EQ(after.state, ServiceState::kAdvertising);
  EXPECT_EQ(after.address, "");

  // The controller dropped nothing noble sent.
  BoardClient board(dir_.path());
  board.send_line("hci");
  const std::string hci = board.wait_for("hci ", true, kWait);
  EXPECT_EQ(field(hci, "acl_dropped"), "0") << hci;
  EXPECT_EQ(field(hci, "unknown"), "0") << hci;
  EXPECT_EQ(field(hci, "garbage"), "0") << hci;
  EXPECT_EQ(client_->unexpected_frames(), 0u);
}

TEST_F(NobleFixture, AValueLongerThanTheMtuArrivesInMtuSizedPieces) {
  ASSERT_NO_FATAL_FAILURE(start_ble("Small-Mtu"));
  start_noble();
  ASSERT_NE(noble_->run("scan Small-Mtu", "found"), "");
  // noble offers an ATT MTU of 64: 61 bytes of value per notification.
  ASSERT_EQ(noble_->run("connect 64", "connected"), "connected");
  ASSERT_TRUE(wait_status(ServiceState::kConnected));
  ASSERT_NE(sim_->wait_for_line("Max payload size: 61", kWait), "");
  ASSERT_EQ(noble_->run("discover", "discovered"), "discovered 7 services 13 characteristics");
  ASSERT_EQ(noble_->run(std::string("subscribe ") + kHm10Tx, "subscribed"),
            std::string("subscribed ") + kHm10Tx);
  ASSERT_NE(sim_->wait_for_line("HM10 Tx: client configuration 1", kWait), "");
  std::vector<uint8_t> value;
  for (int i = 0; i < 100; i++) {
    value.push_back(static_cast<uint8_t>(i));
  }
  std::optional<Frame> sent =
      client_->service(ServiceIndex::kHm10Uart, ServiceCommand::kUpdate, {{1, value}}, kWait);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(sent->result) << std::string(sent->data.begin(), sent->data.end());
  const std::string prefix = std::string("data ") + kHm10Tx + " ";
  std::string received;
  std::vector<size_t> pieces;
  while (received.size() < 2 * value.size()) {
    const std::string line = noble_->until(prefix);
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line << " after " << received.size() / 2;
    pieces.push_back((line.size() - prefix.size()) / 2);
    received += line.substr(prefix.size());
  }
  EXPECT_EQ(pieces, (std::vector<size_t>{61, 39}));
  EXPECT_EQ(received, hex(value));
  EXPECT_EQ(noble_->run("disconnect", "disconnected").rfind("disconnected", 0), 0u);
  ASSERT_TRUE(wait_status(ServiceState::kAdvertising));
}

TEST_F(NobleFixture, NobleSeesTheIBeaconAndUsesTheEchoServiceThenTheBleServiceWorks) {
  ASSERT_NO_FATAL_FAILURE(start_ble("Desk-Demo"));
  ASSERT_NO_FATAL_FAILURE(open_session());

  // The iBeacon: advertising data and scan response as set.
  ASSERT_TRUE(session_->type("ble_ibeacon\r", kWait));
  ASSERT_TRUE(session_->wait_for("Set Scan Response Data Success", kWait)) << session_->output();
  // The BLE service paused for the tool, and said so.
  ASSERT_TRUE(wait_status(ServiceState::kReady));
  start_noble();
  const std::string beacon = noble_->run("scan iBeaconVYX", "found");
  EXPECT_EQ(field(beacon, "ibeacon"), "FB0B57A2-8228-44CD-913A-94A122BA1206,4386,13124,51")
      << beacon;
  EXPECT_EQ(field(beacon, "connectable"), "true") << beacon;
  // Connectable: a connection is shown, and advertising starts again after it.
  ASSERT_EQ(noble_->run("connect", "connected"), "connected");
  ASSERT_TRUE(session_->wait_for("Connected to address : 02:56:59:58:48:43 RSSI : -50", kWait))
      << session_->output();
  EXPECT_EQ(noble_->run("disconnect", "disconnected").rfind("disconnected", 0), 0u);
  ASSERT_TRUE(session_->wait_for("Disconnected", kWait)) << session_->output();
  noble_->run("quit", "never");
  session_->take_output();
  ASSERT_TRUE(session_->type("exit\r", kWait));
  ASSERT_TRUE(session_->wait_prompt(kWait)) << session_->output();
  ASSERT_NE(sim_->wait_for_line("Radio back: BLE set up again", kWait), "");
  ASSERT_TRUE(wait_status(ServiceState::kAdvertising));
  ASSERT_NO_FATAL_FAILURE(expect_ble_service_works("Desk-Demo"));

  // The echo service: what noble writes comes back as a notification.
  session_->take_output();
  ASSERT_TRUE(session_->type("ble_usart_echo\r", kWait));
  ASSERT_TRUE(session_->wait_for("Start advertising ... Local Name : VYX_Usart_Echo", kWait))
      << session_->output();
  start_noble();
  ASSERT_NE(noble_->run("scan VYX_Usart_Echo", "found"), "");
  ASSERT_EQ(noble_->run("connect", "connected"), "connected");
  ASSERT_EQ(noble_->run("discover", "discovered"), "discovered 3 services 5 characteristics");
  ASSERT_EQ(noble_->run(std::string("subscribe ") + kNordicTx, "subscribed"),
            std::string("subscribed ") + kNordicTx);
  // The write of the transmit characteristic's descriptor is answered and not echoed.
  EXPECT_EQ(noble_->until("data", 2s), "");
  for (const std::string text : {"echo me", "and me, a little longer: 0123456789"}) {
    SCOPED_TRACE(text);
    // The echo may come before or after the write's answer.
    ASSERT_TRUE(
        noble_->write_input(std::string("write ") + kNordicRx + " " + hex(bytes_of(text)) + "\n"));
    std::vector<std::string> got = {noble_->until(""), noble_->until("")};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(
        got,
        (std::vector<std::string>{std::string("data ") + kNordicTx + " " + hex(bytes_of(text)),
                                  std::string("written ") + kNordicRx}))
        << session_->output();
    EXPECT_TRUE(session_->wait_for("Received data: " + text, kWait)) << session_->output();
  }
  EXPECT_EQ(noble_->run("disconnect", "disconnected").rfind("disconnected", 0), 0u);
  noble_->run("quit", "never");
  ASSERT_TRUE(session_->type("exit\r", kWait));
  ASSERT_TRUE(session_->wait_prompt(kWait)) << session_->output();
  ASSERT_NE(sim_->wait_for_line("Radio back: BLE set up again", kWait), "");
  ASSERT_NO_FATAL_FAILURE(expect_ble_service_works("Desk-Demo"));
}

}  // namespace

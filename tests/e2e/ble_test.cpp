// The BLE peripheral end to end: vyxel-sim's BLE service, worker and simulated radio, driven
// through the host library on channel 5 as the host controller drives it, with the scripted
// central of the simulated air (board lines) as the peer.
#include "vyxel/link/ble.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/sim_process.h"
#include "vyxel/link/link.h"
#include "vyxel/link/sim_transport.h"

namespace {

using namespace std::chrono_literals;
using vyxel::link::Link;
using vyxel::link::SimTransport;
using namespace vyxel::link::ble;

constexpr auto kBoot = 30s;
constexpr auto kRequest = 20s;
constexpr auto kCentral = 30s;

const char kNordicRx[] = "6E400002-B5A3-F393-E0A9-E50E24DCCA9E";
const char kNordicTx[] = "6E400003-B5A3-F393-E0A9-E50E24DCCA9E";
const char kHm10Rx[] = "0000FFE2-0000-1000-8000-00805F9B34FB";
const char kHm10Tx[] = "0000FFE1-0000-1000-8000-00805F9B34FB";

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

// The word after "KEY=" in a line, or "".
std::string field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) {
    return "";
  }
  const size_t start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// The scripted central on the simulated air, through a board connection of its own.
class Central {
 public:
  explicit Central(const std::string& state_dir) : board_(state_dir) {}

  bool connected() const { return board_.connected(); }

  // Sends a line; returns the first answer starting with `answer`, or an error, or "" at the
  // deadline. Lines before it are kept in lines().
  std::string run(const std::string& line, const std::string& answer) {
    board_.send_line(line);
    return until({answer, "ble error", "error "});
  }

  // Waits for a line starting with one of `prefixes`.
  std::string until(const std::vector<std::string>& prefixes,
                    std::chrono::milliseconds timeout = kCentral) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::optional<std::string> line = board_.next_line(std::max(left, 0ms));
      if (!line) {
        return "";
      }
      lines_.push_back(*line);
      for (const std::string& prefix : prefixes) {
        if (line->rfind(prefix, 0) == 0) {
          return *line;
        }
      }
    }
  }

  // Every line of the central seen so far, then forgets them.
  std::vector<std::string> take_lines() {
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }

 private:
  BoardClient board_;
  std::vector<std::string> lines_;
};

// One simulated co-processor, the host library's link and BLE client on it, and the central.
class BleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<SimProcess>(dir_.path());
    ASSERT_TRUE(sim_->wait_started(kBoot)) << sim_->all_output();
    attach();
  }

  void TearDown() override {
    detach();
    if (HasFailure()) {
      std::cerr << "vyxel-sim's log:\n" << sim_->log();
    }
  }

  void attach() {
    link_ = std::make_unique<Link>(SimTransport::connect(dir_.path(), 10s));
    client_ = std::make_unique<BleClient>(*link_);
    link_->start();
    ASSERT_TRUE(link_->wait_in_sync(20s));
    central_ = std::make_unique<Central>(dir_.path());
    ASSERT_TRUE(central_->connected());
  }

  void detach() {
    central_.reset();
    client_.reset();
    link_.reset();
  }

  // A power cut and a new start on the same state directory.
  void restart() {
    detach();
    sim_->restart();
    ASSERT_TRUE(sim_->wait_started(kBoot)) << sim_->all_output();
    attach();
  }

  std::string log_line(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return without_colours(sim_->wait_for_line(text, timeout));
  }

  size_t count_log(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : sim_->lines()) {
      n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  Frame system(SystemCommand command, std::vector<uint8_t> data = {}) {
    std::optional<Frame> response = client_->system(command, kRequest, std::move(data));
    EXPECT_TRUE(response) << "no answer to " << to_string(command);
    return response.value_or(Frame{});
  }

  Status status() {
    std::optional<Status> s = client_->status(kRequest);
    EXPECT_TRUE(s) << "no status";
    return s.value_or(Status{});
  }

  // System Init, the five services with these device information texts and battery level, and
  // Enable.
  void start_ble() {
    ASSERT_TRUE(system(SystemCommand::kInit).result);
    const std::vector<Value> values[kServiceCount] = {
        {{0, bytes_of("SN-0042")}, {1, bytes_of("r5k-B")}, {2, bytes_of("1.4.2")}},
        {{0, {87}}, {1, {0x01, 0x02, 0x03}}},
        {},
        {},
        {}};
    for (size_t i = 0; i < kServiceCount; i++) {
      std::optional<Frame> r = client_->service(
          static_cast<ServiceIndex>(i), ServiceCommand::kInit, values[i], kRequest);
      ASSERT_TRUE(r) << i;
      EXPECT_TRUE(r->result) << i << ": " << std::string(r->data.begin(), r->data.end());
    }
    ASSERT_TRUE(system(SystemCommand::kEnable).result);
  }

  // The next event of `kind`, skipping others.
  std::optional<BleClient::Event> event(BleClient::Event::Kind kind) {
    const auto end = std::chrono::steady_clock::now() + kRequest;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        return std::nullopt;
      }
      std::optional<BleClient::Event> e = client_->wait_event(left);
      if (e && e->kind == kind) {
        return e;
      }
    }
  }

  // Connects the central and waits for the SetStatus report; returns the "ble connected" line.
  std::string connect(const std::string& how = "") {
    const std::string line = central_->run("ble connect" + how, "ble connected");
    EXPECT_EQ(line.rfind("ble connected", 0), 0u) << line;
    std::optional<BleClient::Event> e = event(BleClient::Event::Kind::kStatus);
    EXPECT_TRUE(e && e->status.state == ServiceState::kConnected);
    // The link is tuned before anything else: its MTU exchange answered.
    EXPECT_NE(central_->until({"ble mtu"}), "");
    return line;
  }

  void disconnect() {
    EXPECT_EQ(central_->run("ble disconnect", "ble disconnected"), "ble disconnected reason=0x16");
    std::optional<BleClient::Event> e = event(BleClient::Event::Kind::kStatus);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status.state, ServiceState::kAdvertising);
    EXPECT_EQ(e->status.address, "");
  }

  std::string identity() {
    const std::string line = central_->run("ble status", "ble status");
    return field(line, "identity");
  }

  StateDir dir_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<Link> link_;
  std::unique_ptr<BleClient> client_;
  std::unique_ptr<Central> central_;
};

TEST_F(BleFixture, StatusBeforeInitAndMalformedFramesAreDropped) {
  // Before Init: Reset, pairing unknown; commands that need the worker answer false.
  Status s = status();
  EXPECT_EQ(s.state, ServiceState::kReset);
  EXPECT_EQ(s.pairing, PairingState::kUnknown);
  EXPECT_FALSE(system(SystemCommand::kEnable).result);

  auto frame = [](Source source,
                  FrameType type,
                  uint8_t command,
                  uint16_t service,
                  std::vector<uint8_t> data = {}) {
    Frame f;
    f.source = source;
    f.type = type;
    f.command = command;
    f.service_index = service;
    f.result = true;
    f.data = std::move(data);
    return encode_frame(f);
  };
  std::vector<uint8_t> beyond = frame(Source::kSystem, FrameType::kRequest, 4, 0, {1, 2, 3});
  beyond[8] = 100;  // data_size says 100, 3 bytes follow
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    const char* log;
  };
  const Case cases[] = {
      {"too short", {1, 1, 4, 0, 0}, "Dropping frame of 5 bytes: too short"},
      {"500 bytes",
       frame(Source::kSystem, FrameType::kRequest, 4, 0, std::vector<uint8_t>(488)),
       "Dropping frame of 500 bytes: too long"},
      {"data beyond", beyond, "Dropping frame of 15 bytes: data beyond the frame"},
      {"source 0",
       frame(Source::kUnknown, FrameType::kRequest, 4, 0),
       "Dropping frame of 12 bytes: unknown source"},
      {"source 3",
       frame(static_cast<Source>(3), FrameType::kRequest, 4, 0),
       "Dropping frame of 12 bytes: unknown source"},
      {"type 0",
       frame(Source::kSystem, FrameType::kUnknown, 4, 0),
       "Dropping frame of 12 bytes: unknown frame type"},
      {"command 0",
       frame(Source::kSystem, FrameType::kRequest, 0, 0),
       "Dropping frame of 12 bytes: unknown command"},
      {"command 8",
       frame(Source::kSystem, FrameType::kRequest, 8, 0),
       "Dropping frame of 12 bytes: unknown command"},
      {"SetStatus",
       frame(Source::kSystem, FrameType::kRequest, 5, 0),
       "Dropping frame of 12 bytes: SetStatus from the host"},
      {"service 5",
       frame(Source::kService, FrameType::kRequest, 3, 5, {0}),
       "Dropping frame of 13 bytes: unknown service index"},
      {"service command 4",
       frame(Source::kService, FrameType::kRequest, 4, 1, {0}),
       "Dropping frame of 13 bytes: unknown command"},
      // Well formed, but nothing waits for it: an acknowledgement before Init.
      {"acknowledgement",
       frame(Source::kService, FrameType::kResponse, 3, 2, {1, 0}),
       "Recv confirmation for 0000 before Init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client_->send_raw(c.payload, kRequest));
    EXPECT_NE(log_line(c.log), "");
  }
  // A host response to a system command is accepted without an answer.
  Frame response;
  response.source = Source::kSystem;
  response.type = FrameType::kResponse;
  response.command = static_cast<uint8_t>(SystemCommand::kGetStatus);
  EXPECT_FALSE(client_->exchange(response, 1s));

  // Still running: Init works, and a service Init without data is refused with its text.
  EXPECT_TRUE(system(SystemCommand::kInit).result);
  Frame empty;
  empty.source = Source::kService;
  empty.type = FrameType::kRequest;
  empty.command = static_cast<uint8_t>(ServiceCommand::kInit);
  empty.service_index = static_cast<uint16_t>(ServiceIndex::kBattery);
  empty.result = true;
  std::optional<Frame> refused = client_->exchange(empty, kRequest);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->result);
  EXPECT_EQ(std::string(refused->data.begin(), refused->data.end()), "Empty init data");
  // Init leaves the state as it was: still Reset, so pairing is not told.
  s = status();
  EXPECT_EQ(s.state, ServiceState::kReset);
  EXPECT_EQ(s.pairing, PairingState::kUnknown);
}

TEST_F(BleFixture, CentralSeesConnectsDiscoversReadsIsNotifiedAndWrites) {
  start_ble();
  ASSERT_TRUE(system(SystemCommand::kSetDeviceName, bytes_of("Desk-42")).result);
  const std::string adv = central_->run("ble scan 0.5", "ble adv");
  EXPECT_NE(adv.find(" public connectable "), std::string::npos) << adv;
  EXPECT_EQ(field(adv, "name"), "Desk-42") << adv;
  EXPECT_EQ(central_->until({"ble scan done"}), "ble scan done 1");

  connect(" mtu=64");
  const Status connected = status();
  EXPECT_EQ(connected.state, ServiceState::kConnected);
  EXPECT_EQ(connected.pairing, PairingState::kNotPaired);
  EXPECT_EQ(connected.address, identity());

  // The five services in their shapes, after the network processor's own two.
  ASSERT_EQ(central_->run("ble discover", "ble discover done"),
            "ble discover done 7 services 13 characteristics");
  std::vector<std::string> shape;
  for (const std::string& line : central_->take_lines()) {
    if (line.rfind("ble service", 0) == 0 || line.rfind("ble char", 0) == 0 ||
        line.rfind("ble desc", 0) == 0) {
      // Without "ble service" and the handles.
      std::string words;
      size_t at = line.find(' ', 4) + 1;
      while (at != 0 && at < line.size()) {
        const size_t end = line.find(' ', at);
        const std::string word = line.substr(at, end == std::string::npos ? end : end - at);
        if (word.rfind("0x", 0) != 0) {
          words += (words.empty() ? "" : " ") + word;
        }
        at = end == std::string::npos ? 0 : end + 1;
      }
      shape.push_back(words);
    }
  }
  const std::vector<std::string> expected = {"1800",
                                             "2A00 read",
                                             "2A01 read",
                                             "1801",
                                             "2A05 indicate",
                                             "2902",
                                             "180A",
                                             "2A25 read",
                                             "2A27 read",
                                             "2A26 read",
                                             "180F",
                                             "2A19 read,notify",
                                             "2902",
                                             "2BED read,notify",
                                             "2902",
                                             "6E400001-B5A3-F393-E0A9-E50E24DCCA9E",
                                             std::string(kNordicRx) + " write",
                                             std::string(kNordicTx) + " read,indicate",
                                             "2902",
                                             "0000FFE0-0000-1000-8000-00805F9B34FB",
                                             std::string(kHm10Rx) + " read,write",
                                             std::string(kHm10Tx) + " read,notify",
                                             "2902",
                                             "AF569D00-716A-452D-BE64-66E465766C29",
                                             "AF569D01-716A-452D-BE64-66E465766C29 read,indicate",
                                             "2902"};
  EXPECT_EQ(shape, expected);

  // What the host filled.
  struct Read {
    const char* target;
    std::string value;
  };
  const Read reads[] = {{"2A25", hex(bytes_of("SN-0042"))},
                        {"2A27", hex(bytes_of("r5k-B"))},
                        {"2A26", hex(bytes_of("1.4.2"))},
                        {"2A19", "57"},
                        {"2BED", "010203"},
                        {"2A00", hex(bytes_of("Desk-42"))}};
  for (const Read& r : reads) {
    SCOPED_TRACE(r.target);
    const std::string line = central_->run(std::string("ble read ") + r.target, "ble read");
    EXPECT_EQ(line.substr(0, line.find(" \"")).substr(16), r.value) << line;
  }

  // A value longer than the MTU goes out in MTU-sized pieces (MTU 64: 61 bytes each), in order.
  EXPECT_EQ(central_->run(std::string("ble subscribe ") + kNordicTx + " indicate", "ble subscribe"),
            "ble subscribe 0x001D indicate ok");
  // The peer's subscription reaches the characteristic after the write's answer.
  ASSERT_NE(log_line("Uart Tx: client configuration 2"), "");
  std::vector<uint8_t> long_value;
  for (int i = 0; i < 200; i++) {
    long_value.push_back(static_cast<uint8_t>('A' + i % 26));
  }
  std::optional<Frame> set = client_->service(
      ServiceIndex::kNordicUart, ServiceCommand::kUpdate, {{1, long_value}}, kRequest);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->result);
  std::string received;
  std::vector<size_t> pieces;
  while (received.size() < 2 * long_value.size()) {
    const std::string line = central_->until({"ble indication"});
    ASSERT_NE(line, "") << received;
    const std::string value = line.substr(line.rfind(' ') + 1);
    pieces.push_back(value.size() / 2);
    received += value;
  }
  EXPECT_EQ(pieces, (std::vector<size_t>{61, 61, 61, 17}));
  EXPECT_EQ(received, hex(long_value));
  // Notifications on the HM-10 port alike.
  EXPECT_EQ(central_->run(std::string("ble subscribe ") + kHm10Tx + " notify", "ble subscribe"),
            "ble subscribe 0x0023 notify ok");
  ASSERT_NE(log_line("HM10 Tx: client configuration 1"), "");
  const std::vector<uint8_t> hm10(100, 0x5A);
  ASSERT_TRUE(
      client_->service(ServiceIndex::kHm10Uart, ServiceCommand::kUpdate, {{1, hm10}}, kRequest));
  EXPECT_EQ(central_->until({"ble notification"}),
            "ble notification 0x0022 " + hex(std::vector<uint8_t>(61, 0x5A)));
  EXPECT_EQ(central_->until({"ble notification"}),
            "ble notification 0x0022 " + hex(std::vector<uint8_t>(39, 0x5A)));

  // The peer writes Uart Rx: the host receives exactly those bytes, and its acknowledgement
  // answers the peer.
  const std::vector<uint8_t> written = bytes_of("Hello from the central");
  EXPECT_EQ(central_->run(std::string("ble write ") + kNordicRx + " " + hex(written), "ble write"),
            "ble write 0x001A ok");
  std::optional<BleClient::Event> write = event(BleClient::Event::Kind::kWrite);
  ASSERT_TRUE(write);
  EXPECT_EQ(write->service, ServiceIndex::kNordicUart);
  ASSERT_EQ(write->values.size(), 1u);
  EXPECT_EQ(write->values[0].index, 0);
  EXPECT_EQ(write->values[0].bytes, written);
  // A read-only characteristic refuses writes.
  EXPECT_EQ(central_->run("ble write 2A19 01", "ble write"),
            "ble error write 0x0013: att 0x03 write not permitted");

  disconnect();
  const Status after = status();
  EXPECT_EQ(after.state, ServiceState::kAdvertising);
  EXPECT_EQ(after.address, "");
  EXPECT_EQ(client_->unexpected_frames(), 0u);
}

TEST_F(BleFixture, AWriteLongerThanTheCharacteristicIsRefusedWhole) {
  start_ble();
  connect();  // MTU 240: 237 bytes fit one write
  ASSERT_NE(central_->run("ble discover", "ble discover done"), "");
  EXPECT_EQ(central_->run(std::string("ble write ") + kHm10Rx + " 41*101", "ble write"),
            "ble error write 0x0020: att 0x0D invalid attribute value length");
  EXPECT_EQ(central_->run(std::string("ble write ") + kHm10Rx + " 42*100", "ble write"),
            "ble write 0x0020 ok");
  std::optional<BleClient::Event> write = event(BleClient::Event::Kind::kWrite);
  ASSERT_TRUE(write);
  ASSERT_EQ(write->values.size(), 1u);
  EXPECT_EQ(write->values[0].bytes, std::vector<uint8_t>(100, 0x42));
  // Nothing of the refused write reached the host.
  EXPECT_FALSE(client_->wait_event(500ms));
  EXPECT_EQ(central_->run(std::string("ble read ") + kHm10Rx, "ble read"),
            "ble read 0x0020 " + hex(std::vector<uint8_t>(100, 0x42)) + " \"" +
                std::string(100, 'B') + "\"");
}

TEST_F(BleFixture, AdvertisedNamesAreCutBeyondFourteenCharacters) {
  start_ble();
  // Enable while advertising still answers true; the worker skips it.
  EXPECT_TRUE(system(SystemCommand::kEnable).result);
  EXPECT_NE(log_line("BLE not in Idle state, skip advertise start"), "");
  EXPECT_EQ(status().state, ServiceState::kAdvertising);
  struct Case {
    const char* name;
    const char* advertised;
  };
  const Case cases[] = {
      {"Fourteen-Chars", "Fourteen-Chars"}, {"Fifteen-Chars-X", "Fifteen-Cha..."}, {"A", "A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(system(SystemCommand::kSetDeviceName, bytes_of(c.name)).result);
    const std::string adv = central_->run("ble scan 0.3", "ble adv");
    EXPECT_EQ(field(adv, "name"), c.advertised) << adv;
    EXPECT_NE(central_->until({"ble scan done"}), "");
  }
}

TEST_F(BleFixture, BondSurvivesARestartAndForgetPairingErasesIt) {
  start_ble();
  central_->run("ble forget", "ble forgotten");
  connect(" identity");
  EXPECT_EQ(central_->run("ble pair", "ble paired"), "ble paired sc bonded");
  // Saved at the encryption, then again with the keys of the key distribution.
  ASSERT_NE(log_line("BLEWorkerSmpSecurityKeys"), "");
  ASSERT_NE(log_line("Security data saved"), "");
  EXPECT_EQ(status().pairing, PairingState::kPaired);
  disconnect();
  // The directed advertising starts right after the disconnection, with the bond's keys.
  ASSERT_NE(log_line("Start advertising..."), "");

  restart();
  EXPECT_EQ(status().state, ServiceState::kReset);
  start_ble();
  EXPECT_NE(log_line("RPA init done"), "");
  EXPECT_EQ(status().pairing, PairingState::kPaired);
  // Directed at the bonded central, from a private address that resolves to the device.
  const std::string adv = central_->run("ble scan 0.5", "ble adv");
  EXPECT_NE(adv.find(" random directed "), std::string::npos) << adv;
  EXPECT_NE(adv.find(" for-us"), std::string::npos) << adv;
  EXPECT_NE(field(adv, "peer"), "") << adv;
  // The bonded central comes back with a resolvable private address and is known by its keys.
  const std::string line = connect(" rpa");
  const std::string own = line.substr(line.find(" as ") + 4, 17);
  EXPECT_NE(own, identity());
  EXPECT_EQ(status().address, identity());  // resolved to the identity
  EXPECT_EQ(central_->run("ble encrypt", "ble encrypted"), "ble encrypted");
  EXPECT_NE(log_line("Paired device"), "");
  EXPECT_EQ(count_log("BLEWorkerSmpResponse"), 0u);  // no pairing again

  // ForgetPairing erases the bond, for good.
  EXPECT_TRUE(system(SystemCommand::kForgetPairing).result);
  EXPECT_NE(log_line("Security data removed"), "");
  EXPECT_EQ(status().pairing, PairingState::kNotPaired);
  disconnect();
  restart();
  start_ble();
  EXPECT_NE(log_line("Security data missing"), "");
  EXPECT_EQ(status().pairing, PairingState::kNotPaired);
  // Undirected again; the central's old key is refused, and it must pair afresh.
  const std::string open = central_->run("ble scan 0.5", "ble adv");
  EXPECT_NE(open.find(" public connectable "), std::string::npos) << open;
  connect();
  EXPECT_EQ(central_->run("ble encrypt", "ble encrypted"), "ble error encrypt: key missing (0x06)");
  EXPECT_NE(log_line("Not paired device"), "");
  EXPECT_EQ(central_->run("ble pair", "ble paired"), "ble paired sc bonded");
  ASSERT_NE(log_line("BLEWorkerSmpSecurityKeys"), "");
  ASSERT_NE(log_line("Security data saved"), "");
  EXPECT_EQ(status().pairing, PairingState::kPaired);
}

}  // namespace

namespace {

// vyxel-host ble, as a person or a script uses it, with the scripted central as the peer.
TEST(BleHostTool, InitEnableNameSetWatchStatusForgetDisable) {
  StateDir dir;
  SimProcess sim(dir.path());
  ASSERT_TRUE(sim.wait_started(kBoot)) << sim.all_output();
  const std::string sim_dir = "--sim " + dir.path() + " ble ";
  EXPECT_EQ(run_host(sim_dir + "status").output, "state Reset pairing Unknown peer -\n");
  CommandResult r = run_host(sim_dir + "init --serial SN-9 --software 2.0 --battery 50");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output,
            "service device-info ready\nservice battery ready\nservice nordic-uart ready\n"
            "service hm10-uart ready\nservice device-events ready\n");
  EXPECT_EQ(run_host(sim_dir + "enable").output, "enabled\n");
  EXPECT_EQ(run_host(sim_dir + "name Desk-7").output, "name set\n");
  EXPECT_NE(run_host(sim_dir + "name 12345678901234567890123456789012").status, 0);

  Central central(dir.path());
  const std::string adv = central.run("ble scan 0.5", "ble adv");
  EXPECT_EQ(field(adv, "name"), "Desk-7") << adv;
  ASSERT_EQ(central.run("ble connect", "ble connected").rfind("ble connected", 0), 0u);
  ASSERT_NE(central.run("ble discover", "ble discover done"), "");
  EXPECT_EQ(central.run("ble read 2A25", "ble read"), "ble read 0x000C 534E2D39 \"SN-9\"");
  EXPECT_EQ(run_host(sim_dir + "set battery level 42").output, "set battery level\n");
  EXPECT_EQ(central.run("ble read 2A19", "ble read"), "ble read 0x0013 2A \"*\"");
  EXPECT_EQ(run_host(sim_dir + "set device-events flags 0A0B0C0D").output,
            "set device-events flags\n");
  EXPECT_EQ(central.run("ble read AF569D01-716A-452D-BE64-66E465766C29", "ble read"),
            "ble read 0x0026 0A0B0C0D");
  EXPECT_EQ(run_host(sim_dir + "set battery level 101").status, 2);
  EXPECT_EQ(run_host(sim_dir + "set battery status 01020304").status, 2);  // holds 3 bytes
  EXPECT_EQ(run_host(sim_dir + "set uart rx x").status, 2);

  // watch shows the status, then what the peer writes (acknowledging it) and the disconnection.
  HostProcess watch({"--sim", dir.path(), "ble", "watch"});
  const std::string first = watch.wait_for_line("state ");
  EXPECT_EQ(first.rfind("state Connected pairing NotPaired peer ", 0), 0u) << first;
  EXPECT_EQ(central.run(std::string("ble write ") + kNordicRx + " 4869", "ble write"),
            "ble write 0x001A ok");
  EXPECT_EQ(watch.wait_for_line("write "), "write nordic-uart rx 4869 \"Hi\"\n");
  EXPECT_EQ(central.run("ble disconnect", "ble disconnected"), "ble disconnected reason=0x16");
  EXPECT_EQ(watch.wait_for_line("state "), "state Advertising pairing NotPaired peer -\n");
  EXPECT_EQ(watch.stop(SIGINT), 0);

  r = run_host(sim_dir + "forget");
  EXPECT_EQ(r.output, "ForgetPairing failed\n");  // there was no bond to forget
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(run_host(sim_dir + "disable").output, "disabled\n");
  EXPECT_EQ(run_host(sim_dir + "status").output, "state Ready pairing NotPaired peer -\n");
  EXPECT_EQ(central.run("ble scan 0.3", "ble scan done"), "ble scan done 0");
  // And on again.
  EXPECT_EQ(run_host(sim_dir + "enable").output, "enabled\n");
  EXPECT_EQ(field(central.run("ble scan 0.3", "ble adv"), "name"), "Desk-7");
}

}  // namespace

// Matter on the network, against the matter.js controller, in a network namespace this test makes
// and removes: `vyxel-sim --tap` puts the co-processor's Wi-Fi LAN on a TAP interface in the
// namespace, the host library joins Wi-Fi and sends the Commission frame, and the controller
// (tests/matter_js/controller.mjs) in the namespace discovers the device by mDNS, commissions it
// with the manual code the host received, reads Basic Information and the Descriptor of endpoint
// 1, survives a table of malformed datagrams, invokes Toggle (the host sees the switch), sees
// the host's switch through its subscription, reconnects over CASE after a restart of the
// simulator on the same state, and removes its fabric (the host sees the count drop to 0).
// Needs root (network namespaces and TAP interfaces); bounded in time, cleans up after itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/matter_lan.h"
#include "tests/e2e/sim_process.h"
#include "vyxel/link/link.h"
#include "vyxel/link/matter.h"
#include "vyxel/link/sim_transport.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using vyxel::link::matter::CommissioningStatus;
using vyxel::link::matter::FrameType;
using vyxel::link::matter::Message;

constexpr auto kBoot = 60s;
constexpr auto kWait = 30s;
constexpr auto kStep = 120s;

std::pair<int, std::string> sh(const std::string& command) {
  CommandResult result = run_command(command, 60s, true);
  return {result.status, result.output};
}

// The host library on the simulator's link: channel 8 frames, kept in order.
class Host {
 public:
  explicit Host(const std::string& dir) : dir_(dir) {}
  void connect() {
    auto transport = vyxel::link::SimTransport::connect(dir_, kBoot);
    ASSERT_NE(transport, nullptr);
    link_ = std::make_unique<vyxel::link::Link>(std::move(transport));
    client_ = std::make_unique<vyxel::link::matter::MatterClient>(*link_);
    link_->start();
    ASSERT_TRUE(link_->wait_in_sync(2s) || link_->resync(kWait));
  }
  void disconnect() {
    client_.reset();
    link_.reset();
  }
  // vyxel-host for one command (the link takes one client: ours steps aside meanwhile).
  CommandResult run(const std::string& args) {
    disconnect();
    CommandResult result = run_host("--sim " + dir_ + " " + args, 120s, true);
    connect();
    return result;
  }
  vyxel::link::matter::MatterClient& client() { return *client_; }
  // Waits for a frame of `type` that satisfies `match`, skipping others.
  std::optional<Message> wait_for(FrameType type,
                                  const std::function<bool(const Message&)>& match,
                                  std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::optional<Message> message = client_->wait(type, left);
      if (message && match(*message)) {
        return message;
      }
    }
    return std::nullopt;
  }

 private:
  std::string dir_;
  std::unique_ptr<vyxel::link::Link> link_;
  std::unique_ptr<vyxel::link::matter::MatterClient> client_;
};

// The JSON of a "@@STEP name {...}@@" line.
json step_value(const std::string& line) {
  const size_t start = line.find('{');
  const size_t end = line.rfind("}@@");
  if (start == std::string::npos || end == std::string::npos) {
    return json::object();
  }
  return json::parse(line.substr(start, end - start + 1), nullptr, false);
}

// The device's link-local address from its log line.
std::string device_address(const std::string& line) {
  const size_t at = line.find("addr: ");
  std::string address;
  for (size_t i = at + 6; at != std::string::npos && i < line.size() &&
                          (isxdigit(static_cast<unsigned char>(line[i])) || line[i] == ':');
       i++) {
    address += static_cast<char>(tolower(line[i]));
  }
  return address;
}

// Malformed datagrams to the device's Matter port (hex, one per row): cut short, bad versions,
// reserved flags, unknown sessions, broken TLV in a PASE request, oversized.
const std::vector<std::string> kBadDatagrams = {
    "",
    "00",
    "000000",
    "f0000000010000000000",                                    // version 15
    "03000000010000000000",                                    // reserved destination size
    "00000003010000000000",                                    // reserved session type
    "00341200010000000011223344556677",                        // unknown secure session, cut short
    "0034120001000000" + std::string(64, 'a'),                 // unknown secure session, junk
    "0000000001000000",                                        // no protocol header
    "04000000020000001122334455667788052000010000",            // PBKDFParamRequest without its TLV
    "040000000300000011223344556677880520000200001530012001",  // TLV cut inside a string
    "0000000005000000053000040000" + std::string(3000, '1'),   // oversized Sigma1 of junk
};

void send_bad_datagrams(const Lan& lan, const std::string& address) {
  std::string script =
      "import socket,binascii\n"
      "s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)\n"
      "for h in [";
  for (const std::string& row : kBadDatagrams) {
    script += "'" + row + "',";
  }
  script += "]:\n  s.sendto(binascii.unhexlify(h),('" + address + "%" + lan.tap + "',5540,0,0))\n";
  StateDir dir("vyxel-bad-datagrams");
  dir.write("send.py", script);
  auto [status, output] = sh("ip netns exec " + lan.netns + " python3 " + dir.file("send.py"));
  EXPECT_EQ(status, 0) << output;
}

TEST(MatterNetwork, CommissionedAndOperatedByMatterJs) {
  ASSERT_EQ(geteuid(), 0) << "needs root for network namespaces and TAP interfaces";
  Lan lan;
  std::string why;
  ASSERT_TRUE(lan.create(&why)) << why;
  const std::string& dir = lan.state.path();

  SimProcess sim(dir, {"--tap", lan.tap}, lan.in_namespace());
  ASSERT_TRUE(sim.wait_started()) << sim.all_output();
  Host host(dir);
  host.connect();
  CommandResult provisioned = host.run("matter provision --wipe");
  ASSERT_EQ(provisioned.status, 0) << provisioned.output;

  // Matter starts with the factory data; the host joins Wi-Fi and asks for commissioning.
  auto join = [&] {
    host.disconnect();
    sim.restart();
    ASSERT_TRUE(sim.wait_started()) << sim.all_output();
    ASSERT_TRUE(lan.tap_up());
    ASSERT_EQ(run_host("--sim " + dir + " wifi init", 60s).status, 0);
    CommandResult joined = run_host("--sim " + dir + " wifi connect VyxelOpen", 60s, true);
    ASSERT_EQ(joined.status, 0) << joined.output << sim.all_output();
    host.connect();
  };
  ASSERT_NO_FATAL_FAILURE(join());
  const std::string address = device_address(sim.wait_for_line("IPv6 link-local addr:", kWait));
  ASSERT_FALSE(address.empty()) << sim.all_output();
  ASSERT_TRUE(host.client().commission(kWait));
  std::optional<Message> codes =
      host.wait_for(FrameType::kPairingCodes, [](const Message&) { return true; });
  ASSERT_TRUE(codes) << sim.all_output();

  // The controller, in the namespace, with the manual code the host received.
  StateDir controller_dir("vyxel-matter-js-controller");
  const json scenario = {
      {"storage", controller_dir.path()},
      {"manualCode", codes->manual_code},
      {"interface", lan.tap},
      {"steps",
       {"commission",
        "basic",
        "descriptor",
        "wait:bad-input",
        "toggle",
        "wait:switch",
        "onoff:false",
        "wait:restart",
        "toggle",
        "decommission"}},
  };
  controller_dir.write("scenario.json", scenario.dump());
  ChildProcess controller({"/usr/bin/env",
                           "node",
                           std::string(MATTER_JS_DIR) + "/controller.mjs",
                           controller_dir.file("scenario.json")},
                          lan.in_namespace());
  auto step = [&](const std::string& name) {
    const std::string line = controller.wait_for_line("@@STEP " + name + " ", kStep);
    EXPECT_FALSE(line.empty()) << name << "\n"
                               << controller.all_output() << "\n"
                               << sim.all_output();
    return step_value(line);
  };
  auto await_pause = [&](const std::string& name) {
    ASSERT_FALSE(controller.wait_for_line("@@WAIT " + name, kStep).empty())
        << controller.all_output();
  };
  auto resume = [&](const std::string& name) { controller_dir.write("go-" + name, ""); };

  // Commissioning, with the device's events on the host.
  const json commissioned = step("commission");
  ASSERT_TRUE(commissioned.contains("ms")) << controller.all_output();
  std::printf("commissioning by matter.js took %d ms\n", commissioned.value("ms", 0));
  RecordProperty("commissioning_ms", commissioned.value("ms", 0));
  EXPECT_TRUE(host.wait_for(FrameType::kCommissionStatus, [](const Message& m) {
    return m.status == CommissioningStatus::kStarted;
  }));
  EXPECT_TRUE(host.wait_for(FrameType::kCommissionStatus, [](const Message& m) {
    return m.status == CommissioningStatus::kComplete;
  }));
  EXPECT_TRUE(host.wait_for(FrameType::kFabricCountUpdate,
                            [](const Message& m) { return m.fabric_count == 1; }));

  const json basic = step("basic");
  EXPECT_EQ(basic.value("vendorId", 0), 0xFFF1);
  EXPECT_EQ(basic.value("productId", 0), 0x8000);
  EXPECT_EQ(basic.value("serialNumber", ""), "VYX-0001");
  const json descriptor = step("descriptor");
  EXPECT_EQ(descriptor["deviceTypes"], json::array({0x010A}));
  EXPECT_EQ(descriptor["servers"], json::array({3, 4, 6, 0x1D}));

  // Malformed input from the network: dropped, and the controller is served afterwards.
  ASSERT_NO_FATAL_FAILURE(await_pause("bad-input"));
  send_bad_datagrams(lan, address);
  resume("bad-input");
  step("toggle");
  EXPECT_TRUE(host.wait_for(FrameType::kSwitchState, [](const Message& m) { return m.switch_on; }));

  // The host switches off; the controller's subscription reports it.
  ASSERT_NO_FATAL_FAILURE(await_pause("switch"));
  ASSERT_TRUE(host.client().set_switch(false, kWait));
  resume("switch");
  step("onoff:false");
  // The heap while commissioned, with one CASE session and one subscription.
  const CommandResult free_output = host.run("shell -c free");
  EXPECT_EQ(free_output.status, 0) << free_output.output;
  std::printf("heap while commissioned (one CASE session, one subscription):\n%s\n",
              free_output.output.c_str());

  // A restart on the same state: the controller reconnects over CASE, no commissioning.
  ASSERT_NO_FATAL_FAILURE(await_pause("restart"));
  ASSERT_NO_FATAL_FAILURE(join());
  resume("restart");
  // The first try finds the session gone with the restart; the next one comes over a new CASE
  // session (subscriptions are not resumed after a restart).
  step("toggle");
  EXPECT_TRUE(host.wait_for(FrameType::kSwitchState, [](const Message& m) { return m.switch_on; }));
  EXPECT_FALSE(sim.wait_for_line("CASE session", kWait).empty()) << sim.log();
  EXPECT_EQ(sim.log().find("PASE session"), std::string::npos);

  // RemoveFabric: the host hears the count drop to 0.
  step("decommission");
  EXPECT_TRUE(host.wait_for(FrameType::kFabricCountUpdate,
                            [](const Message& m) { return m.fabric_count == 0; }));
  EXPECT_EQ(controller.stop(0, kStep), 0) << controller.all_output();
  // Nothing crashed on the way.
  EXPECT_EQ(sim.log().find("Crash"), std::string::npos);
  host.disconnect();
  sim.stop(SIGTERM, 5s);
}

}  // namespace

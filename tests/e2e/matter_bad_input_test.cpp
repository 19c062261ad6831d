// Bad input from the network, against a device the matter.js controller commissioned, in a
// network namespace this test makes and removes. A capture on the TAP interface records the
// controller's datagrams; the test sends a table of datagrams made from a real secured message of
// the controller's CASE session (replayed as it was, its session id changed, its counter moved,
// cut short, grown past any buffer) and of plain junk; the controller (tests/matter_js/
// bad_input.mjs) reads, writes and invokes paths that do not exist, writes and invokes what its
// narrowed access-control entry refuses, and sends interaction-model messages with broken TLV on
// its session. Each answer is the interaction-model status the Matter documents give; afterwards
// Toggle still reaches the host, the controller still reads, and vyxel-sim never crashed.
// Needs root (network namespaces and TAP interfaces); bounded in time, cleans up after itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/matter_lan.h"
#include "tests/e2e/sim_process.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using vyxel::link::matter::CommissioningStatus;
using vyxel::link::matter::FrameType;
using vyxel::link::matter::Message;

constexpr auto kStep = 120s;

// Interaction-model statuses.
constexpr int kSuccess = 0x00;
constexpr int kUnsupportedAccess = 0x7E;
constexpr int kUnsupportedEndpoint = 0x7F;
constexpr int kInvalidAction = 0x80;
constexpr int kUnsupportedCommand = 0x81;
constexpr int kUnsupportedAttribute = 0x86;
constexpr int kConstraintError = 0x87;
constexpr int kUnsupportedWrite = 0x88;
constexpr int kInvalidDataType = 0x8D;
constexpr int kUnsupportedCluster = 0xC3;
constexpr int kNeedsTimedInteraction = 0xC6;

// Prints every UDP datagram sent to port 5540 on the TAP interface as "CAP <hex>" (a capture of
// what the controller sends the device).
constexpr char kCapture[] = R"(import socket,sys
s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW,socket.htons(3))
s.bind((sys.argv[1],0))
print('CAPTURING',flush=True)
while True:
  f=s.recv(65535)
  if len(f)<62 or f[12:14]!=b'\x86\xdd' or f[20]!=17 or f[56:58]!=b'\x15\xa4': continue
  print('CAP',f[62:].hex(),flush=True)
)";

// Sends each hex argument after the first two (address, interface) as one datagram to port 5540.
constexpr char kSend[] = R"(import socket,sys,time
s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)
for h in sys.argv[3:]:
  s.sendto(bytes.fromhex(h),(sys.argv[1]+'%'+sys.argv[2],5540,0,0))
  time.sleep(0.02)
)";

std::string to_hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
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

// The last secured unicast message of the capture (session id not 0, no group session).
std::vector<uint8_t> last_secured(const std::string& capture) {
  std::vector<uint8_t> last;
  size_t at = 0;
  while ((at = capture.find("CAP ", at)) != std::string::npos) {
    const size_t end = capture.find('\n', at);
    std::vector<uint8_t> message = from_hex(capture.substr(at + 4, end - at - 4));
    if (message.size() >= 8 && (message[1] | message[2]) != 0 && (message[3] & 3) == 0) {
      last = message;
    }
    at = end;
  }
  return last;
}

// Datagrams made from a real secured message: the message again as it was (its counter already
// seen), with an unknown session id, with its counter moved (the MIC no longer matches), cut short
// at the header, inside the payload and inside the MIC, with a flipped ciphertext byte, and grown
// past the largest message; then junk of no session.
std::vector<std::pair<std::string, std::vector<uint8_t>>> bad_datagrams(
    const std::vector<uint8_t>& secured) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> rows;
  rows.push_back({"replayed", secured});
  rows.push_back({"replayed again", secured});
  std::vector<uint8_t> m = secured;
  m[1] ^= 0x5a;
  rows.push_back({"unknown session id", m});
  m = secured;
  m[4] ^= 0x01;
  rows.push_back({"counter moved", m});
  m = secured;
  m[4] += 1;
  m[5] += 1;
  rows.push_back({"counter ahead", m});
  rows.push_back({"cut in the header", {secured.begin(), secured.begin() + 6}});
  rows.push_back({"cut before the MIC", {secured.begin(), secured.end() - 16}});
  rows.push_back({"cut inside the MIC", {secured.begin(), secured.end() - 3}});
  m = secured;
  m[m.size() / 2] ^= 0x80;
  rows.push_back({"flipped ciphertext", m});
  m = secured;
  m.resize(1400, 0xa5);
  rows.push_back({"grown to 1400 bytes", m});
  m = secured;
  m.resize(9000, 0x5a);
  rows.push_back({"grown to 9000 bytes", m});
  rows.push_back({"empty", {}});
  rows.push_back({"one byte", {0x00}});
  rows.push_back({"privacy flag, no room", {0x00, secured[1], secured[2], 0x80}});
  std::vector<uint8_t> junk(2000, 0xee);
  junk[0] = 0x00;
  rows.push_back({"unsecured junk", junk});
  return rows;
}

TEST(MatterBadInput, DeviceRefusesBadInputAndKeepsServingTheController) {
  ASSERT_EQ(geteuid(), 0) << "needs root for network namespaces and TAP interfaces";
  Lan lan("vxbi");
  std::string why;
  ASSERT_TRUE(lan.create(&why)) << why;
  LanDevice device(lan);
  const std::string started = device.start();
  ASSERT_EQ(started, "");
  SimProcess& sim = device.sim();
  const std::string output = sim.all_output();
  const size_t address_line = output.rfind("IPv6 link-local addr:");
  ASSERT_NE(address_line, std::string::npos) << output;
  const std::string address = device_address(output.substr(address_line));
  ASSERT_FALSE(address.empty()) << sim.all_output();

  StateDir scripts("vyxel-bad-input");
  scripts.write("capture.py", kCapture);
  scripts.write("send.py", kSend);
  ChildProcess capture({"/usr/bin/env", "python3", scripts.file("capture.py"), lan.tap},
                       lan.in_namespace());
  ASSERT_FALSE(capture.wait_for_line("CAPTURING", 30s).empty()) << capture.all_output();

  const std::string manual_code = device.open_window();
  ASSERT_FALSE(manual_code.empty()) << sim.all_output();
  StateDir controller_dir("vyxel-matter-js-bad-input");
  const json scenario = {
      {"storage", controller_dir.path()},
      {"manualCode", manual_code},
      {"interface", lan.tap},
      {"steps",
       {"commission",
        "basic",
        "wait:bad-input",
        "basic",
        "paths",
        "acl",
        "raw",
        "wait:heap",
        "toggle",
        "basic",
        "decommission"}},
  };
  controller_dir.write("scenario.json", scenario.dump());
  ChildProcess controller({"/usr/bin/env",
                           "node",
                           std::string(MATTER_JS_DIR) + "/bad_input.mjs",
                           controller_dir.file("scenario.json")},
                          lan.in_namespace());
  auto step = [&](const std::string& name) {
    const std::string line = controller.wait_for_line("@@STEP " + name + " ", kStep);
    EXPECT_FALSE(line.empty()) << name << "\n"
                               << controller.all_output() << "\n"
                               << sim.all_output();
    return script_step_value(line);
  };
  auto pause = [&](const std::string& name) {
    return !controller.wait_for_line("@@WAIT " + name, kStep).empty();
  };
  auto resume = [&](const std::string& name) { controller_dir.write("go-" + name, ""); };

  const json commissioned = step("commission");
  ASSERT_TRUE(commissioned.contains("ms")) << controller.all_output();
  EXPECT_TRUE(device.client().wait(
      [](const Message& m) {
        return m.type == FrameType::kCommissionStatus && m.status == CommissioningStatus::kComplete;
      },
      30s));
  EXPECT_EQ(step("basic").value("vendorId", -1), kSuccess);

  // Datagrams made from the controller's last secured message, then the controller goes on.
  ASSERT_TRUE(pause("bad-input")) << controller.all_output();
  const std::vector<uint8_t> secured = last_secured(capture.output_now());
  ASSERT_GE(secured.size(), 8u + 16u) << capture.all_output();
  std::vector<std::string> send = {
      "/usr/bin/env", "python3", scripts.file("send.py"), address, lan.tap};
  for (const auto& [name, bytes] : bad_datagrams(secured)) {
    send.push_back(to_hex(bytes));
  }
  std::printf("bad datagrams from a message of session %u, %zu bytes\n",
              secured[1] | (secured[2] << 8),
              secured.size());
  ChildProcess sender(send, lan.in_namespace());
  EXPECT_EQ(sender.stop(0, 60s), 0) << sender.all_output();
  // The replays are known as such (acknowledged again, never delivered); the rest is dropped
  // before any of it reaches an exchange.
  const uint16_t session_id = static_cast<uint16_t>(secured[1] | (secured[2] << 8));
  const std::string replay_line =
      "Duplicate counter " +
      std::to_string(secured[4] | (secured[5] << 8) | (secured[6] << 16) |
                     (static_cast<uint32_t>(secured[7]) << 24)) +
      " on session " + std::to_string(session_id);
  EXPECT_FALSE(sim.wait_for_line(replay_line, 30s).empty()) << sim.log();
  EXPECT_FALSE(sim.wait_for_line(replay_line, 30s).empty()) << sim.log();
  EXPECT_FALSE(
      sim.wait_for_line(
             "Dropped a message for unknown session " + std::to_string(session_id ^ 0x5a), 30s)
          .empty())
      << sim.log();
  resume("bad-input");
  EXPECT_EQ(step("basic").value("vendorId", -1), kSuccess) << sim.log();

  // Paths that do not exist, and writes the attribute refuses.
  const json paths = step("paths");
  std::printf("paths: %s\n", paths.dump().c_str());
  const std::vector<std::pair<std::string, int>> want_paths = {
      {"readUnknownEndpoint", kUnsupportedEndpoint},
      {"readUnknownCluster", kUnsupportedCluster},
      {"readUnknownAttribute", kUnsupportedAttribute},
      {"writeUnknownCluster", kUnsupportedCluster},
      {"writeUnknownAttribute", kUnsupportedAttribute},
      {"writeReadOnly", kUnsupportedWrite},
      {"invokeUnknownEndpoint", kUnsupportedEndpoint},
      {"invokeUnknownCluster", kUnsupportedCluster},
      {"invokeUnknownCommand", kUnsupportedCommand},
      {"invokeNeedsTimed", kNeedsTimedInteraction},
  };
  for (const auto& [name, status] : want_paths) {
    EXPECT_EQ(paths.value(name, json()), json(status)) << name << " " << paths.dump();
  }
  // A string for an integer attribute: refused as the wrong type or out of its constraints.
  const json wrong_type = paths.value("writeWrongType", json());
  EXPECT_TRUE(wrong_type == json(kInvalidDataType) || wrong_type == json(kConstraintError))
      << paths.dump();

  // The controller's own entry narrowed to View on endpoint 1: reads pass, writes and invokes
  // are refused; the entry put back, Off is accepted again.
  const json acl = step("acl");
  std::printf("access control: %s\n", acl.dump().c_str());
  EXPECT_EQ(acl.value("readOnOffWithView", json()), json(kSuccess)) << acl.dump();
  EXPECT_EQ(acl.value("writeIdentifyTimeWithView", json()), json(kUnsupportedAccess)) << acl.dump();
  EXPECT_EQ(acl.value("invokeToggleWithView", json()), json(kUnsupportedAccess)) << acl.dump();
  EXPECT_EQ(acl.value("invokeOffRestored", json()), json(kSuccess)) << acl.dump();

  // Broken TLV inside the valid CASE session: a status response of InvalidAction each.
  const json raw = step("raw");
  std::printf("broken TLV: %s\n", raw.dump().c_str());
  for (const char* name : {"invokeUnterminated",
                           "readPathsNotAList",
                           "writeStringPastEnd",
                           "subscribeNoIntervals",
                           "timedNoTimeout",
                           "invokeJunk",
                           "unknownType"}) {
    EXPECT_EQ(raw.value(name, json()), json(kInvalidAction)) << name << " " << raw.dump();
  }

  // The heap with one CASE session and the controller's subscription.
  ASSERT_TRUE(pause("heap")) << controller.all_output();
  const CommandResult free_output = device.run("shell -c free");
  EXPECT_EQ(free_output.status, 0) << free_output.output;
  std::printf("heap while commissioned (one CASE session, one subscription):\n%s\n",
              free_output.output.c_str());
  resume("heap");

  // Still served: Toggle reaches the host, reads answer, RemoveFabric brings the count to 0.
  step("toggle");
  EXPECT_TRUE(device.client().wait(
      [](const Message& m) { return m.type == FrameType::kSwitchState && m.switch_on; }, 30s));
  EXPECT_EQ(step("basic").value("vendorId", -1), kSuccess);
  step("decommission");
  EXPECT_TRUE(device.client().wait(
      [](const Message& m) {
        return m.type == FrameType::kFabricCountUpdate && m.fabric_count == 0;
      },
      30s));
  EXPECT_EQ(controller.stop(0, kStep), 0) << controller.all_output();

  const std::string log = sim.log();
  if (const char* keep = getenv("VYXEL_BAD_INPUT_LOGS")) {
    std::ofstream(std::string(keep) + "/sim.log") << log;
    std::ofstream(std::string(keep) + "/capture.log") << capture.output_now();
    std::ofstream(std::string(keep) + "/controller.log") << controller.all_output();
  }
  EXPECT_TRUE(sim.running()) << log;
  EXPECT_EQ(log.find("Crash"), std::string::npos) << log;
}

}  // namespace

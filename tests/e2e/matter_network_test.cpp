// Matter on the network, against the matter.js controller, in a network namespace this test makes
// and removes: `vyxel-sim --tap` puts the co-processor's Wi-Fi LAN on a TAP interface in the
// namespace, the host library joins Wi-Fi and sends the Commission frame, and the controller
// (tests/matter_js/controller.mjs) in the namespace discovers the device by mDNS, commissions it
// with the manual code the host received, reads Basic Information and the Descriptor of endpoint
// 1, reads the device's events, survives a table of malformed datagrams, invokes Toggle (the host
// sees the switch) and two commands in one request, sees the host's switch through its
// subscription, sees that subscription taken up again by the device itself after a restart of the
// simulator on the same state (the device finds the controller by operational DNS-SD and calls it
// over CASE; the host's switch reaches the controller through it), resumes a CASE session of its
// own (events numbered on from before), and removes its fabric (the host sees the count drop to
// 0).
// Needs root (network namespaces and TAP interfaces); bounded in time, cleans up after itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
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

// The id of the last subscription a log shows established ("Subscription 0x0123ABCD
// established: ..."), "" when none.
std::string last_established_subscription(const std::string& log) {
  std::string id;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("Subscription 0x");
    if (at != std::string::npos && line.find(" established: ", at) != std::string::npos) {
      id = line.substr(at + 13, 10);
    }
  }
  return id;
}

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

// Passcode sessions that fail their key confirmation, as a guesser's would: a PBKDF parameter
// request, Pake1 with the curve's generator as pA, Pake3 with a random cA (the device's status
// report refuses it). Prints one word per attempt: "failed" (refused at key confirmation),
// "timeout" (no answer: the window is closed), or what else came.
const char kWrongPasscodeScript[] = R"PY(
import os, socket, struct, sys
addr, attempts = sys.argv[1], int(sys.argv[2])
G = bytes.fromhex("046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                  "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5")
def tlv(fields):
    out = b"\x15"
    for tag, kind, value in fields:
        if kind == "bytes":
            out += bytes([0x30, tag, len(value)]) + value
        elif kind == "u16":
            out += bytes([0x25, tag]) + struct.pack("<H", value)
        elif kind == "false":
            out += bytes([0x28, tag])
    return out + b"\x18"
def attempt(s, node):
    counter = int.from_bytes(os.urandom(3), "little")
    exchange = int.from_bytes(os.urandom(2), "little")
    ack = None
    def send(opcode, payload):
        nonlocal counter
        counter += 1
        # Initiator, reliable (a stand-alone acknowledgement is not), acknowledging.
        flags = (0x01 if opcode == 0x10 else 0x05) | (0x02 if ack is not None else 0)
        msg = struct.pack("<BHBI", 0x04, 0, 0, counter) + struct.pack("<Q", node)
        msg += struct.pack("<BBHH", flags, opcode, exchange, 0)
        if ack is not None:
            msg += struct.pack("<I", ack)
        s.send(msg + payload)
    def receive(want):
        nonlocal ack
        while True:
            data = s.recv(2048)
            flags = data[0]
            at = 8 + (8 if flags & 0x04 else 0) + {0: 0, 1: 8, 2: 2}.get(flags & 0x03, 0)
            msg_counter = struct.unpack_from("<I", data, 4)[0]
            xflags, opcode = data[at], data[at + 1]
            at += 6 + (2 if xflags & 0x10 else 0) + (4 if xflags & 0x02 else 0)
            if opcode == 0x10:
                continue
            ack = msg_counter
            return opcode, data[at:]
    send(0x20, tlv([(1, "bytes", os.urandom(32)), (2, "u16", 0x4000 + node % 0x1000), (3, "u16", 0), (4, "false", None)]))
    opcode, _ = receive(0x21)
    if opcode != 0x21:
        return "refused"
    send(0x22, tlv([(1, "bytes", G)]))
    opcode, _ = receive(0x23)
    if opcode != 0x23:
        return "pake1-refused"
    send(0x24, tlv([(1, "bytes", os.urandom(32))]))
    opcode, payload = receive(0x40)
    # Acknowledge the status report so that it is not sent again.
    send(0x10, b"")
    return "failed" if opcode == 0x40 and payload[:2] == b"\x01\x00" else "unexpected"
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.settimeout(3)
s.connect((addr, 5540, 0, 0) if "%" not in addr else socket.getaddrinfo(addr, 5540, socket.AF_INET6, socket.SOCK_DGRAM)[0][4])
results = []
for i in range(attempts):
    try:
        results.append(attempt(s, 0x1000 + i))
    except socket.timeout:
        results.append("timeout")
print(" ".join(results))
)PY";

// Runs `attempts` wrong-passcode sessions against the device; their words.
std::string try_wrong_passcodes(const Lan& lan, const std::string& address, int attempts) {
  StateDir dir("vyxel-wrong-passcode");
  dir.write("pase.py", kWrongPasscodeScript);
  auto [status, output] = sh("ip netns exec " + lan.netns + " python3 " + dir.file("pase.py") +
                             " " + address + "%" + lan.tap + " " + std::to_string(attempts));
  EXPECT_EQ(status, 0) << output;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
    output.pop_back();
  }
  return output;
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

  // Twenty wrong passcodes close the window; the next attempt gets no answer. The host's
  // Commission frame opens it again, with the count of failures back at 0.
  std::string twenty_failed;
  for (int i = 0; i < 20; i++) {
    twenty_failed += i ? " failed" : "failed";
  }
  EXPECT_EQ(try_wrong_passcodes(lan, address, 21), twenty_failed + " timeout") << sim.log();
  EXPECT_FALSE(sim.wait_for_line("Too many failed passcode attempts", kWait).empty()) << sim.log();
  ASSERT_TRUE(host.client().commission(kWait));
  codes = host.wait_for(FrameType::kPairingCodes, [](const Message&) { return true; });
  ASSERT_TRUE(codes) << sim.all_output();
  EXPECT_EQ(try_wrong_passcodes(lan, address, 1), "failed") << sim.log();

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
        "events",
        "wait:bad-input",
        "toggle",
        "batch",
        "acl",
        "wait:switch",
        "onoff:false",
        "wait:restart",
        "onoff:true",
        "drop-sessions",
        "toggle",
        "events",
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
  // The commissioner's CASE session: a full one.
  const std::string full_case = sim.wait_for_line("CASE session", kWait);
  EXPECT_NE(full_case.find("established"), std::string::npos) << sim.log();

  const json basic = step("basic");
  EXPECT_EQ(basic.value("vendorId", 0), 0xFFF1);
  EXPECT_EQ(basic.value("productId", 0), 0x8000);
  EXPECT_EQ(basic.value("serialNumber", ""), "VYX-0001");
  const json descriptor = step("descriptor");
  EXPECT_EQ(descriptor["deviceTypes"], json::array({0x010A}));
  EXPECT_EQ(descriptor["servers"], json::array({3, 4, 6, 0x1D}));

  // The events of the start and of commissioning, numbered in order; a filter from the last one
  // returns only it.
  const json events = step("events");
  auto find_event = [](const json& list, int cluster, int event) {
    for (const json& e : list) {
      if (e.value("cluster", -1) == cluster && e.value("event", -1) == event) {
        return e;
      }
    }
    return json();
  };
  const json& list = events["events"];
  const json start_up = find_event(list, 0x28, 0x00);
  ASSERT_FALSE(start_up.is_null()) << events.dump();
  EXPECT_TRUE(start_up["value"].contains("softwareVersion")) << start_up.dump();
  EXPECT_EQ(start_up.value("priority", -1), 2);  // critical
  const json boot_reason = find_event(list, 0x33, 0x03);
  ASSERT_FALSE(boot_reason.is_null()) << events.dump();
  EXPECT_TRUE(boot_reason["value"].contains("bootReason")) << boot_reason.dump();
  // AddNOC's administrator entry, added over the passcode session.
  const json acl_changed = find_event(list, 0x1F, 0x00);
  ASSERT_FALSE(acl_changed.is_null()) << events.dump();
  EXPECT_EQ(acl_changed["value"].value("changeType", -1), 1) << acl_changed.dump();
  EXPECT_EQ(acl_changed["value"].value("adminPasscodeId", -1), 0) << acl_changed.dump();
  for (size_t i = 1; i < list.size(); i++) {
    EXPECT_LT(std::stoull(list[i - 1].value("number", "0")),
              std::stoull(list[i].value("number", "0")));
  }
  ASSERT_EQ(events["fromLast"].size(), 1u) << events.dump();
  EXPECT_EQ(events["fromLast"][0]["number"], list.back()["number"]);
  const unsigned long long last_event_before = std::stoull(list.back().value("number", "0"));
  EXPECT_EQ(events["statuses"], json::array({0xC7})) << events.dump();  // UnsupportedEvent

  // Malformed input from the network: dropped, and the controller is served afterwards.
  ASSERT_NO_FATAL_FAILURE(await_pause("bad-input"));
  send_bad_datagrams(lan, address);
  resume("bad-input");
  step("toggle");
  EXPECT_TRUE(host.wait_for(FrameType::kSwitchState, [](const Message& m) { return m.switch_on; }));
  // Two commands in one request: each answered, with its reference.
  const json batch = step("batch");
  ASSERT_EQ(batch["results"].size(), 2u) << batch.dump();
  for (const json& result : batch["results"]) {
    EXPECT_EQ(result.value("kind", ""), "cmd-status") << batch.dump();
    EXPECT_EQ(result.value("status", -1), 0) << batch.dump();
  }
  EXPECT_NE(batch["results"][0].value("ref", 0), batch["results"][1].value("ref", 0));
  // The ACL written in list chunks (replace with empty, then item by item): the administrator
  // keeps its access throughout and both entries stand.
  const json acl = step("acl");
  EXPECT_EQ(acl.value("before", 0), 1) << acl.dump();
  ASSERT_EQ(acl["after"].size(), 2u) << acl.dump() << sim.log();
  EXPECT_EQ(acl["after"][0].value("privilege", 0), 5) << acl.dump();
  EXPECT_EQ(acl["after"][1]["subjects"], json::array({"4660"})) << acl.dump();
  for (const json& status : acl["statuses"]) {
    EXPECT_EQ(status, 0) << acl.dump();
  }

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

  // A restart on the same state. The controller's subscription, as the device last established
  // it, is the one the device takes up again.
  ASSERT_NO_FATAL_FAILURE(await_pause("restart"));
  const std::string subscription_id = last_established_subscription(sim.log());
  ASSERT_FALSE(subscription_id.empty()) << sim.log();
  ASSERT_NO_FATAL_FAILURE(join());
  // The host switches on before the controller does anything: the device itself calls the
  // controller over CASE and resumes the subscription with the same id, and the controller,
  // still paused, hears the new value through it.
  ASSERT_TRUE(host.client().set_switch(true, kWait));
  // The device looks for the controller by operational DNS-SD (the controller advertises its own
  // node on its fabric) before it falls back on the address it kept.
  const std::string found = sim.wait_for_line("by DNS-SD", kStep);
  EXPECT_NE(found.find("Subscriber node 0x"), std::string::npos) << sim.log();
  EXPECT_EQ(found.find("not found"), std::string::npos) << found << sim.log();
  EXPECT_NE(found.find("found by DNS-SD at ["), std::string::npos) << found;
  EXPECT_NE(found.find("]:5540"), std::string::npos) << found;
  std::printf("after the restart: %s\n", found.c_str());
  const std::string resumed_subscription = sim.wait_for_line("resumed with node", kStep);
  ASSERT_FALSE(resumed_subscription.empty()) << sim.log() << controller.all_output();
  EXPECT_NE(resumed_subscription.find("Subscription " + subscription_id), std::string::npos)
      << resumed_subscription << " (was " << subscription_id << ")";
  EXPECT_NE(sim.log().find("CASE to node"), std::string::npos) << sim.log();
  std::printf("after the restart: %s\n", resumed_subscription.c_str());
  resume("restart");
  step("onoff:true");
  // Nothing new was subscribed meanwhile: the value came through the resumed subscription.
  EXPECT_EQ(last_established_subscription(sim.log()), "") << sim.log();
  // The controller drops its end of the device's session: its next request opens one of its own,
  // resumed from the record both sides kept of the device's session (no certificates, no
  // signatures).
  step("drop-sessions");
  step("toggle");
  EXPECT_TRUE(
      host.wait_for(FrameType::kSwitchState, [](const Message& m) { return !m.switch_on; }));
  const std::string resumed = sim.wait_for_line("CASE session", kWait);
  EXPECT_NE(resumed.find("resumed"), std::string::npos) << sim.log();
  EXPECT_EQ(sim.log().find("PASE session"), std::string::npos);
  // The controller's subscription outlived the power cut in the device's storage.
  {
    const std::string log = sim.log();
    const std::string kept = "Subscriptions kept for resumption: ";
    const size_t at = log.find(kept);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GE(std::stoi(log.substr(at + kept.size())), 1) << log;
  }
  // The handshake's time on the device, full against resumed.
  auto handshake_ms = [](const std::string& line) {
    const size_t at = line.find(" ms after Sigma1");
    const size_t open = line.rfind('(', at);
    return at == std::string::npos || open == std::string::npos
               ? -1
               : std::stoi(line.substr(open + 1, at - open - 1));
  };
  std::printf("CASE handshake on the device: full %d ms, resumed %d ms\n",
              handshake_ms(full_case),
              handshake_ms(resumed));
  RecordProperty("case_full_ms", handshake_ms(full_case));
  RecordProperty("case_resumed_ms", handshake_ms(resumed));
  // Events after the restart: the old ones are gone with it, the numbers go on from above them.
  const json events_after = step("events");
  ASSERT_FALSE(events_after["events"].empty()) << events_after.dump();
  EXPECT_GT(std::stoull(events_after["events"][0].value("number", "0")), last_event_before);
  EXPECT_FALSE(find_event(events_after["events"], 0x28, 0x00).is_null()) << events_after.dump();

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

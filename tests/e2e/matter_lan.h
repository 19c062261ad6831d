// The Matter tests' and benchmarks' LAN.
// - Lan: a network namespace (its loopback up, no duplicate address detection), the name of the
//   TAP interface `vyxel-sim --tap` makes in it, and a state directory, all removed whatever
//   happens. Needs root.
// - LanDevice: vyxel-sim on that TAP interface, provisioned with the test factory data, joined to
//   Wi-Fi, with the host library's Matter client on its link; opens the commissioning window.
// - script_step_value: the JSON of a matter.js script's "@@STEP name {...}@@" line.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "tests/e2e/sim_process.h"
#include "vyxel/link/link.h"
#include "vyxel/link/matter.h"
#include "vyxel/link/sim_transport.h"

class Lan {
 public:
  // `prefix` names the namespace and the TAP interface (with this process's id), so that tests
  // running side by side do not meet.
  explicit Lan(const std::string& prefix = "vxmt") {
    const std::string id = std::to_string(getpid() % 100000);
    netns = prefix + id;
    tap = prefix + id;
  }
  ~Lan() { run("ip netns del " + netns); }
  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;

  bool create(std::string* why) {
    const CommandResult added = run("ip netns add " + netns);
    if (added.status != 0) {
      *why = added.output;
      return false;
    }
    // The TAP interface is made here, persistent, and the simulator attaches to it at each start:
    // the LAN's other side keeps its interface (its addresses and multicast groups, mDNS's among
    // them) across restarts of the device, as on a real LAN.
    const CommandResult tap_made = run("ip -n " + netns + " tuntap add dev " + tap + " mode tap");
    if (tap_made.status != 0) {
      *why = tap_made.output;
      return false;
    }
    run("ip -n " + netns + " link set lo up");
    run("ip netns exec " + netns + " sysctl -qw net.ipv6.conf.default.accept_dad=0");
    return true;
  }
  // Up goes the TAP interface after each start of the simulator, with the same hardware address
  // each time: the LAN's other side (the controller's host) keeps its addresses across a restart
  // of the device, as on a real LAN.
  bool tap_up() {
    using namespace std::chrono_literals;
    const unsigned id = static_cast<unsigned>(getpid());
    char mac[18];
    snprintf(mac,
             sizeof(mac),
             "02:76:78:%02x:%02x:%02x",
             (id >> 16) & 0xFF,
             (id >> 8) & 0xFF,
             id & 0xFF);
    for (int i = 0; i < 100; i++) {
      // Down first: the link-local address is made again from the new hardware address.
      if (run("ip -n " + netns + " link set " + tap + " down").status == 0 &&
          run("ip -n " + netns + " link set " + tap + " address " + mac + " up").status == 0) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  ChildOptions in_namespace() const {
    ChildOptions options;
    options.netns = netns;
    options.err = ChildOptions::Stderr::kMerge;
    return options;
  }

  std::string netns, tap;
  StateDir state{"vyxel-e2e-matter-net"};

 private:
  static CommandResult run(const std::string& command) {
    return run_command(command, std::chrono::seconds(60), true);
  }
};

class LanDevice {
 public:
  explicit LanDevice(Lan& lan)
      : lan_(lan), sim_(lan.state.path(), {"--tap", lan.tap}, lan.in_namespace()) {}
  ~LanDevice() {
    disconnect();
    sim_.stop(SIGTERM, std::chrono::seconds(5));
  }

  // Provisions the factory data, restarts with it, brings the TAP interface up and joins Wi-Fi;
  // the host library stays connected. Returns what went wrong, or "".
  std::string start() {
    using namespace std::chrono_literals;
    if (!sim_.wait_started()) {
      return "vyxel-sim did not start\n" + sim_.all_output();
    }
    const CommandResult provisioned =
        run_host("--sim " + dir() + " matter provision --wipe", 120s, true);
    if (provisioned.status != 0) {
      return "matter provision failed\n" + provisioned.output;
    }
    sim_.restart();
    if (!sim_.wait_started()) {
      return "vyxel-sim did not start again\n" + sim_.all_output();
    }
    if (!lan_.tap_up()) {
      return "the TAP interface did not come up";
    }
    if (run_host("--sim " + dir() + " wifi init", 60s).status != 0) {
      return "wifi init failed\n" + sim_.all_output();
    }
    const CommandResult joined = run_host("--sim " + dir() + " wifi connect VyxelOpen", 60s, true);
    if (joined.status != 0) {
      return "wifi connect failed\n" + joined.output + sim_.all_output();
    }
    if (sim_.wait_for_line("IPv6 link-local addr:", 30s).empty()) {
      return "no IPv6 address\n" + sim_.all_output();
    }
    return connect();
  }
  // Opens the commissioning window; the manual code the host received, or "".
  std::string open_window() {
    using namespace std::chrono_literals;
    using vyxel::link::matter::FrameType;
    if (!client_ || !client_->commission(30s)) {
      return "";
    }
    std::optional<vyxel::link::matter::Message> codes =
        client_->wait(FrameType::kPairingCodes, 30s);
    return codes ? codes->manual_code : "";
  }
  // vyxel-host for one command (the link takes one client: the library steps aside meanwhile).
  CommandResult run(const std::string& args) {
    disconnect();
    CommandResult result = run_host("--sim " + dir() + " " + args, std::chrono::seconds(120), true);
    connect();
    return result;
  }
  std::string connect() {
    using namespace std::chrono_literals;
    auto transport = vyxel::link::SimTransport::connect(dir(), 60s);
    if (transport == nullptr) {
      return "no link to vyxel-sim";
    }
    link_ = std::make_unique<vyxel::link::Link>(std::move(transport));
    client_ = std::make_unique<vyxel::link::matter::MatterClient>(*link_);
    link_->start();
    if (!link_->wait_in_sync(2s) && !link_->resync(30s)) {
      return "the link did not sync";
    }
    return "";
  }
  void disconnect() {
    client_.reset();
    link_.reset();
  }
  vyxel::link::matter::MatterClient& client() { return *client_; }
  SimProcess& sim() { return sim_; }
  const std::string& dir() const { return lan_.state.path(); }

 private:
  Lan& lan_;
  SimProcess sim_;
  std::unique_ptr<vyxel::link::Link> link_;
  std::unique_ptr<vyxel::link::matter::MatterClient> client_;
};

// The JSON of a "@@STEP name {...}@@" line (an empty object when there is none).
inline nlohmann::json script_step_value(const std::string& line) {
  const size_t start = line.find('{');
  const size_t end = line.rfind("}@@");
  if (start == std::string::npos || end == std::string::npos) {
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(line.substr(start, end - start + 1), nullptr, false);
}

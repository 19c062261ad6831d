// A LAN for the Matter tests: a network namespace (its loopback up, no duplicate address
// detection), the name of the TAP interface `vyxel-sim --tap` makes in it, and a state directory,
// all removed whatever happens. Needs root.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/sim_process.h"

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
    run("ip -n " + netns + " link set lo up");
    run("ip netns exec " + netns + " sysctl -qw net.ipv6.conf.default.accept_dad=0");
    return true;
  }
  // The TAP interface exists while the simulator runs; up it goes after each start.
  bool tap_up() {
    using namespace std::chrono_literals;
    for (int i = 0; i < 100; i++) {
      if (run("ip -n " + netns + " link set " + tap + " up").status == 0) {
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

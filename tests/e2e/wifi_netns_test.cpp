// A real network against the simulated co-processor, in two network namespaces this test makes
// and removes: the access point's LAN is a TAP interface in namespace "lan", where Linux pings
// the co-processor's IPv6 link-local address (answered by its lwIP stack); the host controller's
// own IP stack is a TAP interface in namespace "host", bridged to channel 2 by
// `vyxel-host wifi bridge`, from where Linux pings the LAN over IPv4 through the co-processor.
// Needs root; skips where namespaces or TAP interfaces cannot be had.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/sim_process.h"

namespace {

using namespace std::chrono_literals;

// Runs a shell command (30 s at most); returns its exit status and output (standard error too).
std::pair<int, std::string> sh(const std::string& command) {
  CommandResult result = run_command(command, 30s, true);
  return {result.status, result.output};
}

// A program run inside the network namespace `netns`, its output (standard error too) read line
// by line.
ChildOptions in_namespace(const std::string& netns) {
  ChildOptions options;
  options.netns = netns;
  options.err = ChildOptions::Stderr::kMerge;
  return options;
}

// Two namespaces and a state directory, removed whatever happens.
class Namespaces {
 public:
  Namespaces() {
    const std::string id = std::to_string(getpid() % 100000);
    lan = "vxlan" + id;
    host = "vxhost" + id;
    lan_tap = "vxl" + id;
    host_tap = "vxh" + id;
  }
  ~Namespaces() {
    sh("ip netns del " + lan);
    sh("ip netns del " + host);
  }
  bool create(std::string* why) {
    for (const std::string& ns : {lan, host}) {
      auto [status, output] = sh("ip netns add " + ns);
      if (status != 0) {
        *why = "cannot create network namespaces: " + output;
        return false;
      }
      sh("ip -n " + ns + " link set lo up");
      // Addresses usable at once: no duplicate address detection on the test's interfaces.
      sh("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.default.accept_dad=0");
    }
    return true;
  }

  std::string lan, host, lan_tap, host_tap;
  StateDir state{"vyxel-e2e-netns"};
  const std::string& dir = state.path();
};

std::string co_processor_address(const std::string& line) {
  const size_t at = line.find("addr: ");
  if (at == std::string::npos) {
    return "";
  }
  std::string address;
  for (size_t i = at + 6; i < line.size() && (isxdigit(line[i]) || line[i] == ':'); i++) {
    address += static_cast<char>(tolower(line[i]));
  }
  return address;
}

// The link-local address derived from the MAC in `wifi init`'s "mac 02:..." line.
std::string link_local_of(const std::string& init_output) {
  unsigned int m[6];
  const size_t at = init_output.find("mac ");
  if (at == std::string::npos || sscanf(init_output.c_str() + at,
                                        "mac %x:%x:%x:%x:%x:%x",
                                        &m[0],
                                        &m[1],
                                        &m[2],
                                        &m[3],
                                        &m[4],
                                        &m[5]) != 6) {
    return "";
  }
  char text[64];
  snprintf(text,
           sizeof(text),
           "fe80::%x:%x:%x:%x",
           ((m[0] ^ 0x02) << 8) | m[1],
           (m[2] << 8) | 0xff,
           0xfe00 | m[3],
           (m[4] << 8) | m[5]);
  return text;
}

TEST(WifiNetwork, LanPingsTheCoProcessorAndTheHostReachesTheLanThroughIt) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root for network namespaces and TAP interfaces";
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0 || sh("ip -V").first != 0 ||
      sh("ping -V").first != 0) {
    GTEST_SKIP() << "needs /dev/net/tun, ip and ping";
  }
  Namespaces ns;
  std::string why;
  if (!ns.create(&why)) {
    GTEST_SKIP() << why;
  }

  SimProcess sim(ns.dir, {"--tap", ns.lan_tap}, in_namespace(ns.lan));
  ASSERT_TRUE(sim.wait_started()) << sim.all_output();
  ASSERT_EQ(sh("ip -n " + ns.lan + " addr add 169.254.77.1/24 dev " + ns.lan_tap).first, 0);

  // A LAN host that holds the co-processor's link-local address already: duplicate address
  // detection fails, every attempt times out and leaves the network again, and the join fails.
  const std::string host_tool = std::string(VYXEL_HOST_PATH) + " --sim " + ns.dir;
  auto [inited, init_output] = sh(host_tool + " wifi init");
  ASSERT_EQ(inited, 0) << init_output;
  const std::string own = link_local_of(init_output);
  ASSERT_NE(own, "") << init_output;
  ASSERT_EQ(sh("ip -n " + ns.lan + " addr add " + own + "/64 dev " + ns.lan_tap + " nodad").first,
            0);
  auto [refused, refused_output] = sh(host_tool + " wifi connect VyxelOpen");
  EXPECT_EQ(refused, 1);
  EXPECT_NE(refused_output.find("Connect: Error"), std::string::npos) << refused_output;
  EXPECT_NE(sim.wait_for_line("IPv6 DAD resolution failed in 5000 ms", 30s), "")
      << sim.all_output();
  ASSERT_EQ(sh("ip -n " + ns.lan + " addr del " + own + "/64 dev " + ns.lan_tap).first, 0);

  // Join the open network; the co-processor's stack comes up on the LAN.
  auto [joined, join_output] = sh(host_tool + " wifi connect VyxelOpen");
  ASSERT_EQ(joined, 0) << join_output << sim.all_output();
  const std::string address = co_processor_address(sim.wait_for_line("IPv6 link-local addr:", 20s));
  EXPECT_EQ(address, own) << sim.all_output();

  auto [pinged6, ping6_output] =
      sh("ip netns exec " + ns.lan + " ping -6 -c 3 -i 0.3 -W 3 " + address + "%" + ns.lan_tap);
  EXPECT_EQ(pinged6, 0) << ping6_output;
  EXPECT_NE(ping6_output, "");

  // The host controller's own stack behind the bridge reaches the LAN over IPv4.
  HostProcess bridge({"--sim", ns.dir, "wifi", "bridge", "--tap", ns.host_tap},
                     in_namespace(ns.host));
  ASSERT_NE(bridge.wait_for_line("bridging", 30s), "") << bridge.all_output();
  ASSERT_EQ(sh("ip -n " + ns.host + " addr add 169.254.77.2/24 dev " + ns.host_tap).first, 0);
  auto [pinged4, ping4_output] =
      sh("ip netns exec " + ns.host + " ping -c 3 -i 0.3 -W 3 169.254.77.1");
  EXPECT_EQ(pinged4, 0) << ping4_output << bridge.all_output();
  // Replies longer than one intercom frame reach the host in two and are joined again.
  auto [pinged_big, big_output] =
      sh("ip netns exec " + ns.host + " ping -c 2 -i 0.3 -W 3 -s 1200 169.254.77.1");
  EXPECT_EQ(pinged_big, 0) << big_output << bridge.all_output();
  bridge.stop(SIGTERM, 5s);
  sim.stop(SIGTERM, 5s);
}

}  // namespace

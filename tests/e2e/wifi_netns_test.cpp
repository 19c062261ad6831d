// A real network against the simulated co-processor, in two network namespaces this test makes
// and removes: the access point's LAN is a TAP interface in namespace "lan", where Linux pings
// the co-processor's IPv6 link-local address (answered by its lwIP stack); the host controller's
// own IP stack is a TAP interface in namespace "host", bridged to channel 2 by
// `vyxel-host wifi bridge`, from where Linux pings the LAN over IPv4 through the co-processor.
// Needs root; skips where namespaces or TAP interfaces cannot be had.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs a shell command with a time limit; returns its exit status and output.
std::pair<int, std::string> sh(const std::string& command) {
  FILE* pipe = popen(("timeout 30 " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return {-1, ""};
  }
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, n);
  }
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// A program run inside a network namespace, its standard output read line by line.
class NsProcess {
 public:
  NsProcess(const std::string& netns, std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) {
      abort();
    }
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int ns = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        _exit(126);
      }
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(out[0]);
      close(out[1]);
      // vyxel-host waits for its signals with them blocked; start it with a clean mask.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> argv;
      for (std::string& arg : args) {
        argv.push_back(arg.data());
      }
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
  }
  ~NsProcess() {
    stop();
    close(fd_);
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 50; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          return;
        }
        usleep(100000);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // The first line containing `text` within `timeout`, or "".
  std::string wait_for(const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t at;
      while ((at = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, at + 1);
        pending_.erase(0, at + 1);
        all_ += line;
        if (line.find(text) != std::string::npos) {
          return line;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return "";
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
        return "";
      }
      char buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof(buffer));
      if (n <= 0) {
        return "";
      }
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }
  const std::string& output() const { return all_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
  std::string all_;
};

// Two namespaces and a state directory, removed whatever happens.
class Namespaces {
 public:
  Namespaces() {
    const std::string id = std::to_string(getpid() % 100000);
    lan = "vxlan" + id;
    host = "vxhost" + id;
    lan_tap = "vxl" + id;
    host_tap = "vxh" + id;
    char path[] = "/tmp/vyxel-e2e-netns-XXXXXX";
    dir = mkdtemp(path);
  }
  ~Namespaces() {
    sh("ip netns del " + lan);
    sh("ip netns del " + host);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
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

  std::string lan, host, lan_tap, host_tap, dir;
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

  NsProcess sim(ns.lan, {VYXEL_SIM_PATH, "--state", ns.dir, "--tap", ns.lan_tap});
  ASSERT_NE(sim.wait_for("Running 5 startup hooks", 30s), "") << sim.output();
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
  EXPECT_NE(sim.wait_for("IPv6 DAD resolution failed in 5000 ms", 30s), "") << sim.output();
  ASSERT_EQ(sh("ip -n " + ns.lan + " addr del " + own + "/64 dev " + ns.lan_tap).first, 0);

  // Join the open network; the co-processor's stack comes up on the LAN.
  auto [joined, join_output] = sh(host_tool + " wifi connect VyxelOpen");
  ASSERT_EQ(joined, 0) << join_output << sim.output();
  const std::string address = co_processor_address(sim.wait_for("IPv6 link-local addr:", 20s));
  EXPECT_EQ(address, own) << sim.output();

  auto [pinged6, ping6_output] =
      sh("ip netns exec " + ns.lan + " ping -6 -c 3 -i 0.3 -W 3 " + address + "%" + ns.lan_tap);
  EXPECT_EQ(pinged6, 0) << ping6_output;
  EXPECT_NE(ping6_output, "");

  // The host controller's own stack behind the bridge reaches the LAN over IPv4.
  NsProcess bridge(ns.host,
                   {VYXEL_HOST_PATH, "--sim", ns.dir, "wifi", "bridge", "--tap", ns.host_tap});
  ASSERT_NE(bridge.wait_for("bridging", 30s), "") << bridge.output();
  ASSERT_EQ(sh("ip -n " + ns.host + " addr add 169.254.77.2/24 dev " + ns.host_tap).first, 0);
  auto [pinged4, ping4_output] =
      sh("ip netns exec " + ns.host + " ping -c 3 -i 0.3 -W 3 169.254.77.1");
  EXPECT_EQ(pinged4, 0) << ping4_output << bridge.output();
  // Replies longer than one intercom frame reach the host in two and are joined again.
  auto [pinged_big, big_output] =
      sh("ip netns exec " + ns.host + " ping -c 2 -i 0.3 -W 3 -s 1200 169.254.77.1");
  EXPECT_EQ(pinged_big, 0) << big_output << bridge.output();
  bridge.stop();
  sim.stop();
}

}  // namespace

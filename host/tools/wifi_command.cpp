// vyxel-host wifi: the co-processor's Wi-Fi station (channel 1) and its Ethernet path (channel 2).
//   wifi init                                     the station's MAC address
//   wifi scan                                     the networks in range, as a table
//   wifi connect SSID [PASSPHRASE|-] [--security MODE]  (-: the passphrase from standard input)
//   wifi disconnect
//   wifi watch [--for SECONDS]                    link reports and state changes as they come
//   wifi bridge --tap NAME                        the host's own IP stack: a Linux TAP interface
//                                                 with the station's MAC, bridged to channel 2
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_tool.h"
#include "vyxel/link/wifi.h"

namespace {

using vyxel::host::Context;
using vyxel::host::print_line;
using vyxel::host::seconds;
using vyxel::link::Frame;
using namespace vyxel::link::wifi;

// Settings bound to the wifi options. Every subcommand reads them from the global below after
// parsing has finished.
struct WifiOptions {
  double timeout = 30;
  double connect_timeout = 400;  // three association attempts may take minutes
  double sync_timeout = 10;
  std::string ssid;
  std::string passphrase;
  std::string security;
  // 0 means watch until a stop request.
  double watch_for = 0;
  std::string tap;
};

// Bound by reference into the CLI11 options in add_wifi_commands.
WifiOptions options;

// BSSID, RSSI and channel are appended only when the report is connected and the status is Ok;
// otherwise the line holds just the state and status.
std::string report_line(const Response& r) {
  std::string line = "link " + to_string(r.report.state) + " status " + to_string(r.status);
  if (r.report.state == LinkState::kConnected && r.status == Status::kOk) {
    line += " bssid " + mac_to_string(r.report.bssid) + " rssi " + std::to_string(r.report.rssi) +
            " channel " + std::to_string(r.report.channel);
  }
  return line;
}

// Sends one request and prints its status; returns the response when it came back Ok.
std::optional<Response> run_request(Context& context,
                                    WifiClient& client,
                                    RequestType type,
                                    double timeout,
                                    const std::string& ssid = {},
                                    const std::string& passphrase = {},
                                    uint8_t security = 0) {
  (void)context;
  // An empty optional from request is treated as no answer within the timeout. A non-Ok status is
  // printed to stdout and also yields nullopt, so callers only ever see successful responses.
  std::optional<Response> response =
      client.request(type, seconds(timeout), ssid, passphrase, security);
  if (!response) {
    std::fprintf(
        stderr, "vyxel-host: no answer to %s within %.0f s\n", to_string(type).c_str(), timeout);
    return std::nullopt;
  }
  if (response->status != Status::kOk) {
    print_line(to_string(type) + ": " + to_string(response->status));
    return std::nullopt;
  }
  return response;
}

// Each run function first brings the link into sync (exit 1 on failure) and builds a WifiClient on
// the shared link.
int run_init(Context& context) {
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  WifiClient client(context.link);
  std::optional<Response> r = run_request(context, client, RequestType::kInit, options.timeout);
  if (!r) {
    return 1;
  }
  print_line("mac " + mac_to_string(r->hw_address));
  return 0;
}

int run_scan(Context& context) {
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  WifiClient client(context.link);
  std::optional<Response> r = run_request(context, client, RequestType::kScan, options.timeout);
  if (!r) {
    return 1;
  }
  // 96 bytes hold the two padded columns (34 + 1 + 16 + 1 characters) plus the RSSI. snprintf
  // truncates anything longer, such as an SSID with more than 34 bytes pushing the line past 95.
  char line[96];
  std::snprintf(line, sizeof(line), "%-34s %-16s %s", "SSID", "SECURITY", "RSSI");
  print_line(line);
  for (const ScanEntry& e : r->scan) {
    // The stored rssi is printed negated, so a stored 60 shows as -60.
    std::snprintf(line,
                  sizeof(line),
                  "%-34s %-16s %d",
                  e.ssid.c_str(),
                  to_string(e.security).c_str(),
                  -static_cast<int>(e.rssi));
    print_line(line);
  }
  print_line(std::to_string(r->scan.size()) + " networks");
  return 0;
}

// Without --security the mode is wpa2 when a passphrase was given and open otherwise. A "-"
// passphrase counts as given at that point, so reading it from standard input also defaults to
// wpa2.
int run_connect(Context& context) {
  std::string security = options.security;
  if (security.empty()) {
    security = options.passphrase.empty() ? "open" : "wpa2";
  }
  std::optional<SecurityMode> mode = parse_security_mode(security);
  if (!mode) {
    std::fprintf(stderr,
                 "vyxel-host: unknown security mode '%s' (open, wpa, wpa2, wep, wpa-wpa2, wpa3, "
                 "wpa3-transition, unsupported)\n",
                 security.c_str());
    return 2;
  }
  // Only the first line of standard input is used, up to 255 characters. Trailing CR and LF are
  // stripped, so "secret\r\n" becomes "secret".
  if (options.passphrase == "-") {
    // Read from standard input, so that the secret does not show in the process list.
    char line[256] = {};
    if (std::fgets(line, sizeof(line), stdin) == nullptr) {
      std::fprintf(stderr, "vyxel-host: no passphrase on standard input\n");
      return 2;
    }
    options.passphrase = line;
    while (!options.passphrase.empty() &&
           (options.passphrase.back() == '\n' || options.passphrase.back() == '\r')) {
      options.passphrase.pop_back();
    }
  }
  // Checked after standard input is read, so a piped passphrase is measured too. The limits are
  // kMaxSsid and kMaxPassphrase.
  if (options.ssid.size() > kMaxSsid || options.passphrase.size() > kMaxPassphrase) {
    std::fprintf(stderr, "vyxel-host: an SSID has at most 32 bytes, a passphrase at most 63\n");
    return 2;
  }
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  WifiClient client(context.link);
  // Uses the longer --join-timeout instead of --timeout, and passes the mode as its numeric value.
  if (!run_request(context,
                   client,
                   RequestType::kConnect,
                   options.connect_timeout,
                   options.ssid,
                   options.passphrase,
                   static_cast<uint8_t>(*mode))) {
    return 1;
  }
  print_line("connected to " + options.ssid);
  return 0;
}

int run_disconnect(Context& context) {
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  WifiClient client(context.link);
  if (!run_request(context, client, RequestType::kDisconnect, options.timeout)) {
    return 1;
  }
  print_line("disconnected");
  return 0;
}

// Prints every response the client hands to the report handler. Link reports get their line,
// preceded by a state-change line when the state differs from the last report. Any other response
// gets its type and status.
int run_watch(Context& context) {
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  WifiClient client(context.link);
  std::optional<LinkState> last;
  // Serialises handler calls around last, the state of the previous link report.
  std::mutex mutex;
  client.set_report_handler([&](const Response& r) {
    if (r.type != static_cast<uint8_t>(RequestType::kLinkReport)) {
      print_line("response " + to_string(static_cast<RequestType>(r.type)) + " " +
                 to_string(r.status));
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // The first report prints no change line because there is no earlier state. For reports in
    // states A, A, B, one "A -> B" line is printed, just before the third report's line.
    if (last && *last != r.report.state) {
      print_line("state " + to_string(*last) + " -> " + to_string(r.report.state));
    }
    last = r.report.state;
    print_line(report_line(r));
  });
  // With --for 0 this end is already past, but the check below ignores it when watch_for is 0, so
  // the watch runs until a stop request.
  const auto end = std::chrono::steady_clock::now() + seconds(options.watch_for);
  while (!vyxel::host::stop_requested(std::chrono::milliseconds(200))) {
    if (options.watch_for > 0 && std::chrono::steady_clock::now() >= end) {
      break;
    }
  }
  // Cleared before returning, because the handler captures mutex and last by reference from this
  // function's frame.
  client.set_report_handler(nullptr);
  return 0;
}

// ---- bridge ----

int open_tap(const std::string& name, const std::array<uint8_t, 6>& mac, std::string* error) {
  // Creates or attaches the named TAP device (Ethernet frames, no packet-info header), then sets
  // its MAC, MTU and up flag through a datagram socket. Returns the tun fd, or -1 with error
  // filled in; each failure path closes what it opened.
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
    return -1;
  }
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  // The request is zeroed and at most IFNAMSIZ-1 characters are copied, so the name always stays
  // terminated and a longer name is cut.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    *error = "cannot create TAP interface " + name + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  // The SIOCSIF ioctls act on an interface by name through an ordinary socket, not through the tun
  // fd.
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq settings{};
  std::strncpy(settings.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // The station's address: a Wi-Fi station sends with no other source address.
  settings.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(settings.ifr_hwaddr.sa_data, mac.data(), 6);
  // Each later step runs only if every earlier one succeeded. The errno in the message therefore
  // comes from the first call that failed.
  bool ok = sock >= 0 && ioctl(sock, SIOCSIFHWADDR, &settings) == 0;
  // Frames to the co-processor fit one intercom frame: 1019 bytes, 1005 of them payload.
  settings.ifr_mtu = 1005;
  ok = ok && ioctl(sock, SIOCSIFMTU, &settings) == 0;
  // The flags are read first and IFF_UP is ORed in, so flags that are already set stay set.
  ok = ok && ioctl(sock, SIOCGIFFLAGS, &settings) == 0;
  settings.ifr_flags |= IFF_UP;
  ok = ok && ioctl(sock, SIOCSIFFLAGS, &settings) == 0;
  if (!ok) {
    *error = "cannot set up TAP interface " + name + ": " + std::strerror(errno);
    if (sock >= 0) {
      close(sock);
    }
    close(fd);
    return -1;
  }
  close(sock);
  return fd;
}

// Joins the pieces of a frame longer than one intercom frame: a 1019-byte piece of an IPv4
// packet whose total length says there is more waits for the rest.
class Reassembler {
 public:
  // Returns a whole frame once one is complete.
  std::optional<std::vector<uint8_t>> add(const std::vector<uint8_t>& piece) {
    // While a frame is pending, every piece is appended to it. The frame is complete when it
    // reaches the expected length, or when a piece shorter than a full payload arrives, which ends
    // it even if that is before the expected length.
    if (!pending_.empty()) {
      pending_.insert(pending_.end(), piece.begin(), piece.end());
      if (pending_.size() >= expected_ || piece.size() < vyxel::link::kMaxPayload) {
        return take();
      }
      return std::nullopt;
    }
    // A new frame is held back only if the piece is exactly one full payload and its EtherType
    // bytes 12 to 13 are 0x0800, IPv4.
    if (piece.size() == vyxel::link::kMaxPayload && piece[12] == 0x08 && piece[13] == 0x00) {
      // Bytes 16 to 17 are the IPv4 total length, and adding the 14-byte Ethernet header gives the
      // frame size. For example, 0x05DC (1500) gives 1514.
      const size_t total = 14 + static_cast<size_t>(piece[16] << 8 | piece[17]);
      // Waits only when the frame is longer than this piece and fits a 1514-byte Ethernet frame.
      // Any other length passes the piece through unchanged.
      if (total > piece.size() && total <= 1514) {
        pending_ = piece;
        expected_ = total;
        return std::nullopt;
      }
    }
    return piece;
  }

 private:
  // Moving out and clearing leaves pending_ empty, which tells the next add that no frame is in
  // progress.
  std::vector<uint8_t> take() {
    std::vector<uint8_t> whole = std::move(pending_);
    pending_.clear();
    return whole;
  }
  std::vector<uint8_t> pending_;
  size_t expected_ = 0;
};

// Order: sync, init to learn the station's MAC, create the TAP with that MAC, install the channel
// handler, start the reader thread, then wait for a stop request. Teardown joins the reader before
// removing the handler and closing the TAP.
int run_bridge(Context& context) {
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  WifiClient client(context.link);
  std::optional<Response> init = run_request(context, client, RequestType::kInit, options.timeout);
  if (!init) {
    return 1;
  }
  std::string error;
  const int tap = open_tap(options.tap, init->hw_address, &error);
  if (tap < 0) {
    std::fprintf(stderr, "vyxel-host: %s\n", error.c_str());
    return 1;
  }
  // The handler compares the source of received group frames against this MAC.
  const std::array<uint8_t, 6> mac = init->hw_address;
  std::atomic<uint64_t> to_tap{0};
  Reassembler reassembler;
  vyxel::host::HandlersScope handlers(context.link);
  context.link.set_channel_handler(vyxel::link::kChannelWifiData, [&](const Frame& frame) {
    // Frames shorter than an Ethernet header are dropped before reassembly.
    if (frame.data.size() < 14) {
      return;
    }
    std::optional<std::vector<uint8_t>> whole = reassembler.add(frame.data);
    if (!whole) {
      return;
    }
    // Our own group frames, repeated by the access point, are not news to our stack.
    if (((*whole)[0] & 1) != 0 && std::memcmp(whole->data() + 6, mac.data(), 6) == 0) {
      return;
    }
    if (write(tap, whole->data(), whole->size()) > 0) {
      to_tap++;
    }
  });
  print_line("bridging " + options.tap + " (" + mac_to_string(mac) + ") to the co-processor");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    // 2048 bytes are more than any frame the TAP hands out at the 1005-byte MTU plus the 14-byte
    // header, so a read is never cut short.
    std::vector<uint8_t> frame(2048);
    while (!stop) {
      pollfd pfd{tap, POLLIN, 0};
      // The 200 ms poll timeout lets the loop see stop soon after it is set. Timeouts and poll
      // errors both just go round again.
      if (poll(&pfd, 1, 200) <= 0) {
        continue;
      }
      const ssize_t n = read(tap, frame.data(), frame.size());
      // Read errors (-1) and frames shorter than a 14-byte Ethernet header are skipped.
      if (n < 14) {
        continue;
      }
      // IPv6 on this link is the co-processor's own; frames over one intercom frame cannot go.
      if ((frame[12] == 0x86 && frame[13] == 0xDD) ||
          n > static_cast<ssize_t>(vyxel::link::kMaxPayload)) {
        continue;
      }
      // Each frame read is sent as one channel-2 frame, waiting up to 5 seconds per send.
      context.link.send(vyxel::link::kChannelWifiData,
                        std::span<const uint8_t>(frame.data(), static_cast<size_t>(n)),
                        std::chrono::seconds(5));
    }
  });
  while (!vyxel::host::stop_requested(std::chrono::milliseconds(500))) {
  }
  // stop is set before join, so the reader leaves its loop within one 200 ms poll.
  stop = true;
  reader.join();
  // The handler is removed before the TAP is closed, so no callback writes to a closed fd.
  context.link.set_channel_handler(vyxel::link::kChannelWifiData, nullptr);
  close(tap);
  return 0;
}

// Registers wifi and its six subcommands: init, scan, connect, disconnect, watch and bridge.
// --timeout and --sync-timeout belong to the wifi group and are shared by all six.
void add_wifi_commands(CLI::App& app, std::vector<vyxel::host::Command>& commands) {
  CLI::App* wifi = vyxel::host::add_command(
      app, "wifi", "the co-processor's Wi-Fi station", "vyxel-host --sim run wifi scan");
  wifi->require_subcommand(1);
  wifi->add_option("--timeout", options.timeout, "seconds to wait for an answer")
      ->capture_default_str();
  wifi->add_option("--sync-timeout", options.sync_timeout, "seconds to wait for the sync")
      ->capture_default_str();

  CLI::App* init = vyxel::host::add_command(
      *wifi, "init", "print the station's MAC address", "vyxel-host --sim run wifi init");
  commands.push_back({init, run_init});
  CLI::App* scan = vyxel::host::add_command(
      *wifi, "scan", "list the networks in range", "vyxel-host --sim run wifi scan");
  commands.push_back({scan, run_scan});
  CLI::App* connect =
      vyxel::host::add_command(*wifi,
                               "connect",
                               "join a network",
                               "vyxel-host --sim run wifi connect VyxelWpa2 wpa2-passphrase-1\n"
                               "vyxel-host --sim run wifi connect VyxelOpen");
  connect->add_option("ssid", options.ssid, "network name")->required();
  connect->add_option("passphrase",
                      options.passphrase,
                      "passphrase (not for open networks); - reads it from standard input");
  connect->add_option("--security",
                      options.security,
                      "open, wpa, wpa2, wep, wpa-wpa2, wpa3, wpa3-transition, unsupported "
                      "(default: wpa2 with a passphrase, else open)");
  // --join-timeout sets connect_timeout, which run_connect uses in place of --timeout.
  connect->add_option("--join-timeout", options.connect_timeout, "seconds to wait for the answer")
      ->capture_default_str();
  commands.push_back({connect, run_connect});
  CLI::App* disconnect = vyxel::host::add_command(
      *wifi, "disconnect", "leave the network", "vyxel-host --sim run wifi disconnect");
  commands.push_back({disconnect, run_disconnect});
  CLI::App* watch = vyxel::host::add_command(*wifi,
                                             "watch",
                                             "print link reports and state changes",
                                             "vyxel-host --sim run wifi watch --for 30");
  watch->add_option("--for", options.watch_for, "seconds to watch (default: until interrupted)");
  commands.push_back({watch, run_watch});
  CLI::App* bridge = vyxel::host::add_command(
      *wifi,
      "bridge",
      "bridge channel 2 to a TAP interface (needs root)",
      "sudo vyxel-host --sim run wifi bridge --tap vyx0   (then: ip addr add ... dev vyx0)");
  bridge->add_option("--tap", options.tap, "name of the TAP interface to create")->required();
  commands.push_back({bridge, run_bridge});
}

}  // namespace

VYXEL_HOST_COMMANDS(add_wifi_commands);

// The co-processor's Wi-Fi service as the host controller speaks it: requests and responses on
// channel 1 (a 100-byte request, a 1016-byte response, unsolicited link reports), and the
// station's Ethernet frames on channel 2. Encoding and decoding are pure functions; WifiClient
// runs requests over a Link.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vyxel/link/link.h"

namespace vyxel::link::wifi {

inline constexpr size_t kRequestSize = 100;
inline constexpr size_t kResponseSize = 1016;
inline constexpr size_t kMaxScanResults = 28;
inline constexpr size_t kMaxSsid = 32;
inline constexpr size_t kMaxPassphrase = 63;

enum class RequestType : uint8_t {
  kInit = 0,
  kScan = 1,
  kConnect = 2,
  kDisconnect = 3,
  kLinkReport = 4
};

enum class Status : uint8_t {
  kOk = 0,
  kError = 1,
  kTimeout = 2,
  kAlreadyConnected = 3,
  kAlreadyDisconnected = 4,
  kScanNotPossible = 5,
  kAccessPointNotFound = 6,
  kAuthenticationFailed = 7,
};

enum class SecurityMode : uint8_t {
  kOpen = 0,
  kWpa = 1,
  kWpa2 = 2,
  kWep = 3,
  kWpaWpa2Mixed = 4,
  kWpa3 = 5,
  kWpa3Transition = 6,
  kUnsupported = 7,
};

enum class LinkState : uint8_t { kDisconnected = 0, kConnected = 1, kReconnecting = 2 };

// Names as the tools print and accept them: "Ok", "AuthenticationFailed", ...; "open", "wpa2",
// "wpa-wpa2", "wpa3-transition", "unsupported", ...; "Disconnected", "Connected", "Reconnecting".
std::string to_string(RequestType type);
std::string to_string(Status status);
std::string to_string(SecurityMode mode);
std::string to_string(LinkState state);
std::optional<SecurityMode> parse_security_mode(const std::string& name);
std::string mac_to_string(std::span<const uint8_t> mac);

struct ScanEntry {
  std::string ssid;
  SecurityMode security = SecurityMode::kOpen;
  uint8_t rssi = 0;  // magnitude: 45 means -45 dBm
};

struct LinkReport {
  LinkState state = LinkState::kDisconnected;
  std::array<uint8_t, 6> bssid{};
  int32_t rssi = 0;  // dBm
  uint16_t channel = 0;
};

struct Response {
  uint8_t type = 0;  // RequestType
  Status status = Status::kOk;
  std::array<uint8_t, 6> hw_address{};  // Init
  std::vector<ScanEntry> scan;          // Scan
  LinkReport report;                    // link report
};

// The 100-byte request. Throws std::invalid_argument for an SSID over 32 or a passphrase over 63
// bytes.
std::vector<uint8_t> encode_request(RequestType type,
                                    const std::string& ssid = {},
                                    const std::string& passphrase = {},
                                    uint8_t security_mode = 0);
// A response, or nullopt when `payload` is not 1016 bytes or names no known type. A scan count
// above 28 is taken as 28.
std::optional<Response> decode_response(std::span<const uint8_t> payload);

// Requests over a link, one at a time. Link reports and responses nobody waits for go to the
// report handler (on the link's receive thread).
class WifiClient {
 public:
  explicit WifiClient(Link& link);
  ~WifiClient();
  WifiClient(const WifiClient&) = delete;
  WifiClient& operator=(const WifiClient&) = delete;

  void set_report_handler(std::function<void(const Response&)> handler);

  // Sends a request and waits for the response of its type. Returns nullopt on time-out; an
  // unanswered request is reported to the Link (Link::note_unanswered). Init, which only asks,
  // is sent again every init_retry() while no answer has come: a co-processor that has just
  // synced may not have started its Wi-Fi service yet, and drops what comes before (its log
  // says "Dropped frame for channel 1: no receiver").
  std::optional<Response> request(RequestType type,
                                  std::chrono::milliseconds timeout,
                                  const std::string& ssid = {},
                                  const std::string& passphrase = {},
                                  uint8_t security_mode = 0);
  // How long an Init waits for its answer before it is sent again (default 2 s).
  void set_init_retry(std::chrono::milliseconds interval);
  std::chrono::milliseconds init_retry() const;
  // Requests sent again for want of an answer, since the client's creation.
  uint64_t resent() const;

  // Sends raw bytes on channel 1 (for tests of malformed requests).
  bool send_raw(std::span<const uint8_t> payload, std::chrono::milliseconds timeout);

  // Returns the oldest link report (type 4) not taken yet, waiting at most `timeout` for one.
  // Reports are kept (at most 256) from the client's creation on.
  std::optional<Response> wait_report(std::chrono::milliseconds timeout);
  // Forgets the reports not taken yet.
  void clear_reports();

 private:
  void on_frame(const Frame& frame);

  Link& link_;
  mutable std::mutex mutex_;
  std::chrono::milliseconds init_retry_{2000};
  uint64_t resent_ = 0;
  std::condition_variable changed_;
  std::optional<uint8_t> awaited_;
  std::optional<Response> answer_;
  std::deque<Response> reports_;
  std::function<void(const Response&)> report_handler_;
};

}  // namespace vyxel::link::wifi

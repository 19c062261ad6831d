// The Wi-Fi service's messages on channel 1 and the request client.
#include "vyxel/link/wifi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vyxel::link::wifi {

namespace {

// Indexed by SecurityMode value: to_string and parse_security_mode both rely on this order, so a
// new name goes at its mode's index.
constexpr const char* kSecurityNames[] = {
    "open", "wpa", "wpa2", "wep", "wpa-wpa2", "wpa3", "wpa3-transition", "unsupported"};

// Little-endian, then reinterpreted as signed: bytes BF FF FF FF give 0xFFFFFFBF, which is -65.
int32_t read_i32(const uint8_t* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(v);
}

}  // namespace

std::string to_string(RequestType type) {
  switch (type) {
    case RequestType::kInit:
      return "Init";
    case RequestType::kScan:
      return "Scan";
    case RequestType::kConnect:
      return "Connect";
    case RequestType::kDisconnect:
      return "Disconnect";
    case RequestType::kLinkReport:
      return "LinkReport";
  }
  // Values outside the enum, as a device may send them, print their number, e.g. "Type9".
  return "Type" + std::to_string(static_cast<int>(type));
}

std::string to_string(Status status) {
  switch (status) {
    case Status::kOk:
      return "Ok";
    case Status::kError:
      return "Error";
    case Status::kTimeout:
      return "Timeout";
    case Status::kAlreadyConnected:
      return "AlreadyConnected";
    case Status::kAlreadyDisconnected:
      return "AlreadyDisconnected";
    case Status::kScanNotPossible:
      return "ScanNotPossible";
    case Status::kAccessPointNotFound:
      return "AccessPointNotFound";
    case Status::kAuthenticationFailed:
      return "AuthenticationFailed";
  }
  return "Status" + std::to_string(static_cast<int>(status));
}

std::string to_string(SecurityMode mode) {
  const auto index = static_cast<size_t>(mode);
  // Values past the table print as "mode" plus their number, e.g. "mode12".
  return index < std::size(kSecurityNames) ? kSecurityNames[index] : "mode" + std::to_string(index);
}

std::string to_string(LinkState state) {
  switch (state) {
    case LinkState::kDisconnected:
      return "Disconnected";
    case LinkState::kConnected:
      return "Connected";
    case LinkState::kReconnecting:
      return "Reconnecting";
  }
  return "State" + std::to_string(static_cast<int>(state));
}

std::optional<SecurityMode> parse_security_mode(const std::string& name) {
  for (size_t i = 0; i < std::size(kSecurityNames); i++) {
    if (name == kSecurityNames[i]) {
      return static_cast<SecurityMode>(i);
    }
  }
  return std::nullopt;
}

std::string mac_to_string(std::span<const uint8_t> mac) {
  std::string text;
  for (size_t i = 0; i < mac.size(); i++) {
    char part[4];
    // part holds ":xx" plus the terminator; an empty span gives an empty string.
    std::snprintf(part, sizeof(part), i == 0 ? "%02x" : ":%02x", mac[i]);
    text += part;
  }
  return text;
}

std::vector<uint8_t> encode_request(RequestType type,
                                    const std::string& ssid,
                                    const std::string& passphrase,
                                    uint8_t security_mode) {
  if (ssid.size() > kMaxSsid) {
    throw std::invalid_argument("an SSID has at most 32 bytes");
  }
  if (passphrase.size() > kMaxPassphrase) {
    throw std::invalid_argument("a passphrase has at most 63 bytes");
  }
  // Zero-filled; only Connect fills a body: SSID at bytes 1–32 (33 and 34 stay zero), passphrase
  // at 35–97 (98 stays zero), security mode at 99. Other types carry only their type byte followed
  // by zeros.
  std::vector<uint8_t> request(kRequestSize, 0);
  request[0] = static_cast<uint8_t>(type);
  if (type == RequestType::kConnect) {
    std::memcpy(&request[1], ssid.data(), ssid.size());
    std::memcpy(&request[35], passphrase.data(), passphrase.size());
    request[99] = security_mode;
  }
  return request;
}

std::optional<Response> decode_response(std::span<const uint8_t> payload) {
  // The size must match kResponseSize exactly and the type be at most LinkReport; status is taken
  // as it comes, so to_string(Status) may print a number.
  if (payload.size() != kResponseSize ||
      payload[0] > static_cast<uint8_t>(RequestType::kLinkReport)) {
    return std::nullopt;
  }
  Response r;
  r.type = payload[0];
  r.status = static_cast<Status>(payload[1]);
  // Bodies start at byte 4; bytes 2 and 3 are not read.
  const uint8_t* body = payload.data() + 4;
  switch (static_cast<RequestType>(r.type)) {
    case RequestType::kInit:
      std::memcpy(r.hw_address.data(), body, 6);
      break;
    case RequestType::kScan: {
      // The count byte sits at 1012, just past the 36-byte entries, and is capped at
      // kMaxScanResults, so a count of 200 yields only the entries that fit.
      const size_t count = std::min<size_t>(payload[1012], kMaxScanResults);
      for (size_t i = 0; i < count; i++) {
        const uint8_t* entry = body + 36 * i;
        ScanEntry e;
        // 34 SSID bytes, not always terminated, so strnlen stops at 34; the security byte follows
        // at 34 and the RSSI at 35.
        e.ssid.assign(reinterpret_cast<const char*>(entry),
                      strnlen(reinterpret_cast<const char*>(entry), 34));
        e.security = static_cast<SecurityMode>(entry[34]);
        e.rssi = entry[35];
        r.scan.push_back(e);
      }
      break;
    }
    case RequestType::kLinkReport:
      // Body offsets: state 0, BSSID 1–6, signed 32-bit RSSI at 8, channel little-endian at 12–13
      // (bytes 0x0B 0x00 give 11).
      r.report.state = static_cast<LinkState>(body[0]);
      std::memcpy(r.report.bssid.data(), body + 1, 6);
      r.report.rssi = read_i32(body + 8);
      r.report.channel = static_cast<uint16_t>(body[12] | body[13] << 8);
      break;
    // Connect and Disconnect answers carry only type and status.
    default:
      break;
  }
  return r;
}

WifiClient::WifiClient(Link& link) : link_(link) {
  link_.set_channel_handler(kChannelWifi, [this](const Frame& frame) { on_frame(frame); });
}

WifiClient::~WifiClient() { link_.set_channel_handler(kChannelWifi, nullptr); }

void WifiClient::set_report_handler(std::function<void(const Response&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  report_handler_ = std::move(handler);
}

void WifiClient::on_frame(const Frame& frame) {
  std::optional<Response> response = decode_response(frame.data);
  if (!response) {
    return;
  }
  std::function<void(const Response&)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A response of the awaited type answers the request once; every other response goes to the
    // report handler, and LinkReports are also queued, keeping the newest 256.
    if (awaited_ && *awaited_ == response->type && !answer_) {
      answer_ = *response;
    } else {
      if (response->type == static_cast<uint8_t>(RequestType::kLinkReport)) {
        reports_.push_back(*response);
        if (reports_.size() > 256) {
          reports_.pop_front();
        }
      }
      handler = report_handler_;
    }
    changed_.notify_all();
  }
  // Called after the lock is released, so the handler can call back into this client without
  // deadlock.
  if (handler) {
    handler(*response);
  }
}

std::optional<Response> WifiClient::request(RequestType type,
                                            std::chrono::milliseconds timeout,
                                            const std::string& ssid,
                                            const std::string& passphrase,
                                            uint8_t security_mode) {
  const std::vector<uint8_t> payload = encode_request(type, ssid, passphrase, security_mode);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the send so a fast answer is claimed in on_frame.
    awaited_ = static_cast<uint8_t>(type);
    answer_.reset();
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (bool first = true;; first = false) {
    const auto now = std::chrono::steady_clock::now();
    if (!first) {
      if (now >= deadline) {
        break;
      }
      // Counts sends after the first; only Init reaches a second pass.
      resent_++;
    }
    // Unlocked during the send so on_frame can run while it blocks.
    lock.unlock();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const bool sent = link_.send(kChannelWifi, payload, left) == payload.size();
    lock.lock();
    // A failed send clears the wait and returns, so note_unanswered is reported only for requests
    // that went out.
    if (!sent) {
      awaited_.reset();
      answer_.reset();
      return std::nullopt;
    }
    // Only Init is repeated: a second Scan or Connect would be refused or start again.
    auto until = deadline;
    if (type == RequestType::kInit) {
      // Init is resent every init_retry_ until the deadline: with 1000 ms and 300 ms it goes out
      // at about 0, 300, 600 and 900 ms, adding 3 to resent_.
      until = std::min(deadline, std::chrono::steady_clock::now() + init_retry_);
    }
    if (changed_.wait_until(lock, until, [this] { return answer_.has_value(); }) ||
        type != RequestType::kInit) {
      break;
    }
  }
  // Copied under the lock, then both fields are cleared so a late answer goes to the report
  // handler.
  std::optional<Response> answer = answer_;
  awaited_.reset();
  answer_.reset();
  lock.unlock();
  if (!answer) {
    // The co-processor may have stopped the link: the Link re-syncs it.
    link_.note_unanswered("wifi request " + std::to_string(static_cast<unsigned>(type)));
  }
  return answer;
}

void WifiClient::set_init_retry(std::chrono::milliseconds interval) {
  std::lock_guard<std::mutex> lock(mutex_);
  init_retry_ = interval;
}

std::chrono::milliseconds WifiClient::init_retry() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return init_retry_;
}

uint64_t WifiClient::resent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resent_;
}

bool WifiClient::send_raw(std::span<const uint8_t> payload, std::chrono::milliseconds timeout) {
  return link_.send(kChannelWifi, payload, timeout) == payload.size();
}

std::optional<Response> WifiClient::wait_report(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Takes the oldest queued LinkReport; these are kept whether or not a report handler is set.
  if (!changed_.wait_for(lock, timeout, [this] { return !reports_.empty(); })) {
    return std::nullopt;
  }
  Response report = reports_.front();
  reports_.pop_front();
  return report;
}

void WifiClient::clear_reports() {
  std::lock_guard<std::mutex> lock(mutex_);
  reports_.clear();
}

}  // namespace vyxel::link::wifi

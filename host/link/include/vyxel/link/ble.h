// The co-processor's BLE service as the host controller speaks it on channel 5: frames of one
// format (a 12-byte header and up to 500 bytes of data), system commands (initialise, enable,
// disable, status, forget pairing, device name), the service frames of the five GATT services
// with their characteristic values, and the co-processor's unsolicited frames (SetStatus on every
// connection change, Update requests with the values the peer wrote). Encoding and decoding are
// pure functions; BleClient runs requests over a Link and acknowledges the peer's writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "vyxel/link/link.h"

namespace vyxel::link::ble {

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxData = 500;
// A frame sent to the co-processor must be shorter than this, in total.
inline constexpr size_t kFrameLimit = 500;
inline constexpr size_t kStatusSize = 20;

enum class Source : uint8_t { kUnknown = 0, kSystem = 1, kService = 2 };
enum class FrameType : uint8_t { kUnknown = 0, kRequest = 1, kResponse = 2 };

enum class SystemCommand : uint8_t {
  kUnknown = 0,
  kInit = 1,
  kEnable = 2,
  kDisable = 3,
  kGetStatus = 4,
  kSetStatus = 5,
  kForgetPairing = 6,
  kSetDeviceName = 7,
};

enum class ServiceCommand : uint8_t { kUnknown = 0, kInit = 1, kRun = 2, kUpdate = 3 };

enum class ServiceIndex : uint16_t {
  kDeviceInfo = 0,
  kBattery = 1,
  kNordicUart = 2,
  kHm10Uart = 3,
  kDeviceEvents = 4,
};
inline constexpr size_t kServiceCount = 5;

enum class ServiceState : uint8_t {
  kReset = 0,
  kInitialization = 1,
  kReady = 2,
  kAdvertising = 3,
  kConnected = 4,
  kError = 5,
};

enum class PairingState : uint8_t { kUnknown = 0, kNotPaired = 1, kPaired = 2 };

struct Frame {
  Source source = Source::kUnknown;
  FrameType type = FrameType::kUnknown;
  uint8_t command = 0;
  uint16_t service_index = 0;
  bool result = false;
  std::vector<uint8_t> data;
};

// The header plus the data. Throws std::invalid_argument for more than 500 bytes of data.
std::vector<uint8_t> encode_frame(const Frame& frame);
// A frame, or nullopt when `payload` is shorter than the header or its data_size goes beyond it.
std::optional<Frame> decode_frame(std::span<const uint8_t> payload);

struct Status {
  ServiceState state = ServiceState::kReset;
  PairingState pairing = PairingState::kUnknown;
  std::string address;  // "C0:11:22:33:44:55", empty when none
};
// The 20-byte status of GetStatus and SetStatus; nullopt for another size.
std::optional<Status> decode_status(std::span<const uint8_t> data);

// One characteristic value in service frames.
struct Value {
  uint8_t index = 0;
  std::vector<uint8_t> bytes;
};
// The count byte and the entries. Throws std::invalid_argument for a value over 255 bytes or a
// message over 500 bytes.
std::vector<uint8_t> encode_values(const std::vector<Value>& values);
// nullopt when the entries do not fit the data.
std::optional<std::vector<Value>> decode_values(std::span<const uint8_t> data);

// Names as the tools print and accept them.
std::string to_string(ServiceState state);    // "Reset", "Advertising", "Connected", ...
std::string to_string(PairingState pairing);  // "Unknown", "NotPaired", "Paired"
std::string to_string(SystemCommand command);
std::string service_name(ServiceIndex service);  // "device-info", "battery", "nordic-uart", ...

// A characteristic of one of the five services.
struct Characteristic {
  ServiceIndex service;
  uint8_t index;
  const char* name;    // "serial", "level", "tx", ...
  const char* uuid;    // "2A25", "6E400003-B5A3-F393-E0A9-E50E24DCCA9E"
  uint8_t properties;  // GATT property bits
  uint16_t capacity;   // bytes it holds; 0: sized by its first value
  bool text;           // its values are text
};
// Every characteristic of the five services, in service and index order.
const std::vector<Characteristic>& characteristics();
std::optional<ServiceIndex> parse_service(const std::string& name);
const Characteristic* find_characteristic(ServiceIndex service, const std::string& name);
const Characteristic* find_characteristic(ServiceIndex service, uint8_t index);

// Requests over a link, one at a time. The co-processor's unsolicited frames become events: a
// SetStatus, or the values the peer wrote (an Update request), which the client acknowledges
// (the peer's write is answered then) unless told not to.
class BleClient {
 public:
  struct Event {
    enum class Kind { kStatus, kWrite };
    Kind kind = Kind::kStatus;
    Status status;                                     // kStatus
    ServiceIndex service = ServiceIndex::kDeviceInfo;  // kWrite
    std::vector<Value> values;                         // kWrite
  };

  explicit BleClient(Link& link);
  ~BleClient();
  BleClient(const BleClient&) = delete;
  BleClient& operator=(const BleClient&) = delete;

  // Sends a system request and waits for its response. nullopt on time-out.
  std::optional<Frame> system(SystemCommand command,
                              std::chrono::milliseconds timeout,
                              std::vector<uint8_t> data = {});
  // GetStatus.
  std::optional<Status> status(std::chrono::milliseconds timeout);
  // Sends a service request (Init or Update with values) and waits for its response.
  std::optional<Frame> service(ServiceIndex service,
                               ServiceCommand command,
                               const std::vector<Value>& values,
                               std::chrono::milliseconds timeout);
  // Sends a frame as it is and waits for a response of its source, command and service; nullopt
  // on time-out (for frames the co-processor must drop, wait briefly).
  std::optional<Frame> exchange(const Frame& frame, std::chrono::milliseconds timeout);
  // Sends raw bytes on channel 5 (for tests of malformed frames).
  bool send_raw(std::span<const uint8_t> payload, std::chrono::milliseconds timeout);

  // The oldest event not taken yet (at most 256 kept), waiting at most `timeout`.
  std::optional<Event> wait_event(std::chrono::milliseconds timeout);
  void clear_events();
  // Called for each event on the link's receive thread, instead of keeping it.
  void set_event_handler(std::function<void(const Event&)> handler);
  // Whether the peer's writes are acknowledged (true at start).
  void set_acknowledge(bool acknowledge);
  // Frames received that were neither an awaited response nor an event.
  uint64_t unexpected_frames() const;

 private:
  void on_frame(const vyxel::link::Frame& frame);
  void send_loop();
  std::optional<Frame> await(const Frame& request, std::chrono::milliseconds timeout);

  Link& link_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Frame> awaited_;  // source, command, service of the response waited for
  std::optional<Frame> answer_;
  std::deque<Event> events_;
  std::function<void(const Event&)> handler_;
  bool acknowledge_ = true;
  uint64_t unexpected_ = 0;
  // Acknowledgements go out from a thread of their own: handlers must not wait for the link.
  std::deque<std::vector<uint8_t>> outgoing_;
  bool stop_ = false;
  std::thread sender_;
};

}  // namespace vyxel::link::ble

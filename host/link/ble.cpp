// The BLE service's frames on channel 5 and the request client.
#include "vyxel/link/ble.h"

#include <cstring>
#include <stdexcept>

namespace vyxel::link::ble {

namespace {

// Bound on events_. When no handler is set and nobody calls wait_event, on_frame drops the oldest
// event to make room, so only the latest 256 are kept.
constexpr size_t kMaxEvents = 256;
// Used only by send_loop for queued acknowledgements. send_loop ignores the result, so an
// acknowledgement whose send fails is lost.
constexpr auto kSendTimeout = std::chrono::seconds(5);

// Little-endian. For example, bytes 0x2C 0x01 0x00 0x00 give 300. The caller must make sure four
// bytes are readable.
uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Property bits of the characteristics table, combined with |. For example, kRead | kNotify is
// 0x12.
constexpr uint8_t kRead = 0x02;
constexpr uint8_t kWrite = 0x08;
constexpr uint8_t kNotify = 0x10;
constexpr uint8_t kIndicate = 0x20;

}  // namespace

// Layout: byte 0 source, 1 type, 2 command, 4–5 service index little-endian, 6 result, 8–11 data
// length little-endian, data from kHeaderSize. Bytes 3 and 7 stay zero because the vector starts
// zero-filled.
std::vector<uint8_t> encode_frame(const Frame& frame) {
  if (frame.data.size() > kMaxData) {
    throw std::invalid_argument("a BLE frame holds at most 500 bytes of data");
  }
  std::vector<uint8_t> out(kHeaderSize + frame.data.size());
  out[0] = static_cast<uint8_t>(frame.source);
  out[1] = static_cast<uint8_t>(frame.type);
  out[2] = frame.command;
  out[4] = static_cast<uint8_t>(frame.service_index);
  out[5] = static_cast<uint8_t>(frame.service_index >> 8);
  out[6] = frame.result ? 1 : 0;
  // For example, 300 bytes of data give length bytes 0x2C 0x01 0x00 0x00.
  const auto size = static_cast<uint32_t>(frame.data.size());
  for (int i = 0; i < 4; i++) {
    out[8 + i] = static_cast<uint8_t>(size >> (8 * i));
  }
  std::copy(frame.data.begin(), frame.data.end(), out.begin() + kHeaderSize);
  return out;
}

// Reverses encode_frame and returns nullopt when the payload is shorter than the header or its
// length field claims more bytes than follow the header. Bytes beyond that length are ignored.
std::optional<Frame> decode_frame(std::span<const uint8_t> payload) {
  if (payload.size() < kHeaderSize) {
    return std::nullopt;
  }
  const uint32_t size = read_u32(&payload[8]);
  // The size is compared against the bytes left after the header, not with size + kHeaderSize, so
  // a huge length field cannot wrap around. The check above keeps the subtraction from
  // underflowing.
  if (size > payload.size() - kHeaderSize) {
    return std::nullopt;
  }
  Frame frame;
  // The enum values are not validated. Unknown source or type values pass through, match nothing
  // in on_frame and are counted as unexpected there.
  frame.source = static_cast<Source>(payload[0]);
  frame.type = static_cast<FrameType>(payload[1]);
  frame.command = payload[2];
  frame.service_index = static_cast<uint16_t>(payload[4] | payload[5] << 8);
  frame.result = payload[6] != 0;
  frame.data.assign(payload.begin() + kHeaderSize, payload.begin() + kHeaderSize + size);
  return frame;
}

// The data must be exactly kStatusSize bytes. The address is read up to a NUL or to the end of the
// buffer, so an unterminated address is still read in range.
std::optional<Status> decode_status(std::span<const uint8_t> data) {
  if (data.size() != kStatusSize) {
    return std::nullopt;
  }
  Status status;
  status.state = static_cast<ServiceState>(data[0]);
  status.pairing = static_cast<PairingState>(data[1]);
  const char* text = reinterpret_cast<const char*>(&data[2]);
  status.address.assign(text, strnlen(text, kStatusSize - 2));
  return status;
}

// Layout: a count byte, then for each value its index, its length and its bytes. For example, {1,
// three bytes} and {4, empty} give 2,1,3,b,b,b,4,0. The total is checked against kMaxData only
// after building.
std::vector<uint8_t> encode_values(const std::vector<Value>& values) {
  if (values.size() > 255) {
    throw std::invalid_argument("at most 255 values in one message");
  }
  std::vector<uint8_t> out = {static_cast<uint8_t>(values.size())};
  for (const Value& v : values) {
    if (v.bytes.size() > 255) {
      throw std::invalid_argument("a characteristic value holds at most 255 bytes");
    }
    out.push_back(v.index);
    out.push_back(static_cast<uint8_t>(v.bytes.size()));
    out.insert(out.end(), v.bytes.begin(), v.bytes.end());
  }
  if (out.size() > kMaxData) {
    throw std::invalid_argument("the values take more than 500 bytes");
  }
  return out;
}

// A count of 0 gives an empty vector, while empty data gives nullopt. Trailing bytes after the
// last value are ignored.
std::optional<std::vector<Value>> decode_values(std::span<const uint8_t> data) {
  if (data.empty()) {
    return std::nullopt;
  }
  std::vector<Value> values;
  size_t at = 1;
  for (uint8_t i = 0; i < data[0]; i++) {
    // Checking at + 2 first keeps the read of the length byte data[at + 1] in range.
    if (at + 2 > data.size() || at + 2 + data[at + 1] > data.size()) {
      return std::nullopt;
    }
    Value v;
    v.index = data[at];
    v.bytes.assign(data.begin() + at + 2, data.begin() + at + 2 + data[at + 1]);
    at += 2 + data[at + 1];
    values.push_back(std::move(v));
  }
  return values;
}

// Unknown values fall back to the number, for example 9 gives "State9".
std::string to_string(ServiceState state) {
  switch (state) {
    case ServiceState::kReset:
      return "Reset";
    case ServiceState::kInitialization:
      return "Initialization";
    case ServiceState::kReady:
      return "Ready";
    case ServiceState::kAdvertising:
      return "Advertising";
    case ServiceState::kConnected:
      return "Connected";
    case ServiceState::kError:
      return "Error";
  }
  return "State" + std::to_string(static_cast<int>(state));
}

std::string to_string(PairingState pairing) {
  switch (pairing) {
    case PairingState::kUnknown:
      return "Unknown";
    case PairingState::kNotPaired:
      return "NotPaired";
    case PairingState::kPaired:
      return "Paired";
  }
  return "Pairing" + std::to_string(static_cast<int>(pairing));
}

// Indexed by the enum's numeric value, so the table order must follow SystemCommand's numbering.
// Past the table, the result is "Command" plus the number.
std::string to_string(SystemCommand command) {
  static const char* const kNames[] = {"Unknown",
                                       "Init",
                                       "Enable",
                                       "Disable",
                                       "GetStatus",
                                       "SetStatus",
                                       "ForgetPairing",
                                       "SetDeviceName"};
  const auto index = static_cast<size_t>(command);
  return index < std::size(kNames) ? kNames[index] : "Command" + std::to_string(index);
}

// Indexed by ServiceIndex's numeric value. parse_service inverts this mapping, so both depend on
// the same order.
std::string service_name(ServiceIndex service) {
  static const char* const kNames[] = {
      "device-info", "battery", "nordic-uart", "hm10-uart", "device-events"};
  const auto index = static_cast<size_t>(service);
  return index < std::size(kNames) ? kNames[index] : "service" + std::to_string(index);
}

// Built once on first call as a function-local static. The pointers returned by
// find_characteristic therefore stay valid for the rest of the program.
const std::vector<Characteristic>& characteristics() {
  static const std::vector<Characteristic> all = {
      {ServiceIndex::kDeviceInfo, 0, "serial", "2A25", kRead, 0, true},
      {ServiceIndex::kDeviceInfo, 1, "hardware", "2A27", kRead, 0, true},
      {ServiceIndex::kDeviceInfo, 2, "software", "2A26", kRead, 0, true},
      {ServiceIndex::kBattery, 0, "level", "2A19", kRead | kNotify, 1, false},
      {ServiceIndex::kBattery, 1, "status", "2BED", kRead | kNotify, 3, false},
      {ServiceIndex::kNordicUart,
       0,
       "rx",
       "6E400002-B5A3-F393-E0A9-E50E24DCCA9E",
       kWrite,
       237,
       true},
      {ServiceIndex::kNordicUart,
       1,
       "tx",
       "6E400003-B5A3-F393-E0A9-E50E24DCCA9E",
       kRead | kIndicate,
       237,
       true},
      {ServiceIndex::kHm10Uart,
       0,
       "rx",
       "0000FFE2-0000-1000-8000-00805F9B34FB",
       kRead | kWrite,
       100,
       true},
      {ServiceIndex::kHm10Uart,
       1,
       "tx",
       "0000FFE1-0000-1000-8000-00805F9B34FB",
       kRead | kNotify,
       100,
       true},
      {ServiceIndex::kDeviceEvents,
       0,
       "flags",
       "AF569D01-716A-452D-BE64-66E465766C29",
       kRead | kIndicate,
       4,
       false},
  };
  return all;
}

// Tries each index below kServiceCount through service_name. An index past the names table yields
// "serviceN" and can match only that exact text.
std::optional<ServiceIndex> parse_service(const std::string& name) {
  for (size_t i = 0; i < kServiceCount; i++) {
    if (service_name(static_cast<ServiceIndex>(i)) == name) {
      return static_cast<ServiceIndex>(i);
    }
  }
  return std::nullopt;
}

// Returns the first entry with this service and name, or nullptr.
const Characteristic* find_characteristic(ServiceIndex service, const std::string& name) {
  for (const Characteristic& c : characteristics()) {
    if (c.service == service && name == c.name) {
      return &c;
    }
  }
  return nullptr;
}

const Characteristic* find_characteristic(ServiceIndex service, uint8_t index) {
  for (const Characteristic& c : characteristics()) {
    if (c.service == service && c.index == index) {
      return &c;
    }
  }
  return nullptr;
}

// ---- The client ----

BleClient::BleClient(Link& link) : link_(link) {
  // The sender thread is started before the handler is installed, so acknowledgements queued by
  // the first on_frame call have a thread to send them.
  sender_ = std::thread([this] { send_loop(); });
  link_.set_channel_handler(kChannelBle, [this](const vyxel::link::Frame& f) { on_frame(f); });
}

// The handler is removed before stopping. Payloads still in outgoing_ when stop_ is set are not
// sent, because send_loop returns as soon as it sees stop_.
BleClient::~BleClient() {
  link_.set_channel_handler(kChannelBle, nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  sender_.join();
}

// The lock is released around link_.send, so on_frame and await are not blocked while a payload is
// on the wire.
void BleClient::send_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !outgoing_.empty(); });
    if (stop_) {
      return;
    }
    std::vector<uint8_t> payload = std::move(outgoing_.front());
    outgoing_.pop_front();
    lock.unlock();
    link_.send(kChannelBle, payload, kSendTimeout);
    lock.lock();
  }
}

void BleClient::on_frame(const vyxel::link::Frame& raw) {
  std::optional<Frame> frame = decode_frame(raw.data);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!frame) {
    unexpected_++;
    return;
  }
  // Matches only the awaited request: a response with the same source and command, plus the same
  // service index for service frames (system frames ignore it). Any other response falls through
  // to the else branch and counts as unexpected.
  if (awaited_ && frame->type == FrameType::kResponse && frame->source == awaited_->source &&
      frame->command == awaited_->command &&
      (frame->source == Source::kSystem || frame->service_index == awaited_->service_index)) {
    awaited_.reset();
    answer_ = std::move(frame);
    changed_.notify_all();
    return;
  }
  Event event;
  if (frame->source == Source::kSystem && frame->type == FrameType::kRequest &&
      frame->command == static_cast<uint8_t>(SystemCommand::kSetStatus)) {
    std::optional<Status> status = decode_status(frame->data);
    if (!status) {
      unexpected_++;
      return;
    }
    event.kind = Event::Kind::kStatus;
    event.status = *status;
  } else if (frame->source == Source::kService && frame->type == FrameType::kRequest &&
             frame->command == static_cast<uint8_t>(ServiceCommand::kUpdate)) {
    std::optional<std::vector<Value>> values = decode_values(frame->data);
    if (!values) {
      unexpected_++;
      return;
    }
    event.kind = Event::Kind::kWrite;
    event.service = static_cast<ServiceIndex>(frame->service_index);
    event.values = std::move(*values);
    // The acknowledgement carries the value count and the first value's index, for example {2, 3}
    // for values with indices 3 and 5. It is queued for sender_ rather than sent from on_frame.
    if (acknowledge_ && !event.values.empty()) {
      // The co-processor answers the peer's write once per acknowledged value.
      Frame ack;
      ack.source = Source::kService;
      ack.type = FrameType::kResponse;
      ack.command = static_cast<uint8_t>(ServiceCommand::kUpdate);
      ack.service_index = frame->service_index;
      ack.result = true;
      ack.data = {static_cast<uint8_t>(event.values.size()), event.values.front().index};
      outgoing_.push_back(encode_frame(ack));
      changed_.notify_all();
    }
  } else {
    unexpected_++;
    return;
  }
  // The handler is copied under the lock and called without it, so it may call back into the
  // client. While a handler is set, events skip the queue and wait_event never sees them.
  if (handler_) {
    std::function<void(const Event&)> handler = handler_;
    lock.unlock();
    handler(event);
    return;
  }
  if (events_.size() >= kMaxEvents) {
    events_.pop_front();
  }
  events_.push_back(std::move(event));
  changed_.notify_all();
}

// awaited_ is set before sending, so a response arriving during the send is still matched. The
// deadline is fixed first, so send time counts against the timeout. Only one request can be
// awaited at a time.
std::optional<Frame> BleClient::await(const Frame& request, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    awaited_ = request;
    answer_.reset();
  }
  const std::vector<uint8_t> payload = encode_frame(request);
  if (link_.send(kChannelBle, payload, timeout) != payload.size()) {
    std::lock_guard<std::mutex> lock(mutex_);
    awaited_.reset();
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait's result is not checked. On timeout answer_ is simply empty and nullopt is returned.
  changed_.wait_until(lock, deadline, [this] { return answer_.has_value(); });
  awaited_.reset();
  std::optional<Frame> answer = std::move(answer_);
  answer_.reset();
  return answer;
}

std::optional<Frame> BleClient::system(SystemCommand command,
                                       std::chrono::milliseconds timeout,
                                       std::vector<uint8_t> data) {
  Frame request;
  request.source = Source::kSystem;
  request.type = FrameType::kRequest;
  request.command = static_cast<uint8_t>(command);
  request.result = true;
  request.data = std::move(data);
  return await(request, timeout);
}

// Returns nullopt both when no response arrives and when its data is not exactly kStatusSize
// bytes.
std::optional<Status> BleClient::status(std::chrono::milliseconds timeout) {
  std::optional<Frame> response = system(SystemCommand::kGetStatus, timeout);
  if (!response) {
    return std::nullopt;
  }
  return decode_status(response->data);
}

std::optional<Frame> BleClient::service(ServiceIndex service,
                                        ServiceCommand command,
                                        const std::vector<Value>& values,
                                        std::chrono::milliseconds timeout) {
  Frame request;
  request.source = Source::kService;
  request.type = FrameType::kRequest;
  request.command = static_cast<uint8_t>(command);
  request.service_index = static_cast<uint16_t>(service);
  request.result = true;
  request.data = encode_values(values);
  return await(request, timeout);
}

// Sends the caller's frame unchanged. A response is matched by that frame's source, command and
// service index, and must be of type kResponse.
std::optional<Frame> BleClient::exchange(const Frame& frame, std::chrono::milliseconds timeout) {
  return await(frame, timeout);
}

// Skips encoding and matching. Any reply goes through on_frame like any unsolicited frame.
bool BleClient::send_raw(std::span<const uint8_t> payload, std::chrono::milliseconds timeout) {
  return link_.send(kChannelBle, payload, timeout) == payload.size();
}

// Returns nullopt once the timeout passes with the queue still empty.
std::optional<BleClient::Event> BleClient::wait_event(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return !events_.empty(); })) {
    return std::nullopt;
  }
  Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// Acknowledgements already queued in outgoing_ are not affected.
void BleClient::clear_events() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

void BleClient::set_event_handler(std::function<void(const Event&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

// Applies only to write events decoded after this call.
void BleClient::set_acknowledge(bool acknowledge) {
  std::lock_guard<std::mutex> lock(mutex_);
  acknowledge_ = acknowledge;
}

// Counts frames that fail to decode, fail to decode their status or values, or match neither the
// awaited response nor a known event.
uint64_t BleClient::unexpected_frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unexpected_;
}

}  // namespace vyxel::link::ble

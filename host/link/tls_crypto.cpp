// The TLS crypto service's messages on channel 7 and the request client.
#include "vyxel/link/tls_crypto.h"

#include <stdexcept>

namespace vyxel::link::tls_crypto {

namespace {

// Little-endian: 0x01020304 is written as 04 03 02 01, and get_u32 reads it back.
void put_u32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Layout: type (4 bytes), data size (4), key slot, three zero bytes, then the data, so an empty
// certificate request is 12 bytes long. Too much data throws before anything is built.
std::vector<uint8_t> encode(uint32_t type, uint8_t key_slot, std::span<const uint8_t> data) {
  if (data.size() > kMaxData) {
    throw std::invalid_argument("a TLS crypto message carries at most 800 bytes");
  }
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + data.size());
  put_u32(out, type);
  put_u32(out, static_cast<uint32_t>(data.size()));
  out.push_back(key_slot);
  out.insert(out.end(), 3, 0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::optional<Message> decode(std::span<const uint8_t> payload) {
  if (payload.size() < kHeaderSize) {
    return std::nullopt;
  }
  const uint32_t size = get_u32(payload.data() + 4);
  // The declared size must equal the bytes after the header exactly: a header declaring 5 followed
  // by 4 or 6 data bytes is rejected. The type is not checked here.
  if (size != payload.size() - kHeaderSize) {
    return std::nullopt;
  }
  Message message;
  message.type = get_u32(payload.data());
  message.key_slot = payload[8];
  message.data.assign(payload.begin() + kHeaderSize, payload.end());
  return message;
}

std::string to_string(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk:
      return "ok";
    case Outcome::kRefused:
      return "refused by the co-processor";
    case Outcome::kNoAnswer:
      return "no answer";
  }
  return "?";
}

TlsCryptoClient::TlsCryptoClient(Link& link) : link_(link) {
  // The handler captures this; the destructor clears it so the link stops calling into a destroyed
  // client.
  link_.set_channel_handler(kChannelTlsCrypto, [this](const Frame& frame) { on_frame(frame); });
}

TlsCryptoClient::~TlsCryptoClient() { link_.set_channel_handler(kChannelTlsCrypto, nullptr); }

void TlsCryptoClient::on_frame(const Frame& frame) {
  std::optional<Message> message = decode(frame.data);
  if (!message) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const bool answer = message->type == static_cast<uint32_t>(Type::kSignResponse) ||
                      message->type == static_cast<uint32_t>(Type::kCertResponse) ||
                      message->type == static_cast<uint32_t>(Type::kError);
  // Only the first answer-type message while a request waits is claimed; everything else, a second
  // answer included, queues in unclaimed_, which keeps the newest 64 by dropping the oldest.
  if (awaiting_ && answer && !answer_) {
    answer_ = std::move(*message);
  } else {
    unclaimed_.push_back(std::move(*message));
    if (unclaimed_.size() > 64) {
      unclaimed_.pop_front();
    }
  }
  // Wakes both a waiting request and next_message.
  changed_.notify_all();
}

Result TlsCryptoClient::request(uint32_t type,
                                uint32_t answer_type,
                                uint8_t key_slot,
                                std::span<const uint8_t> data,
                                std::chrono::milliseconds timeout) {
  // One request at a time: answer_ has a single slot, so a concurrent second request could take
  // the first one's answer.
  std::lock_guard<std::mutex> one_at_a_time(request_mutex_);
  const std::vector<uint8_t> payload = encode(type, key_slot, data);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before sending so an answer arriving before the wait starts is still claimed.
    awaiting_ = true;
    answer_.reset();
  }
  // Its default outcome stands when the send is short or no answer comes in time.
  Result result;
  if (link_.send(kChannelTlsCrypto, payload, timeout) == payload.size()) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The timeout is spent again here after the send, so a call can take about twice timeout.
    changed_.wait_for(lock, timeout, [this] { return answer_.has_value(); });
    if (answer_) {
      if (answer_->type == answer_type) {
        result.outcome = Outcome::kOk;
        result.data = std::move(answer_->data);
      } else {
        // Any other answer type, such as kError, counts as a refusal.
        result.outcome = Outcome::kRefused;
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared on every path, so answers arriving later go to unclaimed_.
  awaiting_ = false;
  answer_.reset();
  return result;
}

Result TlsCryptoClient::sign(uint8_t key_slot,
                             std::span<const uint8_t> message,
                             std::chrono::milliseconds timeout) {
  return request(static_cast<uint32_t>(Type::kSignRequest),
                 static_cast<uint32_t>(Type::kSignResponse),
                 key_slot,
                 message,
                 timeout);
}

Result TlsCryptoClient::certificate(uint8_t key_slot, std::chrono::milliseconds timeout) {
  return request(static_cast<uint32_t>(Type::kCertRequest),
                 static_cast<uint32_t>(Type::kCertResponse),
                 key_slot,
                 {},
                 timeout);
}

bool TlsCryptoClient::send_raw(std::span<const uint8_t> payload,
                               std::chrono::milliseconds timeout) {
  // Sends the payload as given, without encode() and without marking a wait, so replies that no
  // request claims end up for next_message.
  return link_.send(kChannelTlsCrypto, payload, timeout) == payload.size();
}

std::optional<Message> TlsCryptoClient::next_message(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return !unclaimed_.empty(); })) {
    return std::nullopt;
  }
  Message message = std::move(unclaimed_.front());
  unclaimed_.pop_front();
  return message;
}

}  // namespace vyxel::link::tls_crypto

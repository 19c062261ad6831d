// The co-processor's TLS crypto service as the host controller speaks it (channel 7): signatures
// made with the private key of a key slot (0 or 1), and the slot's certificate, the key never
// leaving the co-processor. Every message is a 12-byte little-endian header (type u32, data_size
// u32, key_slot u8, 3 bytes of no meaning) followed by data_size bytes. A sign request carries the
// message to sign (at most 800 bytes; the co-processor hashes it with SHA-256 and signs with
// ECDSA P-256) and is answered by the DER signature; a certificate request carries nothing and is
// answered by the DER certificate (at most 800 bytes). A failure of either is answered by a
// 12-byte error message that says nothing more. Encoding and decoding are pure functions;
// TlsCryptoClient runs requests over a Link, one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vyxel/link/link.h"

namespace vyxel::link::tls_crypto {

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxData = 800;
inline constexpr uint8_t kMaxKeySlot = 1;

enum class Type : uint32_t {
  kSignRequest = 0,
  kSignResponse = 1,
  kCertRequest = 2,
  kCertResponse = 3,
  kError = 0xFFFFFFFF,
};

struct Message {
  uint32_t type = 0;  // Type, or any other value received
  uint8_t key_slot = 0;
  std::vector<uint8_t> data;
};

// The wire form: header then data. Throws std::invalid_argument for data over 800 bytes.
std::vector<uint8_t> encode(uint32_t type, uint8_t key_slot, std::span<const uint8_t> data);
// A received message, or nullopt when `payload` is shorter than a header or its length is not
// 12 + data_size.
std::optional<Message> decode(std::span<const uint8_t> payload);

// What a request came back with.
enum class Outcome {
  kOk,
  kRefused,   // the co-processor answered with the error message
  kNoAnswer,  // nothing within the time-out (or the link did not take the request)
};
std::string to_string(Outcome outcome);

struct Result {
  Outcome outcome = Outcome::kNoAnswer;
  std::vector<uint8_t> data;  // the signature or certificate on kOk
};

// Requests over a link, one at a time (the co-processor serves them in order). Takes channel 7
// of the link for as long as it lives.
class TlsCryptoClient {
 public:
  explicit TlsCryptoClient(Link& link);
  ~TlsCryptoClient();
  TlsCryptoClient(const TlsCryptoClient&) = delete;
  TlsCryptoClient& operator=(const TlsCryptoClient&) = delete;

  // SHA-256 and ECDSA P-256 over `message` with the slot's key: the DER signature.
  Result sign(uint8_t key_slot,
              std::span<const uint8_t> message,
              std::chrono::milliseconds timeout);
  // The slot's DER certificate.
  Result certificate(uint8_t key_slot, std::chrono::milliseconds timeout);

  // Sends raw bytes on channel 7 (tests of malformed requests) and returns whether the link took
  // them; answers go to next_message().
  bool send_raw(std::span<const uint8_t> payload, std::chrono::milliseconds timeout);
  // The oldest message that no request took, waiting at most `timeout`.
  std::optional<Message> next_message(std::chrono::milliseconds timeout);

 private:
  Result request(uint32_t type,
                 uint32_t answer_type,
                 uint8_t key_slot,
                 std::span<const uint8_t> data,
                 std::chrono::milliseconds timeout);
  void on_frame(const Frame& frame);

  Link& link_;
  std::mutex request_mutex_;  // one request at a time
  std::mutex mutex_;
  std::condition_variable changed_;
  bool awaiting_ = false;
  std::optional<Message> answer_;
  std::deque<Message> unclaimed_;
};

}  // namespace vyxel::link::tls_crypto

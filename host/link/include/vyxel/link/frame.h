// Frames of the VYXEL host link: exactly 1024 bytes on the wire, a channel byte (0..15), the
// number of meaningful payload bytes (0..1019, little-endian), the payload, and a CRC-16 check
// (polynomial 0x0007, initial 0, not reflected, no final XOR) over channel, size and the
// meaningful payload. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vyxel::link {

inline constexpr size_t kFrameSize = 1024;
inline constexpr size_t kMaxPayload = 1019;
inline constexpr size_t kChannelCount = 16;

// Channels of the co-processor's services.
enum Channel : uint8_t {
  kChannelInput = 0,
  kChannelWifi = 1,
  kChannelWifiData = 2,
  kChannelStatusLights = 3,
  kChannelCli = 4,
  kChannelBle = 5,
  kChannelCryptoBackup = 6,
  kChannelTlsCrypto = 7,
  kChannelMatter = 8,
  kChannelDebug = 15,
};

using WireFrame = std::array<uint8_t, kFrameSize>;

// One received or to-be-sent frame: its channel and its meaningful payload.
struct Frame {
  uint8_t channel = 0;
  std::vector<uint8_t> data;
};

// Returns the CRC-16 of `bytes`.
uint16_t crc16(std::span<const uint8_t> bytes);

// Returns the wire image of a frame for `channel` with `payload` (at most 1019 bytes; the unused
// rest of the payload field is zero). Throws std::invalid_argument for a longer payload.
// `channel` is not checked, so tests can build frames the co-processor must refuse.
WireFrame encode_frame(uint8_t channel, std::span<const uint8_t> payload);

enum class DecodeStatus {
  kOk,
  kSizeTooLarge,  // data_size of 1020 or more
  kBadCheck,      // the check does not match
};

struct DecodeResult {
  DecodeStatus status = DecodeStatus::kOk;
  Frame frame;             // channel and payload (payload empty unless kOk)
  uint16_t data_size = 0;  // as received
  uint16_t check = 0;      // as received
};

// Decodes the 1024 bytes of `wire`. A channel of 16 or more is reported as received (kOk when
// size and check are right); the caller decides what to do with it.
DecodeResult decode_frame(const WireFrame& wire);

// Returns the number of frames `size` bytes take when sent with the link's split (at least one).
size_t frames_for(size_t size);

}  // namespace vyxel::link

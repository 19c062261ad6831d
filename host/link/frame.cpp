/*
 * Builds and checks fixed-size link frames. encode_frame writes the channel, a two-byte payload
 * length low byte first, the payload, and a 16-bit check of header plus payload in the last two
 * bytes. decode_frame reverses this and reports size or check failures in DecodeResult, and
 * frames_for counts the frames a buffer needs.
 */
#include "vyxel/link/frame.h"

#include <algorithm>
#include <stdexcept>

namespace vyxel::link {

// Each byte is combined with the high byte of the running value, and an empty span gives 0. The
// nine digits "123456789" give 0xEF6F.
uint16_t crc16(std::span<const uint8_t> bytes) {
  uint32_t crc = 0;
  for (uint8_t byte : bytes) {
    uint32_t x = (byte ^ (crc >> 8)) & 0xFFU;
    crc = ((x << 2) ^ (x << 1) ^ x ^ (crc << 8)) & 0xFFFFU;
  }
  return static_cast<uint16_t>(crc);
}

WireFrame encode_frame(uint8_t channel, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxPayload) {
    throw std::invalid_argument("frame payload above 1019 bytes");
  }
  WireFrame wire{};
  wire[0] = channel;
  wire[1] = static_cast<uint8_t>(payload.size() & 0xFF);
  wire[2] = static_cast<uint8_t>(payload.size() >> 8);
  std::copy(payload.begin(), payload.end(), wire.begin() + 3);
  // Bytes after the payload stay zero and lie outside the check, so changing them does not
  // invalidate a frame.
  uint16_t check = crc16(std::span<const uint8_t>(wire.data(), 3 + payload.size()));
  wire[kFrameSize - 2] = static_cast<uint8_t>(check & 0xFF);
  wire[kFrameSize - 1] = static_cast<uint8_t>(check >> 8);
  return wire;
}

DecodeResult decode_frame(const WireFrame& wire) {
  DecodeResult result;
  result.frame.channel = wire[0];
  result.data_size = static_cast<uint16_t>(wire[1] | (wire[2] << 8));
  result.check = static_cast<uint16_t>(wire[kFrameSize - 2] | (wire[kFrameSize - 1] << 8));
  // The size is tested before the check, so the checked span never runs past the payload area; a
  // size of 1020 is refused even with a matching check.
  if (result.data_size > kMaxPayload) {
    result.status = DecodeStatus::kSizeTooLarge;
    return result;
  }
  if (crc16(std::span<const uint8_t>(wire.data(), 3U + result.data_size)) != result.check) {
    result.status = DecodeStatus::kBadCheck;
    return result;
  }
  // Only data_size bytes are copied, and the padding is left behind.
  result.frame.data.assign(wire.begin() + 3, wire.begin() + 3 + result.data_size);
  return result;
}

size_t frames_for(size_t size) {
  if (size == 0) {
    return 1;
  }
  // Ceiling division: 1020 bytes need 2 frames, and an empty buffer still needs one frame.
  return (size + kMaxPayload - 1) / kMaxPayload;
}

}  // namespace vyxel::link

// Fuzz target of the host library's frame decoder: the input is the 1024 bytes received (shorter
// inputs zero-padded; the first byte chooses whether the check is made right, so that most
// inputs also reach the payload). A frame decoded as sound encodes to the same wire bytes but for
// the payload field's meaningless rest. Seed corpus: corpus/frame/ beside this file.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "vyxel/link/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyxel::link;
  if (size == 0) {
    return 0;
  }
  const bool fix_check = (data[0] & 1) != 0;
  WireFrame wire{};
  memcpy(wire.data(), data + 1, std::min(size - 1, kFrameSize));
  if (fix_check) {
    const size_t meaningful = std::min<size_t>(wire[1] | (wire[2] << 8), kMaxPayload);
    const uint16_t check = crc16(std::span<const uint8_t>(wire.data(), 3 + meaningful));
    wire[kFrameSize - 2] = static_cast<uint8_t>(check);
    wire[kFrameSize - 1] = static_cast<uint8_t>(check >> 8);
  }
  const DecodeResult result = decode_frame(wire);
  if (result.status != DecodeStatus::kOk) {
    if (!result.frame.data.empty()) {
      __builtin_trap();
    }
    return 0;
  }
  if (result.frame.data.size() > kMaxPayload || result.frame.data.size() != result.data_size) {
    __builtin_trap();
  }
  const WireFrame again = encode_frame(result.frame.channel, result.frame.data);
  const size_t meaningful = 3 + result.frame.data.size();
  if (!std::equal(again.begin(), again.begin() + meaningful, wire.begin()) ||
      !std::equal(again.end() - 2, again.end(), wire.end() - 2)) {
    __builtin_trap();
  }
  return 0;
}

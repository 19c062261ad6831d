// Fuzz target of the host library's channel-5 decoders: a frame from the co-processor, and its
// data read as a status and as characteristic values. Seed corpus: corpus/ beside this file. Not
// part of the regular build.
#include <stddef.h>
#include <stdint.h>

#include <span>

#include "vyxel/link/ble.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyxel::link::ble;
  std::optional<Frame> frame = decode_frame(std::span<const uint8_t>(data, size));
  if (frame) {
    (void)decode_status(frame->data);
    std::optional<std::vector<Value>> values = decode_values(frame->data);
    if (values && frame->data.size() <= kMaxData) {
      (void)encode_values(*values);  // what was decoded from one frame encodes again
    }
  }
  return 0;
}

// Fuzz target of the intercom's frame validation and dispatch: the input's first byte chooses
// whether the check value is made right (so that the frame passes validation and reaches its
// channel), the rest is the frame as it came off the wire (shorter inputs are zero-padded, as
// the frame buffer holds zeros). A valid frame must reach exactly its channel's callback with at
// most 1019 bytes inside the frame; any other frame must reach no callback. Seed corpus:
// corpus/frame/ beside this file.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "services/intercom/intercom_i.h"

namespace {

struct Seen {
  int calls = 0;
  int channel = -1;
  const void* data = nullptr;
  size_t size = 0;
};

Seen seen;

void record(const void* data, size_t size, void* context) {
  seen.calls++;
  seen.channel = static_cast<int>(reinterpret_cast<uintptr_t>(context));
  seen.data = data;
  seen.size = size;
  // Touch every byte handed out: it must lie inside the frame.
  volatile uint8_t sum = 0;
  for (size_t i = 0; i < size; i++) {
    sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(data)[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Intercom instance;
  instance.error_handling_disabled = true;
  for (uintptr_t channel = 0; channel < IntercomChannelMax; channel++) {
    // Channel 15 has no receiver on this side, as on the device.
    instance.channels[channel].rx_callback = channel == IntercomChannelDebug ? nullptr : record;
    instance.channels[channel].callback_context = reinterpret_cast<void*>(channel);
  }
  if (size == 0) {
    return 0;
  }
  const bool fix_check = (data[0] & 1) != 0;
  data++;
  size--;
  memset(&instance.rx_frame, 0, sizeof(instance.rx_frame));
  memcpy(&instance.rx_frame, data, size < INTERCOM_FRAME_SIZE ? size : INTERCOM_FRAME_SIZE);
  if (fix_check) {
    instance.rx_frame.check = intercom_frame_get_checksum(&instance.rx_frame);
  }
  const bool valid = intercom_frame_is_valid(&instance.rx_frame);
  seen = Seen{};
  intercom_rx_dispatch(&instance);
  const IntercomFrame& frame = instance.rx_frame;
  const bool expected =
      valid && frame.channel < IntercomChannelMax && frame.channel != IntercomChannelDebug;
  if (seen.calls != (expected ? 1 : 0)) {
    __builtin_trap();
  }
  if (expected && (seen.channel != frame.channel || seen.data != frame.data ||
                   seen.size != frame.data_size || seen.size > INTERCOM_FRAME_DATA_SIZE)) {
    __builtin_trap();
  }
  return 0;
}

// Fuzz target of every channel's receive callback on a whole simulated co-processor: the input's
// first byte picks the channel (0 to 15), the rest is the payload, handed to the callback that
// channel's service registered, as the intercom hands a received frame's payload; then the
// services run until they are idle again. Channels without a receiver drop the payload.
//
// On channel 4 the line ends (CR, LF) are taken out of terminal data: the terminal's keys and
// the line editor are fuzzed here, running the device's commands is not (the shell's own target
// covers the editor with every byte).
//
// Built three times: CHANNEL_FUZZ_CHANNEL fixes the channel (the Wi-Fi request decoder, channel
// 1; the status light's command decoder, channel 3), with the whole input as the payload. Seed
// corpora: corpus/channel/ beside this file, and corpus/ beside those services.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "services/intercom/intercom_frame.h"
#include "tests/fuzz/fuzz_runtime.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_device_boot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef CHANNEL_FUZZ_CHANNEL
  const uint8_t channel = CHANNEL_FUZZ_CHANNEL;
#else
  if (size == 0) {
    return 0;
  }
  const uint8_t channel = data[0] & 0x0F;
  data++;
  size--;
#endif
  std::vector<uint8_t> payload(data, data + size);
  if (channel == IntercomChannelCli && !payload.empty() && (payload[0] >> 6) == 2) {
    for (size_t i = 1; i < payload.size(); i++) {
      if (payload[i] == '\r' || payload[i] == '\n') {
        payload[i] = ' ';
      }
    }
  }
  fuzz_device_deliver(channel, payload.data(), payload.size());
  return 0;
}

// Fuzz target of the host library's message decoders of channels 0 to 3: the input's first byte
// picks the decoder (a Wi-Fi response, an input event, a status LED report line, a colour or a
// light preset name), the rest is what it decodes. Seed corpus: corpus/messages/ beside this file.
#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string>

#include "vyxel/link/device_io.h"
#include "vyxel/link/wifi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyxel::link;
  if (size == 0) {
    return 0;
  }
  const std::span<const uint8_t> payload(data + 1, size - 1);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      const std::optional<wifi::Response> response = wifi::decode_response(payload);
      if (response && response->scan.size() > 1012) {
        __builtin_trap();
      }
      break;
    }
    case 1:
      (void)decode_input_event(payload);
      break;
    case 2:
      (void)parse_led_line(text);
      break;
    case 3:
      (void)parse_color(text);
      break;
    default:
      (void)parse_preset(text);
      break;
  }
  return 0;
}

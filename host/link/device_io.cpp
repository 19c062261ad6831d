/*
 * Translates device input and light commands to and from their byte and text forms: fixed-size
 * input events decode into InputEvent and describe renders them as text, preset names and hex
 * colours parse into LightPreset and Rgb, and the encode functions fill zeroed LightCommand
 * buffers. Name tables map values to text by index or by linear search. parse_led_line reads lines
 * of the form "led off" or "led r g b".
 */
#include "vyxel/link/device_io.h"

#include <cstdio>
#include <cstring>

namespace vyxel::link {

namespace {

// Each table is indexed by the enum value, so entry i names value i, and to_string expects a value
// below the count.
constexpr const char* kButtonNames[kButtonCount] = {"ok", "back", "start"};
constexpr const char* kPositionNames[kSwitchPositionCount] = {
    "busy", "status", "off", "apps", "settings"};

struct PresetName {
  const char* name;
  LightPreset preset;
};
// Several names map to one preset, and parse_preset accepts them all. to_string returns the first
// match in table order, so kStaticColor prints as "static" and kRainbow as "rainbow".
constexpr PresetName kPresetNames[] = {
    {"off", LightPreset::kOff},
    {"static", LightPreset::kStaticColor},
    {"fade", LightPreset::kFade},
    {"rainbow", LightPreset::kRainbow},
    {"blink", LightPreset::kBlink},
    {"static_color", LightPreset::kStaticColor},
    {"rainbow_gradient", LightPreset::kRainbow},
};

// Byte 8 of a LightCommand holds the command id: 0 runs a preset, 1 sets the brightness.
constexpr size_t kIdOffset = 8;

// Returns -1 for any character that is not a hex digit, and callers check for it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::optional<InputEvent> decode_input_event(std::span<const uint8_t> payload) {
  if (payload.size() != kInputEventSize) {
    return std::nullopt;
  }
  InputEvent event;
  // Byte 0 selects the device (0 button, 1 switch, 2 encoder), byte 1 is never read, and any other
  // device value is refused.
  switch (payload[0]) {
    case 0:
      // The button index must be below kButtonCount and the action must be 0 or 1, while byte 3 of
      // a switch event is ignored.
      if (payload[2] >= kButtonCount || payload[3] > 1) {
        return std::nullopt;
      }
      event.device = InputDevice::kButton;
      event.button = static_cast<Button>(payload[2]);
      event.action = static_cast<ButtonAction>(payload[3]);
      return event;
    case 1:
      if (payload[2] >= kSwitchPositionCount) {
        return std::nullopt;
      }
      event.device = InputDevice::kSwitch;
      event.position = static_cast<SwitchPosition>(payload[2]);
      return event;
    case 2:
      event.device = InputDevice::kEncoder;
      // The delta is a signed 16-bit value, low byte first: 0xFD, 0xFF gives 0xFFFD, which is -3.
      event.encoder_delta = static_cast<int16_t>(payload[2] | (payload[3] << 8));
      return event;
    default:
      return std::nullopt;
  }
}

const char* to_string(Button button) { return kButtonNames[static_cast<size_t>(button)]; }

const char* to_string(SwitchPosition position) {
  return kPositionNames[static_cast<size_t>(position)];
}

std::string describe(const InputEvent& event) {
  switch (event.device) {
    case InputDevice::kButton:
      return std::string("button ") + to_string(event.button) +
             (event.action == ButtonAction::kPress ? " press" : " release");
    case InputDevice::kSwitch:
      return std::string("switch ") + to_string(event.position);
    case InputDevice::kEncoder: {
      char text[24];
      // %+d always prints the sign, as in "encoder +3" and "encoder -3".
      std::snprintf(text, sizeof(text), "encoder %+d", event.encoder_delta);
      return text;
    }
  }
  return "unknown";
}

std::optional<LightPreset> parse_preset(const std::string& name) {
  for (const PresetName& entry : kPresetNames) {
    if (name == entry.name) {
      return entry.preset;
    }
  }
  return std::nullopt;
}

const char* to_string(LightPreset preset) {
  for (const PresetName& entry : kPresetNames) {
    if (entry.preset == preset) {
      return entry.name;
    }
  }
  return "unknown";
}

std::optional<Rgb> parse_color(const std::string& text) {
  // The leading '#' is optional, and exactly six hex digits of either case must follow: "#FFa500"
  // gives 255, 165, 0.
  const std::string hex = !text.empty() && text[0] == '#' ? text.substr(1) : text;
  if (hex.size() != 6) {
    return std::nullopt;
  }
  uint8_t bytes[3];
  for (size_t i = 0; i < 3; i++) {
    const int high = hex_digit(hex[2 * i]);
    const int low = hex_digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return Rgb{bytes[0], bytes[1], bytes[2]};
}

// The colour goes in blue, green, red order, with 0xFF at byte 4 and id 0 at byte 8; every other
// byte stays zero.
LightCommand encode_run_preset(LightPreset preset, Rgb color) {
  LightCommand command{};
  command[0] = static_cast<uint8_t>(preset);
  command[1] = color.b;
  command[2] = color.g;
  command[3] = color.r;
  command[4] = 0xFF;
  command[kIdOffset] = 0;
  return command;
}

LightCommand encode_set_brightness(float brightness) {
  static_assert(sizeof(float) == 4);
  LightCommand command{};
  uint32_t bits;
  // memcpy copies the float's bit pattern, which is stored low byte first: 0.5 has bits 0x3F000000
  // and becomes 0, 0, 0, 0x3F.
  std::memcpy(&bits, &brightness, sizeof(bits));
  for (size_t i = 0; i < 4; i++) {
    command[i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  command[kIdOffset] = 1;
  return command;
}

std::optional<LedState> parse_led_line(const std::string& line) {
  // Only the exact text "led off" gives the default, unlit LedState.
  if (line == "led off") {
    return LedState{};
  }
  unsigned r, g, b;
  char tail;
  // The trailing %c catches anything after the third number, even a space, and makes sscanf return
  // 4; "led 1 2" returns 2. Values above 255 are refused before narrowing.
  if (std::sscanf(line.c_str(), "led %u %u %u%c", &r, &g, &b, &tail) != 3 || r > 255 || g > 255 ||
      b > 255) {
    return std::nullopt;
  }
  return LedState{true,
                  Rgb{static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)}};
}

}  // namespace vyxel::link

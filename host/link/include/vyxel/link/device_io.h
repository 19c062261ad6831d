// Messages of the co-processor's controls and status light: the 4-byte input events it sends on
// channel 0, the 12-byte status light commands it takes on channel 3, and the simulated board's
// LED report lines. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vyxel::link {

enum class InputDevice : uint8_t { kButton = 0, kSwitch = 1, kEncoder = 2 };
enum class Button : uint8_t { kOk = 0, kBack = 1, kStart = 2 };
enum class ButtonAction : uint8_t { kPress = 0, kRelease = 1 };
enum class SwitchPosition : uint8_t {
  kBusy = 0,
  kStatus = 1,
  kOff = 2,
  kApps = 3,
  kSettings = 4,
};
inline constexpr size_t kButtonCount = 3;
inline constexpr size_t kSwitchPositionCount = 5;
inline constexpr size_t kInputEventSize = 4;

// One event of channel 0; only the fields of its device mean something.
struct InputEvent {
  InputDevice device = InputDevice::kButton;
  Button button = Button::kOk;
  ButtonAction action = ButtonAction::kPress;
  SwitchPosition position = SwitchPosition::kOff;
  int16_t encoder_delta = 0;
};

// Decodes a channel 0 payload; nullopt unless it is 4 bytes naming a known device, button,
// action or position.
std::optional<InputEvent> decode_input_event(std::span<const uint8_t> payload);

// "button start press", "switch apps", "encoder +3".
std::string describe(const InputEvent& event);

// Names as the board and the tools use them: "ok", "back", "start"; "busy", "status", "off",
// "apps", "settings".
const char* to_string(Button button);
const char* to_string(SwitchPosition position);

enum class LightPreset : uint8_t {
  kOff = 0,
  kStaticColor = 1,
  kFade = 2,
  kRainbow = 3,
  kBlink = 4,
};

// "off", "static", "fade", "rainbow", "blink" (also "static_color", "rainbow_gradient").
std::optional<LightPreset> parse_preset(const std::string& name);
const char* to_string(LightPreset preset);

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// "#RRGGBB" (the '#' may be left out); nullopt for anything else.
std::optional<Rgb> parse_color(const std::string& text);

using LightCommand = std::array<uint8_t, 12>;

// Run `preset` with `color` (alpha 255).
LightCommand encode_run_preset(LightPreset preset, Rgb color);
// Set the brightness, 0.0 .. 1.0 (not checked here: tests send wrong values on purpose).
LightCommand encode_set_brightness(float brightness);

// The LED as the board reports it: "led <r> <g> <b>" (lit, duty cycles 0..255) or "led off".
struct LedState {
  bool lit = false;
  Rgb color;
  bool operator==(const LedState&) const = default;
};
std::optional<LedState> parse_led_line(const std::string& line);

}  // namespace vyxel::link

#include "vyxel/link/device_io.h"

#include <gtest/gtest.h>

#include <vector>

namespace vyxel::link {
namespace {

TEST(DeviceIo, DecodesInputEvents) {
  struct Case {
    std::vector<uint8_t> payload;
    const char* text;  // nullptr: refused
  };
  const Case kCases[] = {
      {{0, 0, 0, 0}, "button ok press"},
      {{0, 0xEE, 2, 1}, "button start release"},  // the padding byte means nothing
      {{1, 0, 3, 0}, "switch apps"},
      {{1, 0, 4, 0x77}, "switch settings"},  // nor does byte 3 of a switch event
      {{2, 0, 3, 0}, "encoder +3"},
      {{2, 0, 0xFD, 0xFF}, "encoder -3"},
      {{2, 0, 0x00, 0x80}, "encoder -32768"},
      {{0, 0, 3, 0}, nullptr},     // no fourth button
      {{0, 0, 0, 2}, nullptr},     // no third action
      {{1, 0, 5, 0}, nullptr},     // no sixth position
      {{3, 0, 0, 0}, nullptr},     // no fourth device
      {{0, 0, 0}, nullptr},        // short
      {{0, 0, 0, 0, 0}, nullptr},  // long
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text ? c.text : "refused");
    const std::optional<InputEvent> event = decode_input_event(c.payload);
    ASSERT_EQ(event.has_value(), c.text != nullptr);
    if (event) {
      EXPECT_EQ(describe(*event), c.text);
    }
  }
}

TEST(DeviceIo, EncodesLightCommandsAsTheFirmwareReadsThem) {
  // StaticColor with 0xFFFFAA00: preset, then b, g, r, a, then the id at offset 8.
  const LightCommand run = encode_run_preset(LightPreset::kStaticColor, Rgb{255, 170, 0});
  const LightCommand expected_run = {1, 0x00, 0xAA, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(run, expected_run);
  const LightCommand half = encode_set_brightness(0.5F);  // 0x3F000000
  const LightCommand expected_half = {0, 0, 0, 0x3F, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(half, expected_half);
}

TEST(DeviceIo, ParsesPresetsColoursAndLedLines) {
  EXPECT_EQ(parse_preset("blink"), LightPreset::kBlink);
  EXPECT_EQ(parse_preset("rainbow_gradient"), LightPreset::kRainbow);
  EXPECT_EQ(parse_preset("Blink"), std::nullopt);
  EXPECT_EQ(parse_color("#FFa500"), (Rgb{255, 165, 0}));
  EXPECT_EQ(parse_color("00ff00"), (Rgb{0, 255, 0}));
  for (const char* bad : {"#FFA50", "#FFA5000", "#GGA500", "", "#"}) {
    EXPECT_EQ(parse_color(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_led_line("led off"), LedState{});
  EXPECT_EQ(parse_led_line("led 255 165 0"), (LedState{true, Rgb{255, 165, 0}}));
  for (const char* bad : {"led 256 0 0", "led 1 2", "led 1 2 3 4", "led on", "sync low"}) {
    EXPECT_EQ(parse_led_line(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vyxel::link

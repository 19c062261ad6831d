// The presets' colour sequences, the brightness curve and the checks on host commands.
#include <math.h>
#include <string.h>

#include <vector>

#include "services/status_lights/status_lights_i.h"
#include "tests/harness/qoro_test.h"
#include "toolbox_r5k/color.h"

namespace {

// Runs `steps` steps of `preset` started with `color` and returns the colours.
std::vector<Color> run_steps(const StatusLightsPresetBase& preset, Color color, int steps) {
  // The steps run inside qoro_test_run. The colours are collected through the captured vector, and
  // the instance is freed afterwards.
  std::vector<Color> out;
  qoro_test_run([&] {
    void* instance = preset.alloc(color);
    for (int i = 0; i < steps; i++) {
      // The colour is zeroed before each step, so fields a preset leaves alone read as 0, like
      // fade's alpha.
      Color c = {};
      preset.run(instance, &c);
      out.push_back(c);
    }
    preset.free(instance);
  });
  return out;
}

TEST(StatusLightsPreset, TableMatchesPresetNumbers) {
  EXPECT_EQ(status_lights_preset_list[StatusLightsPresetOff], nullptr);
  EXPECT_EQ(status_lights_preset_list[StatusLightsPresetStaticColor],
            &status_lights_preset_static_color);
  EXPECT_EQ(status_lights_preset_list[StatusLightsPresetFade], &status_lights_preset_fade);
  EXPECT_EQ(status_lights_preset_list[StatusLightsPresetRainbowGradient],
            &status_lights_preset_rainbow_gradient);
  EXPECT_EQ(status_lights_preset_list[StatusLightsPresetBlink], &status_lights_preset_blink);
  EXPECT_EQ(status_lights_preset_static_color.period_ms, 1000);
  EXPECT_EQ(status_lights_preset_fade.period_ms, 10);
  EXPECT_EQ(status_lights_preset_rainbow_gradient.period_ms, 16);
  EXPECT_EQ(status_lights_preset_blink.period_ms, 500);
}

TEST(StatusLightsPreset, BlinkStartsWithTheColourThenBlack) {
  // The fields are in b, g, r, a order: b 0, g 165, r 255, a 255.
  const Color orange = {0, 165, 255, 255};
  const std::vector<Color> steps = run_steps(status_lights_preset_blink, orange, 4);
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    // Blink starts with is_on false, so the even steps carry the colour.
    const bool on = i % 2 == 0;
    EXPECT_EQ(steps[i].r, on ? 255 : 0);
    EXPECT_EQ(steps[i].g, on ? 165 : 0);
    EXPECT_EQ(steps[i].b, 0);
    // Alpha is 255 in both phases, because the black step uses alpha 255 too.
    EXPECT_EQ(steps[i].a, 255);
  }
}

TEST(StatusLightsPreset, StaticColorKeepsTheColour) {
  const Color color = {1, 2, 3, 4};
  for (const Color& c : run_steps(status_lights_preset_static_color, color, 3)) {
    // memcmp also compares alpha.
    EXPECT_EQ(memcmp(&c, &color, sizeof(c)), 0);
  }
}

TEST(StatusLightsPreset, FadeFollowsTheTriangleOnBrightComponents) {
  const Color color = {255, 100, 200, 255};  // b 255, g 100 (dark), r 200
  // 512 steps cover two full cycles, so the wrap of the uint8_t tick is checked too.
  const std::vector<Color> steps = run_steps(status_lights_preset_fade, color, 512);
  for (int i = 0; i < 512; i++) {
    SCOPED_TRACE(i);
    const int t = i % 256;
    const int level = t < 128 ? t + 1 : 255 - t;
    EXPECT_EQ(steps[i].r, level);
    EXPECT_EQ(steps[i].b, level);
    EXPECT_EQ(steps[i].g, 0);
  }
  // The first step is 1, the peak is 128 at step 127, and the cycle ends at 0 on step 255.
  EXPECT_EQ(steps[0].r, 1);
  EXPECT_EQ(steps[127].r, 128);
  EXPECT_EQ(steps[255].r, 0);
}

TEST(StatusLightsPreset, RainbowWalksTheHuesFromHueOne) {
  const std::vector<Color> steps =
      run_steps(status_lights_preset_rainbow_gradient, Color{9, 9, 9, 9}, 300);
  for (int i = 0; i < 300; i++) {
    SCOPED_TRACE(i);
    const ColorRgb rgb =
        color_rgb_unpack(color_hsv_to_rgb(ColorHsv{static_cast<uint8_t>(i + 1), 255, 16}));
    // Checks the same red-blue swap the preset makes. Alpha is always 0.
    EXPECT_EQ(steps[i].b, rgb.r);
    EXPECT_EQ(steps[i].g, rgb.g);
    EXPECT_EQ(steps[i].r, rgb.b);
    EXPECT_EQ(steps[i].a, 0);
  }
}

TEST(StatusLightsBrightness, ScalesWithThePerceivedCurve) {
  struct Case {
    uint8_t component;
    float brightness;
    uint8_t out;
  };
  // Worked values: 0.5^2.08 ≈ 0.2365. So 255 gives 60.8 → 60, 3 gives 1.21 → 1, and 1 gives 0.74 →
  // 0.
  const Case kCases[] = {
      {255, 1.0F, 255},
      {1, 1.0F, 1},
      {255, 0.5F, 60},
      {0, 0.5F, 0},
      {255, 0.0F, 0},
      {128, 0.0F, 0},
      {1, 0.5F, 0},
      {3, 0.5F, 1},
      {255, 2.0F, 255},  // clamped to 1.0
      {255, -1.0F, 0},   // clamped to 0.0
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << int(c.component) << " at " << c.brightness);
    EXPECT_EQ(status_lights_scale_component(c.component, c.brightness), c.out);
  }
  // Alpha 7 passes through unchanged.
  const Color scaled = status_lights_apply_brightness(Color{255, 0, 255, 7}, 0.5F);
  EXPECT_EQ(scaled.b, 60);
  EXPECT_EQ(scaled.g, 0);
  EXPECT_EQ(scaled.r, 60);
  EXPECT_EQ(scaled.a, 7);
}

// Value-initialised, so every byte other than the two set below is zero.
StatusLightsCommand preset_command(uint8_t preset) {
  StatusLightsCommand command = {};
  command.id = StatusLightsCommandIdRunPreset;
  command.as_run_preset.preset = preset;
  return command;
}

StatusLightsCommand brightness_command(float brightness) {
  StatusLightsCommand command = {};
  command.id = StatusLightsCommandIdSetBrightness;
  command.as_set_brightness.brightness = brightness;
  return command;
}

TEST(StatusLightsCommand, HostCommandsAreCheckedBeforeQueuing) {
  struct Case {
    const char* what;
    StatusLightsCommand command;
    size_t size;
    bool valid;
  };
  // Id 2 is one past the last known command id.
  StatusLightsCommand unknown_id = preset_command(1);
  unknown_id.id = 2;
  const Case kCases[] = {
      {"blink", preset_command(StatusLightsPresetBlink), 12, true},
      {"preset 5", preset_command(5), 12, false},
      {"short", preset_command(1), 11, false},
      {"long", preset_command(1), 13, false},
      {"unknown id", unknown_id, 12, false},
      {"brightness 0", brightness_command(0.0F), 12, true},
      {"brightness 1", brightness_command(1.0F), 12, true},
      {"brightness 1.01", brightness_command(1.01F), 12, false},
      {"brightness -0.01", brightness_command(-0.01F), 12, false},
      {"brightness NaN", brightness_command(NAN), 12, false},
  };
  qoro_test_take_log();  // whatever earlier tests logged
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A 16-byte buffer keeps the 13-byte "long" case inside the buffer, and the bytes past the
    // command are zero.
    uint8_t bytes[16] = {};
    memcpy(bytes, &c.command, sizeof(c.command));
    bool valid = false;
    qoro_test_run([&] { valid = status_lights_command_is_valid(bytes, c.size); });
    EXPECT_EQ(valid, c.valid);
  }
  const std::string log = qoro_test_take_log();
  // Each rejected case logs a reason; only three of the messages are checked here.
  EXPECT_NE(log.find("Dropped command of 11 bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("Dropped unknown preset 5"), std::string::npos) << log;
  EXPECT_NE(log.find("Dropped unknown command 2"), std::string::npos) << log;
}

TEST(StatusLightsCommand, WireLayout) {
  // Run StaticColor with 0xFFFFAA00 as the host sends it.
  const uint8_t wire[12] = {1, 0x00, 0xAA, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0};
  StatusLightsCommand command;
  memcpy(&command, wire, sizeof(command));
  EXPECT_EQ(command.id, StatusLightsCommandIdRunPreset);
  EXPECT_EQ(command.as_run_preset.preset, StatusLightsPresetStaticColor);
  EXPECT_EQ(command.as_run_preset.color.r, 255);
  EXPECT_EQ(command.as_run_preset.color.g, 170);
  EXPECT_EQ(command.as_run_preset.color.b, 0);
}

}  // namespace

// RainbowGradient: a dim walk round the colour circle, one hue step per 16 ms (256 steps a
// turn). The command's colour is not used.
#include <stdlib.h>

#include "services/status_lights/status_lights_i.h"
#include "toolbox_r5k/color.h"

namespace {

struct RainbowGradient {
  ColorHsv color;
  uint8_t a;
};

constexpr ColorHsv kStart = {0, 255, 16};

void* rainbow_gradient_alloc(Color color) {
  (void)color;
  auto* instance = static_cast<RainbowGradient*>(malloc(sizeof(RainbowGradient)));
  instance->color = kStart;
  instance->a = 0;
  return instance;
}

void rainbow_gradient_free(void* instance) { free(instance); }

void rainbow_gradient_run(void* instance, Color* color) {
  auto* rainbow = static_cast<RainbowGradient*>(instance);
  rainbow->color.h = static_cast<uint8_t>(rainbow->color.h + 1);
  const ColorRgb rgb = color_rgb_unpack(color_hsv_to_rgb(rainbow->color));
  // The converter's red goes to the blue byte and its blue to the red byte: the walk starts
  // at blue.
  color->b = rgb.r;
  color->g = rgb.g;
  color->r = rgb.b;
  color->a = 0;
}

}  // namespace

const StatusLightsPresetBase status_lights_preset_rainbow_gradient = {
    16, rainbow_gradient_alloc, rainbow_gradient_free, rainbow_gradient_run};

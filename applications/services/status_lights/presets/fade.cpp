// Fade: each component at or above 128 follows the triangle 1, 2, ..., 128, 127, ..., 0 over
// 256 steps of 10 ms; components below 128 stay dark.
#include <stdlib.h>

#include "services/status_lights/status_lights_i.h"

namespace {

// tick is a uint8_t, so it wraps from 255 to 0 and the triangle repeats every 256 steps.
struct Fade {
  uint8_t tick;
  Color color;
};

void* fade_alloc(Color color) {
  auto* instance = static_cast<Fade*>(malloc(sizeof(Fade)));
  instance->tick = 0;
  instance->color = color;
  return instance;
}

void fade_free(void* instance) { free(instance); }

void fade_run(void* instance, Color* color) {
  auto* fade = static_cast<Fade*>(instance);
  const unsigned t = fade->tick;
  // The old tick drives this step, so the first call uses t 0 and gives level 1.
  fade->tick = static_cast<uint8_t>(t + 1);
  const unsigned level = t < 128 ? t + 1 : 255 - t;
  // component >> 7 is 1 for 128..255 and 0 below. For example, r 200 gives level and g 100 gives
  // 0, and the peak is 128 at t 127.
  color->r = static_cast<uint8_t>((fade->color.r >> 7) * level);
  color->g = static_cast<uint8_t>((fade->color.g >> 7) * level);
  color->b = static_cast<uint8_t>((fade->color.b >> 7) * level);
}

}  // namespace

const StatusLightsPresetBase status_lights_preset_fade = {10, fade_alloc, fade_free, fade_run};

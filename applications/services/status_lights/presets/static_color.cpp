// StaticColor: the command's colour, unchanged.
#include <stdlib.h>

#include "services/status_lights/status_lights_i.h"

namespace {

struct StaticColor {
  Color color;
};

// The instance keeps a copy of the command's colour, alpha included.
void* static_color_alloc(Color color) {
  auto* instance = static_cast<StaticColor*>(malloc(sizeof(StaticColor)));
  instance->color = color;
  return instance;
}

void static_color_free(void* instance) { free(instance); }

void static_color_run(void* instance, Color* color) {
  *color = static_cast<StaticColor*>(instance)->color;
}

}  // namespace

// Each 1000 ms expiry writes that same colour again, and status_lights_show then rescales it with
// the current brightness.
const StatusLightsPresetBase status_lights_preset_static_color = {
    1000, static_color_alloc, static_color_free, static_color_run};

// Blink: the colour and black in turn, 500 ms each, starting with the colour.
#include <stdlib.h>

#include "services/status_lights/status_lights_i.h"

namespace {

struct Blink {
  Color color;
  bool is_on;
};

void* blink_alloc(Color color) {
  auto* instance = static_cast<Blink*>(malloc(sizeof(Blink)));
  instance->color = color;
  instance->is_on = false;
  return instance;
}

void blink_free(void* instance) { free(instance); }

void blink_run(void* instance, Color* color) {
  auto* blink = static_cast<Blink*>(instance);
  *color = blink->is_on ? Color{0, 0, 0, 255} : blink->color;
  blink->is_on = !blink->is_on;
}

}  // namespace

const StatusLightsPresetBase status_lights_preset_blink = {500, blink_alloc, blink_free, blink_run};

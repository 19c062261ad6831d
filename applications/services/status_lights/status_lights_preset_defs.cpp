// The table of presets, indexed by StatusLightsPreset.
#include "services/status_lights/status_lights_i.h"

const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetsCount] = {
    nullptr,  // Off
    &status_lights_preset_static_color,
    &status_lights_preset_fade,
    &status_lights_preset_rainbow_gradient,
    &status_lights_preset_blink,
};

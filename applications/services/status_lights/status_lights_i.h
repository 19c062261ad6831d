// Internals of the status lights shared by the service, its presets and their tests.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "qoro/core/event_loop.h"
#include "qoro/core/event_loop_timer.h"
#include "qoro/core/message_queue.h"
#include "services/intercom/intercom.h"
#include "services/status_lights/status_lights.h"

#ifdef __cplusplus
extern "C" {
#endif

/// A preset: its step period and its instance functions. `alloc` takes the command's colour and
/// returns a new instance; `run` fills `color` with the next colour and advances the instance.
typedef void* (*StatusLightsPresetAlloc)(Color color);
typedef void (*StatusLightsPresetFree)(void* instance);
typedef void (*StatusLightsPresetRun)(void* instance, Color* color);

typedef struct {
  int period_ms;  ///< > 0
  StatusLightsPresetAlloc alloc;
  StatusLightsPresetFree free;
  StatusLightsPresetRun run;
} StatusLightsPresetBase;

extern const StatusLightsPresetBase status_lights_preset_static_color;
extern const StatusLightsPresetBase status_lights_preset_fade;
extern const StatusLightsPresetBase status_lights_preset_rainbow_gradient;
extern const StatusLightsPresetBase status_lights_preset_blink;

/// Indexed by StatusLightsPreset; Off is null.
extern const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetsCount];

struct StatusLights {
  QoroEventLoop* event_loop;
  QoroMessageQueue* command_queue;  ///< 8 commands of 12 bytes
  QoroEventLoopTimer* timer;        ///< periodic: one preset step per expiry
  Intercom* intercom;
  void* preset_instance;                     ///< null while no preset runs
  const StatusLightsPresetBase* preset_api;  ///< null while no preset runs
  Color active_color;                        ///< the last colour a preset produced
  float brightness;                          ///< 0.0 .. 1.0
};

/// One component scaled by the perceived brightness: 0 stays 0, otherwise
/// component × brightness^2.08 + 0.5, clamped to 0..255 and truncated.
uint8_t status_lights_scale_component(uint8_t component, float brightness);
/// `color` with r, g and b scaled; alpha untouched.
Color status_lights_apply_brightness(Color color, float brightness);

/// Whether a channel 3 payload is a command this side carries out; logs why not.
bool status_lights_command_is_valid(const void* data, size_t size);

#ifdef __cplusplus
}
#endif

/// The status lights: one RGB LED on three PWM channels, playing small light effects (presets)
/// with a colour and an overall brightness.
///
/// The host selects presets and the brightness on intercom channel 3 (a 12-byte
/// `StatusLightsCommand` per frame, no answer); services on this side select presets through
/// the record "status_lights". All state lives on the "StatusLightsSrv" thread; producers only
/// queue commands and never wait for the effect. Nothing here is for interrupt context.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Name of the record under which the service is published (`StatusLights*`).
#define STATUS_LIGHTS_RECORD "status_lights"

/// A colour in this byte order; as one 32-bit little-endian value blue is the low byte
/// (0xFFFFAA00: r 255, g 170, b 0, a 255). The alpha byte is carried along, never shown.
typedef struct {
  uint8_t b;
  uint8_t g;
  uint8_t r;
  uint8_t a;
} Color;

typedef enum : uint8_t {
  StatusLightsPresetOff = 0,
  StatusLightsPresetStaticColor = 1,
  StatusLightsPresetFade = 2,
  StatusLightsPresetRainbowGradient = 3,
  StatusLightsPresetBlink = 4,
  StatusLightsPresetsCount = 5,
} StatusLightsPreset;

typedef enum : uint8_t {
  StatusLightsCommandIdRunPreset = 0,
  StatusLightsCommandIdSetBrightness = 1,
  StatusLightsCommandIdsCount = 2,
} StatusLightsCommandId;

/// One command: the exact payload of a channel 3 frame (12 bytes, little-endian).
typedef struct __attribute__((packed)) {
  union {
    struct __attribute__((packed)) {
      uint8_t preset;  ///< StatusLightsPreset
      Color color;
      uint8_t unused[3];
    } as_run_preset;
    struct __attribute__((packed)) {
      float brightness;  ///< 0.0 .. 1.0
      uint8_t unused[4];
    } as_set_brightness;
  };
  uint8_t id;  ///< StatusLightsCommandId
  uint8_t padding[3];
} StatusLightsCommand;

typedef struct StatusLights StatusLights;

/// Queues "run `preset` with `color`" (waiting without limit for room) and returns at once.
/// `color` is the 32-bit form of a Color (blue lowest). Off turns the LED dark.
/// Misuse (crash): null instance, a preset above 4.
void status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, uint32_t color);

/// The service body ("StatusLightsSrv"): allocates the service and runs its loop. Never returns.
int32_t status_lights_srv(void* context);

#ifdef __cplusplus
}
#endif

// The status lights service: the command queue, the preset timer and the LED's PWM.
#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "qoro/core/record.h"
#include "qoro_hal/qoro_hal_pwm.h"
#include "services/status_lights/status_lights_i.h"

namespace {

constexpr const char* kTag = "StatusLights";
// The queue holds this many commands. Producers block once it is full.
constexpr uint32_t kQueueLength = 8;
// Used as the exponent in status_lights_scale_component, so half brightness gives about 24%
// output.
constexpr float kBrightnessExponent = 2.08F;

// These pin the wire layout: a 4-byte Color, a 12-byte command, and the id byte right after the
// 8-byte union.
static_assert(sizeof(Color) == 4);
static_assert(sizeof(StatusLightsCommand) == 12);
static_assert(offsetof(StatusLightsCommand, id) == 8);

// active_color stays unscaled. Brightness is applied only on the way to the PWM, so a new
// brightness can be shown without losing the preset's colour.
void status_lights_show(StatusLights* instance) {
  const Color shown = status_lights_apply_brightness(instance->active_color, instance->brightness);
  qoro_hal_pwm_set_rgb(shown.r, shown.g, shown.b);
}

// This is both the periodic timer callback and the first step when a preset starts. It crashes if
// it is called while no preset runs.
void status_lights_run_pattern(void* context) {
  auto* instance = static_cast<StatusLights*>(context);
  qoro_check(instance->preset_instance != nullptr && instance->preset_api != nullptr);
  Color color = {};
  instance->preset_api->run(instance->preset_instance, &color);
  instance->active_color = color;
  status_lights_show(instance);
}

// The old instance is freed and the timer stopped before the new preset is installed. For Off, the
// table entry is null, so the PWM stops, the timer stays stopped and preset_instance stays null.
void status_lights_do_run_preset(StatusLights* instance, const StatusLightsCommand* command) {
  const uint8_t preset = command->as_run_preset.preset;
  qoro_check(preset < StatusLightsPresetsCount);
  if (instance->preset_instance != nullptr) {
    instance->preset_api->free(instance->preset_instance);
    instance->preset_instance = nullptr;
    // The timer is stopped only when an old instance existed.
    qoro_event_loop_timer_stop(instance->timer);
  }
  instance->preset_api = status_lights_preset_list[preset];
  if (instance->preset_api == nullptr) {
    qoro_hal_pwm_stop();
    return;
  }
  qoro_check(instance->preset_api->period_ms > 0);
  qoro_hal_pwm_start();
  // The instance gets the command's colour in its unscaled form.
  instance->preset_instance = instance->preset_api->alloc(command->as_run_preset.color);
  qoro_event_loop_timer_start(instance->timer,
                              static_cast<uint32_t>(instance->preset_api->period_ms));
  // Runs the first step at once, so the new preset shows without waiting one period.
  status_lights_run_pattern(instance);
}

void status_lights_do_set_brightness(StatusLights* instance, const StatusLightsCommand* command) {
  const float brightness = command->as_set_brightness.brightness;
  // NaN fails both comparisons.
  qoro_check(brightness >= 0.0F && brightness <= 1.0F);
  // The brightness is stored even while no preset runs, and it takes effect when the next preset
  // starts.
  instance->brightness = brightness;
  if (instance->preset_instance != nullptr) {
    status_lights_show(instance);
  }
}

typedef void (*StatusLightsCommandHandler)(StatusLights* instance,
                                           const StatusLightsCommand* command);
// Indexed by StatusLightsCommandId, so the order must match that enum.
constexpr StatusLightsCommandHandler kHandlers[StatusLightsCommandIdsCount] = {
    status_lights_do_run_preset,
    status_lights_do_set_brightness,
};

void status_lights_message_queue_callback(QoroEventLoopObject* object, void* context) {
  auto* instance = static_cast<StatusLights*>(context);
  qoro_check(object == instance->command_queue);
  StatusLightsCommand command;
  // Called when the queue has data, so a get with no wait must succeed. Each callback handles
  // exactly one command.
  qoro_check(qoro_message_queue_get(instance->command_queue, &command, 0) == QoroStatusOk);
  qoro_check(command.id < StatusLightsCommandIdsCount);
  kHandlers[command.id](instance, &command);
}

// The intercom calls this for each channel 3 frame. Invalid frames are logged and dropped. A valid
// frame is queued as its raw 12 bytes, and the call blocks while the queue is full.
void status_lights_intercom_rx_callback(const void* data, size_t size, void* context) {
  auto* instance = static_cast<StatusLights*>(context);
  if (!status_lights_command_is_valid(data, size)) {
    return;
  }
  qoro_check(qoro_message_queue_put(instance->command_queue, data, QoroWaitForever) ==
             QoroStatusOk);
}

// The queue, the timer and the intercom callback are all set up before the record is published.
// Frames that arrive before the loop runs wait in the queue. The brightness starts at 1.0.
StatusLights* status_lights_alloc() {
  auto* instance = static_cast<StatusLights*>(malloc(sizeof(StatusLights)));
  instance->brightness = 1.0F;
  instance->event_loop = qoro_event_loop_alloc();
  instance->command_queue = qoro_message_queue_alloc(kQueueLength, sizeof(StatusLightsCommand));
  qoro_event_loop_subscribe_message_queue(instance->event_loop,
                                          instance->command_queue,
                                          QoroEventLoopEventIn,
                                          status_lights_message_queue_callback,
                                          instance);
  instance->timer = qoro_event_loop_timer_alloc(
      instance->event_loop, status_lights_run_pattern, QoroEventLoopTimerTypePeriodic, instance);
  instance->intercom = static_cast<Intercom*>(qoro_record_open(INTERCOM_RECORD));
  intercom_set_rx_callback(instance->intercom,
                           IntercomChannelStatusLights,
                           status_lights_intercom_rx_callback,
                           instance);
  qoro_record_create(STATUS_LIGHTS_RECORD, instance);
  return instance;
}

}  // namespace

// A zero component returns 0 at once. NaN and negatives become 0 and values above 1 become 1. For
// example, 255 at 0.5 gives 255 × 0.2365 + 0.5 ≈ 60.8, which truncates to 60.
extern "C" uint8_t status_lights_scale_component(uint8_t component, float brightness) {
  if (component == 0) {
    return 0;
  }
  if (!(brightness >= 0.0F)) {
    brightness = 0.0F;
  }
  if (brightness > 1.0F) {
    brightness = 1.0F;
  }
  float out = static_cast<float>(component) * powf(brightness, kBrightnessExponent) + 0.5F;
  if (out < 0.0F) {
    out = 0.0F;
  }
  if (out > 255.0F) {
    out = 255.0F;
  }
  return static_cast<uint8_t>(out);
}

extern "C" Color status_lights_apply_brightness(Color color, float brightness) {
  color.r = status_lights_scale_component(color.r, brightness);
  color.g = status_lights_scale_component(color.g, brightness);
  color.b = status_lights_scale_component(color.b, brightness);
  return color;
}

// The size must be exactly 12. The frame is copied into a local before its fields are read, so
// nothing is read through the caller's pointer, which may not be aligned. A NaN brightness fails
// both comparisons.
extern "C" bool status_lights_command_is_valid(const void* data, size_t size) {
  if (size != sizeof(StatusLightsCommand)) {
    QORO_LOG_W(kTag, "Dropped command of %u bytes", static_cast<unsigned>(size));
    return false;
  }
  StatusLightsCommand command;
  memcpy(&command, data, sizeof(command));
  switch (command.id) {
    case StatusLightsCommandIdRunPreset:
      if (command.as_run_preset.preset >= StatusLightsPresetsCount) {
        QORO_LOG_W(kTag, "Dropped unknown preset %u", command.as_run_preset.preset);
        return false;
      }
      return true;
    case StatusLightsCommandIdSetBrightness: {
      const float brightness = command.as_set_brightness.brightness;
      if (!(brightness >= 0.0F && brightness <= 1.0F)) {
        QORO_LOG_W(kTag, "Dropped brightness outside 0..1");
        return false;
      }
      return true;
    }
    default:
      QORO_LOG_W(kTag, "Dropped unknown command %u", command.id);
      return false;
  }
}

// Builds the same 12-byte form the host sends. The memset zeroes the unused and padding bytes.
extern "C" void status_lights_run_preset(StatusLights* instance,
                                         StatusLightsPreset preset,
                                         uint32_t color) {
  qoro_check(instance != nullptr);
  qoro_check(preset < StatusLightsPresetsCount);
  StatusLightsCommand command;
  memset(&command, 0, sizeof(command));
  command.id = StatusLightsCommandIdRunPreset;
  command.as_run_preset.preset = preset;
  // Splits the value low byte first into b, g, r, a. For example, 0xFFFFA500 gives b 0x00, g 0xA5,
  // r 0xFF and a 0xFF.
  const uint8_t bytes[4] = {static_cast<uint8_t>(color),
                            static_cast<uint8_t>(color >> 8),
                            static_cast<uint8_t>(color >> 16),
                            static_cast<uint8_t>(color >> 24)};
  memcpy(&command.as_run_preset.color, bytes, sizeof(bytes));
  qoro_check(qoro_message_queue_put(instance->command_queue, &command, QoroWaitForever) ==
             QoroStatusOk);
}

extern "C" int32_t status_lights_srv(void* context) {
  (void)context;
  StatusLights* instance = status_lights_alloc();
  qoro_event_loop_run(instance->event_loop);
  // qoro_event_loop_run is not expected to come back; if it does, the service crashes.
  qoro_crash("Status lights loop returned");
}

// The start-up firmware-update hook: Start held at boot with the link down lights the update
// mode on the status light.
#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "qoro/core/pubsub.h"
#include "qoro/core/record.h"
#include "qoro/core/thread.h"
#include "services/input/input.h"
#include "services/intercom/intercom.h"
#include "services/startup_dfu_hook/startup_dfu_hook.h"
#include "services/status_lights/status_lights.h"

namespace {

constexpr const char* kTag = "StartupDfuHook";
constexpr size_t kStackSize = 1024;
// How long the orange warning blinks before the update mode starts. Releasing Start before then
// aborts.
constexpr QoroWait kWarnTimeMs = 3000;
// The intercom announces a sync before it stores it: a sync announced just before this thread
// subscribed is only seen by looking again, so the update mode looks this often.
constexpr QoroWait kSyncRecheckMs = 1000;
constexpr uint32_t kColorWarn = 0xFFFFA500;  // orange
constexpr uint32_t kColorDfu = 0xFFFF0000;   // red
// The Off preset does not use its colour. This value exists only because status_lights_run_preset
// takes one.
constexpr uint32_t kColorOff = 0xFF000000;

// Called by the input pubsub. context is the hook thread's id given at subscribe time. Only a
// release of Start wakes the thread, and every other event is ignored.
void startup_dfu_hook_input_events_callback(const void* message, void* context) {
  const auto* event = static_cast<const InputCommonEvent*>(message);
  if (event->device == InputDeviceButton && event->button == InputButtonStart &&
      event->action == InputActionRelease) {
    qoro_thread_flags_set(static_cast<QoroThreadId>(context), StartupDfuHookFlagStartRelease);
  }
}

// Only a change into sync sets the flag. A loss of sync is ignored.
void startup_dfu_hook_intercom_events_callback(const void* message, void* context) {
  const auto* event = static_cast<const IntercomEvent*>(message);
  if (event->type == IntercomEventTypeSyncStateChanged && event->is_in_sync) {
    qoro_thread_flags_set(static_cast<QoroThreadId>(context), StartupDfuHookFlagIntercomSync);
  }
}

// State machine. Warn goes to Abort if Start is released or a sync arrives within 3 s, and to
// DfuEnter on timeout. DfuEnter goes to Abort once the link is in sync. Abort turns the light off
// and goes to Exit. Every path passes through Abort, so the light is switched off before the
// record is closed.
void startup_dfu_hook_run_lights(Intercom* intercom) {
  auto* lights = static_cast<StatusLights*>(qoro_record_open(STATUS_LIGHTS_RECORD));
  StartupDfuHookState state = StartupDfuHookStateDfuWarn;
  while (state != StartupDfuHookStateExit) {
    switch (state) {
      case StartupDfuHookStateDfuWarn: {
        QORO_LOG_I(kTag,
                   "Start held at boot: update mode in %lu ms",
                   static_cast<unsigned long>(kWarnTimeMs));
        status_lights_run_preset(lights, StatusLightsPresetBlink, kColorWarn);
        const uint32_t flags =
            qoro_thread_flags_wait(StartupDfuHookFlagAny, QoroFlagWaitAny, kWarnTimeMs);
        // The error bit is set only when the wait ends without a flag, that is when Start was
        // still held for the full 3 s. Any flag aborts, including a sync.
        state =
            (flags & QoroFlagError) == 0 ? StartupDfuHookStateAbort : StartupDfuHookStateDfuEnter;
        break;
      }
      case StartupDfuHookStateDfuEnter: {
        QORO_LOG_I(kTag, "Update mode: waiting for the host");
        status_lights_run_preset(lights, StatusLightsPresetStaticColor, kColorDfu);
        for (;;) {
          const uint32_t flags = qoro_thread_flags_wait(
              StartupDfuHookFlagIntercomSync, QoroFlagWaitAny, kSyncRecheckMs);
          // Only the sync flag or a plain timeout is expected here. Anything else crashes.
          qoro_check(flags == StartupDfuHookFlagIntercomSync || flags == QoroFlagErrorTimeout);
          // A timeout alone does not end the mode. The loop leaves only when the flag arrives or
          // the intercom's stored state already shows sync.
          if (flags == StartupDfuHookFlagIntercomSync || intercom_is_in_sync(intercom)) {
            break;
          }
        }
        state = StartupDfuHookStateAbort;
        break;
      }
      case StartupDfuHookStateAbort:
        QORO_LOG_I(kTag, "Update mode left");
        status_lights_run_preset(lights, StatusLightsPresetOff, kColorOff);
        state = StartupDfuHookStateExit;
        break;
      default:
        qoro_crash("Unknown hook state");
    }
  }
  qoro_record_close(STATUS_LIGHTS_RECORD);
}

// context is the Input record the hook opened. This thread takes over that open and closes
// INPUT_RECORD at the end.
int32_t startup_dfu_hook_thread(void* context) {
  auto* input = static_cast<Input*>(context);
  QoroThreadId self = qoro_thread_get_current_id();

  auto* input_events = static_cast<QoroPubSub*>(qoro_record_open(INPUT_EVENTS_RECORD));
  // The thread subscribes before reading the state, so a release of Start after the read still
  // sets a flag instead of being missed.
  QoroPubSubSubscription* input_subscription =
      qoro_pubsub_subscribe(input_events, startup_dfu_hook_input_events_callback, self);
  // Start is read again, because it may have been let go between the hook's check and this thread
  // starting.
  const InputAbsoluteState state = input_get_absolute_state(input);
  auto* intercom = static_cast<Intercom*>(qoro_record_open(INTERCOM_RECORD));
  QoroPubSub* intercom_pubsub = intercom_get_pubsub(intercom);
  // As with input, the thread subscribes to the intercom before checking sync, so a change after
  // the check reaches the flags.
  QoroPubSubSubscription* intercom_subscription =
      qoro_pubsub_subscribe(intercom_pubsub, startup_dfu_hook_intercom_events_callback, self);

  // If either condition fails, the thread only tears down and never touches the light.
  if ((state.buttons & InputButtonMaskStart) != 0 && !intercom_is_in_sync(intercom)) {
    startup_dfu_hook_run_lights(intercom);
  }

  // Teardown runs in reverse order of setup. The last close balances the open made in
  // startup_dfu_hook_on_system_start.
  qoro_pubsub_unsubscribe(intercom_pubsub, intercom_subscription);
  qoro_record_close(INTERCOM_RECORD);
  qoro_pubsub_unsubscribe(input_events, input_subscription);
  qoro_record_close(INPUT_EVENTS_RECORD);
  qoro_record_close(INPUT_RECORD);
  return 0;
}

// The thread is nobody's to join: it frees itself once the reaper has stopped it.
void startup_dfu_hook_thread_state_callback(QoroThread* thread,
                                            QoroThreadState state,
                                            void* context) {
  (void)context;
  // Only the Stopped state frees the thread. Other state changes are ignored.
  if (state == QoroThreadStateStopped) {
    qoro_thread_free(thread);
  }
}

}  // namespace

// Returns at once either way. If Start is not held, the input record is closed here; otherwise the
// open record passes to the new thread, which closes it.
extern "C" void startup_dfu_hook_on_system_start(void) {
  auto* input = static_cast<Input*>(qoro_record_open(INPUT_RECORD));
  const InputAbsoluteState state = input_get_absolute_state(input);
  if ((state.buttons & InputButtonMaskStart) == 0) {
    qoro_record_close(INPUT_RECORD);
    return;
  }
  QoroThread* thread =
      qoro_thread_alloc_ex("StartupDfuHook", kStackSize, startup_dfu_hook_thread, input);
  // The callback is set before the thread starts, so its stop cannot happen before the callback
  // exists.
  qoro_thread_set_state_callback(thread, startup_dfu_hook_thread_state_callback);
  qoro_thread_start(thread);
}

/*
 * Runs the commissioning fail-safe with two system-layer timers. The per-arm timer is restarted by
 * every ArmFailSafe call. The cumulative timer starts only on the first arming. Whichever timer
 * fires first cancels the other and calls FailSafeTimerExpired, which posts kFailSafeTimerExpired
 * carrying the NOC flags and schedules the reset. Until that scheduled work runs, the context is
 * busy but not armed, and ArmFailSafe refuses. DisarmFailSafe cancels both timers and resets at
 * once, without posting anything.
 */
#include "matter/app/FailSafeContext.h"

#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/PlatformManager.h"

namespace chip {
namespace app {

using DeviceLayer::SystemLayer;

void FailSafeContext::SetArmedFlag(bool armed) {
  const CHIP_ERROR err = DeviceLayer::ConfigurationMgr().SetFailSafeArmed(armed);
  if (err != CHIP_NO_ERROR) {
    ChipLogError(FailSafe, "Failed to store the fail-safe state: %s", err.Format());
  }
}

CHIP_ERROR FailSafeContext::ArmFailSafe(FabricIndex fabric_index, System::Clock::Seconds16 expiry) {
  // Busy while not armed means an expiry was posted but its scheduled reset has not run yet;
  // arming now would be wiped out by that pending ResetState.
  if (mFailSafeBusy && !mFailSafeArmed) {
    return CHIP_ERROR_INCORRECT_STATE;  // an expiry is still being handled
  }
  // Only the first arming starts the cumulative timer, so re-arms can move the expiry but never
  // past 900 s from the first arming.
  const bool first = !mFailSafeArmed;
  if (first) {
    ReturnErrorOnFailure(
        SystemLayer().StartTimer(System::Clock::Seconds32(kMaxCumulativeFailsafeSeconds),
                                 HandleMaxCumulativeFailSafeTimer,
                                 this));
  }
  const CHIP_ERROR err = SystemLayer().StartTimer(
      System::Clock::Seconds32(expiry.count()), HandleArmFailSafeTimer, this);
  if (err != CHIP_NO_ERROR) {
    // A failed first arming cancels the cumulative timer it just started; a failed re-arm leaves
    // the running one alone.
    if (first) {
      SystemLayer().CancelTimer(HandleMaxCumulativeFailSafeTimer, this);
    }
    return err;
  }
  mFailSafeArmed = true;
  mFailSafeBusy = true;
  mFabricIndex = fabric_index;
  // The stored flag is written only when going from disarmed to armed, not on every re-arm.
  if (first) {
    SetArmedFlag(true);
  }
  return CHIP_NO_ERROR;
}

void FailSafeContext::DisarmFailSafe() {
  SystemLayer().CancelTimer(HandleArmFailSafeTimer, this);
  SystemLayer().CancelTimer(HandleMaxCumulativeFailSafeTimer, this);
  ResetState();
  SetArmedFlag(false);
}

void FailSafeContext::ForceFailSafeTimerExpiry() {
  if (!mFailSafeArmed) {
    return;
  }
  SystemLayer().CancelTimer(HandleArmFailSafeTimer, this);
  SystemLayer().CancelTimer(HandleMaxCumulativeFailSafeTimer, this);
  FailSafeTimerExpired();
}

void FailSafeContext::HandleArmFailSafeTimer(System::Layer*, void* app_state) {
  auto* self = static_cast<FailSafeContext*>(app_state);
  // Each timer handler cancels the other one, so an expiry is handled once.
  SystemLayer().CancelTimer(HandleMaxCumulativeFailSafeTimer, self);
  self->FailSafeTimerExpired();
}

void FailSafeContext::HandleMaxCumulativeFailSafeTimer(System::Layer*, void* app_state) {
  auto* self = static_cast<FailSafeContext*>(app_state);
  SystemLayer().CancelTimer(HandleArmFailSafeTimer, self);
  self->FailSafeTimerExpired();
}

void FailSafeContext::FailSafeTimerExpired() {
  ChipLogProgress(FailSafe, "Fail-safe timer expired");
  DeviceLayer::ChipDeviceEvent event = {};
  event.Type = DeviceLayer::DeviceEventType::kFailSafeTimerExpired;
  event.FailSafeTimerExpired.fabricIndex = mFabricIndex;
  event.FailSafeTimerExpired.addNocCommandHasBeenInvoked = mAddNocCommandHasBeenInvoked;
  event.FailSafeTimerExpired.updateNocCommandHasBeenInvoked = mUpdateNocCommandHasBeenInvoked;
  // Cleared before posting, so the event's handlers see the fail-safe as not armed while
  // IsFailSafeBusy is still true.
  mFailSafeArmed = false;
  // Busy until the handlers of the event have rolled back what was pending.
  (void)DeviceLayer::PlatformMgr().PostEvent(&event);
  (void)DeviceLayer::PlatformMgr().ScheduleWork(
      [](intptr_t arg) {
        auto* self = reinterpret_cast<FailSafeContext*>(arg);
        self->ResetState();
        self->SetArmedFlag(false);
      },
      reinterpret_cast<intptr_t>(this));
}

// Touches neither the timers nor the stored flag; each caller cancels and stores on its own.
void FailSafeContext::ResetState() {
  mFailSafeArmed = false;
  mFailSafeBusy = false;
  mAddNocCommandHasBeenInvoked = false;
  mUpdateNocCommandHasBeenInvoked = false;
  mAddTrustedRootCertHasBeenInvoked = false;
  mIsCsrRequestForUpdateNoc = false;
  mFabricIndex = kUndefinedFabricIndex;
}

}  // namespace app
}  // namespace chip

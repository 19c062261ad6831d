/// The commissioning fail-safe (FailSafeContext, as the Matter SDK names it): armed by
/// ArmFailSafe for one fabric (or for the PASE session's fabric-to-be), it bounds how long
/// commissioning changes may stay pending. When it expires before CommissioningComplete, the
/// event kFailSafeTimerExpired is posted and the server rolls back what was pending. The
/// cumulative arming of one fail-safe is limited to kMaxCumulativeFailsafeSeconds. The
/// configuration's fail-safe flag mirrors the armed state. On the Matter thread.
#pragma once

#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/system/SystemClock.h"
#include "matter/system/SystemLayer.h"

namespace chip {
namespace app {

class FailSafeContext {
 public:
  static constexpr uint16_t kDefaultFailSafeExpiryLengthSeconds = 60;
  static constexpr uint16_t kMaxCumulativeFailsafeSeconds = 900;

  /// Arms (or re-arms) the fail-safe for `fabric_index` to expire in `expiry`.
  CHIP_ERROR ArmFailSafe(FabricIndex fabric_index, System::Clock::Seconds16 expiry);
  /// Ends the fail-safe without rolling anything back (commissioning completed).
  void DisarmFailSafe();
  /// Makes the fail-safe expire now (rolling back what is pending).
  void ForceFailSafeTimerExpiry();

  bool IsFailSafeArmed() const { return mFailSafeArmed; }
  bool IsFailSafeArmed(FabricIndex fabric_index) const {
    return mFailSafeArmed && mFabricIndex == fabric_index;
  }
  /// The fail-safe is armed, or its expiry is still being handled.
  bool IsFailSafeBusy() const { return mFailSafeBusy; }
  bool MatchesFabricIndex(FabricIndex fabric_index) const { return fabric_index == mFabricIndex; }
  FabricIndex GetFabricIndex() const { return mFabricIndex; }

  void SetAddNocCommandInvoked(FabricIndex noc_fabric_index) {
    mAddNocCommandHasBeenInvoked = true;
    mFabricIndex = noc_fabric_index;
  }
  void SetUpdateNocCommandInvoked() { mUpdateNocCommandHasBeenInvoked = true; }
  void SetAddTrustedRootCertInvoked() { mAddTrustedRootCertHasBeenInvoked = true; }
  void SetCsrRequestForUpdateNoc(bool for_update) { mIsCsrRequestForUpdateNoc = for_update; }
  bool AddNocCommandHasBeenInvoked() const { return mAddNocCommandHasBeenInvoked; }
  bool UpdateNocCommandHasBeenInvoked() const { return mUpdateNocCommandHasBeenInvoked; }
  bool NocCommandHasBeenInvoked() const {
    return mAddNocCommandHasBeenInvoked || mUpdateNocCommandHasBeenInvoked;
  }
  bool AddTrustedRootCertHasBeenInvoked() const { return mAddTrustedRootCertHasBeenInvoked; }
  bool IsCsrRequestForUpdateNoc() const { return mIsCsrRequestForUpdateNoc; }

 private:
  static void HandleArmFailSafeTimer(System::Layer* layer, void* app_state);
  static void HandleMaxCumulativeFailSafeTimer(System::Layer* layer, void* app_state);
  void FailSafeTimerExpired();
  void ResetState();
  void SetArmedFlag(bool armed);

  bool mFailSafeArmed = false;
  bool mFailSafeBusy = false;
  bool mAddNocCommandHasBeenInvoked = false;
  bool mUpdateNocCommandHasBeenInvoked = false;
  bool mAddTrustedRootCertHasBeenInvoked = false;
  bool mIsCsrRequestForUpdateNoc = false;
  FabricIndex mFabricIndex = kUndefinedFabricIndex;
};

}  // namespace app
}  // namespace chip

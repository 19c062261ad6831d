/// The commissioning window (CommissioningWindowManager, as the Matter SDK names it): while it is
/// open, the node answers passcode (PASE) sessions and advertises itself as commissionable. A
/// basic window uses the setup data of the commissionable-data provider; an enhanced one (opened
/// by an administrator) a verifier, discriminator and PBKDF parameters it was given. The window
/// closes when its time runs out, when commissioning completes, when revoked, or after 20 wrong
/// passcodes. The secure
/// channel and the DNS-SD advertiser read the window's PASE parameters from here.
/// On the Matter thread, with the stack lock held.
#pragma once

#include <stdint.h>

#include "app-common/zap-generated/cluster-objects.h"
#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/Nullable.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/platform/CHIPDeviceEvent.h"
#include "matter/system/SystemClock.h"
#include "matter/system/SystemLayer.h"

namespace chip {

class Server;

enum class CommissioningWindowAdvertisement : uint8_t {
  kAllSupported = 0,  // every transport the node has (here: the operational network)
  kDnssdOnly = 1,
};

class CommissioningWindowManager {
 public:
  using WindowStatus = app::Clusters::AdministratorCommissioning::CommissioningWindowStatusEnum;

  static constexpr System::Clock::Seconds32 MaxCommissioningTimeout() {
    return System::Clock::Seconds32(900);
  }
  static constexpr System::Clock::Seconds32 MinCommissioningTimeout() {
    return System::Clock::Seconds32(180);
  }

  /// Told of the window's life (the DNS-SD advertiser and the PASE listener register here).
  class AppDelegate {
   public:
    virtual ~AppDelegate() = default;
    virtual void OnCommissioningWindowOpened() {}
    virtual void OnCommissioningWindowClosed() {}
  };

  CHIP_ERROR Init(Server* server);
  void Shutdown();
  void SetAppDelegate(AppDelegate* delegate) { mAppDelegate = delegate; }

  /// Opens (or reopens) a basic window for `timeout` with the provider's setup data. Setup data
  /// that cannot be read: its error, and the window stays closed. Above the maximum timeout:
  /// CHIP_ERROR_INVALID_ARGUMENT.
  CHIP_ERROR OpenBasicCommissioningWindow(
      System::Clock::Seconds32 timeout = MaxCommissioningTimeout(),
      CommissioningWindowAdvertisement advertisement =
          CommissioningWindowAdvertisement::kAllSupported);
  /// Opens an enhanced window for an administrator of `fabric_index`. A window is open already:
  /// CHIP_ERROR_INCORRECT_STATE.
  CHIP_ERROR OpenEnhancedCommissioningWindow(System::Clock::Seconds32 timeout,
                                             uint16_t discriminator,
                                             const Crypto::Spake2pVerifier& verifier,
                                             uint32_t iterations,
                                             ByteSpan salt,
                                             FabricIndex fabric_index,
                                             VendorId vendor_id);
  void CloseCommissioningWindow();

  bool IsCommissioningWindowOpen() const { return mWindowStatus != WindowStatus::kWindowNotOpen; }
  WindowStatus CommissioningWindowStatusForCluster() const { return mWindowStatus; }
  const app::DataModel::Nullable<FabricIndex>& GetOpenerFabricIndex() const {
    return mOpenerFabricIndex;
  }
  const app::DataModel::Nullable<VendorId>& GetOpenerVendorId() const { return mOpenerVendorId; }
  /// When the window closes (0 when it is closed).
  System::Clock::Timeout GetRemainingTime() const;

  // What a PASE session of the open window is answered with.
  const Crypto::Spake2pVerifier& GetPASEVerifier() const { return mPASEVerifier; }
  uint32_t GetPASEIterationCount() const { return mIterationCount; }
  ByteSpan GetPASESalt() const { return ByteSpan(mSalt, mSaltLength); }
  uint16_t GetDiscriminator() const { return mDiscriminator; }
  CommissioningWindowAdvertisement GetAdvertisementMode() const { return mAdvertisementMode; }

  /// A passcode session failed its key confirmation (a wrong passcode). After
  /// kMaxFailedPasscodeAttempts of them in one window, the window closes: the passcode cannot be
  /// guessed by trying. Malformed or abandoned attempts do not count (anyone on the network could
  /// close the window with them).
  void OnPasscodeAttemptFailed();
  static constexpr uint8_t kMaxFailedPasscodeAttempts = 20;
  uint8_t GetFailedPasscodeAttempts() const { return mFailedPasscodeAttempts; }

  /// A fabric was removed: a window its administrator opened forgets the opener.
  void OnFabricRemoved(FabricIndex fabric_index);
  void OnPlatformEvent(const DeviceLayer::ChipDeviceEvent& event);

 private:
  static void HandleCommissioningWindowTimeout(System::Layer* layer, void* app_state);
  CHIP_ERROR StartTimer(System::Clock::Seconds32 timeout);
  void MarkOpen(WindowStatus status);

  Server* mServer = nullptr;
  AppDelegate* mAppDelegate = nullptr;
  WindowStatus mWindowStatus = WindowStatus::kWindowNotOpen;
  app::DataModel::Nullable<FabricIndex> mOpenerFabricIndex;
  app::DataModel::Nullable<VendorId> mOpenerVendorId;
  CommissioningWindowAdvertisement mAdvertisementMode =
      CommissioningWindowAdvertisement::kAllSupported;
  Crypto::Spake2pVerifier mPASEVerifier;
  uint32_t mIterationCount = 0;
  uint8_t mSalt[Crypto::kSpake2p_Max_PBKDF_Salt_Length] = {};
  size_t mSaltLength = 0;
  uint16_t mDiscriminator = 0;
  uint8_t mFailedPasscodeAttempts = 0;
};

}  // namespace chip

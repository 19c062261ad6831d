/*
 * Holds the commissioning window's state and its PASE parameters. Both open methods check their
 * inputs and gather the parameters, arm a system-layer timer keyed on this object, store the
 * parameters, and then call MarkOpen to publish the change. CloseCommissioningWindow cancels that
 * timer, clears the opener and the verifier's W0, reports the attributes, posts a platform event
 * and tells the app delegate. A window is closed by the timer callback, by too many failed
 * passcodes, by a commissioning-complete platform event, or by Shutdown. Init must run first,
 * because both open methods refuse to work while mServer is null.
 */
#include "matter/app/server/CommissioningWindowManager.h"

#include "app-common/zap-generated/ids/Attributes.h"
#include "matter/app/server/Server.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/platform/CommissionableDataProvider.h"
#include "matter/platform/PlatformManager.h"

namespace chip {

using DeviceLayer::SystemLayer;
namespace AdminAttributes = app::Clusters::AdministratorCommissioning::Attributes;

namespace {

// Marks the three AdministratorCommissioning attributes on the root endpoint as changed, so
// subscribers get fresh reports; every open, close and opener change calls it.
void ReportWindowAttributes() {
  const ClusterId cluster = app::Clusters::AdministratorCommissioning::Id;
  MatterReportingAttributeChangeCallback(
      kRootEndpointId, cluster, AdminAttributes::WindowStatus::Id);
  MatterReportingAttributeChangeCallback(
      kRootEndpointId, cluster, AdminAttributes::AdminFabricIndex::Id);
  MatterReportingAttributeChangeCallback(
      kRootEndpointId, cluster, AdminAttributes::AdminVendorId::Id);
}

}  // namespace

CHIP_ERROR CommissioningWindowManager::Init(Server* server) {
  VerifyOrReturnError(server != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  mServer = server;
  return CHIP_NO_ERROR;
}

void CommissioningWindowManager::Shutdown() {
  CloseCommissioningWindow();
  mServer = nullptr;
}

// The timer is identified by the callback together with this pointer, so CancelTimer and
// GetRemainingTime below find this same timer.
CHIP_ERROR CommissioningWindowManager::StartTimer(System::Clock::Seconds32 timeout) {
  return SystemLayer().StartTimer(timeout, HandleCommissioningWindowTimeout, this);
}

// The failed-attempt counter restarts at zero for each window opened, so the passcode limit
// applies per window. The status is set before the attributes are reported, the event is posted
// and the delegate is told, so all of them see the new status.
void CommissioningWindowManager::MarkOpen(WindowStatus status) {
  mWindowStatus = status;
  mFailedPasscodeAttempts = 0;
  ReportWindowAttributes();
  ChipLogProgress(AppServer,
                  "Commissioning window opened (%s, discriminator %u)",
                  status == WindowStatus::kBasicWindowOpen ? "basic" : "enhanced",
                  mDiscriminator);
  DeviceLayer::ChipDeviceEvent event = {};
  event.Type = DeviceLayer::DeviceEventType::kCommissioningWindowStatusChanged;
  event.CommissioningWindowStatus.IsOpen = true;
  (void)DeviceLayer::PlatformMgr().PostEvent(&event);
  if (mAppDelegate != nullptr) {
    mAppDelegate->OnCommissioningWindowOpened();
  }
}

CHIP_ERROR CommissioningWindowManager::OpenBasicCommissioningWindow(
    System::Clock::Seconds32 timeout, CommissioningWindowAdvertisement advertisement) {
  VerifyOrReturnError(mServer != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // Only an upper bound is checked for a basic window: 900 s is accepted and 901 s is rejected,
  // with no minimum.
  VerifyOrReturnError(timeout <= MaxCommissioningTimeout(), CHIP_ERROR_INVALID_ARGUMENT);
  // A basic window may be reopened over a basic one, but not over an enhanced window.
  VerifyOrReturnError(mWindowStatus != WindowStatus::kEnhancedWindowOpen,
                      CHIP_ERROR_INCORRECT_STATE);
  DeviceLayer::CommissionableDataProvider* provider = DeviceLayer::GetCommissionableDataProvider();
  VerifyOrReturnError(provider != nullptr, CHIP_ERROR_INCORRECT_STATE);

  uint16_t discriminator = 0;
  uint32_t iterations = 0;
  // The buffers have the maximum sizes; the provider's getters shrink the spans to the real
  // lengths.
  uint8_t salt[Crypto::kSpake2p_Max_PBKDF_Salt_Length];
  MutableByteSpan salt_span(salt);
  uint8_t verifier_bytes[Crypto::kSpake2p_VerifierSerialized_Length];
  MutableByteSpan verifier_span(verifier_bytes);
  size_t verifier_length = 0;
  ReturnErrorOnFailure(provider->GetSetupDiscriminator(discriminator));
  ReturnErrorOnFailure(provider->GetSpake2pIterationCount(iterations));
  ReturnErrorOnFailure(provider->GetSpake2pSalt(salt_span));
  ReturnErrorOnFailure(provider->GetSpake2pVerifier(verifier_span, verifier_length));
  VerifyOrReturnError(salt_span.size() >= Crypto::kSpake2p_Min_PBKDF_Salt_Length,
                      CHIP_ERROR_INVALID_ARGUMENT);
  // The serialized verifier is parsed into mPASEVerifier, and the raw bytes are then wiped from
  // the stack.
  ReturnErrorOnFailure(mPASEVerifier.Deserialize(ByteSpan(verifier_bytes, verifier_length)));
  Crypto::ClearSecretData(verifier_bytes, sizeof(verifier_bytes));
  // The timer starts before the discriminator, salt, opener and status are stored, so a timer
  // failure leaves those unchanged.
  ReturnErrorOnFailure(StartTimer(timeout));

  mDiscriminator = discriminator;
  mIterationCount = iterations;
  memcpy(mSalt, salt_span.data(), salt_span.size());
  mSaltLength = salt_span.size();
  mAdvertisementMode = advertisement;
  // A basic window has no opener, so the fabric and vendor attributes read null.
  mOpenerFabricIndex.SetNull();
  mOpenerVendorId.SetNull();
  MarkOpen(WindowStatus::kBasicWindowOpen);
  return CHIP_NO_ERROR;
}

CHIP_ERROR CommissioningWindowManager::OpenEnhancedCommissioningWindow(
    System::Clock::Seconds32 timeout,
    uint16_t discriminator,
    const Crypto::Spake2pVerifier& verifier,
    uint32_t iterations,
    ByteSpan salt,
    FabricIndex fabric_index,
    VendorId vendor_id) {
  VerifyOrReturnError(mServer != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // Unlike the basic path, any open window (basic or enhanced) blocks an enhanced open.
  VerifyOrReturnError(!IsCommissioningWindowOpen(), CHIP_ERROR_INCORRECT_STATE);
  // Both bounds apply here: for example, 120 s or 1000 s gives CHIP_ERROR_INVALID_ARGUMENT, while
  // 180 s and 900 s are accepted.
  VerifyOrReturnError(timeout >= MinCommissioningTimeout() && timeout <= MaxCommissioningTimeout(),
                      CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(salt.size() >= Crypto::kSpake2p_Min_PBKDF_Salt_Length &&
                          salt.size() <= Crypto::kSpake2p_Max_PBKDF_Salt_Length,
                      CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(iterations >= Crypto::kSpake2p_Min_PBKDF_Iterations &&
                          iterations <= Crypto::kSpake2p_Max_PBKDF_Iterations,
                      CHIP_ERROR_INVALID_ARGUMENT);
  // The discriminator must fit in 12 bits: 0xFFF (4095) passes and 4096 is rejected.
  VerifyOrReturnError(discriminator <= 0xFFF, CHIP_ERROR_INVALID_ARGUMENT);
  ReturnErrorOnFailure(StartTimer(timeout));
  // Only the W0 and L parts of the caller's verifier are copied.
  memcpy(mPASEVerifier.mW0, verifier.mW0, sizeof(mPASEVerifier.mW0));
  memcpy(mPASEVerifier.mL, verifier.mL, sizeof(mPASEVerifier.mL));
  mDiscriminator = discriminator;
  mIterationCount = iterations;
  memcpy(mSalt, salt.data(), salt.size());
  mSaltLength = salt.size();
  // An enhanced window always advertises over DNS-SD only.
  mAdvertisementMode = CommissioningWindowAdvertisement::kDnssdOnly;
  mOpenerFabricIndex.SetNonNull(fabric_index);
  mOpenerVendorId.SetNonNull(vendor_id);
  MarkOpen(WindowStatus::kEnhancedWindowOpen);
  return CHIP_NO_ERROR;
}

void CommissioningWindowManager::CloseCommissioningWindow() {
  // Closing a window that is already closed does nothing: no timer cancel, no report, no event and
  // no delegate call.
  if (!IsCommissioningWindowOpen()) {
    return;
  }
  SystemLayer().CancelTimer(HandleCommissioningWindowTimeout, this);
  mWindowStatus = WindowStatus::kWindowNotOpen;
  mOpenerFabricIndex.SetNull();
  mOpenerVendorId.SetNull();
  Crypto::ClearSecretData(mPASEVerifier.mW0, sizeof(mPASEVerifier.mW0));
  ReportWindowAttributes();
  ChipLogProgress(AppServer, "Closing the commissioning window");
  DeviceLayer::ChipDeviceEvent event = {};
  event.Type = DeviceLayer::DeviceEventType::kCommissioningWindowStatusChanged;
  event.CommissioningWindowStatus.IsOpen = false;
  (void)DeviceLayer::PlatformMgr().PostEvent(&event);
  if (mAppDelegate != nullptr) {
    mAppDelegate->OnCommissioningWindowClosed();
  }
}

// A closed window reports zero. An open one asks the system layer about the timer keyed on this
// pointer, and const_cast is needed because the key was registered as a non-const pointer.
System::Clock::Timeout CommissioningWindowManager::GetRemainingTime() const {
  if (!IsCommissioningWindowOpen()) {
    return System::Clock::kZero;
  }
  return SystemLayer().GetRemainingTime(HandleCommissioningWindowTimeout,
                                        const_cast<CommissioningWindowManager*>(this));
}

// app_state is the this pointer that StartTimer registered.
void CommissioningWindowManager::HandleCommissioningWindowTimeout(System::Layer*, void* app_state) {
  auto* self = static_cast<CommissioningWindowManager*>(app_state);
  ChipLogProgress(AppServer, "Commissioning window timed out");
  self->CloseCommissioningWindow();
}

void CommissioningWindowManager::OnPasscodeAttemptFailed() {
  // Failures reported while the window is closed are ignored, so they never count against a later
  // window.
  if (!IsCommissioningWindowOpen()) {
    return;
  }
  mFailedPasscodeAttempts++;
  ChipLogProgress(AppServer,
                  "Failed passcode attempt %u of %u",
                  mFailedPasscodeAttempts,
                  kMaxFailedPasscodeAttempts);
  // With a limit of 20, the 20th failure closes the window; the next MarkOpen resets the count.
  if (mFailedPasscodeAttempts >= kMaxFailedPasscodeAttempts) {
    ChipLogError(AppServer, "Too many failed passcode attempts: closing the commissioning window");
    CloseCommissioningWindow();
  }
}

void CommissioningWindowManager::OnFabricRemoved(FabricIndex fabric_index) {
  // The window stays open; only the opener is forgotten, and only when the removed fabric is the
  // one that opened it.
  if (!mOpenerFabricIndex.IsNull() && mOpenerFabricIndex.Value() == fabric_index) {
    mOpenerFabricIndex.SetNull();
    mOpenerVendorId.SetNull();
    ReportWindowAttributes();
  }
}

void CommissioningWindowManager::OnPlatformEvent(const DeviceLayer::ChipDeviceEvent& event) {
  // Every other platform event type is ignored.
  if (event.Type == DeviceLayer::DeviceEventType::kCommissioningComplete) {
    CloseCommissioningWindow();
  }
}

}  // namespace chip

/*
 * Builds the onboarding payload from the commissionable-data provider and the device-instance
 * provider. The QR and manual-code helpers fill the payload first and then hand it to overloads
 * that take the payload. If any read fails, its error is returned before `out` is passed on.
 */
#include "matter/app/server/OnboardingCodesUtil.h"

#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/platform/CommissionableDataProvider.h"
#include "matter/platform/DeviceInstanceInfoProvider.h"

namespace chip {

CHIP_ERROR GetPayloadContents(PayloadContents& payload, RendezvousInformationFlags flags) {
  DeviceLayer::CommissionableDataProvider* setup = DeviceLayer::GetCommissionableDataProvider();
  DeviceLayer::DeviceInstanceInfoProvider* instance = DeviceLayer::GetDeviceInstanceInfoProvider();
  VerifyOrReturnError(setup != nullptr && instance != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // Resets every field first, so nothing from an earlier use of the payload survives; the version
  // is 0 and the flow is standard.
  payload = PayloadContents();
  payload.version = 0;
  payload.commissioningFlow = CommissioningFlow::kStandard;
  payload.rendezvousInformation.SetValue(flags);
  uint16_t discriminator = 0;
  CHIP_ERROR err = setup->GetSetupDiscriminator(discriminator);
  if (err != CHIP_NO_ERROR) {
    ChipLogError(AppServer, "Failed to read the setup discriminator: %s", err.Format());
    return err;
  }
  // The discriminator is stored in its long, 12-bit form, exactly as read.
  payload.discriminator.SetLongValue(discriminator);
  err = setup->GetSetupPasscode(payload.setUpPINCode);
  if (err != CHIP_NO_ERROR) {
    ChipLogError(AppServer, "Failed to read the setup passcode: %s", err.Format());
    return err;
  }
  // Vendor and product are read last; their errors are returned without the logging that the
  // discriminator and passcode failures get.
  ReturnErrorOnFailure(instance->GetVendorId(payload.vendorID));
  return instance->GetProductId(payload.productID);
}

CHIP_ERROR GetQRCode(MutableCharSpan& out, RendezvousInformationFlags flags) {
  PayloadContents payload;
  ReturnErrorOnFailure(GetPayloadContents(payload, flags));
  return GetQRCode(out, payload, flags);
}

CHIP_ERROR GetManualPairingCode(MutableCharSpan& out, RendezvousInformationFlags flags) {
  PayloadContents payload;
  ReturnErrorOnFailure(GetPayloadContents(payload, flags));
  return GetManualPairingCode(out, payload, flags);
}

}  // namespace chip

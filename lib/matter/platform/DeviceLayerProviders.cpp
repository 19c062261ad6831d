// The installed providers of the device layer and the user-label list helpers of the device
// information provider.
#include "matter/core/CodeUtils.h"
#include "matter/credentials/DeviceAttestationCredsProvider.h"
#include "matter/platform/CommissionableDataProvider.h"
#include "matter/platform/DeviceInfoProvider.h"
#include "matter/platform/DeviceInstanceInfoProvider.h"

namespace chip {
namespace DeviceLayer {

namespace {
// Each installed provider starts null, and each getter returns whatever its setter last stored, so
// a caller that runs before the platform installs one gets null; a setter only swaps the pointer
// and never deletes the one it replaces.
CommissionableDataProvider* gCommissionableDataProvider = nullptr;
DeviceInstanceInfoProvider* gDeviceInstanceInfoProvider = nullptr;
DeviceInfoProvider* gDeviceInfoProvider = nullptr;
}  // namespace

CommissionableDataProvider* GetCommissionableDataProvider() { return gCommissionableDataProvider; }
void SetCommissionableDataProvider(CommissionableDataProvider* provider) {
  gCommissionableDataProvider = provider;
}
DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider() { return gDeviceInstanceInfoProvider; }
void SetDeviceInstanceInfoProvider(DeviceInstanceInfoProvider* provider) {
  gDeviceInstanceInfoProvider = provider;
}
DeviceInfoProvider* GetDeviceInfoProvider() { return gDeviceInfoProvider; }
void SetDeviceInfoProvider(DeviceInfoProvider* provider) { gDeviceInfoProvider = provider; }

// A list over kMaxUserLabelListLength is refused before anything is written. A failed length read
// counts as an empty list. If writing label i fails, labels 0..i-1 already hold new values while
// the stored length is unchanged.
CHIP_ERROR DeviceInfoProvider::SetUserLabelList(EndpointId endpoint,
                                                Span<const UserLabelType> labels) {
  VerifyOrReturnError(labels.size() <= kMaxUserLabelListLength, CHIP_ERROR_INVALID_LIST_LENGTH);
  size_t previous = 0;
  if (GetUserLabelLength(endpoint, previous) != CHIP_NO_ERROR) {
    previous = 0;
  }
  for (size_t i = 0; i < labels.size(); i++) {
    ReturnErrorOnFailure(SetUserLabelAt(endpoint, i, labels[i]));
  }
  // Labels past the new end are no longer part of the list.
  for (size_t i = labels.size(); i < previous; i++) {
    (void)DeleteUserLabelAt(endpoint, i);
  }
  // The length is written last, so any earlier failure leaves the old count in place.
  return SetUserLabelLength(endpoint, labels.size());
}

CHIP_ERROR DeviceInfoProvider::ClearUserLabelList(EndpointId endpoint) {
  // An empty span writes nothing, deletes every index below the old length and stores 0.
  return SetUserLabelList(endpoint, Span<const UserLabelType>());
}

// With a stored length of 4 the label goes to index 4 and the length becomes 5. A failed length
// read appends at index 0, and a full list of 10 returns CHIP_ERROR_NO_MEMORY.
CHIP_ERROR DeviceInfoProvider::AppendUserLabel(EndpointId endpoint, const UserLabelType& label) {
  size_t length = 0;
  if (GetUserLabelLength(endpoint, length) != CHIP_NO_ERROR) {
    length = 0;
  }
  VerifyOrReturnError(length < kMaxUserLabelListLength, CHIP_ERROR_NO_MEMORY);
  ReturnErrorOnFailure(SetUserLabelAt(endpoint, length, label));
  return SetUserLabelLength(endpoint, length + 1);
}

}  // namespace DeviceLayer

namespace Credentials {

namespace {
// The attestation credentials provider follows the same rule: null until installed, replaced
// pointer not deleted.
DeviceAttestationCredentialsProvider* gDacProvider = nullptr;
}  // namespace

DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider() {
  return gDacProvider;
}
void SetDeviceAttestationCredentialsProvider(DeviceAttestationCredentialsProvider* provider) {
  gDacProvider = provider;
}

}  // namespace Credentials
}  // namespace chip

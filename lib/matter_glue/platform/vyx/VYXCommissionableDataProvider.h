/// The setup data from the key storage's factory records (MatterSetup: salt, verifier, iteration
/// count, discriminator, passcode). Nothing of it is compiled in; setting it is not supported.
#pragma once

#include "matter/platform/CommissionableDataProvider.h"

namespace chip {
namespace DeviceLayer {
namespace VYX {

class CommissionableDataProviderImpl final : public CommissionableDataProvider {
 public:
  CHIP_ERROR GetSetupDiscriminator(uint16_t& discriminator) override;
  CHIP_ERROR SetSetupDiscriminator(uint16_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
  CHIP_ERROR GetSpake2pIterationCount(uint32_t& iteration_count) override;
  CHIP_ERROR GetSpake2pSalt(MutableByteSpan& salt) override;
  CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& verifier, size_t& verifier_len) override;
  CHIP_ERROR GetSetupPasscode(uint32_t& passcode) override;
  CHIP_ERROR SetSetupPasscode(uint32_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
};

CommissionableDataProvider& GetCommissionableDataProvider();

/// A fixed-size record read into `value` through a span of exactly its size: a larger record is
/// CHIP_ERROR_BUFFER_TOO_SMALL; a shorter one sets only the first bytes (the rest are zero).
/// `value` changes only on success.
template <typename T>
CHIP_ERROR LoadFixedRecord(uint32_t type, uint32_t id, T& value);

}  // namespace VYX
}  // namespace DeviceLayer
}  // namespace chip

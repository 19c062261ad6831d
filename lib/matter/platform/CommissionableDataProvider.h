/// Where the stack reads the device's setup data from (CommissionableDataProvider, as the Matter
/// SDK names it): the setup passcode and discriminator printed in the pairing codes, and the
/// SPAKE2+ parameters and verifier the device answers a passcode session with. The platform
/// installs its provider at start-up (SetCommissionableDataProvider).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"

namespace chip {
namespace DeviceLayer {

class CommissionableDataProvider {
 public:
  virtual ~CommissionableDataProvider() = default;
  virtual CHIP_ERROR GetSetupDiscriminator(uint16_t& discriminator) = 0;
  virtual CHIP_ERROR SetSetupDiscriminator(uint16_t discriminator) = 0;
  virtual CHIP_ERROR GetSpake2pIterationCount(uint32_t& iteration_count) = 0;
  /// The salt into `salt`, shrunk to its length.
  virtual CHIP_ERROR GetSpake2pSalt(MutableByteSpan& salt) = 0;
  /// The 97-byte verifier (w0 then L) into `verifier`; `verifier_len` receives its length.
  virtual CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& verifier, size_t& verifier_len) = 0;
  virtual CHIP_ERROR GetSetupPasscode(uint32_t& passcode) = 0;
  virtual CHIP_ERROR SetSetupPasscode(uint32_t passcode) = 0;
};

/// The installed provider (null before one is installed).
CommissionableDataProvider* GetCommissionableDataProvider();
void SetCommissionableDataProvider(CommissionableDataProvider* provider);

}  // namespace DeviceLayer
}  // namespace chip

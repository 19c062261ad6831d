/*
 * Serves the commissioning setup values by reading MatterSetup records from the key storage on
 * every call, with nothing cached between calls. Fixed-width numbers (discriminator, iteration
 * count, passcode) go through LoadFixedRecord, which reads into a zeroed local buffer of the
 * target's size and copies it over. Salt and verifier are read straight into the caller's span.
 * The one provider instance is a function-local static, built on first use.
 */
#include "matter_glue/platform/vyx/VYXCommissionableDataProvider.h"

#include <string.h>

#include "matter/core/CodeUtils.h"
#include "matter_glue/platform/vyx/CryptoStorage.h"
#include "matter_glue/platform/vyx/VYXFactoryRecords.h"

namespace chip {
namespace DeviceLayer {
namespace VYX {

template <typename T>
CHIP_ERROR LoadFixedRecord(uint32_t type, uint32_t id, T& value) {
  // Zeroed so that a record shorter than T leaves the high bytes 0: a 2-byte record read into a
  // uint32_t gives its value in the low half.
  uint8_t bytes[sizeof(T)] = {};
  MutableByteSpan span(bytes, sizeof(bytes));
  ReturnErrorOnFailure(LoadCryptoStorageKey(static_cast<QoroHalCryptoKeyType>(type), id, span));
  // Little-endian records on a little-endian core.
  memcpy(&value, bytes, sizeof(T));
  return CHIP_NO_ERROR;
}

// The template body exists only in this file, so these three are the only T other files can link
// against; a new record type needs its own line here.
template CHIP_ERROR LoadFixedRecord<uint16_t>(uint32_t, uint32_t, uint16_t&);
template CHIP_ERROR LoadFixedRecord<uint32_t>(uint32_t, uint32_t, uint32_t&);
template CHIP_ERROR LoadFixedRecord<ManufacturingDateRecord>(uint32_t,
                                                             uint32_t,
                                                             ManufacturingDateRecord&);

CommissionableDataProvider& GetCommissionableDataProvider() {
  static CommissionableDataProviderImpl instance;
  return instance;
}

CHIP_ERROR CommissionableDataProviderImpl::GetSetupDiscriminator(uint16_t& discriminator) {
  return LoadFixedRecord(QoroHalCryptoKeyTypeMatterSetup, SetupDiscriminator, discriminator);
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pIterationCount(uint32_t& iteration_count) {
  return LoadFixedRecord(QoroHalCryptoKeyTypeMatterSetup, SPAKE2PIterCount, iteration_count);
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pSalt(MutableByteSpan& salt) {
  return LoadCryptoStorageKey(QoroHalCryptoKeyTypeMatterSetup, SPAKE2PSalt, salt);
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pVerifier(MutableByteSpan& verifier,
                                                              size_t& verifier_len) {
  const CHIP_ERROR err =
      LoadCryptoStorageKey(QoroHalCryptoKeyTypeMatterSetup, SPAKE2PVerifier, verifier);
  // Set whether or not the read succeeded, from whatever size the load left the span with.
  verifier_len = verifier.size();
  return err;
}

CHIP_ERROR CommissionableDataProviderImpl::GetSetupPasscode(uint32_t& passcode) {
  return LoadFixedRecord(QoroHalCryptoKeyTypeMatterSetup, SetupPasscode, passcode);
}

}  // namespace VYX
}  // namespace DeviceLayer
}  // namespace chip

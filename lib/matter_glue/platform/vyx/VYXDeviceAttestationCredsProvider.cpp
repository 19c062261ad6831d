/*
 * Hands the attestation certificates and the certification declaration to the stack by reading
 * MatterAttestation records into the caller's span on each call. The key record is never read out:
 * only its type and id go to SignWithECDSA256Key. Firmware information is always empty.
 */
#include "matter_glue/platform/vyx/VYXDeviceAttestationCredsProvider.h"

#include "matter_glue/platform/vyx/CryptoStorage.h"
#include "matter_glue/platform/vyx/VYXFactoryRecords.h"

namespace chip {
namespace Credentials {
namespace VYX {

using DeviceLayer::VYX::LoadCryptoStorageKey;

DeviceAttestationCredentialsProvider& GetDeviceAttestationCredentialsProvider() {
  static VYXDACProvider instance;
  return instance;
}

CHIP_ERROR VYXDACProvider::GetCertificationDeclaration(MutableByteSpan& out) {
  return LoadCryptoStorageKey(QoroHalCryptoKeyTypeMatterAttestation, DeviceLayer::VYX::CD, out);
}

CHIP_ERROR VYXDACProvider::GetFirmwareInformation(MutableByteSpan& out) {
  // Zero length, still success: the stack is told there is no firmware information.
  out.reduce_size(0);
  return CHIP_NO_ERROR;
}

CHIP_ERROR VYXDACProvider::GetDeviceAttestationCert(MutableByteSpan& out) {
  return LoadCryptoStorageKey(QoroHalCryptoKeyTypeMatterAttestation, DeviceLayer::VYX::DAC, out);
}

CHIP_ERROR VYXDACProvider::GetProductAttestationIntermediateCert(MutableByteSpan& out) {
  return LoadCryptoStorageKey(QoroHalCryptoKeyTypeMatterAttestation, DeviceLayer::VYX::PAI, out);
}

CHIP_ERROR VYXDACProvider::SignWithDeviceAttestationKey(const ByteSpan& message,
                                                        MutableByteSpan& out_signature) {
  return DeviceLayer::VYX::SignWithECDSA256Key(
      QoroHalCryptoKeyTypeMatterAttestation, DeviceLayer::VYX::PK, message, out_signature);
}

}  // namespace VYX
}  // namespace Credentials
}  // namespace chip

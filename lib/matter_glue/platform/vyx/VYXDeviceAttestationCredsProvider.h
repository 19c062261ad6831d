/// The device attestation credentials from the key storage's factory records (MatterAttestation:
/// the attestation key, the DAC and PAI in DER, the certification declaration). The key signs
/// inside the network processor.
#pragma once

#include "matter/credentials/DeviceAttestationCredsProvider.h"

namespace chip {
namespace Credentials {
namespace VYX {

class VYXDACProvider final : public DeviceAttestationCredentialsProvider {
 public:
  CHIP_ERROR GetCertificationDeclaration(MutableByteSpan& out) override;
  /// None: an empty span.
  CHIP_ERROR GetFirmwareInformation(MutableByteSpan& out) override;
  CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan& out) override;
  CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan& out) override;
  CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan& message,
                                          MutableByteSpan& out_signature) override;
};

DeviceAttestationCredentialsProvider& GetDeviceAttestationCredentialsProvider();

}  // namespace VYX
}  // namespace Credentials
}  // namespace chip

/// Where the stack reads the device's attestation credentials from
/// (DeviceAttestationCredentialsProvider, as the Matter SDK names it): the device attestation
/// certificate and its intermediate (DER), the certification declaration, and signatures with the
/// attestation key, which never leaves the provider.
#pragma once

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"

namespace chip {
namespace Credentials {

class DeviceAttestationCredentialsProvider {
 public:
  virtual ~DeviceAttestationCredentialsProvider() = default;
  /// Each writes into the span and shrinks it to the length written.
  virtual CHIP_ERROR GetCertificationDeclaration(MutableByteSpan& out) = 0;
  virtual CHIP_ERROR GetFirmwareInformation(MutableByteSpan& out) = 0;
  virtual CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan& out) = 0;
  virtual CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan& out) = 0;
  /// A raw 64-byte ECDSA P-256 signature over SHA-256 of `message`.
  virtual CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan& message,
                                                  MutableByteSpan& out_signature) = 0;
};

DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider();
void SetDeviceAttestationCredentialsProvider(DeviceAttestationCredentialsProvider* provider);

}  // namespace Credentials
}  // namespace chip

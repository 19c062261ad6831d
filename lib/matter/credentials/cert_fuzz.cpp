// Fuzz target of the certificate decoders: the input as an X.509 DER certificate and as a Matter
// TLV certificate, each converted to the other form. Seed corpus: corpus/ beside this file. Not
// part of the regular build; the conversions allocate from the firmware heap (run in the firmware
// runtime).
#include <stddef.h>
#include <stdint.h>

#include "matter/credentials/CHIPCert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chip;
  using namespace chip::Credentials;
  uint8_t out[kMaxDERCertLength];
  MutableByteSpan tlv(out, kMaxCHIPCertLength);
  (void)ConvertX509CertToChipCert(ByteSpan(data, size), tlv);
  MutableByteSpan der(out, sizeof(out));
  (void)ConvertChipCertToX509Cert(ByteSpan(data, size), der);
  ChipCertificateData cert;
  (void)DecodeChipCert(ByteSpan(data, size), cert);
  return 0;
}

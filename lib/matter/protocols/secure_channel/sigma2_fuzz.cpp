// Fuzz target of what the CASE initiator decodes from the responder: Sigma2, and its TBEData2
// once decrypted (the first byte picks the decoder: even Sigma2, odd TBEData2).
// Seed corpus: corpus_sigma2/ beside this file.
#include <stddef.h>
#include <stdint.h>

#include "matter/protocols/secure_channel/CASEClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chip;
  if (size < 1) {
    return 0;
  }
  const bool tbe = (data[0] & 1) != 0;
  data++;
  size--;
  if (tbe) {
    CASEClient::TBEData2 out;
    if (CASEClient::DecodeTBEData2(data, size, out) == CHIP_NO_ERROR &&
        (out.signature.size() != Crypto::kP256_ECDSA_Signature_Length_Raw ||
         out.resumptionId.size() != SessionResumptionStorage::kResumptionIdSize ||
         out.noc.data() < data || out.noc.data() + out.noc.size() > data + size)) {
      __builtin_trap();
    }
    return 0;
  }
  CASEClient::Sigma2 out;
  if (CASEClient::DecodeSigma2(data, size, out) == CHIP_NO_ERROR &&
      (out.responderKey.size() != Crypto::kP256_PublicKey_Length ||
       out.responderRandom.size() != CASESession::kRandomLength ||
       out.encrypted.data() + out.encrypted.size() > data + size)) {
    __builtin_trap();
  }
  return 0;
}

// Fuzz target of the onboarding-code parsers (QR payload and manual code texts), with a round
// trip of what parses. Seed corpus: corpus/ beside this file. Not part of the regular build.
#include <stddef.h>
#include <stdint.h>

#include "matter/setup_payload/SetupPayload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chip;
  const CharSpan text(reinterpret_cast<const char*>(data), size);
  SetupPayload payload;
  if (QRCodeSetupPayloadParser(text).populatePayload(payload).IsSuccess()) {
    char out[64];
    MutableCharSpan span(out);
    (void)QRCodeSetupPayloadGenerator(payload).payloadBase38Representation(span);
  }
  (void)ManualSetupPayloadParser(text).populatePayload(payload);
  return 0;
}

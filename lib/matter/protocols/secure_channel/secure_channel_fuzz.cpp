// Fuzz target of the session establishment and interaction model decoders that need no session:
// status reports, session parameters and attribute paths (the first byte picks the decoder).
// Seed corpus: corpus/ beside this file. Not part of the regular build.
#include <stddef.h>
#include <stdint.h>

#include "matter/app/InteractionModelEngine.h"
#include "matter/protocols/secure_channel/PASESession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chip;
  if (size < 1) {
    return 0;
  }
  const uint8_t which = data[0] % 3;
  data++;
  size--;
  if (which == 0) {
    SecureChannel::StatusReport report;
    (void)report.Decode(data, size);
    return 0;
  }
  TLV::TLVReader reader;
  reader.Init(data, size);
  if (!reader.Next().IsSuccess()) {
    return 0;
  }
  if (which == 1) {
    Transport::ReliableMessageProtocolConfig config;
    (void)SecureChannel::DecodeSessionParameters(reader, config);
  } else {
    app::AttributePathParams path;
    bool list_index_null = false;
    (void)app::DecodeAttributePath(reader, path, list_index_null);
  }
  return 0;
}

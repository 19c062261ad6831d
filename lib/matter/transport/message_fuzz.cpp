// Fuzz target of the message decoders: the message header, the protocol header, and a whole
// secured message through a session with a fixed key (decryption fails on almost every input;
// the point is that nothing before it reads out of bounds). Seed corpus: corpus/ beside this file.
// Not part of the regular build; the secured path needs the firmware runtime for Mbed TLS.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "matter/transport/CryptoContext.h"
#include "matter/transport/MessageHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chip;
  PacketHeader header;
  uint16_t header_length = 0;
  if (header.Decode(data, size, &header_length).IsSuccess()) {
    PayloadHeader payload_header;
    uint16_t payload_length = 0;
    (void)payload_header.Decode(data + header_length, size - header_length, &payload_length);
  }
  static CryptoContext context;
  if (!context.IsInitialized()) {
    static const uint8_t kSecret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    (void)context.InitFromSecret(ByteSpan(kSecret),
                                 ByteSpan(),
                                 CryptoContext::SessionInfoType::kSessionEstablishment,
                                 CryptoContext::SessionRole::kResponder);
  }
  std::vector<uint8_t> copy(data, data + size);
  PayloadHeader payload_header;
  ByteSpan payload;
  (void)context.DecryptMessage(
      MutableByteSpan(copy.data(), copy.size()), 0, header, payload_header, payload);
  return 0;
}

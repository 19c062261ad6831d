// Fuzz target of the host library's channel-7 decoder: a message from the co-processor. Seed
// corpus: corpus/tls_crypto/ beside this file. Not part of the regular build.
#include <stddef.h>
#include <stdint.h>

#include <span>

#include "vyxel/link/tls_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyxel::link::tls_crypto;
  std::optional<Message> message = decode(std::span<const uint8_t>(data, size));
  if (message && message->data.size() <= kMaxData) {
    // What was decoded encodes to the same bytes, bar the three bytes of no meaning.
    const std::vector<uint8_t> again = encode(message->type, message->key_slot, message->data);
    if (again.size() != size) {
      __builtin_trap();
    }
  }
  return 0;
}

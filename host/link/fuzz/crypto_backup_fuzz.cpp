// Fuzz target of the host library's channel-6 decoders: an event from the co-processor, and a
// file offered as a key storage image. Seed corpus: corpus/crypto_backup/ beside this file. Not
// part of the regular build.
#include <stddef.h>
#include <stdint.h>

#include <span>

#include "vyxel/link/crypto_backup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyxel::link::crypto_backup;
  const std::span<const uint8_t> input(data, size);
  (void)decode(input);
  (void)check_image(input);
  return 0;
}

// Fuzz target of the vyxel provider's parsers: the slot's certificate as the co-processor hands it
// out, a PEM key file and a URI. Seed corpus: corpus/ beside this file. Not part of the regular
// build.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "provider_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<uint8_t, vyxel::provider::kPublicKeySize> point{};
  (void)vyxel::provider::certificate_public_key(std::vector<uint8_t>(data, data + size), &point);
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)vyxel::provider::pem_key_slot(text);
  (void)vyxel::provider::parse_uri(text.c_str());
  return 0;
}

// Fuzz target of the mDNS query decoder: the header and every question's name (labels and
// compression pointers, loops and pointers past the end among them) and type. Seed corpus:
// corpus/ beside this file. Not part of the regular build.
#include <stddef.h>
#include <stdint.h>

#include "matter/dnssd/Advertiser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) {
    return 0;
  }
  const uint16_t questions = static_cast<uint16_t>((data[4] << 8) | data[5]);
  size_t offset = 12;
  char name[256];
  for (uint16_t q = 0; q < questions && q < 64; q++) {
    if (!chip::Dnssd::ReadName(data, size, offset, name, sizeof(name)).IsSuccess() ||
        offset + 4 > size) {
      return 0;
    }
    offset += 4;
  }
  return 0;
}

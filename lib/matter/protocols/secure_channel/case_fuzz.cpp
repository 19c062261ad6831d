// Fuzz target of CASE's requests as the device receives them (Sigma1, with or without the
// resumption fields, and Sigma3), through the session and exchange layers of a whole booted
// co-processor. The input's first byte picks the message the rest stands for: even a Sigma1,
// odd a Sigma3 opening an exchange. The booted device has no fabric: a Sigma1 is decoded in
// full and then finds no destination; a Sigma3 outside a handshake is refused before its
// decoding (a Sigma3 after a good Sigma1 needs an operational certificate chain of a fabric,
// which this target does not make). Seed corpus: corpus_case/ beside this file.
#include <stddef.h>
#include <stdint.h>

#include "matter/testing/matter_fuzz_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const uint8_t type = (data[0] & 1) == 0 ? 0x30 : 0x32;
  data++;
  size--;
  matter_fuzz::WithStack([&] {
    static uint64_t node = 0x2000;
    static uint16_t exchange = 0x200;
    matter_fuzz::DeliverUnsecured(++node, ++exchange, type, data, size);
  });
  return 0;
}

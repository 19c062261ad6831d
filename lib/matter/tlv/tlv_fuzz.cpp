// Fuzz target of the TLV reader: walks every element of the input, entering containers and
// reading each value with every getter. The reader must refuse or accept, never read outside the
// input. Seed corpus: corpus/ beside this file. Not part of the regular build.
#include <stddef.h>
#include <stdint.h>

#include "matter/tlv/TLV.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chip;
  using namespace chip::TLV;
  TLVReader reader;
  reader.Init(data, size);
  reader.ImplicitProfileId = size > 0 && (data[0] & 1) ? 0x0001FFF1 : kProfileIdNotSpecified;
  TLVType outer[16];
  size_t depth = 0;
  for (;;) {
    CHIP_ERROR err = reader.Next();
    if (err == CHIP_END_OF_TLV && depth > 0) {
      if (!reader.ExitContainer(outer[--depth]).IsSuccess()) {
        return 0;
      }
      continue;
    }
    if (!err.IsSuccess()) {
      return 0;
    }
    bool b;
    int64_t i;
    uint64_t u;
    uint8_t u8;
    double d;
    ByteSpan bytes;
    CharSpan text;
    char small[8];
    (void)reader.Get(b);
    (void)reader.Get(i);
    (void)reader.Get(u);
    (void)reader.Get(u8);
    (void)reader.Get(d);
    (void)reader.Get(bytes);
    (void)reader.Get(text);
    (void)reader.GetString(small, sizeof(small));
    if (TLVTypeIsContainer(reader.GetType()) && depth < 16 && (size % 3) != 0) {
      if (!reader.EnterContainer(outer[depth++]).IsSuccess()) {
        return 0;
      }
    }
  }
}

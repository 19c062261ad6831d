// CRC-32 against reference check values and the chaining promise.
#include "toolbox_r5k/crc32_calc.h"

#include <string.h>

#include <string>
#include <vector>

#include "tests/harness/qoro_test.h"

namespace {

// Each reference value is the CRC of one whole string started from 0; the empty input leaves the
// CRC at 0.
TEST(Crc32Calc, MatchesReferenceValues) {
  struct Case {
    std::string input;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000},
      {"a", 0xE8B7BE43},
      {"123456789", 0xCBF43926},  // the standard check value
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(crc32_calc_buffer(0, c.input.data(), c.input.size()), c.crc);
  }
  // Thirty-two zero bytes must still change the CRC, unlike the empty input.
  const std::vector<uint8_t> zeros(32, 0);
  EXPECT_EQ(crc32_calc_buffer(0, zeros.data(), zeros.size()), 0x190A55ADU);
}

TEST(Crc32Calc, ChainedCallsEqualOneCall) {
  const char text[] = "123456789";
  // Splits from 0 to 9 include an empty first call and an empty second call, and neither may
  // change the chained result.
  for (size_t split = 0; split <= 9; split++) {
    SCOPED_TRACE(split);
    const uint32_t first = crc32_calc_buffer(0, text, split);
    EXPECT_EQ(crc32_calc_buffer(first, text + split, 9 - split), 0xCBF43926U);
  }
}

// A null buffer with one byte trips the check and crashes.
TEST(Crc32CalcDeathTest, NullBufferWithBytesCrashes) {
  EXPECT_QORO_CRASH(crc32_calc_buffer(0, nullptr, 1), "qoro_check failed");
}

}  // namespace

// The hyphenation of the manual pairing code in the PairingCodes frame: the 11-digit code of a
// standard commissioning flow and the 21-digit code that carries vendor and product id, and the
// lengths and buffers the frame can never hold.
#include "services/matter/matter_r5k.h"

#include <string.h>

#include <string>

#include "tests/harness/qoro_test.h"

namespace {

std::string hyphenated(const char* digits) {
  char buffer[MATTER_MANUAL_CODE_SIZE] = {};
  strncpy(buffer, digits, sizeof(buffer) - 1);
  matter_hyphenate_manual_code(buffer, sizeof(buffer));
  return buffer;
}

TEST(MatterManualCode, HyphenatesInGroupsOfFourAndThree) {
  struct Case {
    const char* digits;
    const char* expected;
  };
  constexpr Case kCases[] = {
      {"34970112332", "3497-011-2332"},
      {"00000000000", "0000-000-0000"},
      {"749701123365521327694", "7497-011-2336-552-1327-694"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.digits);
    EXPECT_EQ(hyphenated(c.digits), c.expected);
  }
  // The long code with its hyphens fills the frame's field exactly, terminator included.
  EXPECT_EQ(hyphenated("749701123365521327694").size() + 1, MATTER_MANUAL_CODE_SIZE);
}

TEST(MatterManualCodeDeathTest, OtherLengthsAndSmallBuffersCrash) {
  EXPECT_QORO_CRASH(qoro_test_run([] { hyphenated("3497011233"); }), "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] { hyphenated("349701123321"); }), "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] { hyphenated(""); }), "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      char buffer[MATTER_MANUAL_CODE_SIZE - 1] = "34970112332";
                      matter_hyphenate_manual_code(buffer, sizeof(buffer));
                    }),
                    "qoro_check failed");
}

}  // namespace

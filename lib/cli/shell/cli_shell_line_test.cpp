// Word runs of the line editor (the cursor movement of Ctrl+Left/Right and the span of Ctrl+W).
#include "cli/shell/cli_shell_line.h"

#include <gtest/gtest.h>

#include "tests/harness/qoro_test.h"

namespace {

// Each case gives a text, a start index, a direction and the expected index. They cover empty
// text, both ends, runs of spaces and punctuation.
TEST(CliShellLine, SkipRunMovesOverOneClassOfCharacters) {
  struct Case {
    const char* text;
    size_t from;
    CliSkipDirection direction;
    size_t to;
  };
  // {"foo  bar", 4, Right} starts inside a two-space run and stops at its end (5). In {"x 1.5", 5,
  // Left}, '.' is of the other class, so "5" is a run of its own.
  constexpr Case kCases[] = {
      {"", 0, CliSkipDirectionLeft, 0},
      {"", 0, CliSkipDirectionRight, 0},
      {"hello", 5, CliSkipDirectionLeft, 0},
      {"hello", 0, CliSkipDirectionLeft, 0},
      {"hello", 5, CliSkipDirectionRight, 5},
      {"hello", 0, CliSkipDirectionRight, 5},
      {"foo bar", 7, CliSkipDirectionLeft, 4},
      {"foo bar", 4, CliSkipDirectionLeft, 3},
      {"foo bar", 3, CliSkipDirectionLeft, 0},
      {"foo bar", 2, CliSkipDirectionLeft, 0},
      {"foo bar", 0, CliSkipDirectionRight, 3},
      {"foo bar", 3, CliSkipDirectionRight, 4},
      {"foo  bar", 4, CliSkipDirectionRight, 5},
      {"a+=b_2", 6, CliSkipDirectionLeft, 3},
      {"a+=b_2", 3, CliSkipDirectionLeft, 1},
      {"a+=b_2", 1, CliSkipDirectionRight, 3},
      {"x 1.5", 5, CliSkipDirectionLeft, 4},
  };
  // The trace names the failing case, since all cases share one EXPECT.
  qoro_test_run([&] {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message()
                   << '"' << c.text << "\" from " << c.from
                   << (c.direction == CliSkipDirectionLeft ? " left" : " right"));
      QoroString* text = qoro_string_alloc_set_str(c.text);
      EXPECT_EQ(cli_shell_line_skip_run(text, c.from, c.direction), c.to);
      qoro_string_free(text);
    }
  });
}

// An index of 3 is past the end of the 2-byte string, which trips the position check.
TEST(CliShellLineDeathTest, SkipRunFromBeyondTheEndCrashes) {
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroString* text = qoro_string_alloc_set_str("ab");
                      cli_shell_line_skip_run(text, 3, CliSkipDirectionLeft);
                    }),
                    "qoro_check failed");
}

}  // namespace

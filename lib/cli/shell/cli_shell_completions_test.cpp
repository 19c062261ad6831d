// Moving the selection through the completions grid (three names to a row).
#include "cli/shell/cli_shell_completions.h"

#include <gtest/gtest.h>

#include "tests/harness/qoro_test.h"

namespace {

TEST(CliShellCompletions, SelectionMovesThroughTheGridAndWraps) {
  // Five names:   0 1 2
  //               3 4
  struct Case {
    size_t size;
    size_t from;
    CliShellCompletionsAction action;
    size_t to;
  };
  constexpr Case kCases[] = {
      {5, 0, CliShellCompletionsActionRight, 1},
      {5, 4, CliShellCompletionsActionRight, 0},  // past the last name
      {5, 0, CliShellCompletionsActionLeft, 4},   // before the first name
      {5, 3, CliShellCompletionsActionLeft, 2},
      {5, 3, CliShellCompletionsActionUp, 0},
      {5, 1, CliShellCompletionsActionUp, 3},  // top row: bottom of the previous column
      {5, 0, CliShellCompletionsActionUp, 2},  // top row, first column: the last column
      {5, 2, CliShellCompletionsActionUp, 4},
      {5, 0, CliShellCompletionsActionDown, 3},
      {5, 3, CliShellCompletionsActionDown, 1},  // bottom: top of the next column
      {5, 4, CliShellCompletionsActionDown, 2},
      {5, 2, CliShellCompletionsActionDown, 0},  // last column: back to the first
      {2, 0, CliShellCompletionsActionUp, 1},    // two columns only
      {2, 1, CliShellCompletionsActionDown, 0},
      {1, 0, CliShellCompletionsActionRight, 0},
      {1, 0, CliShellCompletionsActionUp, 0},
      {6, 5, CliShellCompletionsActionDown, 0},
      {6, 2, CliShellCompletionsActionUp, 4},
  };
  qoro_test_run([&] {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << "size " << c.size << " from " << c.from << " action "
                                      << static_cast<int>(c.action));
      EXPECT_EQ(cli_shell_completions_next_index(c.from, c.size, c.action), c.to);
    }
  });
}

TEST(CliShellCompletionsDeathTest, MovingInAnEmptyListCrashes) {
  EXPECT_QORO_CRASH(
      qoro_test_run([] { cli_shell_completions_next_index(0, 0, CliShellCompletionsActionUp); }),
      "qoro_check failed");
}

}  // namespace

// Command registry, argument helpers and integer parsing.
#include <gtest/gtest.h>

#include "cli/args.h"
#include "cli/cli_registry.h"
#include "tests/harness/qoro_test.h"
#include "toolbox_r5k/strint.h"

namespace {

TEST(Strint, ParsesWithLimitsSignsAndPrefixes) {
  struct Case {
    const char* text;
    uint8_t base;
    StrintParseError error;
    int64_t value;
  };
  // The value counts only when the status is NoError. Base 0 lets the prefix choose the base:
  // "0x1F" is 31, "0b101" is 5 and "017" is octal 15. Leading spaces are skipped, and "+7 rest"
  // shows that parsing stops at the first non-digit without an error.
  const Case kCases[] = {
      {"-2147483648", 10, StrintParseNoError, -2147483648LL},
      {"2147483647", 10, StrintParseNoError, 2147483647},
      {"2147483648", 10, StrintParseOverflowError, 0},
      {"-2147483649", 10, StrintParseOverflowError, 0},
      {"--5", 10, StrintParseSignError, 0},
      {"0", 10, StrintParseNoError, 0},
      {"0x", 0, StrintParseAbsentError, 0},
      {"  0x1F", 0, StrintParseNoError, 31},
      {"0x10", 10, StrintParseNoError, 10},
      {"0b101", 0, StrintParseNoError, 5},
      {"017", 0, StrintParseNoError, 15},
      {"abc", 10, StrintParseAbsentError, 0},
      {"+7 rest", 10, StrintParseNoError, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // A sentinel: after any error the output must still hold 12345, which shows a failed parse
    // writes nothing.
    int32_t value = 12345;
    EXPECT_EQ(strint_to_int32(c.text, nullptr, &value, c.base), c.error);
    EXPECT_EQ(value, c.error == StrintParseNoError ? c.value : 12345);
  }
  uint32_t u = 0;
  // The unsigned parser rejects a minus sign outright but accepts the full 32-bit range, up to
  // 4294967295.
  EXPECT_EQ(strint_to_uint32("-5", nullptr, &u, 10), StrintParseSignError);
  EXPECT_EQ(strint_to_uint32("4294967295", nullptr, &u, 10), StrintParseNoError);
  EXPECT_EQ(u, 4294967295U);
  uint8_t byte = 0;
  // 256 is one past the largest uint8_t.
  EXPECT_EQ(strint_to_uint8("256", nullptr, &byte, 10), StrintParseOverflowError);
  int8_t small = 0;
  EXPECT_EQ(strint_to_int8("-128", nullptr, &small, 10), StrintParseNoError);
  EXPECT_EQ(small, -128);
  char* end = nullptr;
  uint16_t half = 0;
  const char* text = "65535x";
  EXPECT_EQ(strint_to_uint16(text, &end, &half, 10), StrintParseNoError);
  // `end` points at the first character not parsed, the 'x' after five digits.
  EXPECT_EQ(end, text + 5);
}

TEST(Args, ReadIntStringAndHex) {
  qoro_test_run([] {
    // The trailing space shows that trimming also clears the end of what remains.
    QoroString* args = qoro_string_alloc_set_str("12 more words ");
    int value = 0;
    EXPECT_TRUE(args_read_int_and_trim(args, &value));
    EXPECT_EQ(value, 12);
    EXPECT_STREQ(qoro_string_get_cstr(args), "more words");
    // A word that is not a number fails and leaves the arguments as they were.
    EXPECT_FALSE(args_read_int_and_trim(args, &value));
    EXPECT_STREQ(qoro_string_get_cstr(args), "more words");
    QoroString* word = qoro_string_alloc();
    EXPECT_TRUE(args_read_string_and_trim(args, word));
    EXPECT_STREQ(qoro_string_get_cstr(word), "more");
    EXPECT_STREQ(qoro_string_get_cstr(args), "words");

    struct Case {
      const char* text;
      bool ok;
    };
    // With count 2 the word must be exactly four hex digits. "0aF" is too short, "0aFx" has a
    // non-hex digit and "0aFf00" is too long; mixed case is accepted.
    const Case kHex[] = {{"0aFf", true}, {"0aF", false}, {"0aFx", false}, {"0aFf00", false}};
    for (const Case& c : kHex) {
      SCOPED_TRACE(c.text);
      qoro_string_set_str(args, c.text);
      uint8_t bytes[2] = {};
      EXPECT_EQ(args_read_hex_bytes(args, bytes, 2), c.ok);
      if (c.ok) {
        EXPECT_EQ(bytes[0], 0x0A);
        EXPECT_EQ(bytes[1], 0xFF);
      }
    }
    // An empty string has a first word of length 0, so the reader fails.
    qoro_string_set_str(args, "");
    EXPECT_FALSE(args_read_string_and_trim(args, word));
    qoro_string_free(word);
    qoro_string_free(args);
  });
}

void command_a(PipeSide*, QoroString*, void*) {}
void command_b(PipeSide*, QoroString*, void*) {}

TEST(CliRegistry, AddReplaceLookUpAndIterateInNameOrder) {
  qoro_test_run([] {
    CliRegistry* registry = cli_registry_alloc();
    // Registered with the 4096-byte default stack; the later add with 1024 replaces this entry.
    cli_registry_add_command(registry, "top", 0, command_a, nullptr);
    cli_registry_add_command_ex(
        registry, "echo", CliCommandFlagUseShellThread, command_a, nullptr, 2048);
    cli_registry_add_command_ex(registry, "top", 0, command_b, nullptr, 1024);  // replaces
    CliRegistryCommand command;
    ASSERT_TRUE(cli_registry_get_command(registry, "top", &command));
    EXPECT_EQ(command.execute_callback, command_b);
    EXPECT_EQ(command.stack_depth, 1024U);
    // Look-up is case-sensitive, so "Top" is not found.
    EXPECT_FALSE(cli_registry_get_command(registry, "Top", &command));
    std::string names;
    // The lock is held as cli_registry_for_each requires. Names come out in strcmp order, so
    // "echo" comes before "top" even though it was added later.
    cli_registry_lock(registry);
    cli_registry_for_each(
        registry,
        [](const char* name, const CliRegistryCommand*, void* context) {
          *static_cast<std::string*>(context) += std::string(name) + ",";
        },
        &names);
    cli_registry_unlock(registry);
    EXPECT_EQ(names, "echo,top,");
    cli_registry_free(registry);
  });
}

using CliRegistryDeathTest = testing::Test;

TEST(CliRegistryDeathTest, MisuseCrashes) {
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      // A space in the name is refused, because the shell splits a command line at
                      // its first space.
                      cli_registry_add_command(
                          cli_registry_alloc(), "two words", 0, command_a, nullptr);
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      // Running on the shell thread cannot be combined with not attaching stdio.
                      cli_registry_add_command(
                          cli_registry_alloc(),
                          "x",
                          CliCommandFlagUseShellThread | CliCommandFlagDontAttachStdio,
                          command_a,
                          nullptr);
                    }),
                    "qoro_check failed");
}

}  // namespace

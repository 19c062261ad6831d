// The key decoder: byte sequences (and quiet periods) to keys.
#include "cli/cli_ansi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness/qoro_test.h"

namespace {

// In the input of a case, this byte stands for "the line went quiet" (the owner's timer expired).
constexpr char kQuiet = '~';

// A comparable copy of CliKeyCombo, so whole lists of keys can be checked with one EXPECT_EQ.
struct Key {
  uint8_t modifiers;
  uint8_t key;
  bool operator==(const Key&) const = default;
};

// Runs a fresh parser over the input and feeds each kQuiet byte as a timeout instead of a byte.
// Only completed keys are collected, so a sequence still open at the end adds nothing.
std::vector<Key> decode(const std::string& input) {
  std::vector<Key> keys;
  CliAnsiParser* parser = cli_ansi_parser_alloc();
  for (char byte : input) {
    CliAnsiParserResult result =
        byte == kQuiet ? cli_ansi_parser_feed_timeout(parser) : cli_ansi_parser_feed(parser, byte);
    if (result.is_done) {
      keys.push_back({result.result.modifiers, result.result.key});
    }
  }
  cli_ansi_parser_free(parser);
  return keys;
}

TEST(CliAnsiParser, DecodesKeysSequencesAndQuietPeriods) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Key> keys;
  };
  // Each case lists every key the input must produce, in order; bytes that only advance a sequence
  // produce none. In "quiet drops an unfinished sequence", the timeout resets the parser, so the
  // later 'A' arrives as a plain letter rather than Up.
  const Case kCases[] = {
      {"plain bytes", "a\x03\x7f\r", {{0, 'a'}, {0, CliKeyETX}, {0, CliKeyDEL}, {0, CliKeyCR}}},
      {"arrows",
       "\x1b[A\x1b[B\x1b[C\x1b[D",
       {{0, CliKeyUp}, {0, CliKeyDown}, {0, CliKeyRight}, {0, CliKeyLeft}}},
      {"home and end", "\x1b[H\x1b[F", {{0, CliKeyHome}, {0, CliKeyEnd}}},
      {"unknown final letter", "\x1b[Zq", {{0, CliKeyUnrecognized}, {0, 'q'}}},
      {"ctrl arrows",
       "\x1b[1;5C\x1b[1;5D",
       {{CliModKeyCtrl, CliKeyRight}, {CliModKeyCtrl, CliKeyLeft}}},
      {"alt and meta",
       "\x1b[1;3A\x1b[1;9H",
       {{CliModKeyAlt, CliKeyUp}, {CliModKeyMeta, CliKeyHome}}},
      {"shift bit dropped", "\x1b[1;2B", {{CliModKeyAlt, CliKeyDown}}},
      {"modifier with unknown letter", "\x1b[1;5Z", {{CliModKeyCtrl, CliKeyUnrecognized}}},
      {"ESC [ 1 without ;", "\x1b[1xy", {{0, CliKeyUnrecognized}, {0, 'y'}}},
      {"double ESC", "\x1b\x1b", {{0, CliKeyEsc}}},
      {"alt letter", "\x1bx", {{CliModKeyAlt, 'x'}}},
      {"lone ESC then quiet", std::string("\x1b") + kQuiet, {{0, CliKeyEsc}}},
      {"quiet drops an unfinished sequence", std::string("\x1b[") + kQuiet + "A", {{0, 'A'}}},
      {"quiet after the modifier", std::string("\x1b[1;5") + kQuiet + "C", {{0, 'C'}}},
      {"quiet with nothing pending", std::string(1, kQuiet) + "b", {{0, 'b'}}},
      {"sequences back to back",
       "\x1b[D\x1b[1;5Dz",
       {{0, CliKeyLeft}, {CliModKeyCtrl, CliKeyLeft}, {0, 'z'}}},
  };
  qoro_test_run([&] {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(decode(c.input), c.keys);
    }
  });
}

TEST(CliAnsiParserDeathTest, NullParserCrashes) {
  // A null parser must stop at the qoro_check in cli_ansi_parser_feed before any state is read.
  EXPECT_QORO_CRASH(qoro_test_run([] { cli_ansi_parser_feed(nullptr, 'a'); }), "qoro_check failed");
}

}  // namespace

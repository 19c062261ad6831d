// The key decoder: a small state machine over the escape sequences terminals send for the
// cursor keys, with and without modifiers.
#include "cli/cli_ansi.h"

#include <stdlib.h>

#include "qoro/core/check.h"

// Holds where the decoder is inside a sequence, and the modifier bits read from "ESC [ 1 ; m"
// until the final letter arrives.
struct CliAnsiParser {
  CliAnsiParserState state;
  uint8_t modifiers;
};

namespace {

constexpr char kEsc = 0x1B;

// Marks a byte that leaves a sequence open. Its key combo is not meant to be read.
CliAnsiParserResult not_done() { return CliAnsiParserResult{false, {CliModKeyNo, 0}}; }

CliAnsiParserResult done(uint8_t modifiers, uint8_t key) {
  return CliAnsiParserResult{true, {modifiers, key}};
}

// The final letter of "ESC [ X" and "ESC [ 1 ; m X".
uint8_t mnemonic_key(char byte) {
  switch (byte) {
    case 'A':
      return CliKeyUp;
    case 'B':
      return CliKeyDown;
    case 'C':
      return CliKeyRight;
    case 'D':
      return CliKeyLeft;
    case 'F':
      return CliKeyEnd;
    case 'H':
      return CliKeyHome;
    default:
      return CliKeyUnrecognized;
  }
}

}  // namespace

extern "C" CliAnsiParser* cli_ansi_parser_alloc(void) {
  auto* parser = static_cast<CliAnsiParser*>(malloc(sizeof(CliAnsiParser)));
  parser->state = CliAnsiParserStateInitial;
  parser->modifiers = CliModKeyNo;
  return parser;
}

extern "C" void cli_ansi_parser_free(CliAnsiParser* parser) {
  qoro_check(parser != nullptr);
  free(parser);
}

extern "C" CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char byte) {
  qoro_check(parser != nullptr);
  // The raw byte used as a key value, so printable and control bytes pass through unchanged.
  const auto key = static_cast<uint8_t>(byte);
  switch (parser->state) {
    case CliAnsiParserStateInitial:
      if (byte == kEsc) {
        parser->state = CliAnsiParserStateEscape;
        return not_done();
      }
      // Any byte other than ESC is a whole key on its own, with no modifiers.
      return done(CliModKeyNo, key);
    case CliAnsiParserStateEscape:
      if (byte == '[') {
        parser->state = CliAnsiParserStateEscapeBrace;
        return not_done();
      }
      parser->state = CliAnsiParserStateInitial;
      // Two ESCs in a row give one Esc key, and the parser returns to Initial. The second ESC
      // therefore does not start a new sequence.
      if (byte == kEsc) {
        return done(CliModKeyNo, CliKeyEsc);
      }
      // ESC followed by any other byte is that byte with Alt. For example, "ESC x" gives Alt+'x'.
      return done(CliModKeyAlt, key);
    case CliAnsiParserStateEscapeBrace:
      if (byte == '1') {
        parser->state = CliAnsiParserStateEscapeBraceOne;
        return not_done();
      }
      parser->state = CliAnsiParserStateInitial;
      // Any byte other than '1' ends the sequence here. A letter that mnemonic_key does not know
      // gives CliKeyUnrecognized.
      return done(CliModKeyNo, mnemonic_key(byte));
    case CliAnsiParserStateEscapeBraceOne:
      if (byte == ';') {
        parser->state = CliAnsiParserStateEscapeBraceOneSemicolon;
        return not_done();
      }
      parser->state = CliAnsiParserStateInitial;
      // A byte after "ESC [ 1" that is not ';' is swallowed as part of the unrecognized sequence.
      // In "ESC [ 1 x y", the 'x' yields nothing of its own.
      return done(CliModKeyNo, CliKeyUnrecognized);
    case CliAnsiParserStateEscapeBraceOneSemicolon:
      // The terminal sends 1 + the modifier bits; bit 0 (Shift) is not kept.
      parser->modifiers = static_cast<uint8_t>((key - '0') & ~1U);
      parser->state = CliAnsiParserStateEscapeBraceOneSemicolonModifiers;
      return not_done();
    case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
      parser->state = CliAnsiParserStateInitial;
      // The stored modifiers apply to whatever key the final letter maps to, CliKeyUnrecognized
      // included.
      return done(parser->modifiers, mnemonic_key(byte));
  }
  // Reached only for a state value outside the enumeration.
  qoro_assert(false);
  return not_done();
}

extern "C" CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
  qoro_check(parser != nullptr);
  // Read before the reset. The reset happens in every state, so any half-read sequence is dropped.
  const bool lone_escape = parser->state == CliAnsiParserStateEscape;
  parser->state = CliAnsiParserStateInitial;
  if (lone_escape) {
    return done(CliModKeyNo, CliKeyEsc);
  }
  return not_done();
}

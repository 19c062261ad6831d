/// Key decoder for terminal sessions: turns the bytes a terminal sends into keys with modifiers,
/// ANSI escape sequences included (arrows, Home, End, and their Ctrl/Alt/Meta variants as
/// "ESC [ 1 ; m X"). A lone ESC is only known to be the Esc key once the line has been quiet for
/// a while; the owner runs that timer and calls cli_ansi_parser_feed_timeout when it expires.
///
/// A parser belongs to its creator and is used by one thread at a time (the shell thread). Nothing
/// here is for interrupt context (allocation).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Keys. Control characters keep their byte value; the keys that only exist as escape sequences
/// sit above 127. Any other byte value stands for itself (a printable character).
typedef enum : uint8_t {
  CliKeyUnrecognized = 0,
  CliKeySOH = 1,
  CliKeyETX = 3,  ///< Ctrl+C
  CliKeyEOT = 4,  ///< Ctrl+D
  CliKeyBell = 7,
  CliKeyBackspace = 8,
  CliKeyTab = 9,
  CliKeyLF = 10,
  CliKeyFF = 12,  ///< Ctrl+L
  CliKeyCR = 13,
  CliKeyETB = 23,  ///< Ctrl+W
  CliKeyEsc = 27,
  CliKeyUS = 31,
  CliKeySpace = 32,
  CliKeyDEL = 127,
  CliKeySpecial = 128,
  CliKeyLeft = 129,
  CliKeyRight = 130,
  CliKeyUp = 131,
  CliKeyDown = 132,
  CliKeyHome = 133,
  CliKeyEnd = 134,
} CliKey;

/// Modifier bits of a key.
typedef enum : uint8_t {
  CliModKeyNo = 0,
  CliModKeyAlt = 2,
  CliModKeyCtrl = 4,
  CliModKeyMeta = 8,
} CliModKey;

typedef struct {
  uint8_t modifiers;  ///< CliModKey bits
  uint8_t key;        ///< a CliKey value or the byte itself
} CliKeyCombo;

typedef enum : uint8_t {
  CliAnsiParserStateInitial = 0,
  CliAnsiParserStateEscape = 1,
  CliAnsiParserStateEscapeBrace = 2,
  CliAnsiParserStateEscapeBraceOne = 3,
  CliAnsiParserStateEscapeBraceOneSemicolon = 4,
  CliAnsiParserStateEscapeBraceOneSemicolonModifiers = 5,
} CliAnsiParserState;

typedef struct CliAnsiParser CliAnsiParser;

typedef struct {
  bool is_done;  ///< a key is complete; `result` is valid only then
  CliKeyCombo result;
} CliAnsiParserResult;

/// A parser in the Initial state.
CliAnsiParser* cli_ansi_parser_alloc(void);
/// Misuse: null.
void cli_ansi_parser_free(CliAnsiParser* parser);
/// Feeds one byte. Returns the key when the byte completes one (an escape sequence the decoder
/// does not know completes as CliKeyUnrecognized), otherwise a result that is not done.
/// Misuse: null.
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char byte);
/// The line has been quiet: a pending lone ESC completes as the Esc key; any other unfinished
/// sequence is dropped. The parser is back in Initial afterwards. Misuse: null.
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser);

#ifdef __cplusplus
}
#endif

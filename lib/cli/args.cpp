// Argument parsing for command bodies.
#include "cli/args.h"

#include <string.h>

#include "qoro/core/check.h"
#include "toolbox_r5k/strint.h"

namespace {

// Characters stripped from both ends of the arguments once a word has been removed.
constexpr const char* kTrimChars = "  \n\r\t";

// Keeps the text from index `length` onward, then trims. With "12 more words " and length 2 this
// leaves "more words".
void remove_first_word_and_trim(QoroString* args, size_t length) {
  qoro_string_right(args, length);
  qoro_string_trim(args, kTrimChars);
}

}  // namespace

extern "C" size_t args_get_first_word_length(QoroString* args) {
  // Only a space ends a word, so a tab inside the text stays part of the first word. Text that
  // starts with a space gives length 0, which every reader treats as "no word".
  size_t space = qoro_string_search_char(args, ' ', 0);
  return space == QORO_STRING_FAILURE ? qoro_string_size(args) : space;
}

extern "C" bool args_read_int_and_trim(QoroString* args, int* value) {
  size_t length = args_get_first_word_length(args);
  if (length == 0) {
    return false;
  }
  int32_t parsed = 0;
  // A failure returns before `value` or `args` change, so the caller can try another reader on the
  // same text.
  if (strint_to_int32(qoro_string_get_cstr(args), nullptr, &parsed, 10) != StrintParseNoError) {
    return false;
  }
  *value = parsed;
  remove_first_word_and_trim(args, length);
  return true;
}

extern "C" bool args_read_string_and_trim(QoroString* args, QoroString* word) {
  size_t length = args_get_first_word_length(args);
  if (length == 0) {
    return false;
  }
  // Fills `word` with characters 0 to length-1 of the arguments.
  qoro_string_set_n(word, args, 0, length);
  remove_first_word_and_trim(args, length);
  return true;
}

extern "C" bool hex_char_to_hex_nibble(char c, uint8_t* nibble) {
  if (c >= '0' && c <= '9') {
    *nibble = static_cast<uint8_t>(c - '0');
    return true;
  }
  if (c >= 'A' && c <= 'F') {
    *nibble = static_cast<uint8_t>(c - 'A' + 10);
    return true;
  }
  if (c >= 'a' && c <= 'f') {
    *nibble = static_cast<uint8_t>(c - 'a' + 10);
    return true;
  }
  return false;
}

extern "C" bool args_char_to_hex(char hi, char lo, uint8_t* byte) {
  uint8_t high = 0;
  uint8_t low = 0;
  if (!hex_char_to_hex_nibble(hi, &high) || !hex_char_to_hex_nibble(lo, &low)) {
    return false;
  }
  *byte = static_cast<uint8_t>((high << 4) | low);
  return true;
}

extern "C" bool args_read_hex_bytes(QoroString* args, uint8_t* bytes, size_t count) {
  // The length is checked first. With count 2 the word needs exactly 4 digits, so "0aFf00" fails
  // before any byte is written.
  if (args_get_first_word_length(args) != count * 2) {
    return false;
  }
  const char* text = qoro_string_get_cstr(args);
  for (size_t i = 0; i < count; i++) {
    // A bad digit returns false, but the bytes decoded before it have already been written.
    if (!args_char_to_hex(text[2 * i], text[2 * i + 1], &bytes[i])) {
      return false;
    }
  }
  return true;
}

/// Argument parsing for command bodies, on a QoroString holding the rest of the command line.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qoro/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Index of the first space, or the whole length if there is none.
size_t args_get_first_word_length(QoroString* args);
/// Parses a signed 32-bit decimal number from the first word; on success stores it, removes the
/// word, trims "  \n\r\t" from both ends and returns true. False (string unchanged) otherwise.
bool args_read_int_and_trim(QoroString* args, int* value);
/// Moves the first word into `word` and trims; false (unchanged) when the first word is empty.
bool args_read_string_and_trim(QoroString* args, QoroString* word);
/// The first word must be exactly 2 × `count` hexadecimal digits; fills `bytes`, high nibble
/// first. The string is not consumed.
bool args_read_hex_bytes(QoroString* args, uint8_t* bytes, size_t count);
bool args_char_to_hex(char hi, char lo, uint8_t* byte);
bool hex_char_to_hex_nibble(char c, uint8_t* nibble);

#ifdef __cplusplus
}
#endif

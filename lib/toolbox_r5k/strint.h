/// Integer parsing with explicit errors: optional sign, "0x"/"0b"/"0" prefixes, per-type limits.
/// `out` is written only on success; `end`, if given, receives the position after the last digit.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  StrintParseNoError = 0,
  StrintParseSignError = 1,
  StrintParseAbsentError = 2,
  StrintParseOverflowError = 3,
} StrintParseError;

/// `base` 0 infers the base from the prefix; any other base applies, a prefix is still skipped.
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base);
StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base);
StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* out, uint8_t base);
StrintParseError strint_to_uint8(const char* str, char** end, uint8_t* out, uint8_t base);
StrintParseError strint_to_int8(const char* str, char** end, int8_t* out, uint8_t base);

#ifdef __cplusplus
}
#endif

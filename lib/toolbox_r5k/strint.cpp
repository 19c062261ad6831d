// Integer parsing over one 64-bit core.
#include "toolbox_r5k/strint.h"

namespace {

// Space, tab, newline, vertical tab, form feed and carriage return, all skipped before the sign.
bool is_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Parses a magnitude into `out` and the sign into `negative`; `out`, `negative` and `end` are
// written only on success. A `negative_limit` of 0 marks an unsigned type, for which any minus
// sign is a sign error, even in "-0".
StrintParseError strint_to_uint64_internal(const char* str,
                                           char** end,
                                           uint64_t* out,
                                           bool* negative,
                                           uint8_t base,
                                           uint64_t positive_limit,
                                           uint64_t negative_limit) {
  const char* p = str;
  while (is_space(*p)) {
    p++;
  }
  bool minus = false;
  if (*p == '+' || *p == '-') {
    minus = *p == '-';
    p++;
    // A second sign, as in "+-5", is a sign error.
    if (*p == '+' || *p == '-') {
      return StrintParseSignError;
    }
    if (minus && negative_limit == 0) {
      return StrintParseSignError;
    }
  }
  // The prefix is skipped even when `base` is given: "012" parses as 12 with base 10 and as octal
  // 10 with base 0.
  uint8_t inferred = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    inferred = 16;
    p += 2;
  } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
    inferred = 2;
    p += 2;
  } else if (p[0] == '0') {
    inferred = 8;
    p += 1;
  }
  const uint64_t radix = base == 0 ? inferred : base;
  const uint64_t limit = minus ? negative_limit : positive_limit;
  // Overflow is caught before it can wrap: with limit 255 and radix 10, mul_limit is 25; "256"
  // reaches 25, multiplies to 250, then 250 > 255 - 6 rejects it, while "255" passes since 250 is
  // not above 250.
  const uint64_t mul_limit = limit / radix;
  uint64_t value = 0;
  bool any_digit = false;
  for (;; p++) {
    uint64_t digit;
    if (*p >= '0' && *p <= '9') {
      digit = static_cast<uint64_t>(*p - '0');
    } else if (*p >= 'A' && *p <= 'Z') {
      digit = static_cast<uint64_t>(*p - 'A' + 10);
    } else if (*p >= 'a' && *p <= 'z') {
      digit = static_cast<uint64_t>(*p - 'a' + 10);
    } else {
      break;
    }
    // Letters count as 10 to 35; a digit not below the radix ends the number like any other
    // character, and `end` points at it.
    if (digit >= radix) {
      break;
    }
    if (value > mul_limit) {
      return StrintParseOverflowError;
    }
    value *= radix;
    if (value > limit - digit) {
      return StrintParseOverflowError;
    }
    value += digit;
    any_digit = true;
  }
  // A lone "0" is a number: the octal prefix consumed its only digit, so "0" gives 0, while "0x"
  // or an empty string give an absence error.
  if (!any_digit && inferred != 8) {
    return StrintParseAbsentError;
  }
  *out = value;
  *negative = minus;
  if (end != nullptr) {
    *end = const_cast<char*>(p);
  }
  return StrintParseNoError;
}

// Narrows the magnitude to T; the limits already bound it, so the int8 value -128 comes from
// negating 128 in 64 bits.
template <typename T>
StrintParseError parse(const char* str,
                       char** end,
                       T* out,
                       uint8_t base,
                       uint64_t positive_limit,
                       uint64_t negative_limit) {
  uint64_t magnitude = 0;
  bool negative = false;
  StrintParseError error = strint_to_uint64_internal(
      str, end, &magnitude, &negative, base, positive_limit, negative_limit);
  if (error != StrintParseNoError) {
    return error;
  }
  *out = negative ? static_cast<T>(-static_cast<int64_t>(magnitude)) : static_cast<T>(magnitude);
  return StrintParseNoError;
}

}  // namespace

extern "C" StrintParseError strint_to_uint32(const char* str,
                                             char** end,
                                             uint32_t* out,
                                             uint8_t base) {
  // Unsigned types pass a negative limit of 0, refusing a minus sign; the signed ones allow one
  // more on the negative side, as in 0x80000000 against 0x7FFFFFFF.
  return parse(str, end, out, base, 0xFFFFFFFFULL, 0);
}

extern "C" StrintParseError strint_to_int32(const char* str,
                                            char** end,
                                            int32_t* out,
                                            uint8_t base) {
  return parse(str, end, out, base, 0x7FFFFFFFULL, 0x80000000ULL);
}

extern "C" StrintParseError strint_to_uint16(const char* str,
                                             char** end,
                                             uint16_t* out,
                                             uint8_t base) {
  return parse(str, end, out, base, 0xFFFFULL, 0);
}

extern "C" StrintParseError strint_to_uint8(const char* str,
                                            char** end,
                                            uint8_t* out,
                                            uint8_t base) {
  return parse(str, end, out, base, 255, 0);
}

extern "C" StrintParseError strint_to_int8(const char* str, char** end, int8_t* out, uint8_t base) {
  return parse(str, end, out, base, 127, 128);
}

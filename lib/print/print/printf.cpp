// The formatter: one pass over the format string, every converted field written character by
// character through the output function.
#include "print/printf.h"

#include <float.h>
#include <math.h>
#include <stdint.h>

#include "qoro/core/check.h"

namespace {

// Zero padding of integers, from a precision or from the width, stops at this many characters.
constexpr size_t kZeroPaddingMax = 32;
// Fraction digits that are computed; further requested digits print as '0'.
constexpr unsigned kFractionDigitsMax = 9;
constexpr unsigned kFloatPrecisionDefault = 6;
// %f prints magnitudes above this in the exponential form.
constexpr double kFixedMagnitudeMax = 1e9;
// %g prints magnitudes in [kGeneralFixedMin, kGeneralFixedEnd) in the fixed form.
constexpr double kGeneralFixedMin = 1e-4;
constexpr double kGeneralFixedEnd = 1e6;

constexpr uint32_t kPowersOfTen[kFractionDigitsMax + 1] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

constexpr char kDigitsLower[] = "0123456789abcdef";
constexpr char kDigitsUpper[] = "0123456789ABCDEF";

enum : unsigned {
  kFlagZero = 1u << 0,
  kFlagLeft = 1u << 1,
  kFlagPlus = 1u << 2,
  kFlagSpace = 1u << 3,
  kFlagHash = 1u << 4,
  kFlagUpper = 1u << 5,
  kFlagPrecision = 1u << 6,
};

enum class Length { kDefault, kChar, kShort, kLong, kLongLong, kSize };

struct Directive {
  unsigned flags = 0;
  size_t width = 0;
  size_t precision = 0;
  Length length = Length::kDefault;
};

// A piece of text that is not zero-terminated.
struct Text {
  const char* data;
  size_t size;
};

// The output in progress: every character goes to the output function at the next index.
class Writer {
 public:
  Writer(PrintOutput out, void* buffer, size_t maxlen)
      : out_(out), buffer_(buffer), maxlen_(maxlen) {}

  void Put(char character) { out_(character, buffer_, index_++, maxlen_); }

  void Repeat(char character, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      Put(character);
    }
  }

  void Write(Text text) {
    for (size_t i = 0; i < text.size; ++i) {
      Put(text.data[i]);
    }
  }

  // The terminating 0 goes to the end of the output, or to the last place the bound allows.
  void Terminate() { out_('\0', buffer_, index_ < maxlen_ ? index_ : maxlen_ - 1, maxlen_); }

  size_t count() const { return index_; }

 private:
  PrintOutput out_;
  void* buffer_;
  size_t maxlen_;
  size_t index_ = 0;
};

// One converted field: `prefix` (sign, base prefix), `body`, `trailing_zeros` zeros and
// `suffix` (exponent), padded to the width: with spaces in front, with spaces behind when
// left-justified, or with zeros between prefix and body when `zero_fill` is set.
struct Field {
  Text prefix = {"", 0};
  Text body = {"", 0};
  size_t trailing_zeros = 0;
  Text suffix = {"", 0};
};

void WriteField(Writer& writer, const Field& field, const Directive& directive, bool zero_fill) {
  const size_t size =
      field.prefix.size + field.body.size + field.trailing_zeros + field.suffix.size;
  const size_t padding = directive.width > size ? directive.width - size : 0;
  const bool left = (directive.flags & kFlagLeft) != 0;
  if (!left && !zero_fill) {
    writer.Repeat(' ', padding);
  }
  writer.Write(field.prefix);
  if (!left && zero_fill) {
    writer.Repeat('0', padding);
  }
  writer.Write(field.body);
  writer.Repeat('0', field.trailing_zeros);
  writer.Write(field.suffix);
  if (left) {
    writer.Repeat(' ', padding);
  }
}

// Padded by itself rather than through a Field: it runs below every formatted line, and a
// field would sit in that frame.
void WriteText(Writer& writer, Text text, const Directive& directive) {
  const size_t padding = directive.width > text.size ? directive.width - text.size : 0;
  const bool left = (directive.flags & kFlagLeft) != 0;
  if (!left) {
    writer.Repeat(' ', padding);
  }
  writer.Write(text);
  if (left) {
    writer.Repeat(' ', padding);
  }
}

// The sign character the flags ask for, or 0 for none.
char SignFor(bool negative, unsigned flags) {
  if (negative) {
    return '-';
  }
  if ((flags & kFlagPlus) != 0) {
    return '+';
  }
  if ((flags & kFlagSpace) != 0) {
    return ' ';
  }
  return '\0';
}

// Written digit by digit from the most significant one, without a buffer of digits: the formatter
// runs on the stack of every thread that logs, 512 bytes on the smallest.
void WriteInteger(
    Writer& writer, uint64_t magnitude, bool negative, unsigned base, const Directive& directive) {
  const char* const digit_set = (directive.flags & kFlagUpper) != 0 ? kDigitsUpper : kDigitsLower;
  const bool has_precision = (directive.flags & kFlagPrecision) != 0;
  const bool hash = (directive.flags & kFlagHash) != 0;

  // The number's own digits, and the value of the leading digit's place.
  size_t count = 0;
  uint64_t place = 1;
  if (magnitude != 0 || !has_precision || directive.precision != 0) {
    count = 1;
    while (magnitude / place >= base) {
      place *= base;
      ++count;
    }
  }
  // Digits with the zeros in front of them.
  size_t digits = count;
  if (hash && base == 8 && (count == 0 || magnitude != 0)) {
    ++digits;
  }
  if (has_precision) {
    const size_t wanted =
        directive.precision < kZeroPaddingMax ? directive.precision : kZeroPaddingMax;
    digits = digits > wanted ? digits : wanted;
  }

  char prefix[3];
  size_t prefix_size = 0;
  const char sign = SignFor(negative, directive.flags);
  if (sign != '\0') {
    prefix[prefix_size++] = sign;
  }
  if (hash && magnitude != 0 && (base == 16 || base == 2)) {
    prefix[prefix_size++] = '0';
    prefix[prefix_size++] = base == 2 ? 'b' : ((directive.flags & kFlagUpper) != 0 ? 'X' : 'x');
  }

  // The 0 flag pads the digits themselves, so it shares the limit of the precision.
  const bool zero_fill = (directive.flags & (kFlagZero | kFlagLeft | kFlagPrecision)) == kFlagZero;
  if (zero_fill && directive.width > prefix_size) {
    const size_t room = directive.width - prefix_size;
    const size_t wanted = room < kZeroPaddingMax ? room : kZeroPaddingMax;
    digits = digits > wanted ? digits : wanted;
  }

  const size_t size = prefix_size + digits;
  const size_t padding = directive.width > size ? directive.width - size : 0;
  const bool left = (directive.flags & kFlagLeft) != 0;
  if (!left) {
    writer.Repeat(' ', padding);
  }
  writer.Write({prefix, prefix_size});
  writer.Repeat('0', digits - count);
  for (size_t i = 0; i < count; ++i) {
    writer.Put(digit_set[(magnitude / place) % base]);
    place /= base;
  }
  if (left) {
    writer.Repeat(' ', padding);
  }
}

// Rounds away the excess precision of targets that compute doubles in a wider format (x87), so
// that a result is the double the chip computes.
double Narrow(double value) {
#if FLT_EVAL_METHOD != 0
  volatile double narrowed = value;
  return narrowed;
#else
  return value;
#endif
}

// `value` * 10^`power` (`value` >= 0, the result below 2^53) rounded to an integer, to nearest
// with ties to even. While the power of ten is exact (|power| <= 22) the result is correctly
// rounded: a product or quotient that lands on a half is settled by the sign of its exact error.
uint64_t RoundScaled(double value, int power) {
  if (power > 300) {
    // 10^power would overflow (the smallest values): scale in two steps.
    value *= 1e300;
    power -= 300;
  }
  double scaled;
  double error;  // The sign of (exact result - scaled).
  if (power >= 0) {
    const double factor = pow(10.0, power);
    scaled = Narrow(value * factor);
    error = fma(value, factor, -scaled);
  } else {
    const double divisor = pow(10.0, -power);
    scaled = Narrow(value / divisor);
    error = fma(-scaled, divisor, value);
  }
  uint64_t integer = static_cast<uint64_t>(scaled);
  const double remainder = scaled - static_cast<double>(integer);
  if (remainder > 0.5 ||
      (remainder == 0.5 && (error > 0.0 || (error == 0.0 && (integer & 1) != 0)))) {
    ++integer;
  }
  return integer;
}

// `value` * 10^`power`, with one rounding.
double ScaleByPowerOfTen(double value, int power) {
  if (power > 300) {
    value *= 1e300;
    power -= 300;
  }
  return Narrow(power >= 0 ? value * pow(10.0, power) : value / pow(10.0, -power));
}

// The exponent e with 10^e <= value < 10^(e+1), for a finite value > 0.
int DecimalExponent(double value) {
  int exponent = static_cast<int>(floor(log10(value)));
  // log10 may be off by one next to a power of ten.
  const double mantissa = ScaleByPowerOfTen(value, -exponent);
  if (mantissa >= 10.0) {
    ++exponent;
  } else if (mantissa < 1.0) {
    --exponent;
  }
  return exponent;
}

// Appends the decimal digits of `value`, at least `min_digits` of them, to `out`; returns the
// number of characters appended. Digits go straight to their places, without a buffer. Always
// inlined, like SetDigits: one frame fewer below a formatted float.
__attribute__((always_inline)) inline size_t AppendDecimal(char* out,
                                                           uint32_t value,
                                                           size_t min_digits) {
  size_t count = 1;
  while (count <= kFractionDigitsMax && value >= kPowersOfTen[count]) {
    ++count;
  }
  size_t size = 0;
  for (; min_digits > count; --min_digits) {
    out[size++] = '0';
  }
  for (size_t i = count; i > 0; --i) {
    out[size + i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return size + count;
}

unsigned ComputedFractionDigits(size_t precision) {
  return precision > kFractionDigitsMax ? kFractionDigitsMax : static_cast<unsigned>(precision);
}

// Sets the field's body to "whole[.fraction]" in `body` (room for 21 characters): `fraction`
// has `computed` digits, the `precision` - `computed` further ones are trailing zeros.
__attribute__((always_inline)) inline void SetDigits(uint32_t whole,
                                                     uint32_t fraction,
                                                     unsigned computed,
                                                     size_t precision,
                                                     unsigned flags,
                                                     char* body,
                                                     Field* field) {
  size_t size = AppendDecimal(body, whole, 1);
  if (precision > 0 || (flags & kFlagHash) != 0) {
    body[size++] = '.';
  }
  if (computed > 0) {
    size += AppendDecimal(body + size, fraction, computed);
  }
  field->body = {body, size};
  field->trailing_zeros = precision - computed;
}

// Builds the fixed form "whole[.fraction]" of `value` (>= 0, at most 1e9).
void BuildFixed(double value, size_t precision, unsigned flags, char* body, Field* field) {
  const unsigned computed = ComputedFractionDigits(precision);
  if (computed == 0) {
    SetDigits(static_cast<uint32_t>(RoundScaled(value, 0)), 0, 0, precision, flags, body, field);
    return;
  }
  const uint32_t scale = kPowersOfTen[computed];
  uint32_t whole = static_cast<uint32_t>(value);
  // The fraction (value - whole) is exact.
  uint32_t fraction = static_cast<uint32_t>(RoundScaled(value - whole, static_cast<int>(computed)));
  if (fraction >= scale) {
    fraction -= scale;
    ++whole;
  }
  SetDigits(whole, fraction, computed, precision, flags, body, field);
}

// Builds the exponential form "d[.ddd]e+xx" of `value` (finite, >= 0).
void BuildExponential(
    double value, size_t precision, unsigned flags, char* body, char* suffix, Field* field) {
  const unsigned computed = ComputedFractionDigits(precision);
  const uint64_t scale = kPowersOfTen[computed];
  int exponent = 0;
  uint64_t digits = 0;
  if (value != 0.0) {
    exponent = DecimalExponent(value);
    digits = RoundScaled(value, static_cast<int>(computed) - exponent);
    // Rounding carried into another digit (9.99 -> 10.0): that is 1.00 times 10.
    if (digits >= 10 * scale) {
      digits /= 10;
      ++exponent;
    }
  }
  SetDigits(static_cast<uint32_t>(digits / scale),
            static_cast<uint32_t>(digits % scale),
            computed,
            precision,
            flags,
            body,
            field);

  size_t size = 0;
  suffix[size++] = (flags & kFlagUpper) != 0 ? 'E' : 'e';
  suffix[size++] = exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  size += AppendDecimal(suffix + size, static_cast<uint32_t>(magnitude), 2);
  field->suffix = {suffix, size};
}

// Drops trailing zeros after the point, and the point when nothing follows it.
void StripFractionZeros(Field* field) {
  field->trailing_zeros = 0;
  size_t size = field->body.size;
  size_t point = 0;
  while (point < size && field->body.data[point] != '.') {
    ++point;
  }
  if (point == size) {
    return;
  }
  while (size > point + 1 && field->body.data[size - 1] == '0') {
    --size;
  }
  if (size == point + 1) {
    size = point;
  }
  field->body.size = size;
}

// Writes the next argument, a double. `conversion` is the lower-case letter: f, e or g. Never
// inlined: its buffers would otherwise sit in the frame of every formatted line, floating-point or
// not (the 1 KB threads feel it). It takes the argument itself, so that a thread that formats no
// floating-point number runs no floating-point instruction: the kernel then saves no
// floating-point registers on its stack when it is switched out.
__attribute__((noinline)) void WriteFloat(Writer& writer,
                                          va_list* args,
                                          char conversion,
                                          const Directive& directive) {
  const double value = va_arg(*args, double);
  if (isnan(value)) {
    WriteText(writer, {"nan", 3}, directive);
    return;
  }
  const bool negative = value < 0.0;
  const double magnitude = negative ? -value : value;
  char sign[1] = {SignFor(negative, directive.flags)};
  Field field;
  field.prefix = {sign, sign[0] != '\0' ? 1u : 0u};
  if (magnitude > DBL_MAX) {
    field.body = {"inf", 3};
    WriteField(writer, field, directive, false);
    return;
  }

  const size_t precision =
      (directive.flags & kFlagPrecision) != 0 ? directive.precision : kFloatPrecisionDefault;
  char body[24];
  char suffix[8];
  if (conversion == 'f' && magnitude <= kFixedMagnitudeMax) {
    BuildFixed(magnitude, precision, directive.flags, body, &field);
  } else if (conversion != 'g') {
    BuildExponential(magnitude, precision, directive.flags, body, suffix, &field);
  } else {
    // %g: the precision counts significant digits.
    const size_t significant = precision == 0 ? 1 : precision;
    if (magnitude == 0.0 || (magnitude >= kGeneralFixedMin && magnitude < kGeneralFixedEnd)) {
      const int exponent = magnitude == 0.0 ? 0 : DecimalExponent(magnitude);
      const long fraction = static_cast<long>(significant) - 1 - exponent;
      BuildFixed(magnitude,
                 fraction > 0 ? static_cast<size_t>(fraction) : 0,
                 directive.flags,
                 body,
                 &field);
    } else {
      BuildExponential(magnitude, significant - 1, directive.flags, body, suffix, &field);
    }
    if ((directive.flags & kFlagHash) == 0) {
      StripFractionZeros(&field);
    }
  }
  const bool zero_fill = (directive.flags & (kFlagZero | kFlagLeft)) == kFlagZero;
  WriteField(writer, field, directive, zero_fill);
}

size_t ParseDecimal(const char** format) {
  size_t value = 0;
  while (**format >= '0' && **format <= '9') {
    value = value * 10 + static_cast<size_t>(**format - '0');
    ++*format;
  }
  return value;
}

unsigned ParseFlags(const char** format) {
  unsigned flags = 0;
  for (;; ++*format) {
    switch (**format) {
      case '0':
        flags |= kFlagZero;
        continue;
      case '-':
        flags |= kFlagLeft;
        continue;
      case '+':
        flags |= kFlagPlus;
        continue;
      case ' ':
        flags |= kFlagSpace;
        continue;
      case '#':
        flags |= kFlagHash;
        continue;
      default:
        return flags;
    }
  }
}

Length ParseLength(const char** format) {
  switch (**format) {
    case 'h':
      ++*format;
      if (**format == 'h') {
        ++*format;
        return Length::kChar;
      }
      return Length::kShort;
    case 'l':
      ++*format;
      if (**format == 'l') {
        ++*format;
        return Length::kLongLong;
      }
      return Length::kLong;
    case 'j':
      ++*format;
      return Length::kLongLong;
    case 'z':
    case 't':
      ++*format;
      return Length::kSize;
    default:
      return Length::kDefault;
  }
}

}  // namespace

extern "C" {

int _vsnprintf(
    PrintOutput out, void* buffer, size_t maxlen, const char* format, va_list arguments) {
  qoro_check(out != nullptr && format != nullptr);
  // A copy of our own, whose address WriteFloat can take on every target.
  va_list va;
  va_copy(va, arguments);
  Writer writer(out, buffer, maxlen);
  while (*format != '\0') {
    if (*format != '%') {
      writer.Put(*format++);
      continue;
    }
    ++format;

    Directive directive;
    directive.flags = ParseFlags(&format);
    if (*format == '*') {
      ++format;
      const int width = va_arg(va, int);
      if (width < 0) {
        directive.flags |= kFlagLeft;
        directive.width = 0u - static_cast<unsigned>(width);
      } else {
        directive.width = static_cast<size_t>(width);
      }
    } else {
      directive.width = ParseDecimal(&format);
    }
    if (*format == '.') {
      ++format;
      directive.flags |= kFlagPrecision;
      if (*format == '*') {
        ++format;
        const int precision = va_arg(va, int);
        directive.precision = precision > 0 ? static_cast<size_t>(precision) : 0;
      } else {
        directive.precision = ParseDecimal(&format);
      }
    }
    directive.length = ParseLength(&format);

    const char conversion = *format;
    if (conversion == '\0') {
      break;
    }
    ++format;
    switch (conversion) {
      case 'd':
      case 'i': {
        int64_t value;
        switch (directive.length) {
          case Length::kChar:
            value = static_cast<signed char>(va_arg(va, int));
            break;
          case Length::kShort:
            value = static_cast<short>(va_arg(va, int));
            break;
          case Length::kLong:
            value = va_arg(va, long);
            break;
          case Length::kLongLong:
            value = va_arg(va, long long);
            break;
          case Length::kSize:
            value = va_arg(va, ptrdiff_t);
            break;
          default:
            value = va_arg(va, int);
            break;
        }
        const uint64_t magnitude =
            value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        WriteInteger(writer, magnitude, value < 0, 10, directive);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o':
      case 'b': {
        uint64_t value;
        switch (directive.length) {
          case Length::kChar:
            value = static_cast<unsigned char>(va_arg(va, unsigned));
            break;
          case Length::kShort:
            value = static_cast<unsigned short>(va_arg(va, unsigned));
            break;
          case Length::kLong:
            value = va_arg(va, unsigned long);
            break;
          case Length::kLongLong:
            value = va_arg(va, unsigned long long);
            break;
          case Length::kSize:
            value = va_arg(va, size_t);
            break;
          default:
            value = va_arg(va, unsigned);
            break;
        }
        unsigned base = 10;
        if (conversion == 'x' || conversion == 'X') {
          base = 16;
        } else if (conversion == 'o') {
          base = 8;
        } else if (conversion == 'b') {
          base = 2;
        }
        if (conversion == 'X') {
          directive.flags |= kFlagUpper;
        }
        directive.flags &= ~(kFlagPlus | kFlagSpace);
        WriteInteger(writer, value, false, base, directive);
        break;
      }
      case 'p': {
        const uintptr_t value = reinterpret_cast<uintptr_t>(va_arg(va, void*));
        directive.flags = (directive.flags & kFlagLeft) | kFlagUpper | kFlagPrecision;
        directive.precision = 2 * sizeof(void*);
        WriteInteger(writer, value, false, 16, directive);
        break;
      }
      case 'c': {
        const char character = static_cast<char>(va_arg(va, int));
        WriteText(writer, {&character, 1}, directive);
        break;
      }
      case 's': {
        const char* text = va_arg(va, const char*);
        if (text == nullptr) {
          text = "(null)";
        }
        const bool bounded = (directive.flags & kFlagPrecision) != 0;
        size_t size = 0;
        while ((!bounded || size < directive.precision) && text[size] != '\0') {
          ++size;
        }
        WriteText(writer, {text, size}, directive);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        char lower = conversion;
        if (conversion >= 'A' && conversion <= 'Z') {
          directive.flags |= kFlagUpper;
          lower = static_cast<char>(conversion - 'A' + 'a');
        }
        WriteFloat(writer, &va, lower, directive);
        break;
      }
      default:
        // "%%" and any unknown conversion print the character itself.
        writer.Put(conversion);
        break;
    }
  }
  va_end(va);
  writer.Terminate();
  return static_cast<int>(writer.count());
}

void _out_buffer(char character, void* buffer, size_t index, size_t maxlen) {
  if (index < maxlen) {
    static_cast<char*>(buffer)[index] = character;
  }
}

void _out_null(char character, void* buffer, size_t index, size_t maxlen) {
  (void)character;
  (void)buffer;
  (void)index;
  (void)maxlen;
}

void _out_char(char character, void* buffer, size_t index, size_t maxlen) {
  (void)buffer;
  (void)index;
  (void)maxlen;
  if (character != '\0') {
    _putchar(character);
  }
}

int vprintf_(const char* format, va_list va) {
  return _vsnprintf(_out_char, nullptr, SIZE_MAX, format, va);
}

int vsnprintf_(char* buffer, size_t count, const char* format, va_list va) {
  return _vsnprintf(buffer != nullptr ? _out_buffer : _out_null, buffer, count, format, va);
}

}  // extern "C"

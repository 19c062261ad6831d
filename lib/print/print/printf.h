/// The firmware's own formatter and the C library's standard-stream entry points that use it.
///
/// The formatter writes character by character through an output function; it never allocates,
/// needs no locale and keeps no shared state, so it is reentrant and the bounded forms
/// (_vsnprintf with _out_buffer or _out_null, vsnprintf_) may be called from interrupt handlers.
/// The caller owns every buffer it passes in.
///
/// The C library's printf, vprintf, fprintf, vfprintf, sprintf, vsprintf, snprintf, vsnprintf,
/// puts, putchar, putc, fputc, fputs, fwrite, fflush, fgetc, getc and getchar are replaced by
/// the firmware's own (declared by <stdio.h> with their usual signatures). sprintf, vsprintf,
/// snprintf and vsnprintf only format into memory. The others write to the calling thread's
/// standard output, which is line-buffered per thread, ignoring the stream argument (stdout and
/// stderr are the same destination); fflush acts on stdout only; fgetc, getc and getchar read
/// only stdin (any other stream: EOF). Those, _putchar and vprintf_ need the caller to be a
/// runtime thread (crash otherwise) and are not for interrupt context; puts and fputs with a
/// null text crash.
///
/// Conversion directive: % [flags] [width] [. precision] [length] conversion.
///   flags      0 - + space #      width, precision: digits or * (from the arguments)
///   length     hh h l ll j z t    (l, z and t are 32 bits, ll and j 64 bits)
///   conversion d i u x X o b c s p f F e E g G %   (any other character prints as itself)
/// %p prints exactly eight upper-case hexadecimal digits without a prefix. Integer zero padding
/// (0 flag or precision) stops at 32 characters; space padding does not. Floating point takes
/// every argument as double: %f switches to the exponential form above 1e9; %g uses the fixed
/// form for magnitudes from 0.0001 up to 1000000 and drops trailing fraction zeros unless #; at
/// most nine fraction digits are computed (further requested digits print as 0), rounded to
/// nearest; NaN prints "nan", infinities "inf" and "-inf" ("+inf" with +).
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/// An output function of the formatter: receives `character` for position `index` of the
/// output; `buffer` and `maxlen` are the values given to _vsnprintf.
typedef void (*PrintOutput)(char character, void* buffer, size_t index, size_t maxlen);

/// Formats `format` with the arguments `va`, calling `out` for every character of the output
/// and once more with a terminating 0 at position min(count, maxlen - 1). Returns the number of
/// characters the complete output has, even when `maxlen` cut it short. Misuse: null `out` or
/// `format`.
int _vsnprintf(PrintOutput out, void* buffer, size_t maxlen, const char* format, va_list va);

/// Stores `character` at `((char*)buffer)[index]` when `index` < `maxlen`.
void _out_buffer(char character, void* buffer, size_t index, size_t maxlen);
/// Discards the character.
void _out_null(char character, void* buffer, size_t index, size_t maxlen);
/// Passes every non-zero character to _putchar.
void _out_char(char character, void* buffer, size_t index, size_t maxlen);

/// Writes one byte to the calling thread's standard output.
void _putchar(char character);

/// Formats to the calling thread's standard output. Returns the number of characters written.
int vprintf_(const char* format, va_list va);
/// Formats into `buffer`: at most `count` - 1 characters and a terminating 0 (nothing is stored
/// when `count` is 0; `buffer` may then be null). Returns the length of the complete output.
int vsnprintf_(char* buffer, size_t count, const char* format, va_list va);

/// The C library's assertion hook: crashes with `expression` as the message. Never returns.
__attribute__((noreturn)) void __assert_func(const char* file,
                                             int line,
                                             const char* function,
                                             const char* expression);

#ifdef __cplusplus
}
#endif

/*
 * Tests the firmware formatter and the C library entry points that stand on it. Formatting cases
 * go through vsnprintf_ via Format, and truncation goes through the libc snprintf entry. Output
 * and input run inside qoro_test_run, because the stdout and stdin paths need a runtime thread. In
 * those tests the thread's stdout or stdin callback is pointed at a local string or Source. It is
 * reset to null before the lambda returns. The last test checks that __assert_func crashes with
 * the expression as its message.
 */
#include "print/printf.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "qoro/core/thread.h"
#include "tests/harness/qoro_test.h"

// Test code is host code: it reaches the firmware's C library entry points under the names that
// firmware object files are bound to (cmake/firmware_symbols.txt).
extern "C" {
// These names are how host tests reach the firmware's printf family; the plain names would reach
// the host C library instead.
int qoro_libc_printf(const char* format, ...);
int qoro_libc_snprintf(char* buffer, size_t count, const char* format, ...);
int qoro_libc_puts(const char* text);
int qoro_libc_putchar(int character);
int qoro_libc_putc(int character, FILE* stream);
int qoro_libc_fflush(FILE* stream);
int qoro_libc_fgetc(FILE* stream);
int qoro_libc_getchar(void);
}

namespace {

// Each call formats into 160 bytes and checks that the returned full length equals the stored
// length. Any case whose output reaches 160 characters or more would be cut and fail here.
std::string Format(const char* format, ...) {
  char buffer[160];
  va_list va;
  va_start(va, format);
  const int length = vsnprintf_(buffer, sizeof(buffer), format, va);
  va_end(va);
  EXPECT_EQ(static_cast<size_t>(length), strlen(buffer)) << format;
  return buffer;
}

// Every output is formatted while the array is built, and compared only in the loop below. For
// example, %hhd with 300 wraps to 300 - 256 = 44 and %hu with 70000 gives 70000 - 65536 = 4464. In
// "%08.3d" the precision turns off the 0 flag, so 42 becomes "042" padded with spaces to eight
// characters.
TEST(Printf, FormatsConversionsFlagsAndLimits) {
  struct Case {
    const char* format;
    std::string output;
    std::string expected;
  };
  // Zero padding stops at 32 characters, so it is 31 zeros before the digit 1. With %040d the
  // remaining 8 of the 40 columns become spaces in front.
  const std::string zeros31(31, '0');
  // The floating cases show the nine computed fraction digits: %.12f of 1/3 ends in three zeros.
  // They also show ties going to even: 2.5 gives "2" and 3.5 gives "4" under %.0f, and 0.125 gives
  // "0.12".
  const Case cases[] = {
      // Integers, lengths and the 32-bit data model.
      {"%d", Format("%d|%i", -42, 7), "-42|7"},
      {"%u", Format("%u", 4294967295u), "4294967295"},
      {"%lu uint32_t", Format("%lu", static_cast<uint32_t>(4000000000u)), "4000000000"},
      {"%zu", Format("%zu", static_cast<size_t>(123)), "123"},
      {"%lld", Format("%lld", INT64_MIN), "-9223372036854775808"},
      {"%llu", Format("%llu", UINT64_MAX), "18446744073709551615"},
      {"%jd", Format("%jd|%d", static_cast<intmax_t>(-5), 6), "-5|6"},
      {"%hhd %hu %hhx", Format("%hhd %hu %hhx", 300, 70000, -1), "44 4464 ff"},
      {"%llb", Format("%llb", 1ULL << 40), "1" + std::string(40, '0')},
      {"%x %X", Format("%x %X", 0xbeefu, 0xbeefu), "beef BEEF"},
      {"%b", Format("%b", 5), "101"},
      {"%#x", Format("%#x", 255), "0xff"},
      {"%#X", Format("%#X", 255), "0XFF"},
      {"%#o", Format("%#o", 8), "010"},
      {"%#b", Format("%#b", 5), "0b101"},
      {"%#x 0", Format("%#x", 0), "0"},
      {"%#llb max", Format("%#llb", UINT64_MAX), "0b" + std::string(64, '1')},
      {"%#llo max", Format("%#llo", UINT64_MAX), "01777777777777777777777"},
      {"%#o 0", Format("%#o|%#.0o", 0, 0), "0|0"},
      {"%-#8x|", Format("%-#8x|%#8X", 255, 255), "0xff    |    0XFF"},
      // Flags, width and precision.
      {"%+d", Format("%+d %+d", 5, -5), "+5 -5"},
      {"% d", Format("% d", 5), " 5"},
      {"%+u", Format("%+u", 5), "5"},
      {"%-5d|", Format("%-5d|", 42), "42   |"},
      {"%5d", Format("%5d", -42), "  -42"},
      {"%05d", Format("%05d", -42), "-0042"},
      {"%08.3d", Format("%08.3d", 42), "     042"},
      {"%.0d 0", Format("[%.0d]", 0), "[]"},
      {"%#06x", Format("%#06x", 255), "0x00ff"},
      {"%*d", Format("%*d", 5, 42), "   42"},
      {"%*d negative", Format("%*d|", -5, 42), "42   |"},
      {"%.*d", Format("%.*d", 3, 7), "007"},
      {"%.*d negative", Format("%.*d|%.*d", -2, 7, -1, 0), "7|"},
      {"zero padding stops at 32", Format("%.40d", 1), zeros31 + "1"},
      {"width beyond 32", Format("%040d", 1), std::string(8, ' ') + zeros31 + "1"},
      {"space padding unbounded", Format("%40d", 1), std::string(39, ' ') + "1"},
      // Characters, strings, pointers, the rest.
      {"%c", Format("%c%3c%-3c|", 'A', 'B', 'C'), "A  BC  |"},
      {"%.3s", Format("%.3s|%6s|%-6s|", "abcdef", "ab", "cd"), "abc|    ab|cd    |"},
      {"%s %f %d", Format("%s %.1f %d %5.2e", "x", 2.25, 3, 1500.0), "x 2.2 3 1.50e+03"},
      {"%p", Format("%p", reinterpret_cast<void*>(0x1234ab)), "001234AB"},
      {"%p high", Format("%p", reinterpret_cast<void*>(0xdeadbeef)), "DEADBEEF"},
      {"%%", Format("100%%"), "100%"},
      {"%n", Format("%n%d", 7), "n7"},
      {"%y", Format("%y"), "y"},
      {"trailing %", Format("abc%"), "abc"},
      // Floating point.
      {"%f", Format("%f", 1.5), "1.500000"},
      {"%5.2f", Format("%5.2f", 3.14159), " 3.14"},
      {"%08.2f", Format("%08.2f", -3.14159), "-0003.14"},
      {"%-8.2f|", Format("%-8.2f|", 3.14159), "3.14    |"},
      {"%.0f", Format("%.0f %.0f %.0f", 2.5, 3.5, 0.7), "2 4 1"},
      {"%#.0f", Format("%#.0f", 3.0), "3."},
      {"%.2f carry", Format("%.2f", 9.999), "10.00"},
      {"%f 1e9", Format("%f", 1e9), "1000000000.000000"},
      {"%f above 1e9", Format("%f|%f", 1e10, -2.5e9), "1.000000e+10|-2.500000e+09"},
      {"%.12f", Format("%.12f", 1.0 / 3.0), "0.333333333000"},
      {"nan inf", Format("%f %f %f %+f", NAN, INFINITY, -INFINITY, INFINITY), "nan inf -inf +inf"},
      {"%5f inf", Format("%5f|%05f", INFINITY, -INFINITY), "  inf| -inf"},
      {"%e", Format("%e", 123456.0), "1.234560e+05"},
      {"%e small",
       Format("%e|%.1e|%e", 0.000123, 1e-300, 5e-324),
       "1.230000e-04|1.0e-300|4.940656e-324"},
      {"ties to even", Format("%.3e|%.2f|%.0e", 13.625, 0.125, 2.5), "1.362e+01|0.12|2e+00"},
      {"%e zero", Format("%e", 0.0), "0.000000e+00"},
      {"%.2e carry", Format("%.2e", 9.999), "1.00e+01"},
      {"%E", Format("%E", 123456.0), "1.234560E+05"},
      {"%g fixed", Format("%g %g %g %g", 1.5, 100.0, 0.0001, 999999.0), "1.5 100 0.0001 999999"},
      {"%g exponential", Format("%g %g", 0.00001, 1000000.0), "1e-05 1e+06"},
      {"%g zero", Format("%g", 0.0), "0"},
      {"%#g", Format("%#g", 1.5), "1.50000"},
      {"%G", Format("%G %G", 0.00001, 2.5e20), "1E-05 2.5E+20"},
  };
  // SCOPED_TRACE names the failing case by its label, since all outputs were produced before any
  // check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(c.output, c.expected);
  }
}

// An 8-byte buffer is prefilled with '#'. With size n, the n - 1 digits and a 0 terminator must be
// stored, and buffer[n] must stay '#'. The return is always 5, the full length of "12345".
TEST(Printf, SnprintfTruncatesAndReturnsFullLength) {
  struct Case {
    size_t size;
    const char* stored;
  };
  constexpr Case kCases[] = {{6, "12345"}, {5, "1234"}, {4, "123"}, {1, ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    char buffer[8];
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(qoro_libc_snprintf(buffer, c.size, "%d", 12345), 5);
    EXPECT_STREQ(buffer, c.stored);
    EXPECT_EQ(buffer[c.size], '#');
  }
  char untouched = '#';
  // With count 0 nothing is stored, so even a one-byte target stays '#' and a null buffer is
  // accepted.
  EXPECT_EQ(qoro_libc_snprintf(&untouched, 0, "%d", 12345), 5);
  EXPECT_EQ(untouched, '#');
  EXPECT_EQ(qoro_libc_snprintf(nullptr, 0, "%s", "abc"), 3);
}

// Stdout callback: `context` is the std::string registered with it, and each delivered chunk is
// appended.
void Collect(const char* data, size_t size, void* context) {
  static_cast<std::string*>(context)->append(data, size);
}

// printf returns 4 for "a=1,". Nothing reaches Collect until a newline, so the putc to stderr
// joins the same line. puts returns 2, for "d" plus the newline, and that newline releases the
// whole line.
TEST(Printf, OutputReachesThreadStdoutLineByLine) {
  qoro_test_run([] {
    std::string out;
    qoro_thread_set_stdout_callback(Collect, &out);

    EXPECT_EQ(qoro_libc_printf("a=%d,", 1), 4);
    EXPECT_EQ(qoro_libc_putchar('b'), 'b');
    EXPECT_EQ(qoro_libc_putc('c', stderr), 'c');
    EXPECT_EQ(out, "");
    EXPECT_EQ(qoro_libc_puts("d"), 2);
    EXPECT_EQ(out, "a=1,bcd\n");

    // Only the text up to and including the newline is delivered; "f" waits in the line buffer
    // until fflush(stdout).
    qoro_libc_printf("e\nf");
    EXPECT_EQ(out, "a=1,bcd\ne\n");
    qoro_libc_fflush(stdout);
    EXPECT_EQ(out, "a=1,bcd\ne\nf");

    // Clears the callback so nothing later writes into `out` after it is destroyed.
    qoro_thread_set_stdout_callback(nullptr, nullptr);
  });
}

// Input source: `offset` counts the bytes served so far and `timeout` records the last time-out
// the reader passed.
struct Source {
  std::string data;
  size_t offset = 0;
  QoroWait timeout = 0;
};

// Copies up to `size` unread bytes. Once the data is used up it returns 0, which fgetc turns into
// EOF.
size_t Serve(char* buffer, size_t size, QoroWait timeout, void* context) {
  Source* source = static_cast<Source*>(context);
  source->timeout = timeout;
  size_t count = 0;
  while (count < size && source->offset < source->data.size()) {
    buffer[count++] = source->data[source->offset++];
  }
  return count;
}

// With no stdin callback, reads give EOF. fgetc on stdout returns EOF without calling Serve, so
// offset stays 0. The byte 0xff comes back as 255, not as EOF. After 'A' the source is empty and
// EOF follows.
TEST(Printf, FgetcReadsThreadStdin) {
  qoro_test_run([] {
    EXPECT_EQ(qoro_libc_fgetc(stdin), EOF);
    EXPECT_EQ(qoro_libc_getchar(), EOF);

    Source source;
    source.data = {'\xff', 'A'};
    qoro_thread_set_stdin_callback(Serve, &source);
    EXPECT_EQ(qoro_libc_fgetc(stdout), EOF);
    EXPECT_EQ(source.offset, 0u);
    EXPECT_EQ(qoro_libc_fgetc(stdin), 0xff);
    EXPECT_EQ(source.timeout, QoroWaitForever);
    EXPECT_EQ(qoro_libc_getchar(), 'A');
    EXPECT_EQ(qoro_libc_fgetc(stdin), EOF);
    qoro_thread_set_stdin_callback(nullptr, nullptr);
  });
}

// file, line and function are discarded; only the expression text appears in the crash message.
TEST(PrintfDeathTest, AssertFuncCrashesWithTheExpression) {
  EXPECT_QORO_CRASH(__assert_func("main.c", 12, "main", "count > 0"), "count > 0");
}

}  // namespace

// The C library's standard-stream entry points, linked in place of the library's own: output
// goes through the formatter to the calling thread's standard output, input comes from the
// calling thread's standard input.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "print/printf.h"
#include "qoro/core/base.h"
#include "qoro/core/check.h"
#include "qoro/core/thread.h"

namespace {

// Writes `size` bytes; an empty write would flush the line buffer, so it is skipped.
int WriteStdout(const void* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The byte count from the thread's stdout is returned as the call's result.
  return static_cast<int>(qoro_thread_stdout_write(static_cast<const char*>(data), size));
}

// The result is the byte as unsigned char, so 0xff gives 255 and never equals EOF. The write's own
// result is not checked.
int WriteByte(int character) {
  const char byte = static_cast<char>(character);
  qoro_thread_stdout_write(&byte, 1);
  return static_cast<unsigned char>(byte);
}

}  // namespace

extern "C" {

// The formatter's character sink for vprintf_: one byte at a time into the thread's line buffer.
void _putchar(char character) { qoro_thread_stdout_write(&character, 1); }

int printf(const char* format, ...) {
  va_list va;
  va_start(va, format);
  const int count = vprintf_(format, va);
  va_end(va);
  return count;
}

int vprintf(const char* format, va_list va) { return vprintf_(format, va); }

// The stream is ignored; stderr and stdout reach the same destination.
int fprintf(FILE* stream, const char* format, ...) {
  (void)stream;
  va_list va;
  va_start(va, format);
  const int count = vprintf_(format, va);
  va_end(va);
  return count;
}

int vfprintf(FILE* stream, const char* format, va_list va) {
  (void)stream;
  return vprintf_(format, va);
}

int sprintf(char* buffer, const char* format, ...) {
  va_list va;
  va_start(va, format);
  // SIZE_MAX as the limit means _out_buffer never cuts the output. The caller's buffer must hold
  // the full result plus the terminating 0.
  const int count = _vsnprintf(_out_buffer, buffer, SIZE_MAX, format, va);
  va_end(va);
  return count;
}

int vsprintf(char* buffer, const char* format, va_list va) {
  return _vsnprintf(_out_buffer, buffer, SIZE_MAX, format, va);
}

int snprintf(char* buffer, size_t count, const char* format, ...) {
  va_list va;
  va_start(va, format);
  const int length = vsnprintf_(buffer, count, format, va);
  va_end(va);
  return length;
}

int vsnprintf(char* buffer, size_t count, const char* format, va_list va) {
  return vsnprintf_(buffer, count, format, va);
}

// Returns the text length plus 1 for the newline; for "d" that is 2.
int puts(const char* text) {
  qoro_check(text != nullptr);
  const int count = WriteStdout(text, strlen(text));
  return count + WriteStdout("\n", 1);
}

int fputs(const char* text, FILE* stream) {
  (void)stream;
  qoro_check(text != nullptr);
  return WriteStdout(text, strlen(text));
}

// size * count bytes go out as one write. The return is `count` whatever the write reports.
size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  (void)stream;
  if (size == 0 || count == 0) {
    return 0;
  }
  WriteStdout(data, size * count);
  return count;
}

int putchar(int character) { return WriteByte(character); }

int putc(int character, FILE* stream) {
  (void)stream;
  return WriteByte(character);
}

int fputc(int character, FILE* stream) {
  (void)stream;
  return WriteByte(character);
}

// Any stream other than stdout, stderr included, is left alone and still gets 0.
int fflush(FILE* stream) {
  if (stream == stdout) {
    qoro_thread_stdout_flush();
  }
  return 0;
}

// Blocks without limit for one byte. Any read result other than 1 becomes EOF, and a byte read is
// returned as unsigned char so 0xff stays distinct from EOF.
int fgetc(FILE* stream) {
  if (stream != stdin) {
    return EOF;
  }
  char byte;
  if (qoro_thread_stdin_read(&byte, 1, QoroWaitForever) != 1) {
    return EOF;
  }
  return static_cast<unsigned char>(byte);
}

int getc(FILE* stream) { return fgetc(stream); }

int getchar(void) { return fgetc(stdin); }

void __assert_func(const char* file, int line, const char* function, const char* expression) {
  (void)file;
  (void)line;
  (void)function;
  qoro_crash(expression);
}

}  // extern "C"

// C library and vendor hooks that end in the crash entry.
#include <stddef.h>

#include "qoro/core/check.h"

// The chip vendor SDK's assertion hook.
void assertEFM(const char* file, int line) {
  (void)file;
  (void)line;
  __qoro_crash_implementation("AssertEFM");
}

// The C library's abort().
void abort(void) { __qoro_crash_implementation("AbortHandler"); }

// The C library's low-level write is never used: all output goes through the formatter.
int _write_r(void* reent, int fd, const void* buffer, size_t size) {
  (void)reent;
  (void)fd;
  (void)buffer;
  (void)size;
  __qoro_crash_implementation("write_r()");
}

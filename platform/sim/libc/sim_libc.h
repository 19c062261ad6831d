// The firmware's C library entry points as the simulation names them. In firmware objects the
// calls to malloc, free, abort, ... are renamed to these (see cmake/firmware_symbols.txt);
// simulation code and tests call them by these names to reach the firmware's implementations.
#pragma once

#include <stddef.h>

#define SIM_HEAP_SECTION_BYTES 0x263C8

#ifdef __cplusplus
extern "C" {
#endif

void* qoro_libc_malloc(size_t size);
void qoro_libc_free(void* ptr);
void* qoro_libc_calloc(size_t count, size_t size);
void* qoro_libc_realloc(void* ptr, size_t size);
char* qoro_libc_strdup(const char* s);
[[noreturn]] void qoro_libc_abort(void);
int qoro_libc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int qoro_libc_snprintf(char* buffer, size_t count, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int qoro_libc_puts(const char* text);
int qoro_firmware_main(void);
void __assert_func(const char* file, int line, const char* function, const char* expression);

#ifdef __cplusplus
}
#endif

// What the chip's toolchain and vendor SDK supply around the firmware, for the simulation:
// the heap section, operator new and delete over the firmware's malloc, the bridge from glibc's
// assertion hook to newlib's, and the vendor's TLS platform set-up.
#include <stddef.h>
#include <stdint.h>

#include "sim_libc.h"

// The linker's heap section: 0x263C8 bytes between the end of the uninitialised data and the
// main stack.
extern "C" {
alignas(8) uint8_t __HeapBase[SIM_HEAP_SECTION_BYTES];
}
asm(".globl __HeapLimit\n.set __HeapLimit, __HeapBase + 0x263C8\n");
static_assert(SIM_HEAP_SECTION_BYTES == 0x263C8);

extern "C" void* qoro_libc_operator_new(size_t size) { return qoro_libc_malloc(size); }

extern "C" void* qoro_libc_operator_new_array(size_t size) { return qoro_libc_malloc(size); }

extern "C" void qoro_libc_operator_delete(void* ptr) { qoro_libc_free(ptr); }

extern "C" void qoro_libc_operator_delete_array(void* ptr) { qoro_libc_free(ptr); }

extern "C" void qoro_libc_operator_delete_sized(void* ptr, size_t) { qoro_libc_free(ptr); }

extern "C" void qoro_libc_operator_delete_array_sized(void* ptr, size_t) { qoro_libc_free(ptr); }

// glibc's assertion hook, as firmware objects call it, forwarded to the firmware's newlib-style
// hook.
extern "C" void qoro_libc_assert_fail(const char* expression,
                                      const char* file,
                                      unsigned int line,
                                      const char* function) {
  __assert_func(file, static_cast<int>(line), function, expression);
}

extern "C" void sl_mbedtls_init(void) {}

// The standard library's error paths, as firmware objects call them: firmware builds have no
// exceptions, so on the chip these end in abort(), the crash entry.
extern "C" void qoro_libc_throw_length_error(const char*) { qoro_libc_abort(); }

extern "C" void qoro_libc_throw_out_of_range_fmt(const char*, ...) { qoro_libc_abort(); }

extern "C" void qoro_libc_throw_bad_alloc(void) { qoro_libc_abort(); }

extern "C" void qoro_libc_throw_bad_array_new_length(void) { qoro_libc_abort(); }

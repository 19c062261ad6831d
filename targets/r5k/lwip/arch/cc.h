/// lwIP's compiler and platform definitions for the co-processor (little-endian Cortex-M4; the
/// standard integer types and the runtime's crash path for lwIP's assertions).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>


#define LWIP_NO_INTTYPES_H 0
#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1

// lwIP's diagnostic output is off; its failed assertions are crashes like the firmware's own.
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) lwip_glue_assert(x)

#ifdef __cplusplus
extern "C" {
#endif
/// Ends in the firmware's crash report with `message`.
__attribute__((noreturn)) void lwip_glue_assert(const char* message);
#ifdef __cplusplus
}
#endif

/// CRC-32 (the reflected polynomial 0xEDB88320, initial value all ones, final complement: the
/// check value of zlib, Ethernet and PNG), four bits at a time with a 16-entry table. Pure: any
/// thread or interrupt handler.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Continues the CRC `crc` (0 to start) over `size` bytes at `buffer` and returns it: chained
/// calls give the CRC of the concatenated inputs. Misuse (crash): null `buffer` with a non-zero
/// size.
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);

#ifdef __cplusplus
}
#endif

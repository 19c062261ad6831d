/// Random numbers from the chip's hardware random number generator in true-random mode.
/// Any thread; also interrupt context (the fill runs in a critical section).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Logs "Initializing RNG" and enables the generator's clock. Misuse (crash): a second call.
void qoro_hal_random_init(void);
/// Fills `buf` with `len` random bytes: one generator word per 4 bytes (the last one partly),
/// its bytes in little-endian order. Misuse (crash): before init, null `buf` with `len` > 0.
void qoro_hal_random_fill_buf(uint8_t* buf, size_t len);

#ifdef __cplusplus
}
#endif

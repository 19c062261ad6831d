/// The network processor's true random number generator. Before numbers are drawn the caller
/// checks the entropy source and programs the generator's key; any thread may call these (not an
/// interrupt handler). Every operation returns SL_STATUS_OK or a failure status.
#pragma once

#include <stdint.h>

#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The generator's output had two equal consecutive 32-bit words: draw again.
#define SL_STATUS_TRNG_DUPLICATE_ENTROPY ((sl_status_t)0xB62)

/// Runs the entropy source's health check.
sl_status_t sl_si91x_trng_entropy(void);
/// Programs the generator's key: `key_length` 32-bit words (4).
sl_status_t sl_si91x_trng_program_key(uint32_t* trng_key, uint16_t key_length);
/// Fills `length` bytes (1 to 1024) at `random_number` with random bytes. Needs a programmed key.
sl_status_t sl_si91x_trng_get_random_num(uint32_t* random_number, uint16_t length);

#ifdef __cplusplus
}
#endif

/// Simulation controls of the simulated boot record (board program and tests; the firmware
/// never includes this header: it sees boot_record.h).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "boot_record.h"

#ifdef __cplusplus
extern "C" {
#endif

// Simulation controls (board program and tests; the firmware never calls them).

/// Overwrites `size` bytes of the record from `offset` with `bytes`. Misuse (abort): a range
/// beyond the record.
void sim_mbr_write(uint32_t offset, const uint8_t* bytes, uint32_t size);
/// Restores the record of a fresh chip: no secure boot, no encryption, debug access allowed,
/// variant 0x01.
void sim_mbr_reset(void);

#ifdef __cplusplus
}
#endif

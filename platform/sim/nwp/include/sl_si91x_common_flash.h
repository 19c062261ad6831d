/// The part of the network processor's flash that the SDK lets the application use (the "common
/// flash"): 20 KiB of NOR flash in 4096-byte sectors, addressed by byte offset from its start.
/// Erased flash reads 0xFF; programming can only clear bits, so data goes to erased flash. Any
/// thread may call these (not an interrupt handler); the SDK serialises the commands. Every
/// operation returns SL_STATUS_OK or a failure status.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SL_SI91X_COMMON_FLASH_SIZE 0x5000U
#define SL_SI91X_COMMON_FLASH_SECTOR_SIZE 4096U
/// The most bytes one write command carries.
#define SL_SI91X_COMMON_FLASH_MAX_WRITE 1400U

/// Reads `length` bytes from `read_address` into `output_buffer`.
sl_status_t sl_si91x_command_to_read_common_flash(uint32_t read_address,
                                                  size_t length,
                                                  uint8_t* output_buffer);

/// With `flash_sector_erase_enable` 0: programs `write_data_length` bytes (1 to 1400) of
/// `write_data` at `write_address`. With 1: erases `write_data_length` bytes from `write_address`
/// (whole sectors: both multiples of 4096; `write_data` unused, may be null).
sl_status_t sl_si91x_command_to_write_common_flash(uint32_t write_address,
                                                   const uint8_t* write_data,
                                                   uint16_t write_data_length,
                                                   uint8_t flash_sector_erase_enable);

#ifdef __cplusplus
}
#endif

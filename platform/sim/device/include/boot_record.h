// The chip's master boot record (MBR): 496 bytes that the boot loader keeps in flash at
// 0x081F0000, with the security settings of both cores. The firmware only reads it, through
// SI917_MBR. Its layout is fixed by the chip vendor.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Where the record lies in the chip's flash, and its size.
#define SI917_MBR_FLASH_ADDRESS 0x081F0000U
#define SI917_MBR_SIZE 496U

/// The simulated chip's flash block at SI917_MBR_FLASH_ADDRESS.
extern uint8_t sim_mbr_flash[SI917_MBR_SIZE];

/// The record's first byte, as the firmware reads it.
#define SI917_MBR ((const uint8_t*)sim_mbr_flash)

#ifdef __cplusplus
}
#endif

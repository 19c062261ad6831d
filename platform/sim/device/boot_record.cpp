// The simulated chip's master boot record.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim_boot_record.h"

namespace {

constexpr uint32_t kVariantOffset = 404;
constexpr uint8_t kVariant = 0x01;

}  // namespace

uint8_t sim_mbr_flash[SI917_MBR_SIZE];

extern "C" void sim_mbr_write(uint32_t offset, const uint8_t* bytes, uint32_t size) {
  if (offset > SI917_MBR_SIZE || size > SI917_MBR_SIZE - offset || (size > 0 && bytes == nullptr)) {
    fprintf(stderr, "sim_mbr_write: %u bytes at %u do not fit the boot record\n", size, offset);
    abort();
  }
  memcpy(sim_mbr_flash + offset, bytes, size);
}

// A fresh chip: every security flag clear (no secure boot, no encryption, the debug-disable bits
// clear), the board variant set.
extern "C" void sim_mbr_reset(void) {
  memset(sim_mbr_flash, 0, SI917_MBR_SIZE);
  sim_mbr_flash[kVariantOffset] = kVariant;
}

namespace {

// The chip comes out of reset with its record in flash, before anything can read it.
[[maybe_unused]] const bool kProgrammed = [] {
  sim_mbr_reset();
  return true;
}();

}  // namespace

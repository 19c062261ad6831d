// The simulated hardware random number generator: while started in true-random mode (or
// pseudo-random mode) each read of its number register returns a fresh 32-bit word from the
// host's random source. Stopped, or without its clock (QoroHalBusHWRNG_PCLK, M4CLK register 1),
// it reads 0.
//
// Registers and knobs may be used from any thread or interrupt handler.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "clock.h"
#include "sim_register.h"

uint32_t sim_hwrng_read(uint32_t device, uint32_t offset);
void sim_hwrng_write(uint32_t device, uint32_t offset, uint32_t value);

struct HWRNG_Type {
  SimRegister HWRNG_CTRL_REG;      // 0x00 bit 0 true-random mode, bit 1 pseudo-random mode
  SimRegister HWRNG_RAND_NUM_REG;  // 0x04 read: the next random word
};

constexpr uint32_t HWRNG_TRUE_RANDOM_ENABLE = 1U << 0;
constexpr uint32_t HWRNG_PSEUDO_RANDOM_ENABLE = 1U << 1;

extern HWRNG_Type sim_hwrng_registers;
#define HWRNG (&sim_hwrng_registers)

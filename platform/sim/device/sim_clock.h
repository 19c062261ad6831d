/// Simulation controls of the simulated clock (board program and tests; the firmware
/// never includes this header: it sees clock.h).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "clock.h"

// --- Test knobs and queries of the simulation.

/// The four clock-enable words: 0..2 the M4 registers, 3 the ULP register.
uint32_t sim_clock_enabled_bits(int reg);
/// Frequencies in Hz: the core clock, the SoC PLL and the interface PLL (0 while not set), and
/// the QSPI controller's clock.
uint32_t sim_clock_core_hz(void);
uint32_t sim_clock_soc_pll_hz(void);
uint32_t sim_clock_intf_pll_hz(void);
uint32_t sim_clock_qspi_hz(void);
/// Makes one vendor clock call fail with INVALID_PARAMETERS: the one after the next
/// `successful_calls` calls (0: the next call).
void sim_clock_fail_call_after(int successful_calls);

/// Simulation controls of the simulated mcpwm (board program and tests; the firmware
/// never includes this header: it sees mcpwm.h).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "mcpwm.h"

// --- Test knobs and queries of the simulation.

struct SimMcpwmChannel {
  bool running;
  bool override_on;
  uint32_t period;
  uint32_t duty;
  uint32_t counter;
};

/// The state of `channel` (all zero for channels above 3).
SimMcpwmChannel sim_mcpwm_channel(unsigned channel);
/// The share of each period `channel`'s high-side output is active, on the scale 0..255
/// (duty × 256 / period, rounded): 0 while the channel is stopped, overridden or unclocked.
unsigned sim_mcpwm_output_level(unsigned channel);
/// Called after every change of the unit's state, with the model's lock held.
void sim_mcpwm_add_observer(void (*observer)(void* context), void* context);

/// Simulation controls of the simulated qei (board program and tests; the firmware
/// never includes this header: it sees qei.h).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qei.h"

// --- Test knobs and queries of the simulation.

/// Turns the board's encoder knob by `detents` (signed; positive turns A before B). Each detent
/// is half a quadrature cycle: two phase edges on ULP pins 9 and 10 (a closed contact pulls
/// its pin low, an open one leaves it to the pin's pull-up).
void sim_qei_turn(int detents);
/// The position counter.
uint32_t sim_qei_position(void);
/// Whether velocity measurement runs.
bool sim_qei_velocity_measuring(void);
/// With `manual` set, windows close only through sim_qei_close_window (for tests that step
/// through windows); otherwise they close on time.
void sim_qei_set_manual_windows(bool manual);
/// Closes the current velocity window now. Returns false (and does nothing) while velocity
/// measurement does not run.
bool sim_qei_close_window(void);

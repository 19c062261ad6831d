/// Simulation controls of the simulated hwrng (board program and tests; the firmware
/// never includes this header: it sees hwrng.h).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "hwrng.h"

// --- Test knobs and queries of the simulation.

/// Whether the generator runs (any mode).
bool sim_hwrng_running(void);
/// Serves `count` fixed words before the host's random source, in order (for tests that check
/// how the words are used).
void sim_hwrng_queue_words(const uint32_t* words, size_t count);
/// Words read from the number register while running, since the start of the process.
uint32_t sim_hwrng_words_read(void);

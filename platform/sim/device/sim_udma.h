/// Simulation controls of the simulated udma (board program and tests; the firmware
/// never includes this header: it sees udma.h).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "udma.h"

#ifdef __cplusplus
extern "C" {
#endif

/// With the serial lock held (uart.h): a peripheral request on `channel`. Moves one item if the
/// controller and the channel are enabled and the request is not masked. Returns true if an item
/// moved.
bool sim_udma_request_locked(uint32_t channel);

/// What the controller did since the program started.
typedef struct {
  uint64_t items;   ///< items moved
  uint64_t cycles;  ///< channel cycles completed (done flags raised)
} SimUdmaStats;
SimUdmaStats sim_udma_get_stats(void);

#ifdef __cplusplus
}
#endif

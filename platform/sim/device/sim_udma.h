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

/// With the serial lock held: the items `channel` still has to move before its cycle completes,
/// or 0 if it cannot move any now (controller or channel off, request masked, no cycle). The
/// UART engine uses it to wake exactly when a transfer's completion interrupt is due.
uint32_t sim_udma_items_left_locked(uint32_t channel);

/// With the serial lock held: what `count` requests of a UART would move through `channel`, in
/// one go, for a byte transfer from the UART's data register to memory (`to_memory`, from `data`)
/// or from memory to the UART's data register (into `data`). Moves at most all but the cycle's
/// last item, so that the completion still comes through sim_udma_request_locked. Returns the
/// items moved: 0 if the channel cannot move any now or its transfer is not of bytes.
uint32_t sim_udma_move_bytes_locked(uint32_t channel,
                                    uint8_t* data,
                                    uint32_t count,
                                    bool to_memory);

/// What the controller did since the program started.
typedef struct {
  uint64_t items;   ///< items moved
  uint64_t cycles;  ///< channel cycles completed (done flags raised)
} SimUdmaStats;
SimUdmaStats sim_udma_get_stats(void);

#ifdef __cplusplus
}
#endif

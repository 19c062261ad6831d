/// Simulation controls of the NVM3 store's flash, for the board program and tests (the firmware
/// never includes this header).
///
/// With a state directory the flash area is the file DIR/nvm3.img (40960 bytes, created erased),
/// its pages' erase counts DIR/nvm3.wear; without one (unit tests) it lives in memory. Repairs
/// made when the store is opened are reported on standard error and counted here.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_NVM3_IMAGE_FILE "nvm3.img"
#define SIM_NVM3_WEAR_FILE "nvm3.wear"

/// Backs the flash with the files in `dir`. Call once before the firmware starts. Returns false,
/// with a message on stderr, if the files cannot be used (the flash then lives in memory).
bool sim_nvm3_set_state_dir(const char* dir);

/// Cuts the power after `steps` more flash steps (a word program or a page erase each); every
/// later step fails, so the operation under way and every later one fails until
/// sim_nvm3_power_cycle. Negative: never.
void sim_nvm3_cut_power_after(int64_t steps);
/// Restores the power; the store must be opened again (nvm3_initDefault), as after a reset.
void sim_nvm3_power_cycle(void);
/// Erases the whole flash area (a factory-new chip); the store must be opened again.
void sim_nvm3_wipe(void);
/// Overwrites one word of the flash area (offset from its start) as damage would.
void sim_nvm3_damage_word(uint32_t offset, uint32_t value);

typedef struct {
  uint64_t word_writes;      ///< words programmed since start
  uint64_t page_erases;      ///< pages erased since start
  uint64_t repacks;          ///< pages repacked since the store was opened
  uint32_t live_objects;     ///< objects and counters stored
  uint32_t repaired_pages;   ///< at the last open: pages with damage or an unfinished step
  uint32_t damaged_records;  ///< at the last open: records skipped as damaged
} SimNvm3Stats;

void sim_nvm3_get_stats(SimNvm3Stats* stats);

#ifdef __cplusplus
}
#endif

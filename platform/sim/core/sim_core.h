/// Simulation controls of the simulated core, for the board program and tests (the firmware never
/// includes this header). Callable from any host thread unless a function says otherwise.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Exit status of the process when the firmware halts after a crash report.
#define SIM_CORE_CRASH_EXIT_STATUS 70

/// Runs `fn(arg)` on the interrupt context in handler mode with IPSR = `exception_number` (IRQn +
/// 16 for a device interrupt), once no thread masks interrupts, and returns when it is done. This
/// is how tests exercise "...FromISR" paths.
/// Misuse (abort): a call from the interrupt context itself, or from a thread that masks
/// interrupts (it would wait for itself); `exception_number` 0 or above 16 + 95.
void sim_core_run_as_handler(uint32_t exception_number, void (*fn)(void*), void* arg);

/// Whether CoreDebug->DHCSR reports a debugger (C_DEBUGEN). Off at start.
void sim_core_set_debugger_attached(bool attached);

/// Whether the final halt after a crash keeps the process alive (blocked for a debugger) instead
/// of exiting with SIM_CORE_CRASH_EXIT_STATUS. Off at start.
void sim_core_set_halt_on_crash(bool halt);

/// Switches the core from the reset model (one context: masking only sets the register) to the
/// multi-threaded model (masking owns the core). The kernel calls it when its scheduler starts,
/// and clears the calling context's PRIMASK and BASEPRI then, as the first task starts with
/// interrupts enabled. Programs that use the core without the kernel call it themselves.
void sim_core_mark_scheduler_started(void);

/// Returns true once the core has entered the crashed state (a masking thread took the core by
/// force); it leaves it when that thread unmasks again.
bool sim_core_is_crashed(void);

/// Returns the core cycles (SystemCoreClock) that correspond to `ns` nanoseconds.
uint64_t sim_core_ns_to_cycles(uint64_t ns);

#ifdef __cplusplus
}
#endif

/// Kernel and time: context tests, scheduler locking, ticks and delays. The tick runs at 1000 Hz,
/// so one tick is one millisecond.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "qoro/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/// True in an interrupt handler; otherwise true when the scheduler has started and interrupts
/// are masked. Before the scheduler starts, masking is ignored.
bool qoro_kernel_is_irq_or_masked(void);
/// True in an interrupt handler or with interrupts masked, whether or not the scheduler runs.
bool qoro_kernel_is_irq_or_masked_raw(void);
/// True while the scheduler is running (not before it starts, not while it is suspended).
bool qoro_kernel_is_running(void);
/// Suspends the scheduler. Returns 1 if it was suspended already, 0 if this call suspended it,
/// -1 before the scheduler starts. Misuse: interrupt or masked context.
int32_t qoro_kernel_lock(void);
/// Restores the state `lock` (a result of qoro_kernel_lock): 1 suspends and returns 1; 0 resumes
/// and returns 0 if the scheduler then runs; -1 otherwise. Misuse: interrupt or masked context.
int32_t qoro_kernel_restore_lock(int32_t lock);
/// 1000.
uint32_t qoro_kernel_get_tick_frequency(void);
/// The tick count (any context).
uint32_t qoro_get_tick(void);
/// Milliseconds to ticks: the identity.
uint32_t qoro_ms_to_ticks(uint32_t milliseconds);
/// 0 yields; otherwise blocks for `ticks`. Misuse: interrupt or masked context, the idle task.
void qoro_delay_tick(uint32_t ticks);
/// Waits at least `milliseconds` full milliseconds (busy-waits in an interrupt, masked, or
/// before the scheduler runs).
void qoro_delay_ms(uint32_t milliseconds);
/// Busy-waits `microseconds`.
void qoro_delay_us(uint32_t microseconds);

#ifdef __cplusplus
}
#endif

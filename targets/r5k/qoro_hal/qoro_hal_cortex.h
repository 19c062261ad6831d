/// The processor's cycle counter: busy waiting and cycle-counter timers. Any context.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t start;  ///< cycle counter at creation
  uint32_t value;  ///< duration in cycles
} QoroHalCortexTimer;

/// Enables the trace unit and the debug monitor; starts the cycle counter from 0.
void qoro_hal_cortex_init_early(void);
/// Busy-waits `us` microseconds. Misuse: `us` at or above 2^32 / cycles per µs.
void qoro_hal_cortex_delay_us(uint32_t us);
/// A timer of `timeout_us`. Misuse: as qoro_hal_cortex_delay_us.
QoroHalCortexTimer qoro_hal_cortex_timer_get(uint32_t timeout_us);
/// True once the timer's duration has passed (unsigned wrap-around safe).
bool qoro_hal_cortex_timer_is_expired(QoroHalCortexTimer timer);

#ifdef __cplusplus
}
#endif

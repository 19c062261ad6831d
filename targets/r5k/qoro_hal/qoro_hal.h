/// Hardware layer start-up: the early part before the kernel starts, the rest on the start-up
/// thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/// Cycle counter, clock variable, bus, µDMA, pin resources (early), kernel glue.
void qoro_hal_init_early(void);
/// Memory, clock tree, random numbers, serial control, interrupts, pin resources, PWM, and the
/// TLS library's platform set-up.
void qoro_hal_init(void);

#ifdef __cplusplus
}
#endif

/// Hardware layer start-up: the early part before the kernel starts, the rest on the start-up
/// thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/// Before the kernel starts, on the reset thread: cycle counter, clock variable, bus, µDMA, pin
/// resources (GPIO clocks, pad selection, input pins), kernel glue. Misuse (crash): a second
/// call (the GPIO clocks are already on).
void qoro_hal_init_early(void);
/// On the start-up thread, after qoro_hal_init_early: memory, clock tree, random numbers, serial
/// control, interrupts (fault exceptions, division trap), pin interrupts, LED PWM, and the TLS
/// library's platform set-up. Misuse (crash): a second call, a vendor clock call failing.
void qoro_hal_init(void);

#ifdef __cplusplus
}
#endif

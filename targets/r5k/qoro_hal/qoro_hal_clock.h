/// The clock tree: the core clock on the SoC PLL at 180 MHz, the interface PLL at 160 MHz for
/// the QSPI flash controller, and the 1 kHz system tick. Called once each by the hardware
/// layer's start-up (qoro_hal.h); not for interrupt context.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/// Recomputes the core clock variable (SystemCoreClock) from the current clock selects.
void qoro_hal_clock_init_early(void);

/// Switches the core to the ULP reference clock, applies the board's clock set-up, sets the SoC
/// PLL to 180 MHz and runs the core from it, starts the 1 kHz system tick, sets the interface
/// PLL to 160 MHz and clocks the QSPI flash controller from it, gives the system tick the
/// lowest priority and logs "Init OK". Misuse (crash): any vendor clock call failing.
void qoro_hal_clock_init(void);

#ifdef __cplusplus
}
#endif

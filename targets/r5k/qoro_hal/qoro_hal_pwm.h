/// The status LED's PWM: three channels of the motor-control PWM unit (red 0, green 2, blue 3)
/// at 3 kHz, driving the LED pins in function 10 while started.
///
/// The status lights thread is the only caller after start-up (no locking here); not for
/// interrupt context. Init runs once, from the hardware layer's start-up.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Enables the unit's clock and sets the three channels up: 3 kHz period, independent outputs
/// active high, duty 0, free-running counters. Misuse (crash): a second call (the clock is on),
/// a vendor call failing.
void qoro_hal_pwm_init(void);
/// Starts the channels and hands the LED pins to them (push-pull, high speed, function 10).
/// Misuse (crash): before init, a vendor call failing.
void qoro_hal_pwm_start(void);
/// Releases the LED pins (inputs: the LED goes dark), stops the channels and resets their
/// counters. Misuse (crash): before init, a vendor call failing.
void qoro_hal_pwm_stop(void);
/// Sets the duty cycles: each channel's duty = value × period / 256. Misuse (crash): before init.
void qoro_hal_pwm_set_rgb(uint8_t r, uint8_t g, uint8_t b);

#ifdef __cplusplus
}
#endif

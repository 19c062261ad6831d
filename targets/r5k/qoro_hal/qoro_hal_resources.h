/// The board's pin resources: every pin the firmware uses, the table of the eight button and
/// switch inputs, and the start-up of the pin hardware (GPIO clocks, pad selection, input pins,
/// the priorities of the pin interrupts).
///
/// The pins and the input table are constants owned by this module; callers keep pointers to
/// them for ever. The start-up functions are called once, by the hardware layer's start-up
/// (qoro_hal.h), never from interrupt context.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qoro_hal/qoro_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

// Host link (USART0, function 2).
extern const GpioPin gpio_usart0_tx;   ///< HP 54
extern const GpioPin gpio_usart0_rx;   ///< HP 55
extern const GpioPin gpio_usart0_rts;  ///< HP 53
extern const GpioPin gpio_usart0_cts;  ///< HP 56
/// ULP 1: the sync request line shared with the host (open-drain, idles high).
extern const GpioPin gpio_u5_irq;
// Log output (ULP UART on HP pins, function 9; routed by ULP pins 2 and 3, function 3).
extern const GpioPin gpio_ulp_uart_tx;  ///< HP 9
extern const GpioPin gpio_ulp_uart_rx;  ///< HP 8
extern const GpioPin gpio_ulp_2;        ///< ULP 2
extern const GpioPin gpio_ulp_i_3;      ///< ULP 3
// UART1 (ULP pins, function 6; internal routes on HP 75 (function 9) and HP 72 (function 6)).
extern const GpioPin gpio_uart1_tx;    ///< ULP 11
extern const GpioPin gpio_uart1_rx;    ///< ULP 8
extern const GpioPin gpio_i_uart1_tx;  ///< HP 75
extern const GpioPin gpio_i_uart1_rx;  ///< HP 72
// Rotary encoder (ULP pins, function 6; internal routes to the QEI on HP 73/74, function 3).
extern const GpioPin gpio_encoder_a;    ///< ULP 9
extern const GpioPin gpio_encoder_b;    ///< ULP 10
extern const GpioPin gpio_i_encoder_a;  ///< HP 73
extern const GpioPin gpio_i_encoder_b;  ///< HP 74
// Status LED (function 10).
extern const GpioPin gpio_pwm_red;    ///< HP 7
extern const GpioPin gpio_pwm_green;  ///< HP 11
extern const GpioPin gpio_pwm_blue;   ///< HP 15
// Buttons and switch positions (active low).
extern const GpioPin gpio_sw_ok;           ///< UULP 1
extern const GpioPin gpio_sw_start_pause;  ///< UULP 2
extern const GpioPin gpio_sw_back;         ///< UULP 3
extern const GpioPin gpio_sw_off;          ///< UULP 0
extern const GpioPin gpio_sw_busy;         ///< HP 50
extern const GpioPin gpio_sw_settings;     ///< HP 51
extern const GpioPin gpio_sw_status;       ///< ULP 7
extern const GpioPin gpio_sw_apps;         ///< ULP 6

// The kinds of input behind the input pins (one byte each; also the values of the input
// service's events).
typedef enum : uint8_t {
  InputDeviceButton = 0,
  InputDeviceSwitch = 1,
  InputDeviceEncoder = 2,
  InputDeviceMAX = 3,
} InputDevice;

typedef enum : uint8_t {
  InputButtonOk = 0,
  InputButtonBack = 1,
  InputButtonStart = 2,
  InputButtonMAX = 3,
} InputButton;

typedef enum : uint8_t {
  InputSwitchPositionBusy = 0,
  InputSwitchPositionStatus = 1,
  InputSwitchPositionOff = 2,
  InputSwitchPositionApps = 3,
  InputSwitchPositionSettings = 4,
  InputSwitchPositionMAX = 5,
} InputSwitchPosition;

/// One button or switch input. All inputs are active low (level 0 = pressed / selected).
typedef struct {
  const GpioPin* gpio;
  const char* name;
  GpioCondition cond;  ///< the interrupt edge(s) the input service listens to
  InputDevice device;
  union {
    InputButton button;       ///< device Button
    InputSwitchPosition pos;  ///< device Switch
  };
} InputPin;

/// The eight inputs, in this order: Ok, Back, Start/Pause (buttons, both edges), Switch Busy,
/// Switch Status, Switch Off, Switch Apps, Switch Settings (falling edge).
extern const InputPin input_pins[];
extern const size_t input_pins_count;  ///< 8

/// Early start-up (before the kernel starts): enables the HP and ULP GPIO clocks, writes the
/// board's pad-selection words and configures the input pins
/// (qoro_hal_resources_init_input_pins). Misuse (crash): a second call (the clocks are on).
void qoro_hal_resources_init_early(void);

/// Configures the eight input pins as inputs, low speed, pull-up on HP and ULP pins, no pull on
/// UULP pins. Returns nothing; never fails.
void qoro_hal_resources_init_input_pins(void);

/// Start-up on the start-up thread: gives the pin interrupts (HP 52..59, ULP 18, UULP 21)
/// pre-emption priority 5 and enables them; logs "Init OK".
void qoro_hal_resources_init(void);

#ifdef __cplusplus
}
#endif

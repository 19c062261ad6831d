/// GPIO: pin configuration (mode, pull, speed, multiplexer function), reading, open-drain
/// writing and edge interrupts with per-pin callbacks, over the chip's three pin domains:
/// high-power (HP), ultra-low-power (ULP) and the always-on UULP pins.
///
/// Pins are constants (the board's pin table is in qoro_hal_resources.h); callers pass pointers
/// to them and the interrupt slots keep the pointer. Slots: 8 for HP pins (one interrupt each,
/// 52..59), 8 for ULP pins (sharing interrupt 18), and one per UULP pin 0..3 (interrupt 21).
///
/// Threads: configuration, read and write may be called from any thread; configuration and slot
/// changes run in critical sections. Interrupt context: `qoro_hal_gpio_read`,
/// `qoro_hal_gpio_write_open_drain` and `qoro_hal_gpio_remove_int_callback` (a callback may
/// remove its own slot). Callbacks run in interrupt context at pre-emption priority 5, one at a
/// time, and may only signal threads (an event-loop custom event, a thread flag, a queue put
/// without waiting). A slot's interrupt is acknowledged after its callback returns.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  GpioTypeHp = 0,
  GpioTypeUlp = 1,
  GpioTypeUulp = 2,
} GpioType;

/// A pin: its domain and its number within the domain.
typedef struct {
  GpioType type;
  uint8_t pin;
} GpioPin;

typedef enum : uint8_t {
  GpioModeInput = 0,
  GpioModeOutputPushPull = 1,
  GpioModeOutputOpenDrain = 2,
} GpioMode;

/// UULP pins accept only GpioPullNo.
typedef enum : uint8_t {
  GpioPullNo = 0,
  GpioPullUp = 1,
  GpioPullDown = 2,
} GpioPull;

typedef enum : uint8_t {
  GpioSpeedLow = 0,
  GpioSpeedHigh = 1,
} GpioSpeed;

typedef enum : uint8_t {
  GpioConditionRise = 0,
  GpioConditionFall = 1,
  GpioConditionRiseFall = 2,
} GpioCondition;

/// Pin multiplexer function 0..15, with the names this board uses.
typedef enum : uint8_t {
  GpioAltFnUnused = 0,
  GpioAltFn1 = 1,
  GpioAltFn2 = 2,
  GpioAltFn3 = 3,
  GpioAltFn4 = 4,
  GpioAltFn5 = 5,
  GpioAltFn6 = 6,
  GpioAltFn7 = 7,
  GpioAltFn8 = 8,
  GpioAltFn9 = 9,
  GpioAltFn10 = 10,
  GpioAltFn11 = 11,
  GpioAltFn12 = 12,
  GpioAltFn13 = 13,
  GpioAltFn14 = 14,
  GpioAltFn15 = 15,
  GpioAltFn2USART0_TX = 2,
  GpioAltFn2USART0_RX = 2,
  GpioAltFn2USART0_RTS = 2,
  GpioAltFn2USART0_CTS = 2,
  GpioAltFn2USART0_CLK = 2,
  GpioAltFn3ULP_UART_RX = 3,
  GpioAltFn3ULP_UART_TX = 3,
  GpioAltFn3QEI_PHA = 3,
  GpioAltFn3QEI_PHB = 3,
  GpioAltFn6SOCPERH_ON_ULP_GPIO_8 = 6,
  GpioAltFn6SOCPERH_ON_ULP_GPIO_9 = 6,
  GpioAltFn6SOCPERH_ON_ULP_GPIO_10 = 6,
  GpioAltFn6SOCPERH_ON_ULP_GPIO_11 = 6,
  GpioAltFn6UART1_RX = 6,
  GpioAltFn9ULPPERH_ON_SOC_GPIO_2 = 9,
  GpioAltFn9ULPPERH_ON_SOC_GPIO_3 = 9,
  GpioAltFn9UART1_TX = 9,
  GpioAltFn10PWM_0H = 10,
  GpioAltFn10PWM_2H = 10,
  GpioAltFn10PWM_3H = 10,
} GpioAltFn;

/// A pin interrupt callback; runs in interrupt context.
typedef void (*GpioExtiCallback)(void* context);

/// Configures `pin` in a critical section: pad (receive enabled, `pull`, `speed`, default drive
/// strength), multiplexer function `alt_fn`, then the direction: Input → input; push-pull →
/// output; open-drain → input with the output value preset to 0 (see write_open_drain).
/// Misuse (crash): null pin, unknown domain or mode, a UULP pin with a pull other than
/// GpioPullNo, a pin number outside its domain.
void qoro_hal_gpio_init_ex(
    const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn);

/// qoro_hal_gpio_init_ex with GpioAltFnUnused. Misuse: as init_ex.
void qoro_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed);

/// qoro_hal_gpio_init with no pull and low speed. Misuse: as init_ex.
void qoro_hal_gpio_init_simple(const GpioPin* pin, GpioMode mode);

/// Open-drain write: `state` false drives the pin low (direction output, value 0); `state` true
/// releases it (direction input), so the line reads whatever the other side or a pull-up
/// makes of it. Misuse (crash): null pin, unknown domain.
void qoro_hal_gpio_write_open_drain(const GpioPin* pin, bool state);

/// Returns the pin's input level (true = high). Misuse (crash): null pin, unknown domain.
bool qoro_hal_gpio_read(const GpioPin* pin);

/// Selects which ULP peripheral function (0..7) the ULP pin `ulp_gpio` presents to the HP side.
/// Misuse (crash): null pin, a pin that is not a ULP pin, a function above 7.
void qoro_hal_gpio_enable_ulp_on_hp(const GpioPin* ulp_gpio, GpioAltFn alt_fn);

/// Calls `callback(context)` in interrupt context on the edge(s) `condition` of `pin`. HP and
/// ULP pins take the first free slot of their domain; UULP pins 0..3 have one slot each.
/// Misuse (crash): null pin or callback, no free slot (a ninth HP or ULP pin), a UULP pin above
/// 3 or one whose slot is taken, a pin that already has a slot.
void qoro_hal_gpio_add_int_callback(const GpioPin* pin,
                                    GpioCondition condition,
                                    GpioExtiCallback callback,
                                    void* context);

/// Masks and clears the slot of `pin`; the slot is free for the next add. May be called from
/// the pin's own callback. Misuse (crash): null pin, a pin without a slot.
void qoro_hal_gpio_remove_int_callback(const GpioPin* pin);

#ifdef __cplusplus
}
#endif

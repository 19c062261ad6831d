// The status LED's PWM over the motor-control PWM unit.
#include "qoro_hal/qoro_hal_pwm.h"

#include <core_cm4.h>
#include <si917_device.h>

#include "qoro/core/check.h"
#include "qoro_hal/qoro_hal_bus.h"
#include "qoro_hal/qoro_hal_resources.h"

namespace {

constexpr uint32_t kPwmHz = 3000;
constexpr uint8_t kChannelRed = 0;
constexpr uint8_t kChannelGreen = 2;
constexpr uint8_t kChannelBlue = 3;
constexpr uint8_t kChannels[] = {kChannelRed, kChannelGreen, kChannelBlue};
// Same red, green, blue order as kChannels.
constexpr const GpioPin* kLedPins[] = {&gpio_pwm_red, &gpio_pwm_green, &gpio_pwm_blue};
constexpr int kUnitControlWrites = 3;

// Also the initialised flag that every other call checks; set only as init's last step, after all
// checks have passed.
uint32_t pwm_period = 0;  // counter ticks per PWM period; 0 until init

// Scales 0..255 onto the period, truncating, and never reaches the full period: with 60000 ticks,
// 255 gives 59765 and 128 gives 30000.
uint32_t duty_of(uint8_t value) { return static_cast<uint32_t>(value) * pwm_period / 256U; }

}  // namespace

extern "C" void qoro_hal_pwm_init(void) {
  qoro_hal_bus_enable(QoroHalBusMCPWM_PCLK);
  qoro_check(mcpwm_set_output_polarity(MCPWM, 1, 1) == RSI_OK);
  // At 180 MHz this is 60000 ticks; the 16-bit period limits it to 0xFFFF, so a core clock above
  // 196605000 Hz fails the check.
  const uint32_t period = SystemCoreClock / kPwmHz;
  qoro_check(period > 0 && period <= 0xFFFFU);
  for (uint8_t channel : kChannels) {
    qoro_check(mcpwm_set_time_period(MCPWM, channel, static_cast<uint16_t>(period), 0) == RSI_OK);
    mcpwm_set_output_mode(MCPWM, MCPWM_OUTPUT_INDEPENDENT, channel);
    // Duty starts at 0, so starting before any qoro_hal_pwm_set_rgb leaves the LED dark.
    MCPWM->PWM_DUTYCYCLE_REG_WR_VALUE[channel] = 0;
    mcpwm_set_base_timer_mode(MCPWM, TMR_FREE_RUN_MODE, channel);
  }
  for (uint8_t channel : kChannels) {
    qoro_check(mcpwm_period_control_config(MCPWM, 0, 0, channel) == RSI_OK);
  }
  for (int i = 0; i < kUnitControlWrites; i++) {
    MCPWM->PWM_CTRL_A = 1;
    MCPWM->PWM_CTRL_B = 1;
  }
  pwm_period = period;
}

extern "C" void qoro_hal_pwm_start(void) {
  qoro_check(pwm_period != 0);
  for (uint8_t channel : kChannels) {
    // Clearing the override lets each channel's own waveform reach its output.
    MCPWM->PWM_OP_OVERRIDE_CTRL[channel] &= ~MCPWM_OVERRIDE_ENABLE;
  }
  for (uint8_t channel : kChannels) {
    qoro_check(mcpwm_start(MCPWM, channel) == RSI_OK);
  }
  // The pins are handed over only after the channels are running.
  for (const GpioPin* pin : kLedPins) {
    qoro_hal_gpio_init_ex(pin, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn10);
  }
}

extern "C" void qoro_hal_pwm_stop(void) {
  qoro_check(pwm_period != 0);
  // The pins go back to input before the channels stop.
  for (const GpioPin* pin : kLedPins) {
    qoro_hal_gpio_init_simple(pin, GpioModeInput);
  }
  for (uint8_t channel : kChannels) {
    qoro_check(mcpwm_stop(MCPWM, channel) == RSI_OK);
    mcpwm_counter_reset(MCPWM, channel);
  }
}

extern "C" void qoro_hal_pwm_set_rgb(uint8_t r, uint8_t g, uint8_t b) {
  qoro_check(pwm_period != 0);
  MCPWM->PWM_DUTYCYCLE_REG_WR_VALUE[kChannelRed] = duty_of(r);
  MCPWM->PWM_DUTYCYCLE_REG_WR_VALUE[kChannelGreen] = duty_of(g);
  MCPWM->PWM_DUTYCYCLE_REG_WR_VALUE[kChannelBlue] = duty_of(b);
}

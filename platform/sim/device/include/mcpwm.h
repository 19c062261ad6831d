// The simulated motor-control PWM unit (MCPWM): four channels, each with a time period, a
// counter start value, a duty cycle, a pre-scaler and a free-running counter, plus the output
// override and polarity controls, and the vendor's `mcpwm_` functions the firmware calls.
//
// The unit answers only while its clock (QoroHalBusMCPWM_PCLK, M4CLK register 2) runs: without
// it, writes are lost and reads return 0. A channel's output is active for duty / period of
// each period while it runs and its output override is off (override is on at reset).
//
// Registers, functions and knobs may be used from any thread or interrupt handler. Observers run
// with the model's lock held and must not call into this model.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "clock.h"
#include "sim_register.h"

uint32_t sim_mcpwm_read(uint32_t device, uint32_t offset);
void sim_mcpwm_write(uint32_t device, uint32_t offset, uint32_t value);

constexpr unsigned SIM_MCPWM_CHANNELS = 4;

struct MCPWM_Type {
  SimRegisterArray<SIM_MCPWM_CHANNELS> PWM_TIME_PRD_WR_REG;         // 0x00 + 4n period
  SimRegisterArray<SIM_MCPWM_CHANNELS> PWM_TIME_PRD_CNTR_WR_REG;    // 0x10 + 4n counter start
  SimRegisterArray<SIM_MCPWM_CHANNELS> PWM_DUTYCYCLE_REG_WR_VALUE;  // 0x20 + 4n duty
  SimRegisterArray<SIM_MCPWM_CHANNELS> PWM_TIME_PRD_STS_REG;        // 0x30 + 4n counter (RO)
  SimRegisterArray<SIM_MCPWM_CHANNELS> PWM_TIME_PRD_PARAM_REG;      // 0x40 + 4n, bits below
  SimRegister PWM_CTRL_A;                                           // 0x50 unit control word
  SimRegister PWM_CTRL_B;                                           // 0x54 unit control word
  SimRegisterArray<SIM_MCPWM_CHANNELS> PWM_OP_OVERRIDE_CTRL;        // 0x60 + 4n, bit 0 override
  SimRegister PWM_OUTPUT_POLARITY;  // 0x70 bit 0 low side, bit 1 high side (1 = active high)
  SimRegister PWM_CHANNEL_RUN;      // 0x74 read: bit n = channel n runs
};

// PWM_TIME_PRD_PARAM_REG fields.
constexpr uint32_t MCPWM_PARAM_PRE_SCALE_MASK = 0xFU;  // counter clock = PCLK / 2^pre-scale
constexpr uint32_t MCPWM_PARAM_POST_SCALE_POS = 4;
constexpr uint32_t MCPWM_PARAM_POST_SCALE_MASK = 0xFU << MCPWM_PARAM_POST_SCALE_POS;
constexpr uint32_t MCPWM_PARAM_BASE_MODE_POS = 8;
constexpr uint32_t MCPWM_PARAM_BASE_MODE_MASK = 0x7U << MCPWM_PARAM_BASE_MODE_POS;
constexpr uint32_t MCPWM_PARAM_INDEPENDENT = 1U << 12;
constexpr uint32_t MCPWM_OVERRIDE_ENABLE = 1U << 0;

extern MCPWM_Type sim_mcpwm_registers;
#define MCPWM (&sim_mcpwm_registers)

constexpr int MCPWM_IRQn = 48;

// Base timer modes.
#define TMR_FREE_RUN_MODE 0
#define TMR_SINGLE_EVENT_MODE 1
#define TMR_DOWN_COUNT_MODE 2
#define TMR_UP_DOWN_MODE 3
// Output modes.
#define MCPWM_OUTPUT_COMPLEMENTARY false
#define MCPWM_OUTPUT_INDEPENDENT true

#ifdef __cplusplus
extern "C" {
#endif

/// Sets the output polarity of the low and high sides (1 = active high). Returns RSI_OK.
rsi_error_t mcpwm_set_output_polarity(MCPWM_Type* mcpwm, uint8_t polarity_l, uint8_t polarity_h);
/// Sets `channel`'s time period and the counter's start value. Returns RSI_OK, or
/// INVALID_PARAMETERS for a channel above 3.
rsi_error_t mcpwm_set_time_period(MCPWM_Type* mcpwm,
                                  uint8_t channel,
                                  uint16_t period,
                                  uint16_t counter_start);
/// Independent (true) or complementary (false) outputs for `channel`.
void mcpwm_set_output_mode(MCPWM_Type* mcpwm, bool independent, uint8_t channel);
/// One of the TMR_ modes for `channel`'s base timer.
void mcpwm_set_base_timer_mode(MCPWM_Type* mcpwm, uint8_t mode, uint8_t channel);
/// The period's post-scaler and the counter's pre-scaler (0..15 each) of `channel`. Returns
/// RSI_OK or INVALID_PARAMETERS.
rsi_error_t mcpwm_period_control_config(MCPWM_Type* mcpwm,
                                        uint32_t post_scale,
                                        uint32_t pre_scale,
                                        uint8_t channel);
/// Starts or stops `channel`'s counter. Returns RSI_OK or INVALID_PARAMETERS.
rsi_error_t mcpwm_start(MCPWM_Type* mcpwm, uint8_t channel);
rsi_error_t mcpwm_stop(MCPWM_Type* mcpwm, uint8_t channel);
/// Sets `channel`'s counter to 0.
void mcpwm_counter_reset(MCPWM_Type* mcpwm, uint8_t channel);

#ifdef __cplusplus
}
#endif

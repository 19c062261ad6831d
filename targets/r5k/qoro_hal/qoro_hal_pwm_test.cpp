// The status LED's PWM on the simulated PWM unit and pins.
#include "qoro_hal/qoro_hal_pwm.h"

#include <mutex>

#include "platform/sim/device/sim_gpio.h"
#include "platform/sim/device/sim_mcpwm.h"
#include "qoro_hal/qoro_hal_resources.h"
#include "tests/harness/qoro_test.h"

namespace {

constexpr unsigned kRed = 0;
constexpr unsigned kGreen = 2;
constexpr unsigned kBlue = 3;
// Assumes a 180 MHz core clock: 60000 ticks per 3 kHz period.
constexpr uint32_t kPeriod = 180000000 / 3000;
const GpioPin* const kLedPins[] = {&gpio_pwm_red, &gpio_pwm_green, &gpio_pwm_blue};

class QoroHalPwm : public ::testing::Test {
 protected:
  // Init runs once for the whole suite, under call_once, because a second init is fatal.
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] { qoro_test_run([] { qoro_hal_pwm_init(); }); });
  }
};

TEST_F(QoroHalPwm, InitSetsTheLedChannelsTo3kHzAndDutyZero) {
  for (unsigned channel : {kRed, kGreen, kBlue}) {
    SCOPED_TRACE(channel);
    const SimMcpwmChannel state = sim_mcpwm_channel(channel);
    EXPECT_EQ(state.period, kPeriod);
    EXPECT_EQ(state.duty, 0U);
    EXPECT_FALSE(state.running);
  }
  // Channel 1 lies between red and green but is never configured.
  EXPECT_EQ(sim_mcpwm_channel(1).period, 0U);  // the unused channel is left alone
  EXPECT_EQ(MCPWM->PWM_CTRL_A, 1U);
  EXPECT_EQ(MCPWM->PWM_CTRL_B, 1U);
}

TEST_F(QoroHalPwm, DutyIsValueTimesPeriodOver256) {
  struct Case {
    uint8_t r, g, b;
    uint32_t red, green, blue;
  };
  // Expected duties are value × 60000 / 256, truncated: 1 gives 234 (234.375), 127 gives 29765 and
  // 2 gives 468.
  const Case cases[] = {
      {0, 1, 255, 0, 234, 59765},
      {128, 127, 2, 30000, 29765, 468},
      {255, 0, 1, 59765, 0, 234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.r) << " " << int(c.g) << " " << int(c.b));
    qoro_test_run([&] { qoro_hal_pwm_set_rgb(c.r, c.g, c.b); });
    EXPECT_EQ(sim_mcpwm_channel(kRed).duty, c.red);
    EXPECT_EQ(sim_mcpwm_channel(kGreen).duty, c.green);
    EXPECT_EQ(sim_mcpwm_channel(kBlue).duty, c.blue);
  }
}

TEST_F(QoroHalPwm, StartDrivesTheLedPinsAndStopReleasesThem) {
  qoro_test_run([] {
    // Duties are set before start, so the outputs show them at once.
    qoro_hal_pwm_set_rgb(200, 100, 1);
    qoro_hal_pwm_start();
  });
  for (const GpioPin* pin : kLedPins) {
    const SimGpioPinState state = sim_gpio_pin_state(SimGpioDomainHp, pin->pin);
    EXPECT_TRUE(state.driving);
    EXPECT_EQ(state.function, 10);
    EXPECT_TRUE(state.slew_fast);
    EXPECT_EQ(state.pull, 0);
  }
  // The board sees the duty cycles on the firmware's scale.
  EXPECT_EQ(sim_mcpwm_output_level(kRed), 200U);
  EXPECT_EQ(sim_mcpwm_output_level(kGreen), 100U);
  EXPECT_EQ(sim_mcpwm_output_level(kBlue), 1U);

  qoro_test_run([] { qoro_hal_pwm_stop(); });
  for (const GpioPin* pin : kLedPins) {
    EXPECT_FALSE(sim_gpio_pin_state(SimGpioDomainHp, pin->pin).driving);
  }
  // After stop each channel is halted with its counter reset to 0 and its output low.
  for (unsigned channel : {kRed, kGreen, kBlue}) {
    SCOPED_TRACE(channel);
    EXPECT_FALSE(sim_mcpwm_channel(channel).running);
    EXPECT_EQ(sim_mcpwm_channel(channel).counter, 0U);
    EXPECT_EQ(sim_mcpwm_output_level(channel), 0U);
  }
}

// A plain TEST outside the fixture, so init has not run here, and each call checks pwm_period
// first.
TEST(QoroHalPwmDeathTest, UseBeforeInitIsFatal) {
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_hal_pwm_set_rgb(1, 2, 3); }), "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_hal_pwm_start(); }), "qoro_check failed");
}

}  // namespace

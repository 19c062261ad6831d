// The clock tree on the simulated clock controller.
#include "qoro_hal/qoro_hal_clock.h"

#include "core_cm4.h"
#include "platform/sim/device/sim_clock.h"
#include "tests/harness/qoro_test.h"

namespace {

TEST(QoroHalClock, InitEarlyRecomputesTheCoreClock) {
  // SystemCoreClock is a global shared across tests, so it is saved, set to 12345 and restored;
  // the check proves init_early overwrote it.
  const uint32_t saved = SystemCoreClock;
  SystemCoreClock = 12345;
  qoro_test_run([] { qoro_hal_clock_init_early(); });
  EXPECT_EQ(SystemCoreClock, sim_clock_core_hz());
  SystemCoreClock = saved;
}

TEST(QoroHalClock, InitRunsTheCoreAt180MHzWithA1kHzTick) {
  // The log is drained before the run so the search below looks at the init's output.
  qoro_test_take_log();
  qoro_test_run([] { qoro_hal_clock_init(); });
  EXPECT_EQ(SystemCoreClock, 180000000U);
  EXPECT_EQ(sim_clock_core_hz(), 180000000U);
  EXPECT_EQ(sim_clock_soc_pll_hz(), 180000000U);
  EXPECT_EQ(sim_clock_intf_pll_hz(), 160000000U);
  EXPECT_EQ(sim_clock_qspi_hz(), 160000000U);
  // At 180 MHz a 1 kHz tick needs 180000 cycles, so LOAD holds 179999.
  EXPECT_EQ(SysTick->LOAD, 180000000U / 1000U - 1U);
  const uint32_t ctrl_bits =
      SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
  EXPECT_EQ(SysTick->CTRL & ctrl_bits, ctrl_bits);
  // 15 is the lowest priority the clock init encodes for the system tick.
  EXPECT_EQ(NVIC_GetPriority(SysTick_IRQn), 15U);
  EXPECT_NE(qoro_test_take_log().find("[I][QoroHalClock] \x1b[0mInit OK\r\n"), std::string::npos);
}

TEST(QoroHalClockDeathTest, FailingVendorCallIsFatal) {
  // The init makes five vendor calls: core to the reference clock, SoC PLL, core to the PLL,
  // interface PLL, QSPI clock.
  for (int successful_calls = 0; successful_calls < 5; successful_calls++) {
    // successful_calls from 0 to 4 makes each of the five vendor calls fail in turn, and every
    // failure must end in a qoro_check crash.
    SCOPED_TRACE(successful_calls);
    EXPECT_QORO_CRASH(qoro_test_run([&] {
                        sim_clock_fail_call_after(successful_calls);
                        qoro_hal_clock_init();
                      }),
                      "qoro_check failed");
  }
}

}  // namespace

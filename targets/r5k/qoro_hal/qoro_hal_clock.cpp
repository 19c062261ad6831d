// The clock tree and the system tick.
#include "qoro_hal/qoro_hal_clock.h"

#include <core_cm4.h>
#include <si917_device.h>

#include "qoro/core/check.h"
#include "qoro/core/log.h"

namespace {

constexpr const char* kTag = "QoroHalClock";
constexpr uint32_t kReferenceHz = 40000000;
constexpr uint32_t kSocPllHz = 180000000;
constexpr uint32_t kIntfPllHz = 160000000;
constexpr uint32_t kTickHz = 1000;
constexpr uint32_t kSysTickLowestPriority = 15;
constexpr uint32_t kQspiDivider = 1;

// The board's clock set-up: both PLLs take the 40 MHz crystal as reference with fast lock, the
// SoC clock path runs undivided, and the ULP reference clock is the crystal.
constexpr uint32_t kPllReferenceCrystalFastLock = 0x00000011;
constexpr uint32_t kSocClockUndivided = 0x00000000;
constexpr uint32_t kUlpReferenceCrystal = 0x00000002;
// ULP configuration: keep the ULP reference clock running while the core sleeps.
constexpr uint32_t kUlpReferenceClockAlwaysOn = 1U << 5;

// Clocks the QSPI flash controller from the interface PLL. On the chip this runs from RAM: it
// changes the clock of the flash the code is fetched from.
void qspi_flash_clk_config() {
  qoro_check(RSI_CLK_QspiClkConfig(M4CLK, QSPI_INTFPLLCLK, false, false, kQspiDivider) == RSI_OK);
}

}  // namespace

extern "C" void qoro_hal_clock_init_early(void) { SystemCoreClockUpdate(); }

extern "C" void qoro_hal_clock_init(void) {
  qoro_check(RSI_CLK_M4SocClkConfig(M4CLK, M4_ULPREFCLK, 0) == RSI_OK);

  M4CLK->CLK_CONFIG_REG1 = kPllReferenceCrystalFastLock;
  M4CLK->CLK_CONFIG_REG4 = kSocClockUndivided;
  ULPCLK->ULP_REF_CLK_REG = kUlpReferenceCrystal;

  qoro_check(RSI_CLK_SetSocPllFreq(M4CLK, kSocPllHz, kReferenceHz) == RSI_OK);
  qoro_check(RSI_CLK_M4SocClkConfig(M4CLK, M4_SOCPLLCLK, 0) == RSI_OK);

  SysTick->LOAD = SystemCoreClock / kTickHz - 1U;
  SysTick->VAL = 0;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;

  qoro_check(RSI_CLK_SetIntfPllFreq(M4CLK, kIntfPllHz, kReferenceHz) == RSI_OK);
  qspi_flash_clk_config();

  NVIC_SetPriority(SysTick_IRQn,
                   NVIC_EncodePriority(NVIC_GetPriorityGrouping(), kSysTickLowestPriority, 0));

  ULPCLK->ULP_MISC_CONFIG |= kUlpReferenceClockAlwaysOn;
  QORO_LOG_I(kTag, "Init OK");
}

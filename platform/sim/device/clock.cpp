// The simulated clock controller and the vendor's clock functions.
//
// At reset the boot loader has left the core on the SoC PLL at 180 MHz (the core model's
// SystemCoreClock), the QSPI controller on the 40 MHz reference, and every gateable peripheral
// clock off.
#include <mutex>

#include "core_cm4.h"
#include "sim_clock.h"

// The simulated clock controller keeps one lock-guarded state that the register blocks and the
// vendor clock calls share. Each register field is initialised with the read and write hooks, a
// device number (0 here) and its byte offset, and those hooks decode offsets into the state. The
// vendor calls check their parameters, use up any injected failure, then change a source, a
// divider or a PLL frequency. A change of the core frequency reaches SystemCoreClock only after
// the lock is released, and the query functions let tests read back gate bits and derived rates.
M4CLK_Type sim_m4clk_registers = {
    {sim_clock_read, sim_clock_write, 0, 0x00},
    {sim_clock_read, sim_clock_write, 0, 0x04},
    {sim_clock_read, sim_clock_write, 0, 0x08},
    {sim_clock_read, sim_clock_write, 0, 0x0C},
    {sim_clock_read, sim_clock_write, 0, 0x10},
    {sim_clock_read, sim_clock_write, 0, 0x14},
    {sim_clock_read, sim_clock_write, 0, 0x18},
    {sim_clock_read, sim_clock_write, 0, 0x1C},
    {sim_clock_read, sim_clock_write, 0, 0x20},
    {sim_clock_read, sim_clock_write, 0, 0x24},
};

// Device 1 here; the hooks treat every device number other than 0 as this ULP block.
ULPCLK_Type sim_ulpclk_registers = {
    {sim_clock_read, sim_clock_write, 1, 0x00},
    {sim_clock_read, sim_clock_write, 1, 0x04},
    {sim_clock_read, sim_clock_write, 1, 0x08},
};

namespace {

constexpr uint32_t kM4clk = 0;
constexpr uint32_t kReferenceHz = 40000000;
constexpr uint32_t kPllMinHz = 1000000;
constexpr uint32_t kPllMaxHz = 200000000;
constexpr uint32_t kMaxDivider = 63;

// enabled[0..2] are the three M4CLK gate words, each changed through a set offset and a clear
// offset; enabled[3] is the ULP gate word, written whole.
struct ClockState {
  std::mutex mutex;
  uint32_t enabled[4] = {};
  uint32_t config_reg1 = 0;
  uint32_t config_reg4 = 0;
  uint32_t ulp_ref_clk = 0;
  uint32_t ulp_misc = 0;
  M4_SOC_CLK_SRC_SEL_T core_source = M4_SOCPLLCLK;
  uint32_t core_divider = 1;
  uint32_t soc_pll_hz = 180000000;
  uint32_t intf_pll_hz = 0;
  QSPI_CLK_SRC_SEL_T qspi_source = QSPI_ULPREFCLK;
  uint32_t qspi_divider = 1;
  int fail_countdown = -1;  // calls to let through before one fails; -1: none fails
};

ClockState& C() {
  static ClockState* state = new ClockState;  // never destroyed: threads outlive statics
  return *state;
}

// Any source other than the two PLLs counts as the 40 MHz reference; for example the SoC PLL at
// 180 MHz with divider 2 gives 90 MHz. The callers store 1 for a divider of 0, so the division
// never sees zero.
uint32_t CoreHzLocked(const ClockState& c) {
  uint32_t source_hz = kReferenceHz;
  if (c.core_source == M4_SOCPLLCLK) {
    source_hz = c.soc_pll_hz;
  } else if (c.core_source == M4_INTFPLLCLK) {
    source_hz = c.intf_pll_hz;
  }
  return source_hz / c.core_divider;
}

// Moves SystemCoreClock to `hz`. The cycle counter is rebased first so that it keeps counting
// from its current value at the new rate instead of jumping.
void SetCoreClock(uint32_t hz) {
  // A rate of 0 is ignored, so SystemCoreClock stays non-zero. An unchanged rate skips the rebase.
  if (SystemCoreClock == hz || hz == 0) {
    return;
  }
  // Writing CTRL back unchanged is what makes the core model rebase the cycle counter, so it must
  // come before the new rate.
  sim_core_dwt_ctrl_write(sim_core_dwt_ctrl_read());
  SystemCoreClock = hz;
}

// Counts one vendor call; returns true if this one is to fail.
bool ConsumeFailure(ClockState& c) {
  if (c.fail_countdown < 0) {
    return false;
  }
  // Example: a countdown of 2 lets two calls pass (2→1, 1→0); the third sees 0, fails, and leaves
  // -1, so only one call fails.
  return c.fail_countdown-- == 0;
}

}  // namespace

uint32_t sim_clock_read(uint32_t device, uint32_t offset) {
  ClockState& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (device != kM4clk) {
    switch (offset) {
      case 0x00:
        return c.enabled[3];
      case 0x04:
        return c.ulp_ref_clk;
      case 0x08:
        return c.ulp_misc;
      default:
        return 0;
    }
  }
  switch (offset) {
    case 0x00:
    case 0x04:
      return c.enabled[0];
    case 0x08:
    case 0x0C:
      return c.enabled[1];
    case 0x10:
    case 0x14:
      return c.enabled[2];
    case 0x18:
      return c.config_reg1;
    case 0x1C:
      return c.config_reg4;
    case 0x20:
      // Bit 0 reports the SoC PLL running (non-zero rate), bit 1 the interface PLL.
      return (c.soc_pll_hz != 0 ? 1U : 0U) | (c.intf_pll_hz != 0 ? 2U : 0U);
    case 0x24:
      // The core source is in the low byte, the QSPI source from bit 8 up.
      return static_cast<uint32_t>(c.core_source) | (static_cast<uint32_t>(c.qspi_source) << 8);
    default:
      return 0;
  }
}

void sim_clock_write(uint32_t device, uint32_t offset, uint32_t value) {
  ClockState& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (device != kM4clk) {
    switch (offset) {
      case 0x00:
        c.enabled[3] = value;
        break;
      case 0x04:
        c.ulp_ref_clk = value;
        break;
      case 0x08:
        c.ulp_misc = value;
        break;
      default:
        break;
    }
    return;
  }
  switch (offset) {
    case 0x00:
    case 0x08:
    case 0x10:
      // offset / 8 maps the set offsets 0x00, 0x08 and 0x10 to words 0, 1 and 2; the bits written
      // are ORed in.
      c.enabled[offset / 8] |= value;
      break;
    case 0x04:
    case 0x0C:
    case 0x14:
      // The clear offsets 0x04, 0x0C and 0x14 map to words 0, 1 and 2 the same way; the bits
      // written are cleared.
      c.enabled[offset / 8] &= ~value;
      break;
    case 0x18:
      c.config_reg1 = value;
      break;
    case 0x1C:
      c.config_reg4 = value;
      break;
    // Writes to 0x20 and 0x24 have no effect, because those reads are derived from the PLL and
    // source state.
    default:
      break;
  }
}

extern "C" rsi_error_t RSI_CLK_M4SocClkConfig(M4CLK_Type* pCLK,
                                              M4_SOC_CLK_SRC_SEL_T clkSource,
                                              uint32_t divFactor) {
  ClockState& c = C();
  uint32_t hz;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    // Because of short-circuit evaluation, a call rejected for a null block or a divider above 63
    // does not use up the injected failure.
    if (pCLK == nullptr || divFactor > kMaxDivider || ConsumeFailure(c)) {
      return INVALID_PARAMETERS;
    }
    if (clkSource != M4_ULPREFCLK && clkSource != M4_SOCPLLCLK && clkSource != M4_INTFPLLCLK) {
      return INVALID_PARAMETERS;
    }
    // A PLL with a rate of 0 cannot be selected. Together with the busy check in the PLL setters,
    // this keeps a selected source from being 0 Hz.
    if ((clkSource == M4_SOCPLLCLK && c.soc_pll_hz == 0) ||
        (clkSource == M4_INTFPLLCLK && c.intf_pll_hz == 0)) {
      return ERROR_CLOCK_NOT_ENABLED;
    }
    c.core_source = clkSource;
    c.core_divider = divFactor == 0 ? 1 : divFactor;
    hz = CoreHzLocked(c);
  }
  // SetCoreClock calls into the core model's counter hook, so it runs here, outside the clock
  // lock.
  SetCoreClock(hz);
  return RSI_OK;
}

extern "C" rsi_error_t RSI_CLK_SetSocPllFreq(const M4CLK_Type* pCLK,
                                             uint32_t socPllFreq,
                                             uint32_t pllRefClk) {
  ClockState& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (pCLK == nullptr || pllRefClk != kReferenceHz || socPllFreq < kPllMinHz ||
      socPllFreq > kPllMaxHz || ConsumeFailure(c)) {
    return INVALID_PARAMETERS;
  }
  // A PLL cannot be retuned while it feeds the core or QSPI, so the derived rates cannot change
  // underneath them.
  if (c.core_source == M4_SOCPLLCLK || c.qspi_source == QSPI_SOCPLLCLK) {
    return ERROR_PLL_BUSY;
  }
  c.soc_pll_hz = socPllFreq;
  return RSI_OK;
}

extern "C" rsi_error_t RSI_CLK_SetIntfPllFreq(const M4CLK_Type* pCLK,
                                              uint32_t intfPllFreq,
                                              uint32_t pllRefClk) {
  ClockState& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (pCLK == nullptr || pllRefClk != kReferenceHz || intfPllFreq < kPllMinHz ||
      intfPllFreq > kPllMaxHz || ConsumeFailure(c)) {
    return INVALID_PARAMETERS;
  }
  if (c.core_source == M4_INTFPLLCLK || c.qspi_source == QSPI_INTFPLLCLK) {
    return ERROR_PLL_BUSY;
  }
  c.intf_pll_hz = intfPllFreq;
  return RSI_OK;
}

extern "C" rsi_error_t RSI_CLK_QspiClkConfig(M4CLK_Type* pCLK,
                                             QSPI_CLK_SRC_SEL_T clkSource,
                                             bool swalloEn,
                                             bool OddDivEn,
                                             uint32_t divFactor) {
  (void)swalloEn;
  (void)OddDivEn;
  ClockState& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (pCLK == nullptr || divFactor > kMaxDivider || ConsumeFailure(c)) {
    return INVALID_PARAMETERS;
  }
  if (clkSource != QSPI_ULPREFCLK && clkSource != QSPI_INTFPLLCLK && clkSource != QSPI_SOCPLLCLK) {
    return INVALID_PARAMETERS;
  }
  if ((clkSource == QSPI_SOCPLLCLK && c.soc_pll_hz == 0) ||
      (clkSource == QSPI_INTFPLLCLK && c.intf_pll_hz == 0)) {
    return ERROR_CLOCK_NOT_ENABLED;
  }
  c.qspi_source = clkSource;
  // As for the core, a divider of 0 means 1.
  c.qspi_divider = divFactor == 0 ? 1 : divFactor;
  return RSI_OK;
}

extern "C" void SystemCoreClockUpdate(void) {
  ClockState& c = C();
  uint32_t hz;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    hz = CoreHzLocked(c);
  }
  // Recomputes from the stored source and divider. It does nothing when SystemCoreClock already
  // matches.
  SetCoreClock(hz);
}

uint32_t sim_clock_enabled_bits(int reg) {
  // Indices 0..2 are the M4CLK gate words and 3 is the ULP word; anything else reads as 0.
  if (reg < 0 || reg > 3) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(C().mutex);
  return C().enabled[reg];
}

uint32_t sim_clock_core_hz(void) {
  std::lock_guard<std::mutex> lock(C().mutex);
  return CoreHzLocked(C());
}

uint32_t sim_clock_soc_pll_hz(void) {
  std::lock_guard<std::mutex> lock(C().mutex);
  return C().soc_pll_hz;
}

uint32_t sim_clock_intf_pll_hz(void) {
  std::lock_guard<std::mutex> lock(C().mutex);
  return C().intf_pll_hz;
}

uint32_t sim_clock_qspi_hz(void) {
  ClockState& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  uint32_t source_hz = kReferenceHz;
  if (c.qspi_source == QSPI_SOCPLLCLK) {
    source_hz = c.soc_pll_hz;
  } else if (c.qspi_source == QSPI_INTFPLLCLK) {
    source_hz = c.intf_pll_hz;
  }
  return source_hz / c.qspi_divider;
}

void sim_clock_fail_call_after(int successful_calls) {
  std::lock_guard<std::mutex> lock(C().mutex);
  // A negative count disables injection; see ConsumeFailure for how the count is used up.
  C().fail_countdown = successful_calls;
}

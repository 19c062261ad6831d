// The simulated clock controller of the application core: the peripheral clock-enable registers
// (three M4 registers with separate set and clear registers, one ULP register written
// read-modify-write), the clock selects, the two PLLs, and the vendor's clock functions the
// firmware calls. Other device models ask it whether their peripheral clock runs.
//
// Every function and register may be used from any thread or interrupt handler.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "sim_register.h"

// A run of `N` registers of one device, `stride` bytes apart.
template <size_t N>
struct SimRegisterArray {
  template <size_t... I>
  constexpr SimRegisterArray(SimRegister::ReadFn read,
                             SimRegister::WriteFn write,
                             uint32_t device,
                             uint32_t base,
                             uint32_t stride,
                             std::index_sequence<I...>)
      : reg{SimRegister(read, write, device, base + static_cast<uint32_t>(I) * stride)...} {}
  constexpr SimRegisterArray(SimRegister::ReadFn read,
                             SimRegister::WriteFn write,
                             uint32_t device,
                             uint32_t base,
                             uint32_t stride)
      : SimRegisterArray(read, write, device, base, stride, std::make_index_sequence<N>()) {}

  SimRegister& operator[](size_t index) { return reg[index]; }

  SimRegister reg[N];
};

// --- Registers.

uint32_t sim_clock_read(uint32_t device, uint32_t offset);
void sim_clock_write(uint32_t device, uint32_t offset, uint32_t value);

// The M4 clock controller.
struct M4CLK_Type {
  SimRegister CLK_ENABLE_SET_REG1;  // 0x00 write: 1 bits switch clocks on; read: clocks on
  SimRegister CLK_ENABLE_CLR_REG1;  // 0x04 write: 1 bits switch clocks off; read: clocks on
  SimRegister CLK_ENABLE_SET_REG2;  // 0x08
  SimRegister CLK_ENABLE_CLR_REG2;  // 0x0C
  SimRegister CLK_ENABLE_SET_REG3;  // 0x10
  SimRegister CLK_ENABLE_CLR_REG3;  // 0x14
  SimRegister CLK_CONFIG_REG1;      // 0x18 PLL reference and lock settings (board set-up)
  SimRegister CLK_CONFIG_REG4;      // 0x1C SoC clock divider settings (board set-up)
  SimRegister CLK_STATUS_REG;       // 0x20 read: bit 0 SoC PLL locked, bit 1 interface PLL locked
  SimRegister CLK_SEL_REG;          // 0x24 read: bits 0..3 core clock source, 8..11 QSPI source
};

// The ULP clock controller.
struct ULPCLK_Type {
  SimRegister ULP_CLK_ENABLE_REG;  // 0x00 clock enables, read-modify-write
  SimRegister ULP_REF_CLK_REG;     // 0x04 ULP reference clock settings (board set-up)
  SimRegister ULP_MISC_CONFIG;     // 0x08 ULP configuration bits
};

extern M4CLK_Type sim_m4clk_registers;
extern ULPCLK_Type sim_ulpclk_registers;
#define M4CLK (&sim_m4clk_registers)
#define ULPCLK (&sim_ulpclk_registers)

// Bits of the clock-enable registers that other device models depend on.
constexpr uint32_t M4CLK_REG1_HWRNG_PCLK = 1U << 19;
constexpr uint32_t M4CLK_REG2_UDMA_HCLK = 1U << 3;
constexpr uint32_t M4CLK_REG2_QEI_PCLK = 1U << 13;
constexpr uint32_t M4CLK_REG2_MCPWM_PCLK = 1U << 14;
constexpr uint32_t M4CLK_REG3_EGPIO_CLK = 1U << 11;
constexpr uint32_t ULPCLK_EGPIO_CLK_EN = 1U << 15;
constexpr uint32_t ULPCLK_SCLK_UART = 1U << 19;
constexpr uint32_t ULPCLK_PCLK_UART = 1U << 20;

// --- The vendor's clock functions.

typedef int32_t rsi_error_t;
#define RSI_OK 0
#define ERROR_CLOCK_NOT_ENABLED (-2)
#define INVALID_PARAMETERS (-4)
#define ERROR_PLL_BUSY (-5)

typedef enum {
  M4_ULPREFCLK = 0,   // the ULP reference clock (40 MHz crystal)
  M4_SOCPLLCLK = 2,   // the SoC PLL
  M4_INTFPLLCLK = 4,  // the interface PLL
} M4_SOC_CLK_SRC_SEL_T;

typedef enum {
  QSPI_ULPREFCLK = 0,
  QSPI_INTFPLLCLK = 1,
  QSPI_SOCPLLCLK = 3,
} QSPI_CLK_SRC_SEL_T;

#ifdef __cplusplus
extern "C" {
#endif

/// Switches the core clock to `clkSource` divided by `divFactor` (0 and 1: undivided) and
/// updates SystemCoreClock. Returns RSI_OK, INVALID_PARAMETERS (unknown source, divider above
/// 63) or ERROR_CLOCK_NOT_ENABLED (the PLL is not running).
rsi_error_t RSI_CLK_M4SocClkConfig(M4CLK_Type* pCLK,
                                   M4_SOC_CLK_SRC_SEL_T clkSource,
                                   uint32_t divFactor);
/// Programs the SoC PLL to `socPllFreq` Hz from a `pllRefClk` Hz reference (requests the crystal
/// from the network processor side and applies the frequency-dependent settings). Returns
/// RSI_OK, INVALID_PARAMETERS (reference other than 40 MHz, frequency outside 1..200 MHz) or
/// ERROR_PLL_BUSY (the core runs from the SoC PLL).
rsi_error_t RSI_CLK_SetSocPllFreq(const M4CLK_Type* pCLK, uint32_t socPllFreq, uint32_t pllRefClk);
/// Programs the interface PLL; returns as RSI_CLK_SetSocPllFreq (busy: something runs from it).
rsi_error_t RSI_CLK_SetIntfPllFreq(const M4CLK_Type* pCLK,
                                   uint32_t intfPllFreq,
                                   uint32_t pllRefClk);
/// Clocks the QSPI controller from `clkSource` divided by `divFactor`. Returns RSI_OK,
/// INVALID_PARAMETERS or ERROR_CLOCK_NOT_ENABLED (the source PLL is not running).
rsi_error_t RSI_CLK_QspiClkConfig(M4CLK_Type* pCLK,
                                  QSPI_CLK_SRC_SEL_T clkSource,
                                  bool swalloEn,
                                  bool OddDivEn,
                                  uint32_t divFactor);
/// Recomputes SystemCoreClock from the clock selects.
void SystemCoreClockUpdate(void);

#ifdef __cplusplus
}
#endif

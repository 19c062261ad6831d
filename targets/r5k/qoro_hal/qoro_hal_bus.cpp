// Peripheral clock gating over the clock controller's enable registers.
#include "qoro_hal/qoro_hal_bus.h"

#include <si917_device.h>

#include "qoro/core/check.h"

namespace {

enum QoroHalBusRegister : uint8_t {
  QoroHalBusRegister1,    // M4 clock-enable register 1 (separate set and clear registers)
  QoroHalBusRegister2,    // M4 clock-enable register 2
  QoroHalBusRegister3,    // M4 clock-enable register 3
  QoroHalBusRegisterUlp,  // ULP clock-enable register (read-modify-write)
};

struct QoroHalBusEntry {
  QoroHalBusRegister reg;
  uint32_t mask;  ///< 0: the clock cannot be gated
};

constexpr QoroHalBusEntry qoro_hal_bus[QoroHalBusMAX] = {
    {QoroHalBusRegister1, 1U << 0},     // USART1_PCLK
    {QoroHalBusRegister1, 1U << 1},     // USART1_SCLK
    {QoroHalBusRegister1, 1U << 2},     // USART2_PCLK
    {QoroHalBusRegister1, 1U << 3},     // USART2_SCLK
    {QoroHalBusRegister1, 1U << 4},     // QSPI_2_CLK
    {QoroHalBusRegister1, 1U << 5},     // QSPI_2_HCLK
    {QoroHalBusRegister1, 1U << 6},     // QSPI_2_M4_SOC_SYNC
    {QoroHalBusRegister1, 1U << 7},     // QSPI_2_CLK_ONEHOT
    {QoroHalBusRegister1, 1U << 8},     // CT_CLK
    {QoroHalBusRegister1, 1U << 9},     // CT_PCLK
    {QoroHalBusRegister1, 1U << 10},    // ICACHE_CLK
    {QoroHalBusRegister1, 1U << 11},    // ICACHE_CLK_2X
    {QoroHalBusRegister1, 1U << 12},    // RPDMA_HCLK
    {QoroHalBusRegister1, 1U << 13},    // SOC_PLL_SPI_CLK
    {QoroHalBusRegister1, 1U << 14},    // IID_CLK
    {QoroHalBusRegister1, 1U << 15},    // SDIO_SYS_HCLK
    {QoroHalBusRegister1, 1U << 16},    // CRC_CLK_M4
    {QoroHalBusRegister1, 1U << 17},    // M4SS_UM_CLK_STATIC_EN
    {QoroHalBusRegister1, 1U << 18},    // ETH_HCLK
    {QoroHalBusRegister1, 1U << 19},    // HWRNG_PCLK
    {QoroHalBusRegister1, 1U << 20},    // GNSS_MEM_CLK
    {QoroHalBusRegister1, 1U << 21},    // CCI_PCLK
    {QoroHalBusRegister1, 1U << 22},    // CCI_HCLK
    {QoroHalBusRegister1, 1U << 23},    // CCI_CLK
    {QoroHalBusRegister1, 1U << 24},    // MASK_HOST_CLK_WAIT_FIX
    {QoroHalBusRegister1, 1U << 25},    // MASK31_HOST_CLK_CNT
    {QoroHalBusRegister1, 1U << 26},    // SD_MEM_INTF_CLK
    {QoroHalBusRegister1, 1U << 27},    // MASK_HOST_CLK_AVAILABLE_FIX
    {QoroHalBusRegister1, 1U << 28},    // ULPSS_CLK
    {QoroHalBusRegister2, 1U << 0},     // GEN_SPI_MST1_HCLK
    {QoroHalBusRegister2, 1U << 1},     // CAN1_PCLK
    {QoroHalBusRegister2, 1U << 2},     // CAN1_CLK
    {QoroHalBusRegister2, 1U << 3},     // UDMA_HCLK
    {QoroHalBusRegister2, 1U << 4},     // I2C_BUS_CLK
    {QoroHalBusRegister2, 1U << 5},     // I2C_2_BUS_CLK
    {QoroHalBusRegister2, 1U << 6},     // SSI_SLV_PCLK
    {QoroHalBusRegister2, 1U << 7},     // SSI_SLV_SCLK
    {QoroHalBusRegister2, 1U << 8},     // QSPI_CLK
    {QoroHalBusRegister2, 1U << 9},     // QSPI_HCLK
    {QoroHalBusRegister2, 1U << 10},    // I2SM_SCLK
    {QoroHalBusRegister2, 1U << 11},    // I2SM_INTF_SCLK
    {QoroHalBusRegister2, 1U << 12},    // I2SM_PCLK
    {QoroHalBusRegister2, 1U << 13},    // QEI_PCLK
    {QoroHalBusRegister2, 1U << 14},    // MCPWM_PCLK
    {QoroHalBusRegister2, 1U << 15},    // SGPIO_PCLK
    {QoroHalBusRegister2, 1U << 16},    // EGPIO_PCLK
    {QoroHalBusRegister2, 0},           // ARM_CLK
    {QoroHalBusRegister2, 1U << 18},    // SSI_MST_PCLK
    {QoroHalBusRegister2, 1U << 19},    // SSI_MST_SCLK
    {QoroHalBusRegister2, 1U << 20},    // MEM2_CLK
    {QoroHalBusRegister2, 1U << 21},    // MEM_CLK_ULP
    {QoroHalBusRegister2, 1U << 22},    // ROM_CLK
    {QoroHalBusRegister2, 1U << 23},    // PLL_INTF_CLK
    {QoroHalBusRegister2, 1U << 24},    // SEMAPHORE_CLK
    {QoroHalBusRegister2, 1U << 25},    // TOT_CLK
    {QoroHalBusRegister2, 1U << 26},    // RMII_SOFT_RESET
    {QoroHalBusRegister3, 1U << 0},     // BUS_CLK
    {QoroHalBusRegister3, 0},           // M4_CORE_CLK
    {QoroHalBusRegister3, 1U << 2},     // CM_BUS_CLK
    {QoroHalBusRegister3, 1U << 3},     // MISC_CONFIG_PCLK
    {QoroHalBusRegister3, 1U << 4},     // EFUSE_CLK
    {QoroHalBusRegister3, 1U << 5},     // ICM_CLK
    {QoroHalBusRegister3, 1U << 6},     // MEM1_CLK
    {QoroHalBusRegister3, 1U << 7},     // MEM3_CLK
    {QoroHalBusRegister3, 1U << 8},     // USB_PHY_CLK_IN
    {QoroHalBusRegister3, 1U << 9},     // QSPI_CLK_ONEHOT
    {QoroHalBusRegister3, 1U << 10},    // QSPI_M4_SOC_SYNC
    {QoroHalBusRegister3, 1U << 11},    // EGPIO_CLK
    {QoroHalBusRegister3, 1U << 12},    // I2C_CLK
    {QoroHalBusRegister3, 1U << 13},    // I2C_2_CLK
    {QoroHalBusRegister3, 1U << 14},    // EFUSE_PCLK
    {QoroHalBusRegister3, 1U << 15},    // SGPIO_CLK
    {QoroHalBusRegister3, 1U << 16},    // TASS_M4SS_64K_SWITCH_CLK
    {QoroHalBusRegister3, 1U << 17},    // TASS_M4SS_128K_SWITCH_CLK
    {QoroHalBusRegister3, 1U << 18},    // TASS_M4SS_SDIO_SWITCH_CLK
    {QoroHalBusRegister3, 1U << 19},    // TASS_M4SS_USB_SWITCH_CLK
    {QoroHalBusRegister3, 1U << 20},    // ROM_MISC_STATIC
    {QoroHalBusRegister3, 1U << 21},    // M4_SOC_CLK_FOR_OTHER
    {QoroHalBusRegister3, 1U << 22},    // ICACHE
    {QoroHalBusRegisterUlp, 1U << 0},   // UlpTOUCH_SENSOR_PCLK
    {QoroHalBusRegisterUlp, 1U << 1},   // UlpFIM_AHB_CLK
    {QoroHalBusRegisterUlp, 1U << 2},   // UlpULPSS_TASS_QUASI_SYNC
    {QoroHalBusRegisterUlp, 1U << 3},   // UlpULPSS_M4SS_SLV_SEL
    {QoroHalBusRegisterUlp, 1U << 4},   // UlpAUX_SOC_EXT_TRIG_2_SEL
    {QoroHalBusRegisterUlp, 1U << 5},   // UlpAUX_SOC_EXT_TRIG_1_SEL
    {QoroHalBusRegisterUlp, 1U << 6},   // UlpAUX_ULP_EXT_TRIG_2_SEL
    {QoroHalBusRegisterUlp, 1U << 7},   // UlpAUX_ULP_EXT_TRIG_1_SEL
    {QoroHalBusRegisterUlp, 1U << 8},   // UlpTIMER_PCLK_EN
    {QoroHalBusRegisterUlp, 1U << 9},   // UlpEGPIO_PCLK_EN
    {QoroHalBusRegisterUlp, 1U << 10},  // UlpEGPIO_PCLK_DYN_CTRL_DISABLE_ULP
    {QoroHalBusRegisterUlp, 1U << 11},  // UlpCLK_ULP_MEMORIES
    {QoroHalBusRegisterUlp, 1U << 12},  // UlpVAD_CLK_EN
    {QoroHalBusRegisterUlp, 1U << 13},  // UlpFIM_CLK_EN
    {QoroHalBusRegisterUlp, 1U << 14},  // UlpREG_ACCESS_SPI_CLK_EN
    {QoroHalBusRegisterUlp, 1U << 15},  // UlpEGPIO_CLK_EN
    {QoroHalBusRegisterUlp, 1U << 16},  // UlpCLK_TIMER
    {QoroHalBusRegisterUlp, 1U << 17},  // UlpVAD_PCLK
    {QoroHalBusRegisterUlp, 1U << 18},  // UlpFIM_PCLK
    {QoroHalBusRegisterUlp, 1U << 19},  // UlpSCLK_UART
    {QoroHalBusRegisterUlp, 1U << 20},  // UlpPCLK_UART
    {QoroHalBusRegisterUlp, 1U << 21},  // UlpSCLK_SSI_MASTER
    {QoroHalBusRegisterUlp, 1U << 22},  // UlpPCLK_SSI_MASTER
    {QoroHalBusRegisterUlp, 1U << 23},  // UlpCLK_I2S
    {QoroHalBusRegisterUlp, 1U << 24},  // UlpPCLK_I2C
    {QoroHalBusRegisterUlp, 1U << 25},  // UlpIR_PCLK_EN
    {QoroHalBusRegisterUlp, 1U << 26},  // UlpPCM_FSYNC_START
    {QoroHalBusRegisterUlp, 1U << 27},  // UlpPCM
};

uint32_t read_enabled(QoroHalBusRegister reg) {
  switch (reg) {
    case QoroHalBusRegister1:
      return M4CLK->CLK_ENABLE_SET_REG1;
    case QoroHalBusRegister2:
      return M4CLK->CLK_ENABLE_SET_REG2;
    case QoroHalBusRegister3:
      return M4CLK->CLK_ENABLE_SET_REG3;
    case QoroHalBusRegisterUlp:
      return ULPCLK->ULP_CLK_ENABLE_REG;
  }
  return 0;
}

void set_enabled(QoroHalBusRegister reg, uint32_t mask, bool enable) {
  switch (reg) {
    case QoroHalBusRegister1:
      (enable ? M4CLK->CLK_ENABLE_SET_REG1 : M4CLK->CLK_ENABLE_CLR_REG1) = mask;
      return;
    case QoroHalBusRegister2:
      (enable ? M4CLK->CLK_ENABLE_SET_REG2 : M4CLK->CLK_ENABLE_CLR_REG2) = mask;
      return;
    case QoroHalBusRegister3:
      (enable ? M4CLK->CLK_ENABLE_SET_REG3 : M4CLK->CLK_ENABLE_CLR_REG3) = mask;
      return;
    case QoroHalBusRegisterUlp: {
      const uint32_t value = ULPCLK->ULP_CLK_ENABLE_REG;
      ULPCLK->ULP_CLK_ENABLE_REG = enable ? (value | mask) : (value & ~mask);
      return;
    }
  }
}

void change(QoroHalBus bus, bool enable) {
  qoro_check(bus < QoroHalBusMAX);
  const QoroHalBusEntry& entry = qoro_hal_bus[bus];
  if (entry.mask == 0) {
    return;
  }
  const __QoroCriticalInfo critical = __qoro_critical_enter();
  const bool enabled = (read_enabled(entry.reg) & entry.mask) != 0;
  // Switching a clock to the state it already has means two drivers share it: misuse.
  qoro_check(enabled != enable);
  set_enabled(entry.reg, entry.mask, enable);
  __qoro_critical_exit(critical);
}

}  // namespace

extern "C" void qoro_hal_bus_init_early(void) {}

extern "C" void qoro_hal_bus_enable(QoroHalBus bus) { change(bus, true); }

extern "C" void qoro_hal_bus_disable(QoroHalBus bus) { change(bus, false); }

extern "C" bool qoro_hal_bus_is_enabled(QoroHalBus bus) {
  qoro_check(bus < QoroHalBusMAX);
  const QoroHalBusEntry& entry = qoro_hal_bus[bus];
  if (entry.mask == 0) {
    return true;
  }
  return (read_enabled(entry.reg) & entry.mask) != 0;
}

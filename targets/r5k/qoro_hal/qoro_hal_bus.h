/// Peripheral clock gating. Every gateable peripheral clock of the chip has one `QoroHalBus`
/// value; a driver enables the clocks of its peripheral once before touching its registers.
/// The clock-enable registers are shared by all drivers, so every change runs in a critical
/// section. Any context (the critical section also masks interrupts), but clocks are normally
/// switched at start-up only.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// One value per gateable peripheral clock. Values 0..28 live in the first clock-enable
/// register, 29..55 in the second, 56..78 in the third, 79..106 in the ULP clock register.
typedef enum : uint8_t {
  QoroHalBusUSART1_PCLK = 0,
  QoroHalBusUSART1_SCLK,
  QoroHalBusUSART2_PCLK,
  QoroHalBusUSART2_SCLK,
  QoroHalBusQSPI_2_CLK,
  QoroHalBusQSPI_2_HCLK,
  QoroHalBusQSPI_2_M4_SOC_SYNC,
  QoroHalBusQSPI_2_CLK_ONEHOT,
  QoroHalBusCT_CLK,
  QoroHalBusCT_PCLK,
  QoroHalBusICACHE_CLK,
  QoroHalBusICACHE_CLK_2X,
  QoroHalBusRPDMA_HCLK,
  QoroHalBusSOC_PLL_SPI_CLK,
  QoroHalBusIID_CLK,
  QoroHalBusSDIO_SYS_HCLK,
  QoroHalBusCRC_CLK_M4,
  QoroHalBusM4SS_UM_CLK_STATIC_EN,
  QoroHalBusETH_HCLK,
  QoroHalBusHWRNG_PCLK,
  QoroHalBusGNSS_MEM_CLK,
  QoroHalBusCCI_PCLK,
  QoroHalBusCCI_HCLK,
  QoroHalBusCCI_CLK,
  QoroHalBusMASK_HOST_CLK_WAIT_FIX,
  QoroHalBusMASK31_HOST_CLK_CNT,
  QoroHalBusSD_MEM_INTF_CLK,
  QoroHalBusMASK_HOST_CLK_AVAILABLE_FIX,
  QoroHalBusULPSS_CLK,  // 28
  QoroHalBusGEN_SPI_MST1_HCLK,
  QoroHalBusCAN1_PCLK,
  QoroHalBusCAN1_CLK,
  QoroHalBusUDMA_HCLK,  // 32
  QoroHalBusI2C_BUS_CLK,
  QoroHalBusI2C_2_BUS_CLK,
  QoroHalBusSSI_SLV_PCLK,
  QoroHalBusSSI_SLV_SCLK,
  QoroHalBusQSPI_CLK,
  QoroHalBusQSPI_HCLK,
  QoroHalBusI2SM_SCLK,
  QoroHalBusI2SM_INTF_SCLK,
  QoroHalBusI2SM_PCLK,
  QoroHalBusQEI_PCLK,    // 42
  QoroHalBusMCPWM_PCLK,  // 43
  QoroHalBusSGPIO_PCLK,
  QoroHalBusEGPIO_PCLK,
  QoroHalBusARM_CLK,
  QoroHalBusSSI_MST_PCLK,
  QoroHalBusSSI_MST_SCLK,
  QoroHalBusMEM2_CLK,
  QoroHalBusMEM_CLK_ULP,
  QoroHalBusROM_CLK,
  QoroHalBusPLL_INTF_CLK,
  QoroHalBusSEMAPHORE_CLK,
  QoroHalBusTOT_CLK,
  QoroHalBusRMII_SOFT_RESET,  // 55
  QoroHalBusBUS_CLK,
  QoroHalBusM4_CORE_CLK,
  QoroHalBusCM_BUS_CLK,
  QoroHalBusMISC_CONFIG_PCLK,
  QoroHalBusEFUSE_CLK,
  QoroHalBusICM_CLK,
  QoroHalBusMEM1_CLK,
  QoroHalBusMEM3_CLK,
  QoroHalBusUSB_PHY_CLK_IN,
  QoroHalBusQSPI_CLK_ONEHOT,
  QoroHalBusQSPI_M4_SOC_SYNC,
  QoroHalBusEGPIO_CLK,  // 67
  QoroHalBusI2C_CLK,
  QoroHalBusI2C_2_CLK,
  QoroHalBusEFUSE_PCLK,
  QoroHalBusSGPIO_CLK,
  QoroHalBusTASS_M4SS_64K_SWITCH_CLK,
  QoroHalBusTASS_M4SS_128K_SWITCH_CLK,
  QoroHalBusTASS_M4SS_SDIO_SWITCH_CLK,
  QoroHalBusTASS_M4SS_USB_SWITCH_CLK,
  QoroHalBusROM_MISC_STATIC,
  QoroHalBusM4_SOC_CLK_FOR_OTHER,
  QoroHalBusICACHE,  // 78
  QoroHalBusUlpTOUCH_SENSOR_PCLK,
  QoroHalBusUlpFIM_AHB_CLK,
  QoroHalBusUlpULPSS_TASS_QUASI_SYNC,
  QoroHalBusUlpULPSS_M4SS_SLV_SEL,
  QoroHalBusUlpAUX_SOC_EXT_TRIG_2_SEL,
  QoroHalBusUlpAUX_SOC_EXT_TRIG_1_SEL,
  QoroHalBusUlpAUX_ULP_EXT_TRIG_2_SEL,
  QoroHalBusUlpAUX_ULP_EXT_TRIG_1_SEL,
  QoroHalBusUlpTIMER_PCLK_EN,
  QoroHalBusUlpEGPIO_PCLK_EN,
  QoroHalBusUlpEGPIO_PCLK_DYN_CTRL_DISABLE_ULP,
  QoroHalBusUlpCLK_ULP_MEMORIES,
  QoroHalBusUlpVAD_CLK_EN,
  QoroHalBusUlpFIM_CLK_EN,
  QoroHalBusUlpREG_ACCESS_SPI_CLK_EN,
  QoroHalBusUlpEGPIO_CLK_EN,  // 94
  QoroHalBusUlpCLK_TIMER,
  QoroHalBusUlpVAD_PCLK,
  QoroHalBusUlpFIM_PCLK,
  QoroHalBusUlpSCLK_UART,  // 98
  QoroHalBusUlpPCLK_UART,  // 99
  QoroHalBusUlpSCLK_SSI_MASTER,
  QoroHalBusUlpPCLK_SSI_MASTER,
  QoroHalBusUlpCLK_I2S,
  QoroHalBusUlpPCLK_I2C,
  QoroHalBusUlpIR_PCLK_EN,
  QoroHalBusUlpPCM_FSYNC_START,
  QoroHalBusUlpPCM,  // 106
  QoroHalBusMAX,     // 107
} QoroHalBus;

/// Early start-up of the bus layer (before the kernel starts). Nothing to do on this target.
void qoro_hal_bus_init_early(void);

/// Switches the clock of `bus` on. A clock that cannot be gated (mask 0) is left alone.
/// Misuse (crash): `bus` out of range, the clock already on.
void qoro_hal_bus_enable(QoroHalBus bus);

/// Switches the clock of `bus` off. A clock that cannot be gated (mask 0) is left alone.
/// Misuse (crash): `bus` out of range, the clock already off.
void qoro_hal_bus_disable(QoroHalBus bus);

/// Returns whether the clock of `bus` is on; a clock that cannot be gated is always on.
/// Misuse (crash): `bus` out of range.
bool qoro_hal_bus_is_enabled(QoroHalBus bus);

#ifdef __cplusplus
}
#endif

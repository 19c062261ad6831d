/// The simulated µDMA controller of the application core (32 channels, ARM PL230 programming
/// model): a control structure of descriptors in firmware memory whose base address the
/// hardware layer writes, channel enable set/clear, primary/alternate descriptor select, request
/// masks, per-channel done flags and completion-interrupt masks, and one completion interrupt
/// (device interrupt 33, exception 49 "UDMA0").
///
/// Modelled transfers: Simple (basic) cycles on peripheral requests, one item per request, with
/// 8-, 16- or 32-bit items and any address increment; the descriptor's remaining count is written
/// back after every item, and the finished descriptor is left with transfer type Stop. A channel
/// enabled with a Stop descriptor is disabled at its first request without a transfer.
/// Request lines: USART0 receive 24 / transmit 25, UART1 receive 26 / transmit 27 (a receive
/// request while the UART's receive FIFO holds a byte, a transmit request while its transmit
/// FIFO has room). Not modelled: software requests, scatter-gather and ping-pong cycles, bus
/// errors.
///
/// Threads: the registers are used by firmware code in any context; the controller runs under
/// the serial lock (uart.h) on whichever thread moves the UART's bytes.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "sim_register.h"

/// Register accessors of the controller (`device` is 0).
uint32_t sim_udma_read(uint32_t device, uint32_t offset);
void sim_udma_write(uint32_t device, uint32_t offset, uint32_t value);

/// The controller's registers. Channel bit masks: bit n is channel n. "SET" registers read back
/// the current state; writing 1s to a SET/CLR register changes those channels only.
struct UDMA_Type {
  SimRegister DMA_STATUS;         ///< 0x000 read: bit 0 controller enabled, bits 20..16 channels-1
  SimRegister DMA_CFG;            ///< 0x004 write: bit 0 controller enable
  SimRegister CTRL_BASE_PTR;      ///< 0x008 primary descriptors (1024-byte aligned)
  SimRegister ALT_CTRL_BASE_PTR;  ///< 0x00C read: alternate descriptors (base + 0x200)
  SimRegister CHNL_REQ_MASK_SET;  ///< 0x020 peripheral requests ignored
  SimRegister CHNL_REQ_MASK_CLR;  ///< 0x024
  SimRegister CHNL_ENABLE_SET;    ///< 0x028 channel enabled (cleared when its cycle ends)
  SimRegister CHNL_ENABLE_CLR;    ///< 0x02C
  SimRegister CHNL_PRI_ALT_SET;   ///< 0x030 the alternate descriptor is in use
  SimRegister CHNL_PRI_ALT_CLR;   ///< 0x034
  SimRegister DONE_STATUS;        ///< 0x100 read: done flags; write: 1s clear them
  SimRegister INTR_MASK_SET;      ///< 0x104 completion interrupt masked (all masked at reset)
  SimRegister INTR_MASK_CLR;      ///< 0x108
};

#define SIM_UDMA_REGISTER(offset) \
  { sim_udma_read, sim_udma_write, 0, (offset) }

extern UDMA_Type sim_udma_registers;

#define UDMA0 (&sim_udma_registers)

/// Device interrupt number of the µDMA completion interrupt.
constexpr int32_t UDMA0_IRQn = 33;
/// Number of channels.
constexpr uint32_t UDMA_CHANNEL_COUNT = 32;
/// Size of the control structure (primary and alternate descriptors of 16 bytes each).
constexpr uint32_t UDMA_CONTROL_SIZE = 1024;
/// Offset of the alternate descriptors in the control structure.
constexpr uint32_t UDMA_ALT_OFFSET = 0x200;

constexpr uint32_t UDMA_CFG_MASTER_ENABLE = 1U << 0;

// Descriptor control word (least significant bit first).
constexpr uint32_t UDMA_CTRL_CYCLE_Msk = 0x7U;  ///< 0 Stop, 1 Simple (basic), 2 Auto, ...
constexpr uint32_t UDMA_CTRL_N_MINUS_1_Pos = 4U;
constexpr uint32_t UDMA_CTRL_N_MINUS_1_Msk = 0x3FFU << UDMA_CTRL_N_MINUS_1_Pos;
constexpr uint32_t UDMA_CTRL_SRC_SIZE_Pos = 24U;
constexpr uint32_t UDMA_CTRL_SRC_INC_Pos = 26U;
constexpr uint32_t UDMA_CTRL_DST_SIZE_Pos = 28U;
constexpr uint32_t UDMA_CTRL_DST_INC_Pos = 30U;
constexpr uint32_t UDMA_INC_NONE = 3U;

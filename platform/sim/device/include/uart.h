/// The simulated UARTs of the application core: USART0 (the host link), UART1 and the ULP UART
/// (the log output), each a 16550-compatible UART with 16-byte FIFOs, a fractional baud-rate
/// divisor, automatic RTS/CTS flow control and µDMA request lines, plus the clock-source
/// selection of each UART's clock controller.
///
/// Time is real: each UART has a byte clock that releases bytes by elapsed time at the rate the
/// divisor programs (ten bit-times per byte for 8N1), in batches. A serial engine thread of the
/// simulation moves bytes when the firmware does not touch the registers; every register access
/// first brings the UART up to the present moment.
///
/// Where the bytes go: the ULP UART's transmitted bytes go to the program's standard output,
/// exactly as sent (committed once the running UART accepts them, so that nothing is lost when the
/// simulated core halts the process); USART0's wire can be attached to the host-link socket
/// (link_socket.h); bytes of a wire with nothing attached are dropped.
///
/// Threads: the register functions are called by firmware code in any context; the knobs below
/// from any host thread. Callbacks (taps and wire attachments) run on whichever thread moved the
/// bytes, with the serial lock held: they must not call any function of this header or udma.h.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "sim_register.h"

// --- Registers, as the hardware layer programs them.

/// Register accessors of the three UARTs; `device` is the UART index 0..2.
uint32_t sim_uart_read(uint32_t device, uint32_t offset);
void sim_uart_write(uint32_t device, uint32_t offset, uint32_t value);

/// One UART's registers. Fields that share an offset on the chip (the receive buffer, transmit
/// holding and divisor-low registers; interrupt enable and divisor high; interrupt
/// identification and FIFO control) are separate names for the same register.
struct UART_Type {
  SimRegister RBR;  ///< 0x00 read: receive buffer
  SimRegister THR;  ///< 0x00 write: transmit holding
  SimRegister DLL;  ///< 0x00 with LCR.DLAB: divisor low byte
  SimRegister IER;  ///< 0x04 interrupt enable
  SimRegister DLH;  ///< 0x04 with LCR.DLAB: divisor high byte
  SimRegister IIR;  ///< 0x08 read: interrupt identification
  SimRegister FCR;  ///< 0x08 write: FIFO control
  SimRegister LCR;  ///< 0x0C line control
  SimRegister MCR;  ///< 0x10 modem control
  SimRegister LSR;  ///< 0x14 line status (reading clears the error bits)
  SimRegister MSR;  ///< 0x18 modem status
  SimRegister SCR;  ///< 0x1C scratch
  SimRegister USR;  ///< 0x7C UART status
  SimRegister TFL;  ///< 0x80 transmit FIFO level
  SimRegister RFL;  ///< 0x84 receive FIFO level
  SimRegister SRR;  ///< 0x88 software reset
  SimRegister DLF;  ///< 0xC0 fractional divisor (6 bits, in 1/64)
};

/// The clock controller's fields for one UART.
struct UART_CLK_Type {
  SimRegister CONFIG;  ///< bits 3..0 clock source select, bits 11..4 clock divider
  SimRegister STATUS;  ///< bit 0: the last clock switch is done
};

#define SIM_UART_REGISTER(device, offset) \
  { sim_uart_read, sim_uart_write, (device), (offset) }
#define SIM_UART_REGISTERS(device)                                        \
  {                                                                       \
    SIM_UART_REGISTER(device, 0x00), SIM_UART_REGISTER(device, 0x00),     \
        SIM_UART_REGISTER(device, 0x00), SIM_UART_REGISTER(device, 0x04), \
        SIM_UART_REGISTER(device, 0x04), SIM_UART_REGISTER(device, 0x08), \
        SIM_UART_REGISTER(device, 0x08), SIM_UART_REGISTER(device, 0x0C), \
        SIM_UART_REGISTER(device, 0x10), SIM_UART_REGISTER(device, 0x14), \
        SIM_UART_REGISTER(device, 0x18), SIM_UART_REGISTER(device, 0x1C), \
        SIM_UART_REGISTER(device, 0x7C), SIM_UART_REGISTER(device, 0x80), \
        SIM_UART_REGISTER(device, 0x84), SIM_UART_REGISTER(device, 0x88), \
        SIM_UART_REGISTER(device, 0xC0)                                   \
  }
#define SIM_UART_CLK_REGISTERS(device) \
  { SIM_UART_REGISTER(device, 0x1000), SIM_UART_REGISTER(device, 0x1004) }

extern UART_Type sim_uart_registers[3];
extern UART_CLK_Type sim_uart_clk_registers[3];

#define USART0 (&sim_uart_registers[0])
#define UART1 (&sim_uart_registers[1])
#define ULP_UART (&sim_uart_registers[2])
#define USART0_CLK (&sim_uart_clk_registers[0])
#define UART1_CLK (&sim_uart_clk_registers[1])
#define ULP_UART_CLK (&sim_uart_clk_registers[2])

/// Device interrupt numbers of the UARTs.
constexpr int32_t USART0_IRQn = 38;
constexpr int32_t UART1_IRQn = 39;
constexpr int32_t ULP_UART_IRQn = 12;

// Interrupt enable.
constexpr uint32_t UART_IER_ERBFI = 1U << 0;  ///< received data available (and time-out)
constexpr uint32_t UART_IER_ETBEI = 1U << 1;  ///< transmit holding register empty
constexpr uint32_t UART_IER_ELSI = 1U << 2;   ///< receiver line status
// Interrupt identification (bits 3..0; bits 7..6 are set while the FIFOs are enabled).
constexpr uint32_t UART_IIR_IID_Msk = 0x0FU;
constexpr uint32_t UART_IIR_NONE = 0x1U;
constexpr uint32_t UART_IIR_THR_EMPTY = 0x2U;
constexpr uint32_t UART_IIR_RX_DATA = 0x4U;
constexpr uint32_t UART_IIR_LINE_STATUS = 0x6U;
constexpr uint32_t UART_IIR_CHAR_TIMEOUT = 0xCU;
// FIFO control.
constexpr uint32_t UART_FCR_FIFOE = 1U << 0;   ///< FIFOs enabled (changing it empties them)
constexpr uint32_t UART_FCR_RFIFOR = 1U << 1;  ///< empty the receive FIFO (self-clearing)
constexpr uint32_t UART_FCR_XFIFOR = 1U << 2;  ///< empty the transmit FIFO (self-clearing)
constexpr uint32_t UART_FCR_DMAM = 1U << 3;    ///< DMA mode 1
constexpr uint32_t UART_FCR_RT_Pos = 6U;       ///< receive trigger: 1, 4, 8, 14 bytes
// Line control.
constexpr uint32_t UART_LCR_DLS_Msk = 0x3U;  ///< data bits - 5
constexpr uint32_t UART_LCR_STOP = 1U << 2;  ///< two stop bits
constexpr uint32_t UART_LCR_PEN = 1U << 3;   ///< parity bit
constexpr uint32_t UART_LCR_DLAB = 1U << 7;  ///< divisor latch access
// Modem control.
constexpr uint32_t UART_MCR_RTS = 1U << 1;   ///< RTS asserted (with AFCE: under FIFO control)
constexpr uint32_t UART_MCR_AFCE = 1U << 5;  ///< automatic flow control (RTS and CTS)
// Line status.
constexpr uint32_t UART_LSR_DR = 1U << 0;    ///< a received byte waits
constexpr uint32_t UART_LSR_OE = 1U << 1;    ///< overrun: a received byte was lost
constexpr uint32_t UART_LSR_PE = 1U << 2;    ///< parity error
constexpr uint32_t UART_LSR_FE = 1U << 3;    ///< framing error
constexpr uint32_t UART_LSR_BI = 1U << 4;    ///< break
constexpr uint32_t UART_LSR_THRE = 1U << 5;  ///< transmit FIFO (holding register) empty
constexpr uint32_t UART_LSR_TEMT = 1U << 6;  ///< transmitter empty: FIFO and shift register
// Modem status.
constexpr uint32_t UART_MSR_CTS = 1U << 4;  ///< the far end accepts bytes
// UART status.
constexpr uint32_t UART_USR_BUSY = 1U << 0;  ///< a byte is being sent or received
constexpr uint32_t UART_USR_TFNF = 1U << 1;  ///< transmit FIFO not full
constexpr uint32_t UART_USR_TFE = 1U << 2;   ///< transmit FIFO empty
constexpr uint32_t UART_USR_RFNE = 1U << 3;  ///< receive FIFO not empty
constexpr uint32_t UART_USR_RFF = 1U << 4;   ///< receive FIFO full
// Software reset.
constexpr uint32_t UART_SRR_UR = 1U << 0;   ///< whole UART
constexpr uint32_t UART_SRR_RFR = 1U << 1;  ///< receive FIFO
constexpr uint32_t UART_SRR_XFR = 1U << 2;  ///< transmit FIFO
// Clock controller.
constexpr uint32_t UART_CLK_SEL_Msk = 0xFU;
constexpr uint32_t UART_CLK_DIV_Pos = 4U;
constexpr uint32_t UART_CLK_DIV_Msk = 0xFFU << UART_CLK_DIV_Pos;
constexpr uint32_t UART_CLK_STATUS_SWITCH_DONE = 1U << 0;
/// Clock source of USART0 and UART1 that runs them from the SoC PLL (180 MHz).
constexpr uint32_t UART_CLK_SEL_SOC_PLL = 1U;
/// Clock source of the ULP UART that runs it from the SoC clock (180 MHz).
constexpr uint32_t ULP_UART_CLK_SEL_SOC = 6U;

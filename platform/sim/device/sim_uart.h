/// Simulation controls of the simulated uart (board program and tests; the firmware
/// never includes this header: it sees uart.h).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "uart.h"

// --- Simulation controls, for the board program and tests (firmware code never calls these).
// Misuse (message on stderr, abort): a UART index above 2.

#ifdef __cplusplus
extern "C" {
#endif

/// Number of the simulated UARTs; indices are 0 USART0, 1 UART1, 2 ULP UART.
#define SIM_UART_COUNT 3

/// For benchmarks only: with `unpaced` true, UART `uart_index` moves its bytes as fast as the
/// simulation can instead of one byte time apart at the programmed rate (which the firmware still
/// programs and reads back). Flow control, FIFOs and the µDMA work as before. It measures what
/// the firmware could carry over a faster wire.
void sim_uart_set_unpaced(uint32_t uart_index, bool unpaced);

/// Holds (true) or releases the far end's CTS of UART `uart_index`: while held, the UART's
/// transmitter does not start another byte if automatic flow control is on (the host's board
/// socket "cts hold" / "cts release").
void sim_uart_set_cts_held(uint32_t uart_index, bool held);

/// Receives a copy of every byte the UART transmits, at the point its output goes out (see the
/// top of this file). Null `tap` removes it. One tap per UART.
typedef void (*SimUartTap)(const uint8_t* data, size_t size, void* context);
void sim_uart_set_tap(uint32_t uart_index, SimUartTap tap, void* context);

/// The far end's transmitter: queues up to `size` bytes to be sent to the UART at its baud rate,
/// honouring its RTS when automatic flow control is on. Returns the number of bytes queued (the
/// queue holds SIM_UART_WIRE_CAPACITY bytes). Bytes arriving while the UART has no clock or no
/// divisor are lost, as are bytes that find the receive FIFO full without flow control (overrun).
#define SIM_UART_WIRE_CAPACITY 4096
size_t sim_uart_feed_rx(uint32_t uart_index, const uint8_t* data, size_t size);

/// A disturbed line: ORs `lsr_bits` (UART_LSR_PE, UART_LSR_FE, UART_LSR_BI, UART_LSR_OE) into
/// the UART's line status, as its receiver reports a damaged byte or a break, until the line
/// status is read.
void sim_uart_inject_line_status(uint32_t uart_index, uint32_t lsr_bits);

/// Returns whether the UART's RTS currently lets the far end send.
bool sim_uart_rts_asserted(uint32_t uart_index);

/// What happened on one UART since the program started.
typedef struct {
  uint64_t tx_bytes;     ///< bytes that left the transmitter
  uint64_t rx_bytes;     ///< bytes that entered the receive FIFO
  uint64_t rx_overruns;  ///< received bytes lost to a full receive FIFO
  uint64_t rx_lost;      ///< bytes of the far end lost while the UART was not running
} SimUartStats;
SimUartStats sim_uart_get_stats(uint32_t uart_index);

// --- The wire of a UART, for the simulation's connectors (link_socket.cpp).

typedef struct {
  /// Bytes that left the UART's transmitter. Returns true while the far end cannot take more
  /// (its buffer is full): the UART then holds its transmitter as if CTS were deasserted until
  /// sim_uart_wire_release is called.
  bool (*on_tx)(const uint8_t* data, size_t size, void* context);
  /// The UART can take bytes of the far end again (sim_uart_wire_rx_space went up).
  void (*on_rx_space)(void* context);
  void* context;
} SimUartWire;

/// Attaches the far end of the UART's wire (null detaches it). After the call returns no
/// callback of the previous attachment runs.
void sim_uart_attach_wire(uint32_t uart_index, const SimUartWire* wire);
/// Returns how many bytes the far end may hand over now: 0 while the UART's RTS holds it back,
/// otherwise the free space of its transmit queue.
size_t sim_uart_wire_rx_space(uint32_t uart_index);
/// Drops the far end's bytes that have not started on the wire (the far end went away).
void sim_uart_wire_discard_rx(uint32_t uart_index);
/// Ends a hold requested by the wire's on_tx.
void sim_uart_wire_release(uint32_t uart_index);

// --- Shared by the simulated serial devices (the µDMA controller moves bytes to and from the
// UART FIFOs under the same lock).

/// The lock of the serial devices (not recursive).
void sim_serial_lock(void);
void sim_serial_unlock(void);
/// With the lock held: brings every UART up to the present moment (which serves the DMA
/// requests) and plans the serial engine's next step.
void sim_serial_update_locked(void);
/// Returns the UART whose data register (RBR/THR) lives at `address`, or -1.
int sim_uart_data_register_index(uint32_t address);
/// With the lock held: the µDMA reads a byte from the UART's receive FIFO. Returns false if the
/// FIFO is empty.
bool sim_uart_dma_read_locked(uint32_t uart_index, uint8_t* byte);
/// With the lock held: the µDMA writes a byte into the UART's transmit FIFO. Returns false if
/// the FIFO is full.
bool sim_uart_dma_write_locked(uint32_t uart_index, uint8_t byte);

#ifdef __cplusplus
}
#endif

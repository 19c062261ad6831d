/// Serial ports: the three UARTs of the co-processor. USART0 carries the host link (whole
/// 1024-byte frames by µDMA at 11,250,000 baud with RTS/CTS), the ULP UART the log output
/// (polled, blocking writes at 230,400 baud), UART1 has no user.
///
/// Ownership: a port is used through a `QoroHalSerialHandle` handed out by the serial control
/// (qoro_hal_serial_control.h), which owns the three handles for ever. A handle's holder brings
/// the port up with `qoro_hal_serial_init` and down with `qoro_hal_serial_deinit`; the port's
/// record (its handle and callbacks) lives here, one static record per port.
///
/// Threads and interrupts: configuration calls are for threads. `qoro_hal_serial_tx`,
/// `qoro_hal_serial_tx_wait_complete`, `qoro_hal_serial_rx_available`, `qoro_hal_serial_rx` and
/// the DMA calls may also be used from interrupt handlers (the log output writes from a crash).
/// Callbacks run in interrupt context (DMA completion: the µDMA interrupt; line events: the
/// port's own interrupt) and may only signal threads.
///
/// The ports' own interrupts (device interrupts 38, 39 and 12) are never enabled here: receive
/// traffic goes by DMA on USART0 and by polling elsewhere. A user that enables them in the UART
/// and in the NVIC receives Data, Idle and line-status events through the rx callback, which
/// must then read the waiting bytes; without an rx callback the handler switches the port's
/// receive interrupts off.
///
/// Misuse is a crash (qoro_check), never an error return: a null handle, buffer or size 0, a
/// port used before its init, a second init, DMA sizes above 1024 or on the ULP UART, a
/// flow-control value other than None or RtsCts, an id other than 0..2 ("Invalid serial id").
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  QoroHalSerialIdUsart0 = 0,  ///< host link
  QoroHalSerialIdUart1 = 1,
  QoroHalSerialIdUlpuart = 2,  ///< log output
  QoroHalSerialIdMax = 3,      ///< no port (log output off)
} QoroHalSerialId;

/// A bit set.
typedef enum : uint8_t {
  QoroHalSerialDirectionNone = 0,
  QoroHalSerialDirectionTx = 1,
  QoroHalSerialDirectionRx = 2,
  QoroHalSerialDirectionTxRx = 3,
} QoroHalSerialDirection;

typedef enum : uint8_t {
  QoroHalSerialHwFlowControlNone = 0,
  QoroHalSerialHwFlowControlRtsCts = 1,
} QoroHalSerialHwFlowControl;

/// A bit set.
typedef enum : uint8_t {
  QoroHalSerialRxEventData = 1,
  QoroHalSerialRxEventIdle = 2,
  QoroHalSerialRxEventBreak = 4,
  QoroHalSerialRxEventFrameError = 8,
  QoroHalSerialRxEventNoiseError = 16,
  QoroHalSerialRxEventOverrunError = 32,
} QoroHalSerialRxEvent;

typedef enum : uint8_t {
  QoroHalSerialTxEventComplete = 1,
} QoroHalSerialTxEvent;

/// A port's handle, owned by the serial control.
typedef struct {
  QoroHalSerialId id;
  bool in_use;
} QoroHalSerialHandle;

/// Receive events: DMA reception complete (Data) or a line event of the port's interrupt.
typedef void (*QoroHalSerialRxCallback)(QoroHalSerialHandle* handle,
                                        QoroHalSerialRxEvent event,
                                        void* context);
/// Transmit events: DMA transmission complete.
typedef void (*QoroHalSerialTxCallback)(QoroHalSerialHandle* handle,
                                        QoroHalSerialTxEvent event,
                                        void* context);

/// Brings the port of `handle` up: claims its record, enables its bus clocks, selects its clock,
/// routes its pins, sets `baud_rate` (8N1), enables the FIFOs in DMA mode, turns flow control
/// off and clears both FIFOs. Misuse (crash): null handle, the port already initialised, an
/// invalid id ("Invalid serial id"), an unsupported baud rate.
void qoro_hal_serial_init(QoroHalSerialHandle* handle, uint32_t baud_rate);

/// Takes the port down: waits (at most 50 ms) for the bytes still in the transmitter to leave,
/// stops the port's DMA channels (no callback follows), disables the FIFOs, gates the bus clocks
/// off and frees the record. Pins stay as they are.
/// Misuse (crash): null handle, a port not initialised by `handle`, an invalid id.
void qoro_hal_serial_deinit(QoroHalSerialHandle* handle);

/// Returns whether `handle` brought its port up (qoro_hal_serial_init) and has not taken it down
/// since. Misuse (crash): null handle, an invalid id.
bool qoro_hal_serial_is_initialized(QoroHalSerialHandle* handle);

/// Returns true for 9,600 ≤ `baud_rate` ≤ 11,250,000. Misuse (crash): null handle.
bool qoro_hal_serial_is_baud_rate_supported(QoroHalSerialHandle* handle, uint32_t baud_rate);

/// Programs the divisor for `baud_rate` from the core clock and the frame format 8N1.
/// Misuse (crash): null handle, port not initialised, an unsupported baud rate.
void qoro_hal_serial_set_baud_rate(QoroHalSerialHandle* handle, uint32_t baud_rate);

/// None: no flow control (USART0's RTS and CTS pins become plain inputs). RtsCts: RTS asserted
/// and automatic flow control on: the receiver holds the far end back when its FIFO is nearly
/// full, the transmitter waits while CTS is deasserted. Misuse (crash): null handle, port not
/// initialised, any other value.
void qoro_hal_serial_set_hw_flow_control(QoroHalSerialHandle* handle,
                                         QoroHalSerialHwFlowControl flow_control);

/// Stores the callbacks and their context in the port's record (null callbacks allowed). Set
/// them before starting transfers. Misuse (crash): null handle, port not initialised.
void qoro_hal_serial_set_callback(QoroHalSerialHandle* handle,
                                  QoroHalSerialTxCallback tx_callback,
                                  QoroHalSerialRxCallback rx_callback,
                                  void* context);

/// Polled, blocking write of `size` bytes. Returns the number of bytes written: `size`, or fewer
/// if `timeout_ms` passed (timeout 0 writes only what fits in the transmit FIFO at once;
/// QoroWaitForever never gives up). Misuse (crash): null handle or buffer, size 0, port not
/// initialised, a finite timeout above 23,860 ms (the limit of the cycle-counter timer).
size_t qoro_hal_serial_tx(QoroHalSerialHandle* handle,
                          const uint8_t* buffer,
                          size_t size,
                          uint32_t timeout_ms);

/// Polls until the transmitter is empty (FIFO and shift register): returns true, or false if
/// `timeout_ms` passed first. Misuse (crash): as qoro_hal_serial_tx.
bool qoro_hal_serial_tx_wait_complete(QoroHalSerialHandle* handle, uint32_t timeout_ms);

/// Returns whether the receive FIFO holds a byte. Misuse (crash): null handle, port not
/// initialised.
bool qoro_hal_serial_rx_available(QoroHalSerialHandle* handle);

/// Returns the next byte of the receive FIFO without waiting (0 if there is none).
/// Misuse (crash): null handle, port not initialised.
uint8_t qoro_hal_serial_rx(QoroHalSerialHandle* handle);

/// Empties the transmit FIFO (Tx bit) and/or the receive FIFO (Rx bit) and checks that the UART
/// reports it empty; a FIFO refilled at once (bytes still arriving, a DMA transfer still
/// running) is reset up to four times, and what arrives after that stays. Misuse (crash):
/// null handle, port not initialised.
void qoro_hal_serial_clear(QoroHalSerialHandle* handle, QoroHalSerialDirection direction);

/// FIFO control := FIFOs on, DMA mode 1. Misuse (crash): null handle, port not initialised.
void qoro_hal_serial_enable_fifo(QoroHalSerialHandle* handle);

/// FIFOs off. Misuse (crash): null handle, port not initialised.
void qoro_hal_serial_disable_fifo(QoroHalSerialHandle* handle);

/// Starts a DMA transfer of `size` bytes from `buffer` to the port and returns at once; the
/// buffer must stay untouched until the port's tx callback reports Complete (interrupt
/// context). Misuse (crash): null handle or buffer, size 0 or above 1024, a port without DMA
/// (the ULP UART), port not initialised.
void qoro_hal_serial_dma_tx(QoroHalSerialHandle* handle, const uint8_t* buffer, size_t size);

/// Starts a DMA reception of exactly `size` bytes into `buffer` and returns at once; once all
/// have arrived the port's rx callback reports Data (interrupt context). Misuse (crash): as
/// qoro_hal_serial_dma_tx.
void qoro_hal_serial_dma_rx_start(QoroHalSerialHandle* handle, uint8_t* buffer, size_t size);

/// Aborts the port's receive DMA (no callback follows). Misuse (crash): null handle, a port
/// without DMA, port not initialised.
void qoro_hal_serial_dma_rx_stop(QoroHalSerialHandle* handle);

#ifdef __cplusplus
}
#endif

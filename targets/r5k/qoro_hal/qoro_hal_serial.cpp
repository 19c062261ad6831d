// Serial ports: bring-up, baud rate, flow control, polled and DMA transfers, and the ports'
// interrupt handlers.
#include "qoro_hal/qoro_hal_serial.h"

#include <core_cm4.h>
#include <si917_device.h>

#include "qoro/core/base.h"
#include "qoro/core/check.h"
#include "qoro_hal/qoro_hal_bus.h"
#include "qoro_hal/qoro_hal_cortex.h"
#include "qoro_hal/qoro_hal_dma.h"
#include "qoro_hal/qoro_hal_gpio.h"
#include "qoro_hal/qoro_hal_resources.h"

namespace {

// Baud rates outside [kMinBaudRate, kMaxBaudRate] fail the checks in init and set_baud_rate.
constexpr uint32_t kMinBaudRate = 9600;
constexpr uint32_t kMaxBaudRate = 11250000;
// Marks a port with no DMA channels. check_dma_request and dma_rx_stop crash for such a port.
constexpr uint16_t kNoDmaChannel = 0xFFFF;
// The largest transfer, in bytes, accepted by one DMA request.
constexpr uint32_t kMaxDmaSize = 1024;
constexpr uint32_t kFifoControl = UART_FCR_FIFOE | UART_FCR_DMAM;       // 9
constexpr uint32_t kModemControlRtsCts = UART_MCR_RTS | UART_MCR_AFCE;  // 0x22
constexpr uint32_t kLineControl8N1 = 3;
// The largest finite timeout that timeout_timer accepts. A larger one, other than QoroWaitForever,
// crashes.
constexpr uint32_t kMaxTimeoutMs = 23860;
// How long deinit waits for the transmitter to drain before it stops the port, even if bytes
// remain.
constexpr uint32_t kDeinitDrainMs = 50;
// The number of FIFO resets qoro_hal_serial_clear tries per direction before it gives up.
constexpr uint32_t kClearAttempts = 4;

// The fixed hardware of one port: registers, clock block, clock source, whether to wait for the
// clock switch, DMA channels and interrupt line.
struct QoroHalSerialResource {
  UART_Type* uart;
  UART_CLK_Type* clock;
  uint32_t clock_select;
  bool clock_switch_wait;
  uint16_t dma_rx_channel;
  uint16_t dma_tx_channel;
  IRQn_Type irqn;
};

// Indexed by QoroHalSerialId. The ULP UART has no DMA channels and does not wait for the clock
// switch.
const QoroHalSerialResource qoro_hal_serial_resources[QoroHalSerialIdMax] = {
    {USART0,
     USART0_CLK,
     UART_CLK_SEL_SOC_PLL,
     true,
     QoroHalDmaChannelSrcUsart0,
     QoroHalDmaChannelDstUsart0,
     USART0_IRQn},
    {UART1,
     UART1_CLK,
     UART_CLK_SEL_SOC_PLL,
     true,
     QoroHalDmaChannelSrcUart1,
     QoroHalDmaChannelDstUart1,
     UART1_IRQn},
    {ULP_UART,
     ULP_UART_CLK,
     ULP_UART_CLK_SEL_SOC,
     false,
     kNoDmaChannel,
     kNoDmaChannel,
     ULP_UART_IRQn},
};

// The run-time state of one port. A null handle means the port is not initialised. deinit zeroes
// the whole record, callbacks included.
struct QoroHalSerial {
  QoroHalSerialHandle* handle;
  QoroHalSerialTxCallback tx_callback;
  QoroHalSerialRxCallback rx_callback;
  void* callback_context;
};

QoroHalSerial qoro_hal_serial[QoroHalSerialIdMax];

// Crashes on a null handle or an id at or past QoroHalSerialIdMax, before any array is indexed by
// that id.
void check_id(const QoroHalSerialHandle* handle) {
  qoro_check(handle != nullptr);
  if (handle->id >= QoroHalSerialIdMax) {
    qoro_crash("Invalid serial id");
  }
}

// The port of `handle`, which must have been initialised by it.
const QoroHalSerialResource& port_of(const QoroHalSerialHandle* handle) {
  check_id(handle);
  qoro_check(qoro_hal_serial[handle->id].handle == handle);
  return qoro_hal_serial_resources[handle->id];
}

// Both limits are inclusive, so 9600 and 11250000 are both accepted.
bool baud_rate_supported(uint32_t baud_rate) {
  return baud_rate >= kMinBaudRate && baud_rate <= kMaxBaudRate;
}

// A cycle-counter timer of `timeout_ms`, or none for QoroWaitForever.
QoroHalCortexTimer timeout_timer(uint32_t timeout_ms) {
  // The zeroed timer is never consulted, because timed_out returns false for QoroWaitForever
  // before looking at it.
  if (timeout_ms == QoroWaitForever) {
    return QoroHalCortexTimer{0, 0};
  }
  qoro_check(timeout_ms <= kMaxTimeoutMs);
  // The timer is requested in microseconds, timeout_ms × 1000. For example, 50 ms becomes 50000.
  return qoro_hal_cortex_timer_get(timeout_ms * 1000U);
}

bool timed_out(uint32_t timeout_ms, QoroHalCortexTimer timer) {
  return timeout_ms != QoroWaitForever && qoro_hal_cortex_timer_is_expired(timer);
}

// First selects the clock source. Ports flagged clock_switch_wait then spin until the switch
// reports done. Finally the divider bits are cleared, so the port runs from the undivided source.
void select_clock(const QoroHalSerialResource& port) {
  port.clock->CONFIG = (port.clock->CONFIG & ~UART_CLK_SEL_Msk) | port.clock_select;
  if (port.clock_switch_wait) {
    while ((port.clock->STATUS & UART_CLK_STATUS_SWITCH_DONE) == 0) {
    }
  }
  port.clock->CONFIG = port.clock->CONFIG & ~UART_CLK_DIV_Msk;
}

// Enables the port's bus clocks, selects its clock and routes its rx/tx pins. An id outside the
// three ports crashes.
void bring_up(QoroHalSerialId id) {
  const QoroHalSerialResource& port = qoro_hal_serial_resources[id];
  switch (id) {
    case QoroHalSerialIdUsart0:
      qoro_hal_bus_enable(QoroHalBusUSART1_PCLK);
      qoro_hal_bus_enable(QoroHalBusUSART1_SCLK);
      select_clock(port);
      qoro_hal_gpio_init_ex(
          &gpio_usart0_rx, GpioModeInput, GpioPullUp, GpioSpeedHigh, GpioAltFn2USART0_RX);
      qoro_hal_gpio_init_ex(
          &gpio_usart0_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn2USART0_TX);
      return;
    case QoroHalSerialIdUart1:
      qoro_hal_bus_enable(QoroHalBusUSART2_PCLK);
      qoro_hal_bus_enable(QoroHalBusUSART2_SCLK);
      select_clock(port);
      qoro_hal_gpio_init_ex(&gpio_uart1_rx,
                            GpioModeInput,
                            GpioPullUp,
                            GpioSpeedHigh,
                            GpioAltFn6SOCPERH_ON_ULP_GPIO_8);
      qoro_hal_gpio_init_ex(&gpio_uart1_tx,
                            GpioModeOutputPushPull,
                            GpioPullNo,
                            GpioSpeedHigh,
                            GpioAltFn6SOCPERH_ON_ULP_GPIO_11);
      // UART1 also needs the internal HP 72/75 routes set, in addition to the ULP pads above.
      qoro_hal_gpio_init_ex(
          &gpio_i_uart1_rx, GpioModeInput, GpioPullNo, GpioSpeedHigh, GpioAltFn6UART1_RX);
      qoro_hal_gpio_init_ex(
          &gpio_i_uart1_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn9UART1_TX);
      return;
    case QoroHalSerialIdUlpuart:
      qoro_hal_bus_enable(QoroHalBusUlpPCLK_UART);
      qoro_hal_bus_enable(QoroHalBusUlpSCLK_UART);
      qoro_hal_bus_enable(QoroHalBusULPSS_CLK);
      select_clock(port);
      qoro_hal_gpio_init_ex(&gpio_ulp_uart_rx,
                            GpioModeInput,
                            GpioPullUp,
                            GpioSpeedHigh,
                            GpioAltFn9ULPPERH_ON_SOC_GPIO_2);
      qoro_hal_gpio_init_ex(&gpio_ulp_uart_tx,
                            GpioModeOutputPushPull,
                            GpioPullNo,
                            GpioSpeedHigh,
                            GpioAltFn9ULPPERH_ON_SOC_GPIO_3);
      // Connects ULP pins 2 and 3 to the ULP UART's rx/tx, completing the route to the HP pads
      // configured just above.
      qoro_hal_gpio_enable_ulp_on_hp(&gpio_ulp_2, GpioAltFn3ULP_UART_RX);
      qoro_hal_gpio_enable_ulp_on_hp(&gpio_ulp_i_3, GpioAltFn3ULP_UART_TX);
      return;
    default:
      qoro_crash("Invalid serial id");
  }
}

// Disables the same clocks that bring_up enables for each port, in reverse order.
void gate_clocks_off(QoroHalSerialId id) {
  switch (id) {
    case QoroHalSerialIdUsart0:
      qoro_hal_bus_disable(QoroHalBusUSART1_SCLK);
      qoro_hal_bus_disable(QoroHalBusUSART1_PCLK);
      return;
    case QoroHalSerialIdUart1:
      qoro_hal_bus_disable(QoroHalBusUSART2_SCLK);
      qoro_hal_bus_disable(QoroHalBusUSART2_PCLK);
      return;
    case QoroHalSerialIdUlpuart:
      qoro_hal_bus_disable(QoroHalBusULPSS_CLK);
      qoro_hal_bus_disable(QoroHalBusUlpSCLK_UART);
      qoro_hal_bus_disable(QoroHalBusUlpPCLK_UART);
      return;
    default:
      qoro_crash("Invalid serial id");
  }
}

// Runs from the DMA interrupt when a transmit DMA finishes. The callback is read from the record
// at that moment, so it can be set or changed after the transfer starts.
void qoro_hal_serial_dma_tx_irq_callback(void* context) {
  auto* handle = static_cast<QoroHalSerialHandle*>(context);
  const QoroHalSerial& record = qoro_hal_serial[handle->id];
  if (record.tx_callback != nullptr) {
    record.tx_callback(handle, QoroHalSerialTxEventComplete, record.callback_context);
  }
}

// Runs from the DMA interrupt when a receive DMA finishes, and reports it as an rx Data event.
void qoro_hal_serial_dma_rx_irq_callback(void* context) {
  auto* handle = static_cast<QoroHalSerialHandle*>(context);
  const QoroHalSerial& record = qoro_hal_serial[handle->id];
  if (record.rx_callback != nullptr) {
    record.rx_callback(handle, QoroHalSerialRxEventData, record.callback_context);
  }
}

// Only the rx channel is tested. In the port table a port has either both channels or neither, so
// this covers transmit too.
void check_dma_request(const QoroHalSerialResource& port, const uint8_t* buffer, size_t size) {
  qoro_check(buffer != nullptr);
  qoro_check(size >= 1 && size <= kMaxDmaSize);
  qoro_check(port.dma_rx_channel != kNoDmaChannel);
}

// Gives the 32-bit bus address that the DMA transfer descriptor takes.
uint32_t address_of(const volatile void* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// A port's interrupt: line events to the rx callback until nothing is pending.
void serial_irq(QoroHalSerialId id) {
  UART_Type* uart = qoro_hal_serial_resources[id].uart;
  const QoroHalSerial& record = qoro_hal_serial[id];
  for (;;) {
    const uint32_t identification = uart->IIR & UART_IIR_IID_Msk;
    if (identification == UART_IIR_NONE) {
      return;
    }
    uint32_t event = 0;
    // Received data maps to Data and a character timeout maps to Idle. A line status interrupt
    // becomes the OR of Overrun, Frame and Break for the bits set in LSR, so event stays 0 if none
    // of them is set.
    switch (identification) {
      case UART_IIR_RX_DATA:
        event = QoroHalSerialRxEventData;
        break;
      case UART_IIR_CHAR_TIMEOUT:
        event = QoroHalSerialRxEventIdle;
        break;
      case UART_IIR_LINE_STATUS: {
        const uint32_t status = uart->LSR;
        if ((status & UART_LSR_OE) != 0) {
          event |= QoroHalSerialRxEventOverrunError;
        }
        if ((status & UART_LSR_FE) != 0) {
          event |= QoroHalSerialRxEventFrameError;
        }
        if ((status & UART_LSR_BI) != 0) {
          event |= QoroHalSerialRxEventBreak;
        }
        break;
      }
      default:
        qoro_check(false);  // an interrupt this layer does not handle was enabled
    }
    // With no rx callback, the receive and line status interrupts are masked. The loop then
    // re-reads IIR, so it exits once nothing else is pending.
    if (record.rx_callback == nullptr) {
      // Nobody would read the bytes: switch the receive interrupts off instead of spinning.
      uart->IER = uart->IER & ~(UART_IER_ERBFI | UART_IER_ELSI);
      continue;
    }
    // A line status interrupt with no known error bit is skipped instead of being reported as an
    // empty event.
    if (event != 0) {
      record.rx_callback(
          record.handle, static_cast<QoroHalSerialRxEvent>(event), record.callback_context);
    }
  }
}

}  // namespace

// Crashes on an invalid id, but gives false for a valid port that is uninitialised or initialised
// by a different handle.
extern "C" bool qoro_hal_serial_is_initialized(QoroHalSerialHandle* handle) {
  check_id(handle);
  return qoro_hal_serial[handle->id].handle == handle;
}

// The handle must be non-null, but the port itself is not consulted: every port accepts the same
// range.
extern "C" bool qoro_hal_serial_is_baud_rate_supported(QoroHalSerialHandle* handle,
                                                       uint32_t baud_rate) {
  qoro_check(handle != nullptr);
  return baud_rate_supported(baud_rate);
}

// A port can be initialised only once until deinit. The record is claimed before bring_up because
// each following call goes through port_of, which requires the record to hold this handle. The
// port ends up at 8N1, with FIFOs on, no flow control and both FIFOs cleared.
extern "C" void qoro_hal_serial_init(QoroHalSerialHandle* handle, uint32_t baud_rate) {
  check_id(handle);
  QoroHalSerial& record = qoro_hal_serial[handle->id];
  qoro_check(record.handle == nullptr);
  qoro_check(baud_rate_supported(baud_rate));
  record.handle = handle;
  bring_up(handle->id);
  qoro_hal_serial_set_baud_rate(handle, baud_rate);
  qoro_hal_serial_enable_fifo(handle);
  qoro_hal_serial_set_hw_flow_control(handle, QoroHalSerialHwFlowControlNone);
  qoro_hal_serial_clear(handle, QoroHalSerialDirectionTxRx);
}

// The drain result is ignored. After up to 50 ms the DMA channels, FIFOs and clocks are shut down
// anyway, and the record is cleared so the port can be initialised again.
extern "C" void qoro_hal_serial_deinit(QoroHalSerialHandle* handle) {
  const QoroHalSerialResource& port = port_of(handle);
  qoro_hal_serial_tx_wait_complete(handle, kDeinitDrainMs);
  if (port.dma_rx_channel != kNoDmaChannel) {
    qoro_hal_dma_deinit_channel(static_cast<QoroHalDmaChannel>(port.dma_rx_channel));
    qoro_hal_dma_deinit_channel(static_cast<QoroHalDmaChannel>(port.dma_tx_channel));
  }
  qoro_hal_serial_disable_fifo(handle);
  gate_clocks_off(handle->id);
  qoro_hal_serial[handle->id] = QoroHalSerial{};
}

extern "C" void qoro_hal_serial_set_baud_rate(QoroHalSerialHandle* handle, uint32_t baud_rate) {
  UART_Type* uart = port_of(handle).uart;
  qoro_check(baud_rate_supported(baud_rate));
  // Fixed point with 6 fractional bits: the UART divides its clock by 16 × d / 64.
  const uint32_t divisor = (4U * SystemCoreClock) / baud_rate;
  // DLAB must be set for the divisor registers to be written. The 8N1 value written after them
  // also clears it, giving the data registers back.
  uart->LCR = UART_LCR_DLAB;
  uart->DLL = (divisor >> 6) & 0xFFU;
  uart->DLH = divisor >> 14;
  uart->DLF = divisor & 0x3FU;
  uart->LCR = kLineControl8N1;
}

// Other ports only change the modem control register. USART0 also reroutes its CTS/RTS pads: they
// become plain inputs without a pull when flow control is off, and its CTS/RTS functions when it
// is on. Any other value crashes.
extern "C" void qoro_hal_serial_set_hw_flow_control(QoroHalSerialHandle* handle,
                                                    QoroHalSerialHwFlowControl flow_control) {
  UART_Type* uart = port_of(handle).uart;
  const bool usart0 = handle->id == QoroHalSerialIdUsart0;
  switch (flow_control) {
    case QoroHalSerialHwFlowControlNone:
      uart->MCR = 0;
      if (usart0) {
        qoro_hal_gpio_init(&gpio_usart0_cts, GpioModeInput, GpioPullNo, GpioSpeedLow);
        qoro_hal_gpio_init(&gpio_usart0_rts, GpioModeInput, GpioPullNo, GpioSpeedLow);
      }
      return;
    case QoroHalSerialHwFlowControlRtsCts:
      uart->MCR = kModemControlRtsCts;
      if (usart0) {
        qoro_hal_gpio_init_ex(
            &gpio_usart0_cts, GpioModeInput, GpioPullUp, GpioSpeedHigh, GpioAltFn2USART0_CTS);
        qoro_hal_gpio_init_ex(&gpio_usart0_rts,
                              GpioModeOutputPushPull,
                              GpioPullNo,
                              GpioSpeedHigh,
                              GpioAltFn2USART0_RTS);
      }
      return;
    default:
      qoro_check(false);
  }
}

// The port_of call is made only for its checks. Null callbacks are allowed, and a null rx callback
// makes the interrupt mask reception.
extern "C" void qoro_hal_serial_set_callback(QoroHalSerialHandle* handle,
                                             QoroHalSerialTxCallback tx_callback,
                                             QoroHalSerialRxCallback rx_callback,
                                             void* context) {
  port_of(handle);
  QoroHalSerial& record = qoro_hal_serial[handle->id];
  record.tx_callback = tx_callback;
  record.rx_callback = rx_callback;
  record.callback_context = context;
}

// Polled write that waits for FIFO room before each byte. On timeout it returns the bytes queued
// so far: for example, with 10 requested and the FIFO staying full after 6, it returns 6. The
// timeout covers the whole call, not each byte.
extern "C" size_t qoro_hal_serial_tx(QoroHalSerialHandle* handle,
                                     const uint8_t* buffer,
                                     size_t size,
                                     uint32_t timeout_ms) {
  UART_Type* uart = port_of(handle).uart;
  qoro_check(buffer != nullptr);
  qoro_check(size > 0);
  const QoroHalCortexTimer timer = timeout_timer(timeout_ms);
  size_t written = 0;
  while (written < size) {
    while ((uart->USR & UART_USR_TFNF) == 0) {
      if (timed_out(timeout_ms, timer)) {
        return written;
      }
    }
    uart->THR = buffer[written];
    written++;
  }
  return written;
}

// Returns true once the transmitter is completely empty (FIFO and shift register), or false if the
// timeout ends first.
extern "C" bool qoro_hal_serial_tx_wait_complete(QoroHalSerialHandle* handle, uint32_t timeout_ms) {
  UART_Type* uart = port_of(handle).uart;
  const QoroHalCortexTimer timer = timeout_timer(timeout_ms);
  while ((uart->LSR & UART_LSR_TEMT) == 0) {
    if (timed_out(timeout_ms, timer)) {
      return false;
    }
  }
  return true;
}

extern "C" bool qoro_hal_serial_rx_available(QoroHalSerialHandle* handle) {
  return (port_of(handle).uart->USR & UART_USR_RFNE) != 0;
}

// Reads one byte without checking that one is available. Callers check
// qoro_hal_serial_rx_available first.
extern "C" uint8_t qoro_hal_serial_rx(QoroHalSerialHandle* handle) {
  return static_cast<uint8_t>(port_of(handle).uart->RBR & 0xFFU);
}

extern "C" void qoro_hal_serial_clear(QoroHalSerialHandle* handle,
                                      QoroHalSerialDirection direction) {
  // The FIFO control register is written together with the reset bit, so FIFO enable and DMA mode
  // stay on while the FIFO is reset.
  UART_Type* uart = port_of(handle).uart;
  // A FIFO that a running DMA or the far end refills at once is reset a few times, not for ever:
  // what comes after the last reset is new data.
  if ((direction & QoroHalSerialDirectionTx) != 0) {
    for (uint32_t attempt = 0; attempt < kClearAttempts; attempt++) {
      uart->FCR = kFifoControl | UART_FCR_XFIFOR;
      if ((uart->USR & UART_USR_TFE) != 0) {
        break;
      }
    }
  }
  if ((direction & QoroHalSerialDirectionRx) != 0) {
    for (uint32_t attempt = 0; attempt < kClearAttempts; attempt++) {
      uart->FCR = kFifoControl | UART_FCR_RFIFOR;
      if ((uart->USR & UART_USR_RFNE) == 0) {
        break;
      }
    }
  }
}

extern "C" void qoro_hal_serial_enable_fifo(QoroHalSerialHandle* handle) {
  port_of(handle).uart->FCR = kFifoControl;
}

// Clears only FIFO enable and leaves DMA mode set.
extern "C" void qoro_hal_serial_disable_fifo(QoroHalSerialHandle* handle) {
  port_of(handle).uart->FCR = kFifoControl & ~UART_FCR_FIFOE;
}

// Starts one DMA transfer from the buffer to THR: the source advances by one byte, the destination
// stays fixed. Completion is reported through the tx callback.
extern "C" void qoro_hal_serial_dma_tx(QoroHalSerialHandle* handle,
                                       const uint8_t* buffer,
                                       size_t size) {
  const QoroHalSerialResource& port = port_of(handle);
  check_dma_request(port, buffer, size);
  const auto channel = static_cast<QoroHalDmaChannel>(port.dma_tx_channel);
  qoro_hal_dma_set_callback(channel, qoro_hal_serial_dma_tx_irq_callback, handle);
  const QoroHalDmaTransfer transfer = {
      address_of(buffer),
      address_of(&port.uart->THR),
      static_cast<uint32_t>(size),
      QoroHalDmaTransferTypeSimple,
      QoroHalDmaDataWidth8,
      QoroHalDmaAddressIncrement8,
      QoroHalDmaDataWidth8,
      QoroHalDmaAddressIncrementNone,
  };
  qoro_hal_dma_init_channel(channel, &transfer);
}

// Starts one DMA transfer from RBR into the buffer, and reports an rx Data event when it is full.
// The buffer must stay valid until then or until dma_rx_stop.
extern "C" void qoro_hal_serial_dma_rx_start(QoroHalSerialHandle* handle,
                                             uint8_t* buffer,
                                             size_t size) {
  const QoroHalSerialResource& port = port_of(handle);
  check_dma_request(port, buffer, size);
  const auto channel = static_cast<QoroHalDmaChannel>(port.dma_rx_channel);
  qoro_hal_dma_set_callback(channel, qoro_hal_serial_dma_rx_irq_callback, handle);
  const QoroHalDmaTransfer transfer = {
      address_of(&port.uart->RBR),
      address_of(buffer),
      static_cast<uint32_t>(size),
      QoroHalDmaTransferTypeSimple,
      QoroHalDmaDataWidth8,
      QoroHalDmaAddressIncrementNone,
      QoroHalDmaDataWidth8,
      QoroHalDmaAddressIncrement8,
  };
  qoro_hal_dma_init_channel(channel, &transfer);
}

// Stops receive DMA by de-initialising its channel. A port without DMA crashes.
extern "C" void qoro_hal_serial_dma_rx_stop(QoroHalSerialHandle* handle) {
  const QoroHalSerialResource& port = port_of(handle);
  qoro_check(port.dma_rx_channel != kNoDmaChannel);
  qoro_hal_dma_deinit_channel(static_cast<QoroHalDmaChannel>(port.dma_rx_channel));
}

// The ports' interrupts.

extern "C" void IRQ038_Handler(void) { serial_irq(QoroHalSerialIdUsart0); }

// Vector 39 belongs to UART1 and vector 12 to the ULP UART. Both share the same loop as USART0.
extern "C" void IRQ039_Handler(void) { serial_irq(QoroHalSerialIdUart1); }

extern "C" void IRQ012_Handler(void) { serial_irq(QoroHalSerialIdUlpuart); }

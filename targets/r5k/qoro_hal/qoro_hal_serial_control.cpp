// Serial control: the log output handler on a UART, written by polling so that it also works
// with interrupts disabled (the crash report).
#include "qoro_hal/qoro_hal_serial_control.h"

#include <si917_device.h>

#include "qoro/core/check.h"
#include "qoro/core/log.h"

namespace {

UART_Type* uart_of(QoroHalSerialId id) {
  switch (id) {
    case QoroHalSerialIdUsart0:
      return UART0;
    case QoroHalSerialIdUart1:
      return UART1;
    default:
      return ULP_UART;
  }
}

QoroHalSerialId log_serial_id = QoroHalSerialIdUlpuart;
bool log_handler_added = false;

void log_tx_polled(const uint8_t* data, size_t size, void* context) {
  UART_Type* uart = uart_of(*static_cast<QoroHalSerialId*>(context));
  for (size_t i = 0; i < size; i++) {
    while ((uart->LSR & UART_LSR_THRE) == 0) {
    }
    uart->THR = data[i];
  }
}

}  // namespace

extern "C" void qoro_hal_serial_control_init(void) {}

extern "C" void qoro_hal_serial_control_set_logging_config(QoroHalSerialId id, uint32_t baud) {
  qoro_check(id <= QoroHalSerialIdUlpuart);
  qoro_check(baud != 0);
  log_serial_id = id;
  if (!log_handler_added) {
    log_handler_added = qoro_log_add_handler(QoroLogHandler{log_tx_polled, &log_serial_id});
  }
}

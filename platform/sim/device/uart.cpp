// The simulated UARTs. The ULP UART is the log output: its bytes go to standard output.
#include <stdio.h>

#include <mutex>

#include "uart.h"

UART_Type sim_uart_registers[3] = {
    SIM_UART_REGISTERS(0),
    SIM_UART_REGISTERS(1),
    SIM_UART_REGISTERS(2),
};

namespace {

constexpr uint32_t kUlpUart = 2;
constexpr uint32_t kOffsetThr = 0x00;
constexpr uint32_t kOffsetLsr = 0x14;

}  // namespace

uint32_t sim_uart_read(uint32_t device, uint32_t offset) {
  (void)device;
  if (offset == kOffsetLsr) {
    return UART_LSR_THRE | UART_LSR_TEMT;
  }
  return 0;
}

void sim_uart_write(uint32_t device, uint32_t offset, uint32_t value) {
  if (device == kUlpUart && offset == kOffsetThr) {
    putc(static_cast<int>(value & 0xFF), stdout);
    if ((value & 0xFF) == '\n') {
      fflush(stdout);
    }
  }
}

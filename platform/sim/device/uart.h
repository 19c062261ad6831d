// The simulated UARTs' registers.
#pragma once

#include "sim_register.h"

// UART (16550-style): transmit holding / receive buffer, line status.
uint32_t sim_uart_read(uint32_t device, uint32_t offset);
void sim_uart_write(uint32_t device, uint32_t offset, uint32_t value);

struct UART_Type {
  SimRegister THR;  // write: transmit holding register; read: receive buffer
  SimRegister LSR;  // line status
};

#define SIM_UART_REGISTERS(device)                         \
  {                                                        \
    {sim_uart_read, sim_uart_write, (device), 0x00},       \
        {sim_uart_read, sim_uart_write, (device), 0x14},   \
  }

extern UART_Type sim_uart_registers[3];

#define UART0 (&sim_uart_registers[0])
#define UART1 (&sim_uart_registers[1])
#define ULP_UART (&sim_uart_registers[2])

constexpr uint32_t UART_LSR_DR = 1U << 0;    // a received byte waits
constexpr uint32_t UART_LSR_THRE = 1U << 5;  // transmit holding register empty
constexpr uint32_t UART_LSR_TEMT = 1U << 6;  // transmitter empty


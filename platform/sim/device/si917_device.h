// Peripheral registers of the SiWx917 application core, as the simulated chip models them.
// Registers whose access has an effect are small proxy objects: reading or writing one reaches
// the device model, so the hardware layer's register code is the chip's code.
#pragma once

#include <stdint.h>

#ifdef __cplusplus

// A 32-bit register of a simulated device.
class SimRegister {
 public:
  using ReadFn = uint32_t (*)(uint32_t device, uint32_t offset);
  using WriteFn = void (*)(uint32_t device, uint32_t offset, uint32_t value);

  constexpr SimRegister(ReadFn read, WriteFn write, uint32_t device, uint32_t offset)
      : read_(read), write_(write), device_(device), offset_(offset) {}
  SimRegister(const SimRegister&) = delete;

  operator uint32_t() const { return read_(device_, offset_); }
  SimRegister& operator=(uint32_t value) {
    write_(device_, offset_, value);
    return *this;
  }
  SimRegister& operator|=(uint32_t bits) { return *this = static_cast<uint32_t>(*this) | bits; }
  SimRegister& operator&=(uint32_t bits) { return *this = static_cast<uint32_t>(*this) & bits; }

 private:
  ReadFn read_;
  WriteFn write_;
  uint32_t device_;
  uint32_t offset_;
};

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

#endif

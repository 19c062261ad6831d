// The simulated quadrature encoder interface (QEI). Its phase inputs are the internal HP pins 73
// (A) and 74 (B) in function 3; on the board they reach them from the encoder's contacts on ULP
// pins 9 and 10 (function 6). It counts phase edges into a 16-bit position counter (encoding
// mode 0: one count per quadrature cycle, 1: one per edge of A, 2: one per edge of A or B; A
// leading B counts up) and, while velocity measurement runs, closes a window every
// DELTA_TIME ticks of PCLK / (CLK_FREQ + 1).
//
// Interrupt events (status bits, raised on device interrupt 49 while unmasked):
// - position counter reset: the counter wrapped through zero (either direction);
// - position counter match: the counter reached POSITION_MATCH;
// - velocity computation over: a window closed with |counts| >= VELOCITY_CMP;
// - velocity less than: a window closed with |counts| < VELOCITY_CMP.
// The unit counts only while its clock (QoroHalBusQEI_PCLK, M4CLK register 2) runs; without it,
// register writes are lost and reads return 0.
//
// Registers and knobs may be used from any thread or interrupt handler.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "clock.h"
#include "sim_register.h"

uint32_t sim_qei_read(uint32_t device, uint32_t offset);
void sim_qei_write(uint32_t device, uint32_t offset, uint32_t value);

struct QEI_Type {
  SimRegister QEI_STATUS;          // 0x00 read: bit 0 phase A, bit 1 phase B
  SimRegister QEI_CTRL_SET;        // 0x04 write 1: set control bits; read: control bits
  SimRegister QEI_CTRL_CLR;        // 0x08 write 1: clear control bits; read: control bits
  SimRegister QEI_CNTLR_INIT;      // 0x0C bits 0..1 encoding mode
  SimRegister QEI_CLK_FREQ;        // 0x10 9 bits
  SimRegister QEI_DELTA_TIME;      // 0x14 20 bits, the velocity window in QEI ticks
  SimRegister QEI_VELOCITY_CMP;    // 0x18
  SimRegister QEI_POSITION_MATCH;  // 0x1C
  SimRegister QEI_POSITION_CNT;    // 0x20 16 bits
  SimRegister QEI_VELOCITY;        // 0x24 read: signed counts of the last window (16 bits)
  SimRegister QEI_INTR_STS;        // 0x28 read: status bits
  SimRegister QEI_INTR_ACK;        // 0x2C write 1: clear status bits
  SimRegister QEI_INTR_MASK;       // 0x30 write 1: mask; read: mask bits
  SimRegister QEI_INTR_UNMASK;     // 0x34 write 1: unmask; read: mask bits
};

// QEI_CTRL bits.
constexpr uint32_t QEI_CTRL_VELOCITY_MEASURE = 1U << 0;
constexpr uint32_t QEI_CTRL_POSITION_CNT_RESET = 1U << 1;  // write-only pulse: counter to 0

// Interrupt bits (status, acknowledge, mask).
constexpr uint32_t QEI_INTR_POSITION_CNT_RESET = 1U << 0;
constexpr uint32_t QEI_INTR_POSITION_CNT_MATCH = 1U << 1;
constexpr uint32_t QEI_INTR_VELOCITY_LESS = 1U << 2;
constexpr uint32_t QEI_INTR_VELOCITY_COMP_OVER = 1U << 3;
constexpr uint32_t QEI_INTR_ALL = 0xFU;

constexpr uint32_t QEI_ENCODING_MODE_X1 = 0;
constexpr uint32_t QEI_ENCODING_MODE_X2 = 1;
constexpr uint32_t QEI_ENCODING_MODE_X4 = 2;

extern QEI_Type sim_qei_registers;
#define QEI (&sim_qei_registers)

constexpr int QEI_IRQn = 49;

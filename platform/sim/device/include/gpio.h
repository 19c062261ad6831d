// The simulated pins of the application core: the HP GPIO controller (80 pins in five ports of
// 16; pins 64..79 are internal and have no pad), the ULP GPIO controller (12 pins), the
// always-on UULP pins (5), their pads, and the pin interrupt controllers.
//
// Electrical model: each pin is a node. Strong drivers are the pin's own output (direction
// output) and the board's contacts; weak drivers are the pad's pull resistor and the board's
// resistors. Any strong low wins, then any strong high, then a lone weak pull; a node nobody
// drives reads low. A pin's input level is its node's level while its pad's receiver is enabled,
// else 0. The ULP pins 8..11 in function 6 connect their pad to the internal HP pins 72..75.
//
// Interrupts: HP slots 0..7 raise device interrupts 52..59, the ULP slots share interrupt 18,
// the UULP pins interrupt 21. A slot latches its edge status when its pin's input level changes
// in an enabled direction; the interrupt is raised while the status is set and the slot is
// unmasked. Status bits are cleared by writing 1 to them.
//
// Registers and test knobs may be used from any thread or interrupt handler. Observers run
// synchronously with the model's lock held: they must not call into this model.
#pragma once

#include <stdint.h>

#include "clock.h"
#include "sim_register.h"

uint32_t sim_gpio_read(uint32_t device, uint32_t offset);
void sim_gpio_write(uint32_t device, uint32_t offset, uint32_t value);

constexpr unsigned SIM_GPIO_HP_PINS = 80;
constexpr unsigned SIM_GPIO_ULP_PINS = 12;
constexpr unsigned SIM_GPIO_UULP_PINS = 5;
constexpr unsigned SIM_GPIO_SLOTS = 8;

// HP and ULP GPIO controllers (the ULP one answers for pins 0..11 only).
struct EGPIO_Type {
  SimRegisterArray<SIM_GPIO_HP_PINS> GPIO_CONFIG;     // 0x000 + 4n
  SimRegisterArray<SIM_GPIO_HP_PINS> GPIO_BIT_LOAD;   // 0x200 + 4n bit 0: output value
  SimRegisterArray<SIM_GPIO_HP_PINS> GPIO_LEVEL;      // 0x400 + 4n bit 0: input level (RO)
  SimRegisterArray<SIM_GPIO_SLOTS> GPIO_INTR_CTRL;    // 0x600 + 4n
  SimRegisterArray<SIM_GPIO_SLOTS> GPIO_INTR_STATUS;  // 0x680 + 4n, write 1 to clear
};

constexpr uint32_t EGPIO_CONFIG_DIRECTION_INPUT = 1U << 0;  // 1 input, 0 output
constexpr uint32_t EGPIO_CONFIG_MODE_POS = 2;               // multiplexer function
constexpr uint32_t EGPIO_CONFIG_MODE_MASK = 0xFU << EGPIO_CONFIG_MODE_POS;
// ULP controller only: which ULP peripheral function (0..7) the pin presents to the HP side.
constexpr uint32_t EGPIO_CONFIG_ULP_ON_SOC_POS = 8;
constexpr uint32_t EGPIO_CONFIG_ULP_ON_SOC_MASK = 0x7U << EGPIO_CONFIG_ULP_ON_SOC_POS;

constexpr uint32_t EGPIO_INTR_RISE_EDGE_ENABLE = 1U << 0;
constexpr uint32_t EGPIO_INTR_FALL_EDGE_ENABLE = 1U << 1;
constexpr uint32_t EGPIO_INTR_MASK = 1U << 4;
constexpr uint32_t EGPIO_INTR_PIN_POS = 8;  // pin within the port, 4 bits
constexpr uint32_t EGPIO_INTR_PIN_MASK = 0xFU << EGPIO_INTR_PIN_POS;
constexpr uint32_t EGPIO_INTR_PORT_POS = 12;  // port, 3 bits
constexpr uint32_t EGPIO_INTR_PORT_MASK = 0x7U << EGPIO_INTR_PORT_POS;

constexpr uint32_t EGPIO_INTR_STATUS_INTERRUPT = 1U << 0;
constexpr uint32_t EGPIO_INTR_STATUS_RISE_EDGE = 1U << 1;
constexpr uint32_t EGPIO_INTR_STATUS_FALL_EDGE = 1U << 2;

// Pads of the HP pins (also the two pad-selection words) and of the ULP pins.
struct GPIO_PAD_Type {
  SimRegisterArray<SIM_GPIO_HP_PINS> PAD_CONFIG;  // 0x000 + 4n
  SimRegisterArray<2> PAD_SELECTION;              // 0x200, 0x204 (HP pads only)
};

constexpr uint32_t PAD_CONFIG_REN = 1U << 0;  // receiver enabled
constexpr uint32_t PAD_CONFIG_PULL_POS = 1;   // 0 none, 1 up, 2 down
constexpr uint32_t PAD_CONFIG_PULL_MASK = 0x3U << PAD_CONFIG_PULL_POS;
constexpr uint32_t PAD_CONFIG_PULL_UP = 1U << PAD_CONFIG_PULL_POS;
constexpr uint32_t PAD_CONFIG_PULL_DOWN = 2U << PAD_CONFIG_PULL_POS;
constexpr uint32_t PAD_CONFIG_SLEW_FAST = 1U << 3;
constexpr uint32_t PAD_CONFIG_DRIVE_POS = 4;  // drive strength, 2 bits
constexpr uint32_t PAD_CONFIG_DRIVE_MASK = 0x3U << PAD_CONFIG_DRIVE_POS;

// The always-on UULP pins and their interrupt.
struct UULP_GPIO_Type {
  SimRegisterArray<SIM_GPIO_UULP_PINS> GPIO_CTRL;  // 0x00 + 4n
  SimRegisterArray<SIM_GPIO_UULP_PINS> INTR_CTRL;  // 0x20 + 4n
  SimRegister INTR_MASK_SET;                       // 0x40 write 1: mask; read: mask bits
  SimRegister INTR_MASK_CLR;                       // 0x44 write 1: unmask; read: mask bits
  SimRegister INTR_STATUS;                         // 0x48 read: bit n = pin n's edge status
  SimRegister INTR_CLEAR;                          // 0x4C write 1: clear status bit
  SimRegister GPIO_IN;                             // 0x50 read: bit n = pin n's input level
};

constexpr uint32_t UULP_CTRL_MODE_MASK = 0x7U;  // multiplexer function, 0 = GPIO
constexpr uint32_t UULP_CTRL_REN = 1U << 3;
constexpr uint32_t UULP_CTRL_OUTPUT_ENABLE = 1U << 4;
constexpr uint32_t UULP_CTRL_OUTPUT_VALUE = 1U << 5;
constexpr uint32_t UULP_INTR_RISE_EDGE_ENABLE = 1U << 0;
constexpr uint32_t UULP_INTR_FALL_EDGE_ENABLE = 1U << 1;

extern EGPIO_Type sim_egpio_registers;
extern EGPIO_Type sim_ulp_egpio_registers;
extern GPIO_PAD_Type sim_pad_registers;
extern GPIO_PAD_Type sim_ulp_pad_registers;
extern UULP_GPIO_Type sim_uulp_gpio_registers;

#define EGPIO (&sim_egpio_registers)
#define ULP_EGPIO (&sim_ulp_egpio_registers)
#define GPIO_PAD (&sim_pad_registers)
#define ULP_GPIO_PAD (&sim_ulp_pad_registers)
#define UULP_GPIO (&sim_uulp_gpio_registers)

constexpr int EGPIO_PIN_IRQn_BASE = 52;   // HP slot n: interrupt 52 + n
constexpr int ULP_EGPIO_PIN_IRQn = 18;    // all ULP slots
constexpr int ULP_EGPIO_GROUP_IRQn = 19;  // group interrupt, not used by this board
constexpr int EGPIO_GROUP_0_IRQn = 50;    // group interrupts, not used by this board
constexpr int EGPIO_GROUP_1_IRQn = 51;
constexpr int NPSS_TO_MCU_GPIO_IRQn = 21;  // UULP pins

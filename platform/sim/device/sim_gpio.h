/// Simulation controls of the simulated gpio (board program and tests; the firmware
/// never includes this header: it sees gpio.h).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "gpio.h"

// --- Test knobs and queries of the simulation.

typedef enum {
  SimGpioDomainHp = 0,
  SimGpioDomainUlp = 1,
  SimGpioDomainUulp = 2,
} SimGpioDomain;

// What the board does to a pin from outside.
typedef enum {
  SimGpioDriveNone = 0,      // nothing connected (or an open contact)
  SimGpioDriveWeakHigh = 1,  // a pull-up resistor on the board
  SimGpioDriveLow = 2,       // a closed contact to ground, or a driver pulling low
  SimGpioDriveHigh = 3,      // a driver pushing high
} SimGpioDrive;

struct SimGpioPinState {
  bool line_level;    // the node's level
  bool input_level;   // what the pin's receiver reports (0 while the receiver is off)
  bool driving;       // the pin's own output driver is on
  bool output_value;  // the value it drives (or would drive)
  uint8_t function;   // multiplexer function
  bool receive_enabled;
  uint8_t pull;  // 0 none, 1 up, 2 down
  bool slew_fast;
  uint8_t drive_strength;
};

/// Sets what the board does to pin `pin` of `domain` (ignored for pins without a pad).
void sim_gpio_drive(SimGpioDomain domain, unsigned pin, SimGpioDrive drive);
/// The current state of a pin (all false for pins outside the domain).
SimGpioPinState sim_gpio_pin_state(SimGpioDomain domain, unsigned pin);
/// One of the two pad-selection words.
uint32_t sim_gpio_pad_selection(unsigned index);

/// Called for every pin whose state changed (level, driver or configuration), with the model's
/// lock held.
typedef void (*SimGpioObserver)(SimGpioDomain domain,
                                unsigned pin,
                                const SimGpioPinState& state,
                                void* context);
/// Adds an observer for the life of the process.
void sim_gpio_add_observer(SimGpioObserver observer, void* context);

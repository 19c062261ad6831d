// The simulated pins, pads and pin interrupt controllers.
#include <mutex>
#include <utility>
#include <vector>

#include "core_cm4.h"
#include "sim_gpio.h"

namespace {

// Simulates three GPIO blocks: the HP and ULP pin controllers, each with its own pads, and the
// UULP block. Register reads and writes reach these blocks through device numbers. Every register
// write or external drive change takes the model's single mutex and updates the raw register
// fields. It then runs Update, which recomputes each pin from a Node built from on-chip drivers,
// pad pulls and external drives, latches input edges into interrupt status, notifies observers of
// changed pins and pends NVIC interrupts. While ULP pins 8 to 11 are set to function 6, they share
// one node with HP pins 72 to 75. Register reads return stored fields, or pin states cached by the
// last Update.
constexpr uint32_t kDeviceHp = 0;
constexpr uint32_t kDeviceUlp = 1;
constexpr uint32_t kDeviceUulp = 2;
constexpr uint32_t kDeviceHpPad = 3;
constexpr uint32_t kDeviceUlpPad = 4;

// Bases of the EGPIO register runs; a register's index within its run is (offset - base) / 4, so
// each run of per-pin or per-slot registers is four bytes apart.
constexpr uint32_t kConfigBase = 0x000;
constexpr uint32_t kBitLoadBase = 0x200;
constexpr uint32_t kLevelBase = 0x400;
constexpr uint32_t kIntrCtrlBase = 0x600;
constexpr uint32_t kIntrStatusBase = 0x680;
constexpr uint32_t kPadSelectionBase = 0x200;
constexpr uint32_t kUulpCtrlBase = 0x00;
constexpr uint32_t kUulpIntrCtrlBase = 0x20;
constexpr uint32_t kUulpMaskSet = 0x40;
constexpr uint32_t kUulpMaskClr = 0x44;
constexpr uint32_t kUulpStatus = 0x48;
constexpr uint32_t kUulpClear = 0x4C;
constexpr uint32_t kUulpIn = 0x50;

// HP pins from 64 up have no pad pull and no external drive; only the HP controller or a routed
// ULP pin drives them.
constexpr unsigned kFirstInternalHpPin = 64;
constexpr unsigned kFirstRoutedUlpPin = 8;
constexpr unsigned kLastRoutedUlpPin = 11;
constexpr uint8_t kUlpFunctionSocPeripheral = 6;
// One bit per UULP pin, in the low bits; it bounds mask-set writes and is the mask's reset value.
constexpr uint32_t kUulpAllPins = (1U << SIM_GPIO_UULP_PINS) - 1;

// State of one EGPIO controller; `pins` bounds the config and out indexes, so the ULP controller
// uses only the first part of its HP-sized arrays.
struct Egpio {
  unsigned pins;
  uint32_t config[SIM_GPIO_HP_PINS];
  uint32_t out[SIM_GPIO_HP_PINS];
  uint32_t intr_ctrl[SIM_GPIO_SLOTS];
  uint32_t intr_status[SIM_GPIO_SLOTS];
  // asserted holds each slot's interrupt line as RaiseInterrupts last saw it; new_edge marks an
  // edge latched since then, so a fresh edge pends the IRQ again even while the line stays
  // asserted.
  bool asserted[SIM_GPIO_SLOTS];
  bool new_edge[SIM_GPIO_SLOTS];
};

struct Pads {
  uint32_t config[SIM_GPIO_HP_PINS];
  // The two selection words are stored and read back only; they do not affect any pin level here.
  uint32_t selection[2];
};

// Starting with every mask bit set keeps UULP interrupts off until firmware clears bits through
// the mask-clear register.
struct Uulp {
  uint32_t ctrl[SIM_GPIO_UULP_PINS];
  uint32_t intr_ctrl[SIM_GPIO_UULP_PINS];
  uint32_t mask = kUulpAllPins;
  uint32_t status = 0;
  bool asserted = false;
  bool new_edge = false;
};

// All fields are guarded by `mutex`. The *_state arrays cache each pin's last computed state;
// Update compares against them to find changes. The ext_* arrays hold drives set by
// sim_gpio_drive.
struct Model {
  std::mutex mutex;
  Egpio hp{};
  Egpio ulp{};
  Pads hp_pad{};
  Pads ulp_pad{};
  Uulp uulp{};
  SimGpioDrive ext_hp[SIM_GPIO_HP_PINS] = {};
  SimGpioDrive ext_ulp[SIM_GPIO_ULP_PINS] = {};
  SimGpioDrive ext_uulp[SIM_GPIO_UULP_PINS] = {};
  SimGpioPinState hp_state[SIM_GPIO_HP_PINS] = {};
  SimGpioPinState ulp_state[SIM_GPIO_ULP_PINS] = {};
  SimGpioPinState uulp_state[SIM_GPIO_UULP_PINS] = {};
  std::vector<std::pair<SimGpioObserver, void*>> observers;

  // Every pin starts as an input and every interrupt slot starts masked, so nothing drives a line
  // or interrupts until firmware configures it. The cached states start all zero, so the first
  // Update notifies for any pin that computes differently.
  Model() {
    hp.pins = SIM_GPIO_HP_PINS;
    ulp.pins = SIM_GPIO_ULP_PINS;
    for (uint32_t& config : hp.config) {
      config = EGPIO_CONFIG_DIRECTION_INPUT;
    }
    for (uint32_t& config : ulp.config) {
      config = EGPIO_CONFIG_DIRECTION_INPUT;
    }
    for (uint32_t& ctrl : hp.intr_ctrl) {
      ctrl = EGPIO_INTR_MASK;
    }
    for (uint32_t& ctrl : ulp.intr_ctrl) {
      ctrl = EGPIO_INTR_MASK;
    }
  }
};

Model& M() {
  static Model* model = new Model;  // never destroyed: threads outlive statics
  return *model;
}

// The drivers of one node.
struct Node {
  bool strong_low = false;
  bool strong_high = false;
  bool weak_high = false;
  bool weak_low = false;

  // A driven value sets only one of the two strong flags; two conflicting strong drivers set both.
  void Drive(bool value) { (value ? strong_high : strong_low) = true; }
  // Any pull field other than up or down adds no weak driver.
  void Pull(uint32_t pull_field) {
    if (pull_field == PAD_CONFIG_PULL_UP) {
      weak_high = true;
    } else if (pull_field == PAD_CONFIG_PULL_DOWN) {
      weak_low = true;
    }
  }
  // WeakHigh acts like a pull-up; a strong external low still beats an on-chip high, because Level
  // checks strong_low first.
  void External(SimGpioDrive drive) {
    switch (drive) {
      case SimGpioDriveLow:
        strong_low = true;
        break;
      case SimGpioDriveHigh:
        strong_high = true;
        break;
      case SimGpioDriveWeakHigh:
        weak_high = true;
        break;
      case SimGpioDriveNone:
        break;
    }
  }
  // Strong low wins over strong high, and weak drivers decide only when no strong driver is
  // present. A pull-down together with a weak high, or no driver at all, reads low. For example, a
  // pull-up with an external DriveLow yields false.
  bool Level() const {
    if (strong_low) {
      return false;
    }
    if (strong_high) {
      return true;
    }
    return weak_high && !weak_low;
  }
};

// A pin drives its line when the direction-input bit is clear; only bit 0 of `out` sets the driven
// value.
bool EgpioDriving(const Egpio& e, unsigned pin) {
  return (e.config[pin] & EGPIO_CONFIG_DIRECTION_INPUT) == 0;
}

uint8_t EgpioFunction(const Egpio& e, unsigned pin) {
  return static_cast<uint8_t>((e.config[pin] & EGPIO_CONFIG_MODE_MASK) >> EGPIO_CONFIG_MODE_POS);
}

// Only ULP pins 8 to 11 in function 6 join the HP side, as HP pins 72 to 75.
bool UlpRoutedToHp(const Model& m, unsigned ulp_pin) {
  return ulp_pin >= kFirstRoutedUlpPin && ulp_pin <= kLastRoutedUlpPin &&
         EgpioFunction(m.ulp, ulp_pin) == kUlpFunctionSocPeripheral;
}

// The node of ULP pin `pin` (which also carries HP pin 64 + pin while routed).
Node UlpNode(const Model& m, unsigned pin) {
  Node node;
  if (EgpioDriving(m.ulp, pin)) {
    node.Drive((m.ulp.out[pin] & 1U) != 0);
  }
  // While routed, both controllers can drive the same node; if they drive opposite values, Level
  // resolves the line to low.
  if (UlpRoutedToHp(m, pin) && EgpioDriving(m.hp, kFirstInternalHpPin + pin)) {
    node.Drive((m.hp.out[kFirstInternalHpPin + pin] & 1U) != 0);
  }
  node.Pull(m.ulp_pad.config[pin] & PAD_CONFIG_PULL_MASK);
  node.External(m.ext_ulp[pin]);
  return node;
}

// A routed internal HP pin returns the ULP pin's node, so both domains see one level; for example,
// HP pin 73 with ULP pin 9 in function 6 uses UlpNode(m, 9). Other internal pins get only their
// own HP driver.
Node HpNode(const Model& m, unsigned pin) {
  if (pin >= kFirstInternalHpPin) {
    const unsigned ulp_pin = pin - kFirstInternalHpPin;
    if (ulp_pin < SIM_GPIO_ULP_PINS && UlpRoutedToHp(m, ulp_pin)) {
      return UlpNode(m, ulp_pin);
    }
    Node node;
    if (EgpioDriving(m.hp, pin)) {
      node.Drive((m.hp.out[pin] & 1U) != 0);
    }
    return node;
  }
  Node node;
  if (EgpioDriving(m.hp, pin)) {
    node.Drive((m.hp.out[pin] & 1U) != 0);
  }
  node.Pull(m.hp_pad.config[pin] & PAD_CONFIG_PULL_MASK);
  node.External(m.ext_hp[pin]);
  return node;
}

// input_level follows the line only while the pad receiver is enabled. Switching REN on with the
// line high therefore changes input_level from 0 to 1, and Update latches that as a rising edge.
SimGpioPinState PadPinState(const Egpio& e, const Pads& pads, unsigned pin, const Node& node) {
  SimGpioPinState state{};
  const uint32_t pad = pads.config[pin];
  state.line_level = node.Level();
  state.receive_enabled = (pad & PAD_CONFIG_REN) != 0;
  state.input_level = state.receive_enabled && state.line_level;
  state.driving = EgpioDriving(e, pin);
  state.output_value = (e.out[pin] & 1U) != 0;
  state.function = EgpioFunction(e, pin);
  state.pull = static_cast<uint8_t>((pad & PAD_CONFIG_PULL_MASK) >> PAD_CONFIG_PULL_POS);
  state.slew_fast = (pad & PAD_CONFIG_SLEW_FAST) != 0;
  state.drive_strength =
      static_cast<uint8_t>((pad & PAD_CONFIG_DRIVE_MASK) >> PAD_CONFIG_DRIVE_POS);
  return state;
}

// UULP pins have no pull or pad fields here, so pull, slew_fast and drive_strength stay zero.
SimGpioPinState UulpPinState(const Model& m, unsigned pin) {
  const uint32_t ctrl = m.uulp.ctrl[pin];
  Node node;
  if ((ctrl & UULP_CTRL_OUTPUT_ENABLE) != 0) {
    node.Drive((ctrl & UULP_CTRL_OUTPUT_VALUE) != 0);
  }
  node.External(m.ext_uulp[pin]);
  SimGpioPinState state{};
  state.line_level = node.Level();
  state.receive_enabled = (ctrl & UULP_CTRL_REN) != 0;
  state.input_level = state.receive_enabled && state.line_level;
  state.driving = (ctrl & UULP_CTRL_OUTPUT_ENABLE) != 0;
  state.output_value = (ctrl & UULP_CTRL_OUTPUT_VALUE) != 0;
  state.function = static_cast<uint8_t>(ctrl & UULP_CTRL_MODE_MASK);
  return state;
}

// Any differing field counts as a change, so a pull or slew change alone notifies observers
// without latching an edge.
bool SameState(const SimGpioPinState& a, const SimGpioPinState& b) {
  return a.line_level == b.line_level && a.input_level == b.input_level && a.driving == b.driving &&
         a.output_value == b.output_value && a.function == b.function &&
         a.receive_enabled == b.receive_enabled && a.pull == b.pull && a.slew_fast == b.slew_fast &&
         a.drive_strength == b.drive_strength;
}

// Each slot selects one pin as port * 16 + pin; for example, port 2, pin 3 selects pin 35. Every
// slot that selects this pin and enables this edge direction latches it. Status bits accumulate
// until firmware writes ones to clear them.
void LatchEgpioEdge(Egpio& e, unsigned pin, bool rising) {
  for (unsigned slot = 0; slot < SIM_GPIO_SLOTS; slot++) {
    const uint32_t ctrl = e.intr_ctrl[slot];
    const unsigned port = (ctrl & EGPIO_INTR_PORT_MASK) >> EGPIO_INTR_PORT_POS;
    const unsigned port_pin = (ctrl & EGPIO_INTR_PIN_MASK) >> EGPIO_INTR_PIN_POS;
    if (port * 16 + port_pin != pin) {
      continue;
    }
    const uint32_t enable = rising ? EGPIO_INTR_RISE_EDGE_ENABLE : EGPIO_INTR_FALL_EDGE_ENABLE;
    if ((ctrl & enable) == 0) {
      continue;
    }
    e.intr_status[slot] |= EGPIO_INTR_STATUS_INTERRUPT |
                           (rising ? EGPIO_INTR_STATUS_RISE_EDGE : EGPIO_INTR_STATUS_FALL_EDGE);
    e.new_edge[slot] = true;
  }
}

// The status bit is set whatever the mask; the mask gates only the interrupt line in
// RaiseInterrupts.
void LatchUulpEdge(Uulp& u, unsigned pin, bool rising) {
  const uint32_t enable = rising ? UULP_INTR_RISE_EDGE_ENABLE : UULP_INTR_FALL_EDGE_ENABLE;
  if ((u.intr_ctrl[pin] & enable) == 0) {
    return;
  }
  u.status |= 1U << pin;
  u.new_edge = true;
}

// Runs with the model's mutex held, so an observer that calls a sim_gpio function that takes the
// lock would relock the non-recursive mutex.
void Notify(Model& m, SimGpioDomain domain, unsigned pin, const SimGpioPinState& state) {
  for (const auto& [observer, context] : m.observers) {
    observer(domain, pin, state, context);
  }
}

// Raises the interrupts that became due. Returns nothing; called with the lock held.
void RaiseInterrupts(Model& m) {
  // Each HP slot has its own IRQ at EGPIO_PIN_IRQn_BASE + slot, while all ULP slots share
  // ULP_EGPIO_PIN_IRQn. An IRQ is pended when its line becomes asserted or when a new edge arrives
  // while it is already asserted.
  bool ulp_raise = false;
  for (unsigned slot = 0; slot < SIM_GPIO_SLOTS; slot++) {
    const bool hp_asserted = (m.hp.intr_status[slot] & EGPIO_INTR_STATUS_INTERRUPT) != 0 &&
                             (m.hp.intr_ctrl[slot] & EGPIO_INTR_MASK) == 0;
    if (hp_asserted && (!m.hp.asserted[slot] || m.hp.new_edge[slot])) {
      NVIC_SetPendingIRQ(EGPIO_PIN_IRQn_BASE + static_cast<int>(slot));
    }
    // Saving the line and clearing new_edge each pass means a line that stays asserted with no new
    // edge is not pended again.
    m.hp.asserted[slot] = hp_asserted;
    m.hp.new_edge[slot] = false;
    const bool ulp_asserted = (m.ulp.intr_status[slot] & EGPIO_INTR_STATUS_INTERRUPT) != 0 &&
                              (m.ulp.intr_ctrl[slot] & EGPIO_INTR_MASK) == 0;
    if (ulp_asserted && (!m.ulp.asserted[slot] || m.ulp.new_edge[slot])) {
      ulp_raise = true;
    }
    m.ulp.asserted[slot] = ulp_asserted;
    m.ulp.new_edge[slot] = false;
  }
  if (ulp_raise) {
    NVIC_SetPendingIRQ(ULP_EGPIO_PIN_IRQn);
  }
  // The UULP line is asserted when any status bit has its mask bit clear.
  const bool uulp_asserted = (m.uulp.status & ~m.uulp.mask) != 0;
  if (uulp_asserted && (!m.uulp.asserted || m.uulp.new_edge)) {
    NVIC_SetPendingIRQ(NPSS_TO_MCU_GPIO_IRQn);
  }
  m.uulp.asserted = uulp_asserted;
  m.uulp.new_edge = false;
}

// Recomputes every pin after a change, latches edges, tells the observers and raises
// interrupts. Called with the lock held.
void Update(Model& m) {
  // The caches are updated pin by pin, but each node is built from the registers and not from the
  // caches, so the order of these loops changes only the order of notifications.
  for (unsigned pin = 0; pin < SIM_GPIO_ULP_PINS; pin++) {
    const SimGpioPinState state = PadPinState(m.ulp, m.ulp_pad, pin, UlpNode(m, pin));
    SimGpioPinState& old = m.ulp_state[pin];
    if (SameState(state, old)) {
      continue;
    }
    // Edges follow input_level, not line_level, so a line change with the receiver off latches
    // nothing.
    if (state.input_level != old.input_level) {
      LatchEgpioEdge(m.ulp, pin, state.input_level);
    }
    old = state;
    Notify(m, SimGpioDomainUlp, pin, state);
  }
  for (unsigned pin = 0; pin < SIM_GPIO_HP_PINS; pin++) {
    const SimGpioPinState state = PadPinState(m.hp, m.hp_pad, pin, HpNode(m, pin));
    SimGpioPinState& old = m.hp_state[pin];
    if (SameState(state, old)) {
      continue;
    }
    if (state.input_level != old.input_level) {
      LatchEgpioEdge(m.hp, pin, state.input_level);
    }
    old = state;
    Notify(m, SimGpioDomainHp, pin, state);
  }
  for (unsigned pin = 0; pin < SIM_GPIO_UULP_PINS; pin++) {
    const SimGpioPinState state = UulpPinState(m, pin);
    SimGpioPinState& old = m.uulp_state[pin];
    if (SameState(state, old)) {
      continue;
    }
    if (state.input_level != old.input_level) {
      LatchUulpEdge(m.uulp, pin, state.input_level);
    }
    old = state;
    Notify(m, SimGpioDomainUulp, pin, state);
  }
  // Interrupts are evaluated once after all pins, so several edges in one update pend each IRQ at
  // most once.
  RaiseInterrupts(m);
}

struct RegisterIndex {
  uint32_t base;
  unsigned index;
};

// Splits an EGPIO register offset into the base of its register run and the index in it.
RegisterIndex Decode(uint32_t offset) {
  constexpr uint32_t kBases[] = {
      kIntrStatusBase, kIntrCtrlBase, kLevelBase, kBitLoadBase, kConfigBase};
  for (uint32_t base : kBases) {
    if (offset >= base) {
      return RegisterIndex{base, (offset - base) / 4};
    }
  }
  return RegisterIndex{kConfigBase, offset / 4};
}

// Interrupt registers are bounded by the slot count and pin registers by e.pins; reads out of
// range return 0. The level register reports the input_level cached by the last Update.
uint32_t ReadEgpio(const Model& m, const Egpio& e, const SimGpioPinState* states, uint32_t offset) {
  (void)m;
  const RegisterIndex at = Decode(offset);
  switch (at.base) {
    case kIntrStatusBase:
      return at.index < SIM_GPIO_SLOTS ? e.intr_status[at.index] : 0;
    case kIntrCtrlBase:
      return at.index < SIM_GPIO_SLOTS ? e.intr_ctrl[at.index] : 0;
    default:
      break;
  }
  if (at.index >= e.pins) {
    return 0;
  }
  switch (at.base) {
    case kLevelBase:
      return states[at.index].input_level ? 1U : 0U;
    case kBitLoadBase:
      return e.out[at.index];
    default:
      return e.config[at.index];
  }
}

// Interrupt status is write-one-to-clear, so writing a status bit clears exactly that bit. Level
// writes are ignored. Config keeps only direction and mode, plus the ULP-on-SoC field when `pins`
// equals the ULP pin count.
void WriteEgpio(Egpio& e, uint32_t offset, uint32_t value) {
  const RegisterIndex at = Decode(offset);
  switch (at.base) {
    case kIntrStatusBase:
      if (at.index < SIM_GPIO_SLOTS) {
        e.intr_status[at.index] &= ~value;
      }
      return;
    case kIntrCtrlBase:
      if (at.index < SIM_GPIO_SLOTS) {
        e.intr_ctrl[at.index] = value;
      }
      return;
    case kLevelBase:
      return;
    case kBitLoadBase:
      if (at.index < e.pins) {
        e.out[at.index] = value & 1U;
      }
      return;
    default:
      if (at.index < e.pins) {
        e.config[at.index] =
            value & (EGPIO_CONFIG_DIRECTION_INPUT | EGPIO_CONFIG_MODE_MASK |
                     (e.pins == SIM_GPIO_ULP_PINS ? EGPIO_CONFIG_ULP_ON_SOC_MASK : 0U));
      }
      return;
  }
}

// Offsets from 0x200 address the two selection words; lower offsets address per-pin pad config.
// Out-of-range indexes read 0.
uint32_t ReadPads(const Pads& pads, unsigned pins, uint32_t offset) {
  if (offset >= kPadSelectionBase) {
    const unsigned index = (offset - kPadSelectionBase) / 4;
    return index < 2 ? pads.selection[index] : 0;
  }
  const unsigned index = offset / 4;
  return index < pins ? pads.config[index] : 0;
}

// Pad config keeps only the receiver, pull, slew and drive-strength fields; out-of-range writes
// are dropped.
void WritePads(Pads& pads, unsigned pins, uint32_t offset, uint32_t value) {
  if (offset >= kPadSelectionBase) {
    const unsigned index = (offset - kPadSelectionBase) / 4;
    if (index < 2) {
      pads.selection[index] = value;
    }
    return;
  }
  const unsigned index = offset / 4;
  if (index < pins) {
    pads.config[index] = value & (PAD_CONFIG_REN | PAD_CONFIG_PULL_MASK | PAD_CONFIG_SLEW_FAST |
                                  PAD_CONFIG_DRIVE_MASK);
  }
}

// Per-pin control lies at 0x00 to 0x1F and interrupt control at 0x20 to 0x3F. Both mask registers
// read back the current mask. The input register packs each pin's cached input_level into bit
// `pin`.
uint32_t ReadUulp(const Model& m, uint32_t offset) {
  const Uulp& u = m.uulp;
  if (offset < kUulpIntrCtrlBase) {
    const unsigned index = (offset - kUulpCtrlBase) / 4;
    return index < SIM_GPIO_UULP_PINS ? u.ctrl[index] : 0;
  }
  if (offset < kUulpMaskSet) {
    const unsigned index = (offset - kUulpIntrCtrlBase) / 4;
    return index < SIM_GPIO_UULP_PINS ? u.intr_ctrl[index] : 0;
  }
  switch (offset) {
    case kUulpMaskSet:
    case kUulpMaskClr:
      return u.mask;
    case kUulpStatus:
      return u.status;
    case kUulpIn: {
      uint32_t bits = 0;
      for (unsigned pin = 0; pin < SIM_GPIO_UULP_PINS; pin++) {
        bits |= m.uulp_state[pin].input_level ? (1U << pin) : 0U;
      }
      return bits;
    }
    default:
      return 0;
  }
}

// Mask-set ORs bits in, mask-clear removes them, and the clear register is write-one-to-clear for
// status. Writes to the status and input registers are ignored.
void WriteUulp(Uulp& u, uint32_t offset, uint32_t value) {
  if (offset < kUulpIntrCtrlBase) {
    const unsigned index = (offset - kUulpCtrlBase) / 4;
    if (index < SIM_GPIO_UULP_PINS) {
      u.ctrl[index] = value & (UULP_CTRL_MODE_MASK | UULP_CTRL_REN | UULP_CTRL_OUTPUT_ENABLE |
                               UULP_CTRL_OUTPUT_VALUE);
    }
    return;
  }
  if (offset < kUulpMaskSet) {
    const unsigned index = (offset - kUulpIntrCtrlBase) / 4;
    if (index < SIM_GPIO_UULP_PINS) {
      u.intr_ctrl[index] = value & (UULP_INTR_RISE_EDGE_ENABLE | UULP_INTR_FALL_EDGE_ENABLE);
    }
    return;
  }
  switch (offset) {
    case kUulpMaskSet:
      u.mask |= value & kUulpAllPins;
      break;
    case kUulpMaskClr:
      u.mask &= ~value;
      break;
    case kUulpClear:
      u.status &= ~value;
      break;
    default:
      break;
  }
}

}  // namespace

// Each entry ties a register to sim_gpio_read and sim_gpio_write under one device number. A
// trailing 4 describes a run of registers four bytes apart, matching the offset / 4 indexing
// above.
#define SIM_EGPIO_REGISTERS(device)                                    \
  {                                                                    \
    {sim_gpio_read, sim_gpio_write, (device), kConfigBase, 4},         \
        {sim_gpio_read, sim_gpio_write, (device), kBitLoadBase, 4},    \
        {sim_gpio_read, sim_gpio_write, (device), kLevelBase, 4},      \
        {sim_gpio_read, sim_gpio_write, (device), kIntrCtrlBase, 4},   \
        {sim_gpio_read, sim_gpio_write, (device), kIntrStatusBase, 4}, \
  }

#define SIM_PAD_REGISTERS(device)                                        \
  {                                                                      \
    {sim_gpio_read, sim_gpio_write, (device), 0, 4},                     \
        {sim_gpio_read, sim_gpio_write, (device), kPadSelectionBase, 4}, \
  }

EGPIO_Type sim_egpio_registers = SIM_EGPIO_REGISTERS(kDeviceHp);
EGPIO_Type sim_ulp_egpio_registers = SIM_EGPIO_REGISTERS(kDeviceUlp);
GPIO_PAD_Type sim_pad_registers = SIM_PAD_REGISTERS(kDeviceHpPad);
GPIO_PAD_Type sim_ulp_pad_registers = SIM_PAD_REGISTERS(kDeviceUlpPad);
UULP_GPIO_Type sim_uulp_gpio_registers = {
    {sim_gpio_read, sim_gpio_write, kDeviceUulp, kUulpCtrlBase, 4},
    {sim_gpio_read, sim_gpio_write, kDeviceUulp, kUulpIntrCtrlBase, 4},
    {sim_gpio_read, sim_gpio_write, kDeviceUulp, kUulpMaskSet},
    {sim_gpio_read, sim_gpio_write, kDeviceUulp, kUulpMaskClr},
    {sim_gpio_read, sim_gpio_write, kDeviceUulp, kUulpStatus},
    {sim_gpio_read, sim_gpio_write, kDeviceUulp, kUulpClear},
    {sim_gpio_read, sim_gpio_write, kDeviceUulp, kUulpIn},
};

// Reads do not run Update, so they never latch edges or pend interrupts; an unknown device reads
// 0.
uint32_t sim_gpio_read(uint32_t device, uint32_t offset) {
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  switch (device) {
    case kDeviceHp:
      return ReadEgpio(m, m.hp, m.hp_state, offset);
    case kDeviceUlp:
      return ReadEgpio(m, m.ulp, m.ulp_state, offset);
    case kDeviceUulp:
      return ReadUulp(m, offset);
    case kDeviceHpPad:
      return ReadPads(m.hp_pad, SIM_GPIO_HP_PINS, offset);
    case kDeviceUlpPad:
      return ReadPads(m.ulp_pad, SIM_GPIO_ULP_PINS, offset);
    default:
      return 0;
  }
}

// Every accepted write runs a full Update, even one that changes nothing; an unknown device
// returns before Update.
void sim_gpio_write(uint32_t device, uint32_t offset, uint32_t value) {
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  switch (device) {
    case kDeviceHp:
      WriteEgpio(m.hp, offset, value);
      break;
    case kDeviceUlp:
      WriteEgpio(m.ulp, offset, value);
      break;
    case kDeviceUulp:
      WriteUulp(m.uulp, offset, value);
      break;
    case kDeviceHpPad:
      WritePads(m.hp_pad, SIM_GPIO_HP_PINS, offset, value);
      break;
    case kDeviceUlpPad:
      WritePads(m.ulp_pad, SIM_GPIO_ULP_PINS, offset, value);
      break;
    default:
      return;
  }
  Update(m);
}

// HP pins from 64 up have no external drive, and ULP or UULP pins out of range are ignored; both
// return without running Update.
void sim_gpio_drive(SimGpioDomain domain, unsigned pin, SimGpioDrive drive) {
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  switch (domain) {
    case SimGpioDomainHp:
      if (pin >= kFirstInternalHpPin) {
        return;
      }
      m.ext_hp[pin] = drive;
      break;
    case SimGpioDomainUlp:
      if (pin >= SIM_GPIO_ULP_PINS) {
        return;
      }
      m.ext_ulp[pin] = drive;
      break;
    case SimGpioDomainUulp:
      if (pin >= SIM_GPIO_UULP_PINS) {
        return;
      }
      m.ext_uulp[pin] = drive;
      break;
  }
  Update(m);
}

// Returns the state cached by the last Update, or an all-zero state for an out-of-range pin.
SimGpioPinState sim_gpio_pin_state(SimGpioDomain domain, unsigned pin) {
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  switch (domain) {
    case SimGpioDomainHp:
      return pin < SIM_GPIO_HP_PINS ? m.hp_state[pin] : SimGpioPinState{};
    case SimGpioDomainUlp:
      return pin < SIM_GPIO_ULP_PINS ? m.ulp_state[pin] : SimGpioPinState{};
    case SimGpioDomainUulp:
      return pin < SIM_GPIO_UULP_PINS ? m.uulp_state[pin] : SimGpioPinState{};
  }
  return SimGpioPinState{};
}

// Returns the HP pad selection words only; indexes other than 0 and 1 read 0.
uint32_t sim_gpio_pad_selection(unsigned index) {
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  return index < 2 ? m.hp_pad.selection[index] : 0;
}

// A new observer is not told the current states; it sees only changes from later Updates and is
// called with the lock held.
void sim_gpio_add_observer(SimGpioObserver observer, void* context) {
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.observers.emplace_back(observer, context);
}

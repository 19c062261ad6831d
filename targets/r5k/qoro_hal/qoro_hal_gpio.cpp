// GPIO over the chip's three pin domains: pad and multiplexer configuration, open-drain
// writes, reads, and the pin interrupt slots with their interrupt handlers.
#include "qoro_hal/qoro_hal_gpio.h"

#include <core_cm4.h>
#include <si917_device.h>

#include "qoro/core/check.h"

namespace {

constexpr uint8_t kHpPinCount = 80;
constexpr uint8_t kUlpPinCount = 12;
constexpr uint8_t kUulpPinCount = 5;
constexpr uint8_t kSlotCount = 8;
constexpr uint8_t kUulpSlotCount = 4;
// HP interrupt slots select a pin as port and pin within the port: pin 37 is port 2, pin 5.
constexpr uint8_t kPortPins = 16;
constexpr uint8_t kMaxAltFn = 15;
constexpr uint8_t kMaxUlpFunction = 7;
// Writing all three status bits at once acknowledges a slot whichever edge set it.
constexpr uint32_t kEgpioStatusAll =
    EGPIO_INTR_STATUS_INTERRUPT | EGPIO_INTR_STATUS_RISE_EDGE | EGPIO_INTR_STATUS_FALL_EDGE;
// One bit per UULP slot: 0xF for four slots; any other status bit in the UULP handler crashes.
constexpr uint32_t kUulpSlotBits = (1U << kUulpSlotCount) - 1;

// One HP or ULP interrupt slot; the fields are volatile because interrupt handlers read what
// threads write.
struct GpioHpUlpInterrupt {
  const GpioPin* volatile gpio;  ///< null while the slot is free
  volatile GpioExtiCallback callback;
  void* volatile context;
};

struct GpioUulpInterrupt {
  volatile GpioExtiCallback callback;
  void* volatile context;
};

struct GpioInterrupt {
  GpioHpUlpInterrupt hp[kSlotCount];
  GpioHpUlpInterrupt ulp[kSlotCount];
  GpioUulpInterrupt uulp[kUulpSlotCount];
};

// Static storage starts zeroed, so every slot starts free with a null pin and callback.
GpioInterrupt gpio_interrupt;

// Holds a critical section for the rest of the scope; copying is deleted so the exit runs exactly
// once per enter.
class Critical {
 public:
  Critical() : info_(__qoro_critical_enter()) {}
  ~Critical() { __qoro_critical_exit(info_); }
  Critical(const Critical&) = delete;
  Critical& operator=(const Critical&) = delete;

 private:
  __QoroCriticalInfo info_;
};

// Checks `pin` and returns it. Misuse: null, unknown domain, number outside the domain.
const GpioPin& checked(const GpioPin* pin) {
  qoro_check(pin != nullptr);
  switch (pin->type) {
    case GpioTypeHp:
      qoro_check(pin->pin < kHpPinCount);
      break;
    case GpioTypeUlp:
      qoro_check(pin->pin < kUlpPinCount);
      break;
    case GpioTypeUulp:
      qoro_check(pin->pin < kUulpPinCount);
      break;
    default:
      qoro_check(false);
  }
  return *pin;
}

// Any type other than HP maps to the ULP controller; callers deal with UULP pins before calling
// this.
EGPIO_Type* controller_of(GpioType type) { return type == GpioTypeHp ? EGPIO : ULP_EGPIO; }

GPIO_PAD_Type* pads_of(GpioType type) { return type == GpioTypeHp ? GPIO_PAD : ULP_GPIO_PAD; }

GpioHpUlpInterrupt* slots_of(GpioType type) {
  return type == GpioTypeHp ? gpio_interrupt.hp : gpio_interrupt.ulp;
}

bool same_pin(const GpioPin* a, const GpioPin& b) {
  return a != nullptr && a->type == b.type && a->pin == b.pin;
}

// GpioPullNo yields 0, leaving both pull bits cleared by the mask in init_hp_ulp.
uint32_t pull_bits(GpioPull pull) {
  switch (pull) {
    case GpioPullUp:
      return PAD_CONFIG_PULL_UP;
    case GpioPullDown:
      return PAD_CONFIG_PULL_DOWN;
    default:
      return 0;
  }
}

// The default case is RiseFall; add_int_callback has already rejected conditions above it.
uint32_t egpio_edges(GpioCondition condition) {
  switch (condition) {
    case GpioConditionRise:
      return EGPIO_INTR_RISE_EDGE_ENABLE;
    case GpioConditionFall:
      return EGPIO_INTR_FALL_EDGE_ENABLE;
    default:
      return EGPIO_INTR_RISE_EDGE_ENABLE | EGPIO_INTR_FALL_EDGE_ENABLE;
  }
}

uint32_t uulp_edges(GpioCondition condition) {
  switch (condition) {
    case GpioConditionRise:
      return UULP_INTR_RISE_EDGE_ENABLE;
    case GpioConditionFall:
      return UULP_INTR_FALL_EDGE_ENABLE;
    default:
      return UULP_INTR_RISE_EDGE_ENABLE | UULP_INTR_FALL_EDGE_ENABLE;
  }
}

void init_hp_ulp(const GpioPin& pin, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn fn) {
  EGPIO_Type* egpio = controller_of(pin.type);
  GPIO_PAD_Type* pads = pads_of(pin.type);
  const uint32_t pad = pads->PAD_CONFIG[pin.pin];
  // Read-modify-write keeps the other pad bits; clearing the drive mask gives the default drive
  // strength, and receive enable is set in every mode so the pin can be read even as an output.
  pads->PAD_CONFIG[pin.pin] =
      (pad & ~(PAD_CONFIG_PULL_MASK | PAD_CONFIG_SLEW_FAST | PAD_CONFIG_DRIVE_MASK)) |
      PAD_CONFIG_REN | pull_bits(pull) | (speed == GpioSpeedHigh ? PAD_CONFIG_SLEW_FAST : 0U);
  uint32_t config = egpio->GPIO_CONFIG[pin.pin];
  config = (config & ~(EGPIO_CONFIG_MODE_MASK | EGPIO_CONFIG_DIRECTION_INPUT)) |
           (static_cast<uint32_t>(fn) << EGPIO_CONFIG_MODE_POS);
  if (mode == GpioModeOutputOpenDrain) {
    // Open-drain presets the output value to 0 while the pin stays an input, so write_open_drain
    // only has to switch the direction to pull the line low.
    egpio->GPIO_BIT_LOAD[pin.pin] = 0;
  }
  // Input and open-drain both leave the direction input; only push-pull becomes an output.
  if (mode != GpioModeOutputPushPull) {
    config |= EGPIO_CONFIG_DIRECTION_INPUT;
  }
  egpio->GPIO_CONFIG[pin.pin] = config;
}

void init_uulp(const GpioPin& pin, GpioMode mode, GpioAltFn fn) {
  qoro_check(fn <= kMaxUlpFunction);
  uint32_t ctrl = UULP_GPIO->GPIO_CTRL[pin.pin];
  // The UULP bits work the other way round: output enable is cleared here and set only for
  // push-pull.
  ctrl = (ctrl & ~(UULP_CTRL_MODE_MASK | UULP_CTRL_OUTPUT_ENABLE)) | UULP_CTRL_REN |
         static_cast<uint32_t>(fn);
  if (mode == GpioModeOutputOpenDrain) {
    ctrl &= ~UULP_CTRL_OUTPUT_VALUE;
  }
  if (mode == GpioModeOutputPushPull) {
    ctrl |= UULP_CTRL_OUTPUT_ENABLE;
  }
  UULP_GPIO->GPIO_CTRL[pin.pin] = ctrl;
}

void acknowledge_hp(uint8_t slot) { EGPIO->GPIO_INTR_STATUS[slot] = kEgpioStatusAll; }

// The callback and context are read once into locals, so the call uses one consistent pair; the
// slot is acknowledged only after the callback returns.
void dispatch_hp(uint8_t slot) {
  const GpioHpUlpInterrupt& entry = gpio_interrupt.hp[slot];
  const GpioExtiCallback callback = entry.callback;
  void* const context = entry.context;
  if (callback != nullptr) {
    callback(context);
  }
  acknowledge_hp(slot);
}

}  // namespace

extern "C" void qoro_hal_gpio_init_ex(
    const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
  const GpioPin& p = checked(pin);
  qoro_check(mode <= GpioModeOutputOpenDrain);
  qoro_check(pull <= GpioPullDown);
  qoro_check(speed <= GpioSpeedHigh);
  qoro_check(alt_fn <= kMaxAltFn);
  Critical critical;
  if (p.type == GpioTypeUulp) {
    // UULP pads take no pull; `speed` is checked but not applied to UULP pins.
    qoro_check(pull == GpioPullNo);
    init_uulp(p, mode, alt_fn);
    return;
  }
  init_hp_ulp(p, mode, pull, speed, alt_fn);
}

extern "C" void qoro_hal_gpio_init(const GpioPin* pin,
                                   GpioMode mode,
                                   GpioPull pull,
                                   GpioSpeed speed) {
  qoro_hal_gpio_init_ex(pin, mode, pull, speed, GpioAltFnUnused);
}

extern "C" void qoro_hal_gpio_init_simple(const GpioPin* pin, GpioMode mode) {
  qoro_hal_gpio_init_ex(pin, mode, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
}

extern "C" void qoro_hal_gpio_write_open_drain(const GpioPin* pin, bool state) {
  const GpioPin& p = checked(pin);
  Critical critical;
  if (p.type == GpioTypeUulp) {
    const uint32_t ctrl = UULP_GPIO->GPIO_CTRL[p.pin];
    // Release disables the output; driving low first clears the value and then enables the output,
    // so the pin never drives a stale high.
    UULP_GPIO->GPIO_CTRL[p.pin] =
        state ? (ctrl & ~UULP_CTRL_OUTPUT_ENABLE)
              : ((ctrl & ~UULP_CTRL_OUTPUT_VALUE) | UULP_CTRL_OUTPUT_ENABLE);
    return;
  }
  EGPIO_Type* egpio = controller_of(p.type);
  const uint32_t config = egpio->GPIO_CONFIG[p.pin];
  if (state) {
    egpio->GPIO_CONFIG[p.pin] = config | EGPIO_CONFIG_DIRECTION_INPUT;
    return;
  }
  // The value is zeroed before the direction switches to output, for the same reason as in the
  // UULP branch.
  egpio->GPIO_BIT_LOAD[p.pin] = 0;
  egpio->GPIO_CONFIG[p.pin] = config & ~EGPIO_CONFIG_DIRECTION_INPUT;
}

extern "C" bool qoro_hal_gpio_read(const GpioPin* pin) {
  const GpioPin& p = checked(pin);
  if (p.type == GpioTypeUulp) {
    // UULP levels share one register with a bit per pin; HP and ULP pins each have their own level
    // register, read at bit 0.
    return ((UULP_GPIO->GPIO_IN >> p.pin) & 1U) != 0;
  }
  return (controller_of(p.type)->GPIO_LEVEL[p.pin] & 1U) != 0;
}

extern "C" void qoro_hal_gpio_enable_ulp_on_hp(const GpioPin* ulp_gpio, GpioAltFn alt_fn) {
  const GpioPin& p = checked(ulp_gpio);
  qoro_check(p.type == GpioTypeUlp);
  qoro_check(alt_fn <= kMaxUlpFunction);
  Critical critical;
  const uint32_t config = ULP_EGPIO->GPIO_CONFIG[p.pin];
  // Only the ULP-on-SoC field changes; the rest of the pin's configuration is kept.
  ULP_EGPIO->GPIO_CONFIG[p.pin] = (config & ~EGPIO_CONFIG_ULP_ON_SOC_MASK) |
                                  (static_cast<uint32_t>(alt_fn) << EGPIO_CONFIG_ULP_ON_SOC_POS);
}

extern "C" void qoro_hal_gpio_add_int_callback(const GpioPin* pin,
                                               GpioCondition condition,
                                               GpioExtiCallback callback,
                                               void* context) {
  const GpioPin& p = checked(pin);
  qoro_check(callback != nullptr);
  qoro_check(condition <= GpioConditionRiseFall);
  Critical critical;
  if (p.type == GpioTypeUulp) {
    // A UULP pin's slot index is its pin number, so only pins 0..3 can have a callback.
    qoro_check(p.pin < kUulpSlotCount);
    GpioUulpInterrupt& slot = gpio_interrupt.uulp[p.pin];
    qoro_check(slot.callback == nullptr);
    slot.callback = callback;
    slot.context = context;
    // Orders the slot writes before the interrupt is enabled, so the handler never sees an enabled
    // source with a stale callback.
    __DMB();
    const uint32_t bit = 1U << p.pin;
    // Clears any pending edge before unmasking, so an old edge does not fire the new callback at
    // once.
    UULP_GPIO->INTR_CLEAR = bit;
    UULP_GPIO->INTR_CTRL[p.pin] = uulp_edges(condition);
    UULP_GPIO->INTR_MASK_CLR = bit;
    return;
  }
  GpioHpUlpInterrupt* slots = slots_of(p.type);
  uint8_t free_slot = kSlotCount;
  // Scans all eight slots so a duplicate is caught even past the first free one; pins match by
  // domain and number, not by pointer. With slots 0 and 2 taken, `free_slot` is 1.
  for (uint8_t i = 0; i < kSlotCount; i++) {
    qoro_check(!same_pin(slots[i].gpio, p));
    if (slots[i].gpio == nullptr && free_slot == kSlotCount) {
      free_slot = i;
    }
  }
  qoro_check(free_slot < kSlotCount);
  GpioHpUlpInterrupt& slot = slots[free_slot];
  // The caller's pointer is kept, so the pin must outlive its slot.
  slot.gpio = pin;
  slot.callback = callback;
  slot.context = context;
  __DMB();
  EGPIO_Type* egpio = controller_of(p.type);
  egpio->GPIO_INTR_STATUS[free_slot] = kEgpioStatusAll;
  // The whole control word is written, which also clears the mask bit left by an earlier removal
  // and so enables the slot.
  egpio->GPIO_INTR_CTRL[free_slot] =
      (static_cast<uint32_t>(p.pin / kPortPins) << EGPIO_INTR_PORT_POS) |
      (static_cast<uint32_t>(p.pin % kPortPins) << EGPIO_INTR_PIN_POS) | egpio_edges(condition);
}

extern "C" void qoro_hal_gpio_remove_int_callback(const GpioPin* pin) {
  const GpioPin& p = checked(pin);
  Critical critical;
  if (p.type == GpioTypeUulp) {
    qoro_check(p.pin < kUulpSlotCount);
    GpioUulpInterrupt& slot = gpio_interrupt.uulp[p.pin];
    qoro_check(slot.callback != nullptr);
    // The hardware is disabled and the barrier passed before the slot is cleared, so a handler
    // cannot fire for a source whose slot is being emptied.
    UULP_GPIO->INTR_CTRL[p.pin] = 0;
    UULP_GPIO->INTR_MASK_SET = 1U << p.pin;
    __DMB();
    slot.callback = nullptr;
    slot.context = nullptr;
    return;
  }
  GpioHpUlpInterrupt* slots = slots_of(p.type);
  for (uint8_t i = 0; i < kSlotCount; i++) {
    if (!same_pin(slots[i].gpio, p)) {
      continue;
    }
    EGPIO_Type* egpio = controller_of(p.type);
    // Masked first, then both edges disabled; the pin pointer is cleared last, so the slot counts
    // as taken until it is fully cleared.
    egpio->GPIO_INTR_CTRL[i] |= EGPIO_INTR_MASK;
    egpio->GPIO_INTR_CTRL[i] &= ~(EGPIO_INTR_RISE_EDGE_ENABLE | EGPIO_INTR_FALL_EDGE_ENABLE);
    __DMB();
    slots[i].callback = nullptr;
    slots[i].context = nullptr;
    slots[i].gpio = nullptr;
    return;
  }
  qoro_check(false);  // the pin has no slot
}

// Interrupt handlers.

// ULP pins: all eight slots share one interrupt.
extern "C" void IRQ018_Handler(void) {
  // Every pending slot is served in one call, and a slot with no callback is still acknowledged so
  // its interrupt does not stay pending.
  for (uint8_t i = 0; i < kSlotCount; i++) {
    if ((ULP_EGPIO->GPIO_INTR_STATUS[i] & EGPIO_INTR_STATUS_INTERRUPT) == 0) {
      continue;
    }
    const GpioHpUlpInterrupt& slot = gpio_interrupt.ulp[i];
    const GpioExtiCallback callback = slot.callback;
    void* const context = slot.context;
    if (callback != nullptr) {
      callback(context);
    }
    ULP_EGPIO->GPIO_INTR_STATUS[i] = kEgpioStatusAll;
  }
}

// The ULP group interrupt: not used on this board.
extern "C" void IRQ019_Handler(void) { qoro_check(false); }

// UULP pins.
extern "C" void IRQ021_Handler(void) {
  const uint32_t status = UULP_GPIO->INTR_STATUS;
  // A pending bit outside slots 0..3 crashes before any callback runs.
  qoro_check((status & ~kUulpSlotBits) == 0);
  for (uint8_t i = 0; i < kUulpSlotCount; i++) {
    const uint32_t bit = 1U << i;
    if ((status & bit) == 0) {
      continue;
    }
    const GpioUulpInterrupt& slot = gpio_interrupt.uulp[i];
    const GpioExtiCallback callback = slot.callback;
    void* const context = slot.context;
    if (callback != nullptr) {
      callback(context);
    }
    // Cleared after the callback returns, the same order as for HP and ULP slots.
    UULP_GPIO->INTR_CLEAR = bit;
  }
}

// The HP group interrupts: not used on this board.
extern "C" void IRQ050_Handler(void) { qoro_check(false); }

extern "C" void IRQ051_Handler(void) { qoro_check(false); }

// HP slots 0..7.
extern "C" void IRQ052_Handler(void) { dispatch_hp(0); }

extern "C" void IRQ053_Handler(void) { dispatch_hp(1); }

extern "C" void IRQ054_Handler(void) { dispatch_hp(2); }

extern "C" void IRQ055_Handler(void) { dispatch_hp(3); }

extern "C" void IRQ056_Handler(void) { dispatch_hp(4); }

extern "C" void IRQ057_Handler(void) { dispatch_hp(5); }

extern "C" void IRQ058_Handler(void) { dispatch_hp(6); }

extern "C" void IRQ059_Handler(void) { dispatch_hp(7); }

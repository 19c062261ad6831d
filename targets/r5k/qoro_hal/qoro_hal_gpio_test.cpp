// GPIO and pin resources on the simulated pins: configuration, open-drain lines, pin interrupt
// slots and their dispatch.
#include "qoro_hal/qoro_hal_gpio.h"

#include <atomic>
#include <mutex>

#include "core_cm4.h"
#include "platform/sim/device/sim_gpio.h"
#include "qoro/core/log.h"
#include "qoro_hal/qoro_hal_resources.h"
#include "tests/harness/qoro_test.h"
#include "tests/harness/wait_until.h"

namespace {

// Tests the GPIO layer against the simulated pin controllers. Each test makes the layer's calls
// inside qoro_test_run, then checks the simulated pad state or the controller registers directly.
// press models a board contact. The interrupt tests find the slot the layer programmed
// (find_slot), read what it latched (slot_status) and pick its NVIC line (irq_of), so they can
// hold back and release dispatch themselves. Resources are initialized once for the whole process,
// so board lines such as input_pins and gpio_u5_irq keep their setup across tests; tests that
// change such a line put it back to input and stop driving it. domain_of uses the GpioType value
// directly as the simulator's domain number.
SimGpioDomain domain_of(const GpioPin& pin) { return static_cast<SimGpioDomain>(pin.type); }

// What a board contact does to `pin`: pressed pulls it low; released leaves it to the pin's
// pull-up (the UULP pins have none: the board has resistors on them).
void press(const GpioPin& pin, bool pressed) {
  // Non-UULP pins are left undriven, so their own pull-up sets the level. UULP pins get a weak
  // high, so the line still reads high without an internal pull.
  SimGpioDrive released = pin.type == GpioTypeUulp ? SimGpioDriveWeakHigh : SimGpioDriveNone;
  sim_gpio_drive(domain_of(pin), pin.pin, pressed ? SimGpioDriveLow : released);
}

class QoroHalGpio : public ::testing::Test {
 protected:
  // QoroHalGpioDeathTest is a separate suite over the same class, so gtest calls this twice. The
  // static once_flag keeps resource initialization to a single run per process.
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      qoro_test_run([] {
        // The early stage comes first; the full initialization follows inside the same run.
        qoro_hal_resources_init_early();
        qoro_hal_resources_init();
      });
    });
  }
};

using QoroHalGpioDeathTest = QoroHalGpio;

TEST_F(QoroHalGpio, ConfiguresPadMultiplexerAndDirection) {
  static const GpioPin hp_20 = {GpioTypeHp, 20};
  static const GpioPin hp_21 = {GpioTypeHp, 21};
  static const GpioPin ulp_4 = {GpioTypeUlp, 4};
  static const GpioPin uulp_4 = {GpioTypeUulp, 4};
  struct Case {
    const GpioPin* pin;
    GpioMode mode;
    GpioPull pull;
    GpioSpeed speed;
    GpioAltFn fn;
    bool driving;
  };
  // One case per domain with mixed modes. `driving` is true only for the push-pull outputs:
  // open-drain and input pins start undriven.
  const Case cases[] = {
      {&hp_20, GpioModeOutputPushPull, GpioPullDown, GpioSpeedHigh, GpioAltFn5, true},
      {&hp_21, GpioModeOutputOpenDrain, GpioPullUp, GpioSpeedLow, GpioAltFnUnused, false},
      {&ulp_4, GpioModeInput, GpioPullUp, GpioSpeedHigh, GpioAltFn6, false},
      {&uulp_4, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow, GpioAltFn2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "domain " << int(c.pin->type) << " pin " << int(c.pin->pin));
    qoro_test_run([&] {
      if (c.pin->type == GpioTypeHp) {
        // Presetting the whole drive-strength field and an output latch of 1 lets the checks below
        // prove that init_ex overwrote both.
        GPIO_PAD->PAD_CONFIG[c.pin->pin] = PAD_CONFIG_DRIVE_MASK;  // a stale drive strength
        EGPIO->GPIO_BIT_LOAD[c.pin->pin] = 1;
      }
      qoro_hal_gpio_init_ex(c.pin, c.mode, c.pull, c.speed, c.fn);
    });
    const SimGpioPinState state = sim_gpio_pin_state(domain_of(*c.pin), c.pin->pin);
    // Receive stays enabled even for outputs, which lets qoro_hal_gpio_read sample an output line
    // as the open-drain test does.
    EXPECT_TRUE(state.receive_enabled);
    EXPECT_EQ(state.function, c.fn);
    EXPECT_EQ(state.driving, c.driving);
    // UULP pads are not checked for pull, slew or drive strength.
    if (c.pin->type != GpioTypeUulp) {
      EXPECT_EQ(state.pull, c.pull);
      EXPECT_EQ(state.slew_fast, c.speed == GpioSpeedHigh);
      EXPECT_EQ(state.drive_strength, 0);
    }
    if (c.mode == GpioModeOutputOpenDrain) {
      EXPECT_FALSE(state.output_value);  // released now, drives low once written 0
    }
  }
}

// gpio_u5_irq sits in the ULP domain, and its host side is modelled by driving that pin from the
// simulator.
TEST_F(QoroHalGpio, ReleasedOpenDrainLineReadsWhatTheOtherSideDrives) {
  const GpioPin* line = &gpio_u5_irq;
  sim_gpio_drive(SimGpioDomainUlp, line->pin, SimGpioDriveWeakHigh);  // the host's pull-up
  qoro_test_run([&] {
    qoro_hal_gpio_init_simple(line, GpioModeOutputOpenDrain);
    // Writing true releases the line, so the read comes from whatever the host drives.
    qoro_hal_gpio_write_open_drain(line, true);
    EXPECT_TRUE(qoro_hal_gpio_read(line));
    EXPECT_FALSE(sim_gpio_pin_state(SimGpioDomainUlp, line->pin).driving);
    sim_gpio_drive(SimGpioDomainUlp, line->pin, SimGpioDriveLow);  // the host pulls it
    EXPECT_FALSE(qoro_hal_gpio_read(line));
    sim_gpio_drive(SimGpioDomainUlp, line->pin, SimGpioDriveWeakHigh);
    EXPECT_TRUE(qoro_hal_gpio_read(line));
    qoro_hal_gpio_write_open_drain(line, false);
    EXPECT_FALSE(qoro_hal_gpio_read(line));
    // line_level, unlike the read, shows the wire itself is pulled low by this pin.
    EXPECT_FALSE(sim_gpio_pin_state(SimGpioDomainUlp, line->pin).line_level);
    qoro_hal_gpio_write_open_drain(line, true);
    EXPECT_TRUE(qoro_hal_gpio_read(line));
    // Returning the line to input and then undriving it after the run leaves it as the suite found
    // it.
    qoro_hal_gpio_init_simple(line, GpioModeInput);
  });
  sim_gpio_drive(SimGpioDomainUlp, line->pin, SimGpioDriveNone);
}

TEST_F(QoroHalGpio, InputPinsReadTheirContacts) {
  // The board table is expected to hold exactly eight contacts; a change there must update this
  // test.
  ASSERT_EQ(input_pins_count, 8U);
  for (size_t i = 0; i < input_pins_count; i++) {
    const GpioPin& pin = *input_pins[i].gpio;
    SCOPED_TRACE(input_pins[i].name);
    const SimGpioPinState state = sim_gpio_pin_state(domain_of(pin), pin.pin);
    EXPECT_FALSE(state.driving);
    // Resources init leaves every contact undriven with a pull-up, except UULP contacts, which
    // rely on board resistors.
    EXPECT_EQ(state.pull, pin.type == GpioTypeUulp ? GpioPullNo : GpioPullUp);
    qoro_test_run([&] {
      // Releasing first makes the check independent of a contact an earlier test left pressed; the
      // final release leaves it idle.
      press(pin, false);
      EXPECT_TRUE(qoro_hal_gpio_read(&pin));
      press(pin, true);
      EXPECT_FALSE(qoro_hal_gpio_read(&pin));
      press(pin, false);
    });
  }
}

// Records what one slot's callback saw.
struct EdgeProbe {
  const GpioPin* pin;
  // Stays -1 until the test has found the programmed slot, which happens before any edge is
  // produced.
  std::atomic<int> slot{-1};
  // The fields are atomics because record_edge writes them from interrupt context while the test
  // thread polls them.
  std::atomic<int> calls{0};
  std::atomic<uint32_t> status_seen{0};
};

// HP and ULP controllers have one status register per slot. UULP has a single register with one
// bit per pin, so `slot` is ignored there; for example, pin 2 reads bit 2.
uint32_t slot_status(const GpioPin& pin, int slot) {
  switch (pin.type) {
    case GpioTypeHp:
      return EGPIO->GPIO_INTR_STATUS[slot];
    case GpioTypeUlp:
      return ULP_EGPIO->GPIO_INTR_STATUS[slot];
    default:
      return (UULP_GPIO->INTR_STATUS >> pin.pin) & 1U;
  }
}

void record_edge(void* context) {
  auto* probe = static_cast<EdgeProbe*>(context);
  // ORing in the status read during the callback proves the edge was still latched when the
  // callback ran, i.e. the layer acknowledges afterwards.
  probe->status_seen = probe->status_seen | slot_status(*probe->pin, probe->slot);
  probe->calls++;
}

// The slot the controller of `pin` has programmed for it, or -1.
int find_slot(const GpioPin& pin) {
  // UULP pins have no slot allocation: the pin number is the slot.
  if (pin.type == GpioTypeUulp) {
    return pin.pin;
  }
  EGPIO_Type* egpio = pin.type == GpioTypeHp ? EGPIO : ULP_EGPIO;
  // Each controller has eight slots, the same limit NinthHpCallbackIsFatal hits.
  for (int slot = 0; slot < 8; slot++) {
    const uint32_t ctrl = egpio->GPIO_INTR_CTRL[slot];
    const unsigned port = (ctrl & EGPIO_INTR_PORT_MASK) >> EGPIO_INTR_PORT_POS;
    const unsigned port_pin = (ctrl & EGPIO_INTR_PIN_MASK) >> EGPIO_INTR_PIN_POS;
    // A slot counts only while its mask bit is clear. The control register names a port and a pin
    // within it, so port 1 pin 4 matches pin 20. A masked slot is treated as free.
    if ((ctrl & EGPIO_INTR_MASK) == 0 && port * 16 + port_pin == pin.pin) {
      return slot;
    }
  }
  return -1;
}

// Each HP slot has its own NVIC line counted from the base. All ULP slots share one line, and the
// UULP pins share another.
IRQn_Type irq_of(const GpioPin& pin, int slot) {
  switch (pin.type) {
    case GpioTypeHp:
      return EGPIO_PIN_IRQn_BASE + slot;
    case GpioTypeUlp:
      return ULP_EGPIO_PIN_IRQn;
    default:
      return NPSS_TO_MCU_GPIO_IRQn;
  }
}

TEST_F(QoroHalGpio, SlotsLatchTheirEdgesAndAcknowledgeAfterTheCallback) {
  struct Case {
    const GpioPin* pin;
    GpioCondition condition;
    bool rise;
    bool fall;
  };
  // Each pin is tried with several conditions, and every case adds and then removes its callback,
  // so slots do not pile up.
  const Case cases[] = {
      {&gpio_sw_busy, GpioConditionRise, true, false},
      {&gpio_sw_busy, GpioConditionFall, false, true},
      {&gpio_sw_busy, GpioConditionRiseFall, true, true},
      {&gpio_sw_status, GpioConditionFall, false, true},
      {&gpio_sw_status, GpioConditionRiseFall, true, true},
      {&gpio_sw_ok, GpioConditionRise, true, false},
      {&gpio_sw_ok, GpioConditionRiseFall, true, true},
  };
  for (const Case& c : cases) {
    const GpioPin& pin = *c.pin;
    SCOPED_TRACE(testing::Message() << "domain " << int(pin.type) << " pin " << int(pin.pin)
                                    << " condition " << int(c.condition));
    EdgeProbe probe{&pin};
    // Releasing before the add ensures the only edges seen are the press and release below.
    press(pin, false);
    qoro_test_run([&] { qoro_hal_gpio_add_int_callback(&pin, c.condition, record_edge, &probe); });
    const int slot = find_slot(pin);
    ASSERT_GE(slot, 0);
    // Set before any edge, so record_edge reads the status of the right slot.
    probe.slot = slot;
    const IRQn_Type irq = irq_of(pin, slot);
    // With the NVIC line off, the edges latch in the controller but nothing is dispatched. This
    // lets the latched status be checked before the callback can clear it.
    NVIC_DisableIRQ(irq);
    // A press followed by a release gives one fall and then one rise; the condition decides which
    // of them latches.
    press(pin, true);
    press(pin, false);
    const uint32_t latched = slot_status(pin, slot);
    // The UULP status is a single bit per pin, so only whether something latched can be checked.
    if (pin.type == GpioTypeUulp) {
      EXPECT_EQ(latched != 0, c.rise || c.fall);
    } else {
      EXPECT_EQ((latched & EGPIO_INTR_STATUS_RISE_EDGE) != 0, c.rise);
      EXPECT_EQ((latched & EGPIO_INTR_STATUS_FALL_EDGE) != 0, c.fall);
    }
    EXPECT_EQ(probe.calls, 0);
    NVIC_EnableIRQ(irq);
    ASSERT_TRUE(wait_until([&] { return probe.calls >= 1; }));
    // Waits separately for the status to clear, because acknowledgement follows the callback.
    ASSERT_TRUE(wait_until([&] { return slot_status(pin, slot) == 0; }));
    // Even with both edges latched under RiseFall, one dispatch calls the callback exactly once.
    EXPECT_EQ(probe.calls, 1);
    EXPECT_NE(probe.status_seen, 0U);  // still latched while the callback ran
    qoro_test_run([&] { qoro_hal_gpio_remove_int_callback(&pin); });
    // Removing a UULP callback sets the pin's mask bit; removing an HP or ULP callback leaves no
    // active slot for the pin.
    if (pin.type == GpioTypeUulp) {
      EXPECT_NE(UULP_GPIO->INTR_MASK_SET & (1U << pin.pin), 0U);
    } else {
      EXPECT_EQ(find_slot(pin), -1);
    }
  }
}

void record_edge_of_slot(void* context) { static_cast<EdgeProbe*>(context)->calls++; }

// The sync request line's pattern: a one-shot callback that removes its own slot.
void remove_self(void* context) {
  auto* probe = static_cast<EdgeProbe*>(context);
  // The count is incremented only after the removal, so when the test sees calls == 1 the removal
  // has completed.
  qoro_hal_gpio_remove_int_callback(probe->pin);
  probe->calls++;
}

TEST_F(QoroHalGpio, CallbackThatRemovesItsOwnSlotLeavesItFree) {
  const GpioPin& line = gpio_u5_irq;
  // The line idles high before being configured, so the first fall below is the only edge.
  sim_gpio_drive(SimGpioDomainUlp, line.pin, SimGpioDriveWeakHigh);
  qoro_test_run([&] { qoro_hal_gpio_init_simple(&line, GpioModeInput); });
  EdgeProbe first{&line};
  qoro_test_run(
      [&] { qoro_hal_gpio_add_int_callback(&line, GpioConditionFall, remove_self, &first); });
  const int slot = find_slot(line);
  ASSERT_GE(slot, 0);
  sim_gpio_drive(SimGpioDomainUlp, line.pin, SimGpioDriveLow);
  ASSERT_TRUE(wait_until([&] { return first.calls == 1; }));
  EXPECT_EQ(find_slot(line), -1);
  // A further fall after self-removal must latch nothing. The status is read straight from
  // ULP_EGPIO because gpio_u5_irq is a ULP pin.
  sim_gpio_drive(SimGpioDomainUlp, line.pin, SimGpioDriveWeakHigh);
  sim_gpio_drive(SimGpioDomainUlp, line.pin, SimGpioDriveLow);
  EXPECT_EQ(ULP_EGPIO->GPIO_INTR_STATUS[slot], 0U);  // no edge latched on a free slot

  // The next add takes the freed slot and works.
  EdgeProbe second{&line};
  qoro_test_run([&] {
    qoro_hal_gpio_add_int_callback(&line, GpioConditionFall, record_edge_of_slot, &second);
  });
  // The second add lands in the slot the callback freed.
  EXPECT_EQ(find_slot(line), slot);
  sim_gpio_drive(SimGpioDomainUlp, line.pin, SimGpioDriveWeakHigh);
  sim_gpio_drive(SimGpioDomainUlp, line.pin, SimGpioDriveLow);
  ASSERT_TRUE(wait_until([&] { return second.calls == 1; }));
  // The removed callback is not called again for the second fall.
  EXPECT_EQ(first.calls, 1);
  qoro_test_run([&] { qoro_hal_gpio_remove_int_callback(&line); });
  sim_gpio_drive(SimGpioDomainUlp, line.pin, SimGpioDriveNone);
}

void ignore_edge(void*) {}

TEST_F(QoroHalGpioDeathTest, NinthHpCallbackIsFatal) {
  // Static storage lets the capture-less lambda below use the pins. Pins 30 to 38 are nine
  // distinct HP pins.
  static GpioPin pins[9];
  for (uint8_t i = 0; i < 9; i++) {
    pins[i] = GpioPin{GpioTypeHp, static_cast<uint8_t>(30 + i)};
  }
  EXPECT_QORO_CRASH(
      qoro_test_run([] {
        for (int i = 0; i < 8; i++) {
          qoro_hal_gpio_add_int_callback(&pins[i], GpioConditionFall, ignore_edge, nullptr);
        }
        // This marker, required by the pattern before the failure, shows the first eight adds
        // succeeded and the ninth is the one that crashes.
        qoro_log_puts("eight slots taken\r\n");
        qoro_hal_gpio_add_int_callback(&pins[8], GpioConditionFall, ignore_edge, nullptr);
      }),
      "eight slots taken(.|\r|\n)*qoro_check failed");
}

// Each expectation is a separate crash, so every misuse is shown to be fatal on its own.
TEST_F(QoroHalGpioDeathTest, MisuseIsFatal) {
  static const GpioPin hp_5 = {GpioTypeHp, 5};
  static const GpioPin hp_80 = {GpioTypeHp, 80};
  // A domain value outside the declared GpioType values.
  static const GpioPin bad_domain = {static_cast<GpioType>(3), 1};
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      qoro_hal_gpio_init(&gpio_sw_ok, GpioModeInput, GpioPullUp, GpioSpeedLow);
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_hal_gpio_init_simple(&bad_domain, GpioModeInput); }),
                    "qoro_check failed");
  // Pin 80 is rejected as beyond the HP pin range.
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_hal_gpio_init_simple(&hp_80, GpioModeInput); }),
                    "qoro_check failed");
  // A mode value outside the declared GpioMode values.
  EXPECT_QORO_CRASH(
      qoro_test_run([] { qoro_hal_gpio_init_simple(&hp_5, static_cast<GpioMode>(3)); }),
      "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_hal_gpio_enable_ulp_on_hp(&hp_5, GpioAltFn3); }),
                    "qoro_check failed");
  // hp_5 never had a callback added, so removing one is fatal.
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_hal_gpio_remove_int_callback(&hp_5); }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      qoro_hal_gpio_add_int_callback(&hp_5, GpioConditionFall, nullptr, nullptr);
                    }),
                    "qoro_check failed");
}

TEST_F(QoroHalGpioDeathTest, UnusedPinInterruptsAreFatal) {
  // A UULP status bit above pin 3.
  EXPECT_QORO_CRASH(
      {
        qoro_test_run([] {
          // The registers are written directly, bypassing the layer, so UULP pin 4 raises an
          // interrupt that the NPSS handler does not expect and must reject.
          UULP_GPIO->GPIO_CTRL[4] = UULP_CTRL_REN;
          UULP_GPIO->INTR_CTRL[4] = UULP_INTR_FALL_EDGE_ENABLE;
          UULP_GPIO->INTR_MASK_CLR = 1U << 4;
        });
        sim_gpio_drive(SimGpioDomainUulp, 4, SimGpioDriveWeakHigh);
        sim_gpio_drive(SimGpioDomainUulp, 4, SimGpioDriveLow);
        wait_until([] { return false; });
      },
      "\\[ISR NPSS_TO_MCU_GPIO_INTR\\] qoro_check failed");
  // The group interrupts.
  for (IRQn_Type irq : {ULP_EGPIO_GROUP_IRQn, EGPIO_GROUP_0_IRQn, EGPIO_GROUP_1_IRQn}) {
    // The layer assigns no handler work to the group interrupts, so pending any one of them must
    // crash inside that handler. wait_until never returning keeps the test waiting for the crash.
    EXPECT_QORO_CRASH(
        {
          NVIC_EnableIRQ(irq);
          NVIC_SetPendingIRQ(irq);
          wait_until([] { return false; });
        },
        "\\[ISR (ULP_EGPIO_GROUP|EGPIO_GROUP_0|EGPIO_GROUP_1)\\] qoro_check failed");
  }
}

}  // namespace

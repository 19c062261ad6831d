// Peripheral clock gating on the simulated clock controller.
#include "qoro_hal/qoro_hal_bus.h"

#include <bitset>
#include <vector>

#include "platform/sim/device/sim_clock.h"
#include "tests/harness/qoro_test.h"

namespace {

// The four clock-enable words as one bit set: M4 registers 1..3, then the ULP register.
std::bitset<128> enabled_clocks() {
  std::bitset<128> bits;
  // Each pass shifts the words gathered so far up 32 bits, so register 0 ends in bits 0..31 and
  // register 3 (ULP) in bits 96..127.
  for (int reg = 3; reg >= 0; reg--) {
    bits <<= 32;
    bits |= std::bitset<128>(sim_clock_enabled_bits(reg));
  }
  return bits;
}

TEST(QoroHalBus, EveryGateableClockHasABitOfItsOwn) {
  qoro_test_run([] {
    std::vector<QoroHalBus> switched_on;
    // Only clocks that are off are switched on; each one is recorded so it can be switched back
    // off afterwards.
    for (int i = 0; i < QoroHalBusMAX; i++) {
      const QoroHalBus bus = static_cast<QoroHalBus>(i);
      if (qoro_hal_bus_is_enabled(bus)) {
        continue;  // in use by another driver, or not gateable
      }
      SCOPED_TRACE(i);
      const std::bitset<128> before = enabled_clocks();
      qoro_hal_bus_enable(bus);
      EXPECT_TRUE(qoro_hal_bus_is_enabled(bus));
      // XOR of before and after marks the changed bits; a count of exactly one means the entry's
      // mask is a single bit and no other register moved.
      EXPECT_EQ((enabled_clocks() ^ before).count(), 1U);
      switched_on.push_back(bus);
    }
    // Every clock was off or gateable: the ungateable ones are the core's own.
    EXPECT_GE(switched_on.size(), 90U);
    // Switching the same clocks off again restores the starting state, leaving clocks that were
    // already on untouched.
    for (QoroHalBus bus : switched_on) {
      SCOPED_TRACE(bus);
      const std::bitset<128> before = enabled_clocks();
      qoro_hal_bus_disable(bus);
      EXPECT_FALSE(qoro_hal_bus_is_enabled(bus));
      EXPECT_EQ((enabled_clocks() ^ before).count(), 1U);
    }
  });
}

TEST(QoroHalBus, UngateableClocksIgnoreEnableAndDisable) {
  qoro_test_run([] {
    const std::bitset<128> before = enabled_clocks();
    // These are the two mask-0 entries; a repeated enable or disable would crash a gateable clock,
    // but here both return early and no register changes.
    for (QoroHalBus bus : {QoroHalBusARM_CLK, QoroHalBusM4_CORE_CLK}) {
      EXPECT_TRUE(qoro_hal_bus_is_enabled(bus));
      qoro_hal_bus_enable(bus);
      qoro_hal_bus_enable(bus);
      qoro_hal_bus_disable(bus);
      qoro_hal_bus_disable(bus);
    }
    EXPECT_EQ(enabled_clocks(), before);
  });
}

TEST(QoroHalBusDeathTest, MisuseIsFatal) {
  struct Case {
    const char* what;
    void (*body)();
  };
  // Each case crashes in its own run: a repeated enable in an M4 register (set/clear registers)
  // and in the ULP register (read-modify-write), a disable of an off clock, and the index
  // QoroHalBusMAX.
  const Case cases[] = {
      {"double enable (first register)",
       [] {
         qoro_hal_bus_enable(QoroHalBusCT_CLK);
         qoro_hal_bus_enable(QoroHalBusCT_CLK);
       }},
      {"double enable (ULP register)",
       [] {
         qoro_hal_bus_enable(QoroHalBusUlpIR_PCLK_EN);
         qoro_hal_bus_enable(QoroHalBusUlpIR_PCLK_EN);
       }},
      {"disable of a clock that is off", [] { qoro_hal_bus_disable(QoroHalBusCAN1_PCLK); }},
      {"bus out of range", [] { qoro_hal_bus_enable(QoroHalBusMAX); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_QORO_CRASH(qoro_test_run(c.body), "qoro_check failed");
  }
}

}  // namespace

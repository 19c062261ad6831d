// Cycle-counter timers.
#include "qoro_hal/qoro_hal_cortex.h"

#include <core_cm4.h>

#include "qoro/core/check.h"

namespace {

constexpr uint32_t kDemcrTraceEnable = 1U << 24;
constexpr uint32_t kDemcrMonitorEnable = 1U << 16;
constexpr uint32_t kDwtCycleCounterEnable = 1U << 0;

uint32_t cycles_per_us() { return SystemCoreClock / 1000000U; }

}  // namespace

extern "C" void qoro_hal_cortex_init_early(void) {
  // The DWT cycle counter only runs once trace is enabled in DEMCR, so that write comes before the
  // counter is enabled.
  CoreDebug->DEMCR |= kDemcrTraceEnable | kDemcrMonitorEnable;
  DWT->CYCCNT = 0;
  DWT->CTRL |= kDwtCycleCounterEnable;
}

extern "C" QoroHalCortexTimer qoro_hal_cortex_timer_get(uint32_t timeout_us) {
  const uint32_t per_us = cycles_per_us();
  // Keeps timeout_us * per_us below 2^32: at 180 cycles per µs the limit is 4294967295 / 180 =
  // 23860929, about 23.86 s.
  qoro_check(timeout_us < 0xFFFFFFFFU / per_us);
  return QoroHalCortexTimer{DWT->CYCCNT, timeout_us * per_us};
}

extern "C" bool qoro_hal_cortex_timer_is_expired(QoroHalCortexTimer timer) {
  // Unsigned subtraction gives the elapsed cycles across a wrap: start 0xFFFFFF00 and now 0x100
  // give 0x200.
  return static_cast<uint32_t>(DWT->CYCCNT - timer.start) >= timer.value;
}

extern "C" void qoro_hal_cortex_delay_us(uint32_t us) {
  QoroHalCortexTimer timer = qoro_hal_cortex_timer_get(us);
  while (!qoro_hal_cortex_timer_is_expired(timer)) {
  }
}

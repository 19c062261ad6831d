/*
 * Provides the stack's clock from the FreeRTOS tick count, widened to 64 bits with the kernel's
 * overflow count. Monotonic time is ticks converted at the kernel tick frequency. Real time is
 * monotonic time plus a boot offset that is set at init.
 */
#include "matter_glue/platform/vyx/SystemTimeSupport.h"

#include "FreeRTOS.h"
#include "qoro/core/kernel.h"
#include "task.h"

namespace chip {
namespace System {
namespace Clock {

namespace {

Internal::ClockImpl gClock;
// The last tick-counter overflow count seen on a thread, for reads from interrupts.
volatile uint32_t sNumOfOverflows = 0;
// Real time at boot in microseconds since the Unix epoch; 0: unknown.
uint64_t sBootTimeUS = 0;

// From a thread, vTaskSetTimeOutState returns the overflow count and the tick count together, and
// the overflow count is saved for interrupt context. An interrupt pairs the fresh 32-bit tick with
// the last saved overflow count.
uint64_t TicksSinceBoot() {
  if (qoro_kernel_is_irq_or_masked()) {
    const uint32_t ticks = xTaskGetTickCountFromISR();
    return (static_cast<uint64_t>(sNumOfOverflows) << 32) | ticks;
  }
  TimeOut_t state;
  vTaskSetTimeOutState(&state);
  sNumOfOverflows = static_cast<uint32_t>(state.xOverflowCount);
  return (static_cast<uint64_t>(static_cast<uint32_t>(state.xOverflowCount)) << 32) |
         static_cast<uint32_t>(state.xTimeOnEntering);
}

}  // namespace

ClockBase& SystemClock() { return gClock; }

namespace Internal {

Microseconds64 ClockImpl::GetMonotonicMicroseconds64() {
  // Example: at 1000 Hz, 5000 ticks give 5000 * 1000000 / 1000 = 5000000 µs.
  return Microseconds64(TicksSinceBoot() * 1000000ULL / qoro_kernel_get_tick_frequency());
}

Milliseconds64 ClockImpl::GetMonotonicMilliseconds64() {
  return Milliseconds64(TicksSinceBoot() * 1000ULL / qoro_kernel_get_tick_frequency());
}

CHIP_ERROR ClockImpl::GetClock_RealTime(Microseconds64&) {
  return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR ClockImpl::GetClock_RealTimeMS(Milliseconds64& now) {
  // An offset of 0 means real time was never set.
  if (sBootTimeUS == 0) {
    return CHIP_ERROR_REAL_TIME_NOT_SYNCED;
  }
  now = Milliseconds64((GetMonotonicMicroseconds64().count() + sBootTimeUS) / 1000);
  return CHIP_NO_ERROR;
}

CHIP_ERROR ClockImpl::SetClock_RealTime(Microseconds64 now) {
  const uint64_t monotonic = GetMonotonicMicroseconds64().count();
  // The offset is clamped to 0 when the given time is not later than the monotonic time.
  sBootTimeUS = now.count() > monotonic ? now.count() - monotonic : 0;
  return CHIP_NO_ERROR;
}

}  // namespace Internal

// Sets real time to the CHIP epoch, which makes the boot offset nonzero, so GetClock_RealTimeMS
// succeeds once init has run.
CHIP_ERROR InitClock_RealTime() { return gClock.SetClock_RealTime(kChipEpochUsSinceUnixEpoch); }

}  // namespace Clock
}  // namespace System
}  // namespace chip

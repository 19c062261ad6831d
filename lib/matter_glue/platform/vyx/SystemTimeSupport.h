/// The platform's clocks: monotonic time from the kernel's 1 ms tick (64 bits with the tick
/// counter's overflows), and real time as an offset from it that starts at 2000-01-01 00:00:00 UTC
/// until something sets it.
#pragma once

#include "matter/system/SystemClock.h"

namespace chip {
namespace System {
namespace Clock {
namespace Internal {

class ClockImpl final : public ClockBase {
 public:
  Microseconds64 GetMonotonicMicroseconds64() override;
  Milliseconds64 GetMonotonicMilliseconds64() override;
  /// Real time in microseconds is not offered: CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE.
  CHIP_ERROR GetClock_RealTime(Microseconds64& now) override;
  /// CHIP_ERROR_REAL_TIME_NOT_SYNCED while the real time is unknown.
  CHIP_ERROR GetClock_RealTimeMS(Milliseconds64& now) override;
  CHIP_ERROR SetClock_RealTime(Microseconds64 now) override;
  /// Monotonic microseconds as a plain number.
  uint64_t GetClock_Monotonic() { return GetMonotonicMicroseconds64().count(); }
};

}  // namespace Internal

/// Real time := 2000-01-01 00:00:00 UTC now.
CHIP_ERROR InitClock_RealTime();

}  // namespace Clock
}  // namespace System
}  // namespace chip

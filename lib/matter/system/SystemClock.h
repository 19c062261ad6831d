/// Time as the Matter stack sees it (chip::System::Clock, as the Matter SDK names it): durations
/// as std::chrono types with the SDK's names, the monotonic clock since boot and the real-time
/// clock. The platform supplies the clock (ClockImpl); SystemClock() returns it. Any thread.
#pragma once

#include <stdint.h>

#include <chrono>

#include "matter/core/CHIPError.h"

namespace chip {
namespace System {
namespace Clock {

using Microseconds64 = std::chrono::duration<uint64_t, std::micro>;
using Milliseconds64 = std::chrono::duration<uint64_t, std::milli>;
using Milliseconds32 = std::chrono::duration<uint32_t, std::milli>;
using Milliseconds16 = std::chrono::duration<uint16_t, std::milli>;
using Seconds64 = std::chrono::duration<uint64_t>;
using Seconds32 = std::chrono::duration<uint32_t>;
using Seconds16 = std::chrono::duration<uint16_t>;

/// A point on the monotonic clock: milliseconds since boot.
using Timestamp = Milliseconds64;
/// A delay for timers.
using Timeout = Milliseconds32;

inline constexpr Timeout kZero{0};

/// Microseconds from the Unix epoch to 2000-01-01 00:00:00 UTC, the Matter epoch.
inline constexpr uint64_t kChipEpochSecondsSinceUnixEpoch = 946684800ULL;
inline constexpr Microseconds64 kChipEpochUsSinceUnixEpoch{kChipEpochSecondsSinceUnixEpoch *
                                                           1000000ULL};

class ClockBase {
 public:
  virtual ~ClockBase() = default;

  /// Time since boot.
  virtual Microseconds64 GetMonotonicMicroseconds64() = 0;
  virtual Milliseconds64 GetMonotonicMilliseconds64() = 0;
  Timestamp GetMonotonicTimestamp() { return GetMonotonicMilliseconds64(); }

  /// Real time since the Unix epoch. CHIP_ERROR_REAL_TIME_NOT_SYNCED when it is not known,
  /// CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE where the platform does not offer the form.
  virtual CHIP_ERROR GetClock_RealTime(Microseconds64& now) = 0;
  virtual CHIP_ERROR GetClock_RealTimeMS(Milliseconds64& now) = 0;
  virtual CHIP_ERROR SetClock_RealTime(Microseconds64 now) = 0;
};

/// The platform's clock.
ClockBase& SystemClock();

}  // namespace Clock
}  // namespace System
}  // namespace chip

#define CHIP_ERROR_REAL_TIME_NOT_SYNCED CHIP_CORE_ERROR(0xBF)

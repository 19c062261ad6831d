/// This firmware's platform manager: the qoro event loop plus the start-up steps of the platform
/// (key-value store, real-time clock, the elliptic-curve library's random source, the hourly
/// operational-hours count).
#pragma once

#include "matter_glue/platform/vyx/GenericPlatformManagerImpl_Qoro.h"

namespace chip {
namespace DeviceLayer {

class PlatformManagerImpl final
    : public PlatformManager,
      public Internal::GenericPlatformManagerImpl_Qoro<PlatformManagerImpl> {
 public:
  CHIP_ERROR _InitChipStack();

  System::Clock::Timestamp StartTime() const { return mStartTime; }

  static PlatformManagerImpl sInstance;

 private:
  System::Clock::Timestamp mStartTime{0};
};

}  // namespace DeviceLayer
}  // namespace chip

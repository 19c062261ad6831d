/// The stack's system layer, as the Matter SDK names it (chip::System::Layer): software timers
/// and deferred work on the Matter thread. The platform implements it over its one platform timer
/// (lib/matter_glue/platform/vyx/SystemLayerImplQoro); DeviceLayer::SystemLayer() returns it.
///
/// A timer is identified by its (callback, context) pair: starting it again re-arms it. Callbacks
/// run on the Matter thread with the stack lock held. Every operation but Init, Shutdown and
/// IsInitialized needs the stack lock (misuse otherwise).
#pragma once

#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/system/LambdaBridge.h"
#include "matter/system/SystemClock.h"

namespace chip {
namespace System {

class Layer;
using TimerCompleteCallback = void (*)(Layer* layer, void* app_state);

class Layer {
 public:
  virtual ~Layer() = default;

  /// CHIP_ERROR_INCORRECT_STATE when already initialised.
  virtual CHIP_ERROR Init() = 0;
  virtual void Shutdown() = 0;
  virtual bool IsInitialized() const = 0;

  /// Arms (or re-arms) the timer to fire after `delay`. No free timer: CHIP_ERROR_NO_MEMORY.
  virtual CHIP_ERROR StartTimer(Clock::Timeout delay,
                                TimerCompleteCallback callback,
                                void* app_state) = 0;
  /// Arms the timer for `delay` unless it is armed to fire later already. A zero delay:
  /// CHIP_ERROR_INVALID_ARGUMENT.
  virtual CHIP_ERROR ExtendTimerTo(Clock::Timeout delay,
                                   TimerCompleteCallback callback,
                                   void* app_state) = 0;
  virtual bool IsTimerActive(TimerCompleteCallback callback, void* app_state) = 0;
  /// Time until the timer fires (zero when it is not armed).
  virtual Clock::Timeout GetRemainingTime(TimerCompleteCallback callback, void* app_state) = 0;
  virtual void CancelTimer(TimerCompleteCallback callback, void* app_state) = 0;
  /// Runs `callback` on the Matter thread soon, after what is queued already.
  virtual CHIP_ERROR ScheduleWork(TimerCompleteCallback callback, void* app_state) = 0;

  /// Runs `lambda` on the Matter thread soon (its captures: see LambdaBridge). Any thread.
  template <typename Lambda>
  CHIP_ERROR ScheduleLambda(const Lambda& lambda) {
    LambdaBridge bridge;
    bridge.Initialize(lambda);
    return ScheduleLambdaBridge(bridge);
  }
  virtual CHIP_ERROR ScheduleLambdaBridge(const LambdaBridge& bridge) = 0;
};

}  // namespace System
}  // namespace chip

/// The stack's system layer on this platform (LayerImplQoro): up to 32 software timers kept in
/// expiry order over the platform manager's one platform timer, and deferred work as lambda
/// events. One instance, returned by DeviceLayer::SystemLayer().
#pragma once

#include <stdint.h>

#include "matter/system/SystemLayer.h"

namespace chip {
namespace System {

class LayerImplQoro final : public Layer {
 public:
  static constexpr size_t kTimerPoolSize = 32;
  /// At most this many timers are handled per expiry.
  static constexpr size_t kMaxTimersPerExpiry = 32;

  CHIP_ERROR Init() override;
  void Shutdown() override;
  bool IsInitialized() const override { return mLayerState == LayerState::kInitialized; }
  CHIP_ERROR StartTimer(Clock::Timeout delay,
                        TimerCompleteCallback callback,
                        void* app_state) override;
  CHIP_ERROR ExtendTimerTo(Clock::Timeout delay,
                           TimerCompleteCallback callback,
                           void* app_state) override;
  bool IsTimerActive(TimerCompleteCallback callback, void* app_state) override;
  Clock::Timeout GetRemainingTime(TimerCompleteCallback callback, void* app_state) override;
  void CancelTimer(TimerCompleteCallback callback, void* app_state) override;
  CHIP_ERROR ScheduleWork(TimerCompleteCallback callback, void* app_state) override;
  CHIP_ERROR ScheduleLambdaBridge(const LambdaBridge& bridge) override;

  /// Runs the timers that are due (the platform manager's loop calls it when the platform timer
  /// expires) and re-arms the platform timer for the next one.
  CHIP_ERROR HandlePlatformTimer();
  /// Arms the platform timer.
  CHIP_ERROR StartPlatformTimer(Clock::Timeout delay);

  /// Timers armed now (for tests and diagnostics).
  size_t ActiveTimerCount() const;

 private:
  enum class LayerState : uint8_t { kUninitialized, kInitializing, kInitialized };

  struct TimerNode {
    uint64_t expiry_ms;
    Layer* layer;
    TimerCompleteCallback callback;
    void* app_state;
    TimerNode* next;
    bool in_use;
  };

  TimerNode* TakeNode();
  void ReleaseNode(TimerNode* node);
  /// Unlinks the node of (callback, app_state) from the list; null when there is none.
  TimerNode* Unlink(TimerCompleteCallback callback, void* app_state);
  void Insert(TimerNode* node);
  static void AssertLocked();

  TimerNode mTimerPool[kTimerPoolSize] = {};
  TimerNode* mTimerList = nullptr;
  bool mHandlingTimerComplete = false;
  LayerState mLayerState = LayerState::kUninitialized;
};

}  // namespace System
}  // namespace chip

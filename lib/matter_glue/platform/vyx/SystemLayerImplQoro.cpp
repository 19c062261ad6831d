/*
 * Gives the stack software timers and deferred work over a single platform timer. Timers come from
 * a fixed pool of nodes and are linked into a list sorted by expiry. Only a change of the list
 * head re-arms the platform timer. When that timer fires, HandlePlatformTimer runs the due
 * callbacks and re-arms for the new head. ScheduleWork holds a pool node and posts a lambda event
 * through the platform manager, so pending work and timers share the pool. Timer calls require the
 * stack lock.
 */
#include "matter_glue/platform/vyx/SystemLayerImplQoro.h"

#include "matter/core/CodeUtils.h"
#include "matter/platform/PlatformManager.h"
#include "qoro/core/check.h"

namespace chip {
namespace System {

namespace {

// The one instance, returned by DeviceLayer::SystemLayer() below.
LayerImplQoro gSystemLayer;

// Milliseconds since boot from the system clock; all expiry values use this base.
uint64_t NowMs() { return Clock::SystemClock().GetMonotonicMilliseconds64().count(); }

}  // namespace

// Stops through qoro_check when the calling thread does not hold the stack lock.
void LayerImplQoro::AssertLocked() {
  qoro_check(DeviceLayer::PlatformMgr().IsChipStackLockedByCurrentThread());
}

// Succeeds only from the uninitialised state; a second Init returns CHIP_ERROR_INCORRECT_STATE.
CHIP_ERROR LayerImplQoro::Init() {
  VerifyOrReturnError(mLayerState == LayerState::kUninitialized, CHIP_ERROR_INCORRECT_STATE);
  mLayerState = LayerState::kInitializing;
  // lwIP's errors reach logs through CHIP_ERROR's own formatting (range 3); nothing to register.
  mTimerList = nullptr;
  for (TimerNode& node : mTimerPool) {
    node = TimerNode{};
  }
  mLayerState = LayerState::kInitialized;
  return CHIP_NO_ERROR;
}

void LayerImplQoro::Shutdown() {
  if (mLayerState == LayerState::kInitialized) {
    mLayerState = LayerState::kUninitialized;
  }
}

LayerImplQoro::TimerNode* LayerImplQoro::TakeNode() {
  for (TimerNode& node : mTimerPool) {
    if (!node.in_use) {
      // Free nodes are reset before use, so no stale link or callback leaks into a new timer.
      node = TimerNode{};
      node.in_use = true;
      return &node;
    }
  }
  return nullptr;
}

void LayerImplQoro::ReleaseNode(TimerNode* node) { *node = TimerNode{}; }

// Walks the links through pointers, so the head and inner nodes are unlinked the same way. Only
// the first node matching the pair is removed.
LayerImplQoro::TimerNode* LayerImplQoro::Unlink(TimerCompleteCallback callback, void* app_state) {
  for (TimerNode** link = &mTimerList; *link != nullptr; link = &(*link)->next) {
    TimerNode* node = *link;
    if (node->callback == callback && node->app_state == app_state) {
      *link = node->next;
      node->next = nullptr;
      return node;
    }
  }
  return nullptr;
}

void LayerImplQoro::Insert(TimerNode* node) {
  TimerNode** link = &mTimerList;
  // Uses <=, so a node goes after existing ones with the same expiry, and equal timers run in
  // start order.
  while (*link != nullptr && (*link)->expiry_ms <= node->expiry_ms) {
    link = &(*link)->next;
  }
  node->next = *link;
  *link = node;
}

CHIP_ERROR LayerImplQoro::StartTimer(Clock::Timeout delay,
                                     TimerCompleteCallback callback,
                                     void* app_state) {
  AssertLocked();
  VerifyOrReturnError(mLayerState == LayerState::kInitialized, CHIP_ERROR_INCORRECT_STATE);
  // Starting a timer that is already running replaces it, so each (callback, app_state) pair has
  // at most one timer.
  CancelTimer(callback, app_state);
  TimerNode* node = TakeNode();
  VerifyOrReturnError(node != nullptr, CHIP_ERROR_NO_MEMORY);
  // Example: if NowMs() is 1000 and the delay is 250 ms, the expiry is 1250.
  node->expiry_ms = NowMs() + delay.count();
  node->layer = this;
  node->callback = callback;
  node->app_state = app_state;
  Insert(node);
  // Timers started while expiries are handled are armed once, after them.
  if (mTimerList == node && !mHandlingTimerComplete) {
    // Only a new head shortens the wait; a later timer is picked up when the earlier one fires.
    return StartPlatformTimer(delay);
  }
  return CHIP_NO_ERROR;
}

CHIP_ERROR LayerImplQoro::ExtendTimerTo(Clock::Timeout delay,
                                        TimerCompleteCallback callback,
                                        void* app_state) {
  VerifyOrReturnError(delay.count() > 0, CHIP_ERROR_INVALID_ARGUMENT);
  // Only lengthens a timer: a longer remaining time is kept. A timer that is not running reports
  // zero remaining and is started.
  if (GetRemainingTime(callback, app_state) < delay) {
    return StartTimer(delay, callback, app_state);
  }
  return CHIP_NO_ERROR;
}

bool LayerImplQoro::IsTimerActive(TimerCompleteCallback callback, void* app_state) {
  // True while a node for the pair is listed, since GetRemainingTime reports at least 1 ms for any
  // listed timer.
  return GetRemainingTime(callback, app_state) > Clock::kZero;
}

Clock::Timeout LayerImplQoro::GetRemainingTime(TimerCompleteCallback callback, void* app_state) {
  AssertLocked();
  for (TimerNode* node = mTimerList; node != nullptr; node = node->next) {
    if (node->callback == callback && node->app_state == app_state) {
      const uint64_t now = NowMs();
      // A due timer that has not run yet still counts as active for its last millisecond.
      const uint64_t left = node->expiry_ms > now ? node->expiry_ms - now : 1;
      return Clock::Timeout(static_cast<uint32_t>(left));
    }
  }
  return Clock::kZero;
}

void LayerImplQoro::CancelTimer(TimerCompleteCallback callback, void* app_state) {
  AssertLocked();
  if (mLayerState != LayerState::kInitialized) {
    return;
  }
  TimerNode* node = Unlink(callback, app_state);
  if (node != nullptr) {
    ReleaseNode(node);
  }
}

CHIP_ERROR LayerImplQoro::ScheduleWork(TimerCompleteCallback callback, void* app_state) {
  AssertLocked();
  VerifyOrReturnError(mLayerState == LayerState::kInitialized, CHIP_ERROR_INCORRECT_STATE);
  TimerNode* node = TakeNode();
  VerifyOrReturnError(node != nullptr, CHIP_ERROR_NO_MEMORY);
  // Scheduled work is not placed in mTimerList, so CancelTimer and IsTimerActive never see it.
  node->expiry_ms = NowMs();
  node->layer = this;
  node->callback = callback;
  node->app_state = app_state;
  // The node is held (not listed) until the work runs, so that the pool bounds pending work.
  TimerNode* held = node;
  const CHIP_ERROR err = ScheduleLambda([held] {
    LayerImplQoro* layer = static_cast<LayerImplQoro*>(held->layer);
    const TimerCompleteCallback work = held->callback;
    void* state = held->app_state;
    // The node is released before the work runs, so the work can schedule again and reuse the
    // node.
    layer->ReleaseNode(held);
    work(layer, state);
  });
  if (err != CHIP_NO_ERROR) {
    // If posting fails, the lambda never runs, so the node is released here.
    ReleaseNode(node);
  }
  return err;
}

// Sends the lambda as a kChipLambdaEvent through PostEvent; it runs when the platform manager
// dispatches that event.
CHIP_ERROR LayerImplQoro::ScheduleLambdaBridge(const LambdaBridge& bridge) {
  DeviceLayer::ChipDeviceEvent event = {};
  event.Type = DeviceLayer::DeviceEventType::kChipLambdaEvent;
  event.LambdaEvent = bridge;
  return DeviceLayer::PlatformMgr().PostEvent(&event);
}

CHIP_ERROR LayerImplQoro::HandlePlatformTimer() {
  VerifyOrReturnError(mLayerState == LayerState::kInitialized, CHIP_ERROR_INCORRECT_STATE);
  // A timer is due when its expiry is below now + 1, that is, at or before now.
  const uint64_t deadline = NowMs() + 1;
  for (size_t handled = 0; handled < kMaxTimersPerExpiry; handled++) {
    TimerNode* node = mTimerList;
    if (node == nullptr || node->expiry_ms >= deadline) {
      break;
    }
    // The node is unlinked and released before its callback, so the callback can restart the same
    // timer.
    mTimerList = node->next;
    const TimerCompleteCallback callback = node->callback;
    void* app_state = node->app_state;
    // While set, StartTimer does not arm the platform timer. Arming happens once, after the loop.
    mHandlingTimerComplete = true;
    ReleaseNode(node);
    callback(this, app_state);
    mHandlingTimerComplete = false;
  }
  if (mTimerList != nullptr) {
    const uint64_t now = NowMs();
    const uint64_t next = mTimerList->expiry_ms;
    // An overdue head, for example when more than 32 timers were due, gives a zero delay, so the
    // next expiry runs promptly.
    return StartPlatformTimer(Clock::Timeout(next > now ? static_cast<uint32_t>(next - now) : 0));
  }
  return CHIP_NO_ERROR;
}

CHIP_ERROR LayerImplQoro::StartPlatformTimer(Clock::Timeout delay) {
  VerifyOrReturnError(mLayerState == LayerState::kInitialized, CHIP_ERROR_INCORRECT_STATE);
  // Hands the delay to the platform manager's single timer.
  return DeviceLayer::PlatformMgr().StartChipTimer(delay);
}

size_t LayerImplQoro::ActiveTimerCount() const {
  size_t count = 0;
  for (const TimerNode* node = mTimerList; node != nullptr; node = node->next) {
    count++;
  }
  return count;
}

}  // namespace System

namespace DeviceLayer {

System::Layer& SystemLayer() { return System::gSystemLayer; }

}  // namespace DeviceLayer
}  // namespace chip

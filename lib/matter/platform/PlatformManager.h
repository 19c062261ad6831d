/// The platform manager, as the Matter SDK names it (DeviceLayer::PlatformManager, reached through
/// PlatformMgr()): the stack's start-up, its event queue and event loop, the stack lock that
/// serialises every call into the stack, deferred work, and the application's event handlers.
///
/// The methods forward to the platform's PlatformManagerImpl (lib/matter_glue/platform/vyx), which
/// runs the loop on the thread that initialised the stack (the Matter service's). Any thread may
/// post events and schedule work; calls into the stack from other threads hold the stack lock.
#pragma once

#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/platform/CHIPDeviceEvent.h"
#include "matter/system/SystemClock.h"
#include "matter/system/SystemLayer.h"

namespace chip {
namespace DeviceLayer {

class PlatformManagerImpl;

class PlatformManager {
 public:
  using EventHandlerFunct = void (*)(const ChipDeviceEvent* event, intptr_t arg);

  /// Brings the platform up once (key-value store, clock, entropy, system layer, configuration,
  /// UDP end points, connectivity); later calls return success at once. On the Matter thread.
  CHIP_ERROR InitChipStack();
  /// Adds an application handler of public events (a pair present already is not added twice).
  CHIP_ERROR AddEventHandler(EventHandlerFunct handler, intptr_t arg = 0);
  void RemoveEventHandler(EventHandlerFunct handler, intptr_t arg = 0);
  /// Runs `function(arg)` on the Matter thread, after the events queued before it.
  CHIP_ERROR ScheduleWork(AsyncWorkFunct function, intptr_t arg = 0);
  CHIP_ERROR ScheduleBackgroundWork(AsyncWorkFunct function, intptr_t arg = 0);
  /// Runs the event loop on the calling thread until stopped (never, in this firmware).
  void RunEventLoop();
  /// Makes a running loop return after the event it handles.
  CHIP_ERROR StopEventLoopTask();
  void LockChipStack();
  void UnlockChipStack();
  bool IsChipStackLockedByCurrentThread() const;
  /// Queues `event` for the loop; a full queue: an error (after one tick), logged.
  CHIP_ERROR PostEvent(const ChipDeviceEvent* event);
  CHIP_ERROR PostBackgroundEvent(const ChipDeviceEvent* event);
  /// Handles `event` now, on the calling (Matter) thread.
  void DispatchEvent(const ChipDeviceEvent* event);
  /// Arms the one platform timer (the system layer's timers ride on it).
  CHIP_ERROR StartChipTimer(System::Clock::Timeout duration);
  /// Lets the platform know that the server is shutting down (factory reset).
  void HandleServerShuttingDown();

  bool IsInitialized() const { return mInitialized; }

 protected:
  PlatformManager() = default;
  ~PlatformManager() = default;

 private:
  PlatformManagerImpl* Impl();
  const PlatformManagerImpl* Impl() const;
  bool mInitialized = false;
};

PlatformManager& PlatformMgr();
PlatformManagerImpl& PlatformMgrImpl();

/// The platform's system layer (timers on the platform timer).
System::Layer& SystemLayer();

/// Holds the stack lock for a scope.
class StackLock {
 public:
  StackLock() { PlatformMgr().LockChipStack(); }
  ~StackLock() { PlatformMgr().UnlockChipStack(); }
  StackLock(const StackLock&) = delete;
  StackLock& operator=(const StackLock&) = delete;
};

}  // namespace DeviceLayer
}  // namespace chip

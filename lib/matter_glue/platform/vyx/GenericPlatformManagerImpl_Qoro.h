/// The platform manager's event loop on the qoro runtime (GenericPlatformManagerImpl_Qoro):
/// the stack lock (a runtime mutex), the event queue (a runtime message queue of 64 events), the
/// loop that waits on it with a time-out derived from the one platform timer, and work scheduling.
/// The loop runs on the thread that initialised the stack, the Matter service's.
#pragma once

#include <stdint.h>

#include <atomic>

#include "matter/platform/internal/GenericPlatformManagerImpl.h"
#include "qoro/core/message_queue.h"
#include "qoro/core/mutex.h"
#include "qoro/core/thread.h"
#include "task.h"

namespace chip {
namespace DeviceLayer {
namespace Internal {

template <class ImplClass>
class GenericPlatformManagerImpl_Qoro : public GenericPlatformManagerImpl<ImplClass> {
 public:
  static constexpr uint32_t kEventQueueLength = 64;

  CHIP_ERROR _InitChipStack();
  void _LockChipStack();
  void _UnlockChipStack();
  bool _IsChipStackLockedByCurrentThread() const;
  CHIP_ERROR _PostEvent(const ChipDeviceEvent* event);
  CHIP_ERROR _PostBackgroundEvent(const ChipDeviceEvent* event) { return _PostEvent(event); }
  CHIP_ERROR _ScheduleWork(AsyncWorkFunct function, intptr_t arg);
  CHIP_ERROR _ScheduleBackgroundWork(AsyncWorkFunct function, intptr_t arg);
  void _RunEventLoop();
  CHIP_ERROR _StopEventLoopTask();
  CHIP_ERROR _StartChipTimer(System::Clock::Timeout duration);

  /// Creates the stack lock (if missing) ahead of the rest of the start-up, for the threads the
  /// start-up starts before the loop exists.
  void CreateStackLock() {
    if (mChipStackLock == nullptr) {
      mChipStackLock = qoro_mutex_alloc(QoroMutexTypeNormal);
    }
  }

  /// The thread that runs the loop (null before the stack is initialised).
  QoroThread* EventLoopTask() const { return mEventLoopTask; }

 protected:
  TimeOut_t mNextTimerBaseTime = {};
  uint32_t mNextTimerDurationTicks = 0;
  bool mChipTimerActive = false;
  QoroThread* mEventLoopTask = nullptr;
  QoroMutex* mChipStackLock = nullptr;
  QoroMessageQueue* mChipEventQueue = nullptr;
  std::atomic<bool> mShouldRunEventLoop{false};

 private:
  CHIP_ERROR PostWork(AsyncWorkFunct function, intptr_t arg, const char* failure_text);
};

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip

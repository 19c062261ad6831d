// The event loop of the platform manager on the qoro runtime. Included once, by
// PlatformManagerImpl.cpp, which instantiates it.
#pragma once

#include "matter_glue/platform/vyx/GenericPlatformManagerImpl_Qoro.h"
#include "matter_glue/platform/vyx/SystemLayerImplQoro.h"
#include "qoro/core/check.h"
#include "qoro/core/kernel.h"

namespace chip {
namespace DeviceLayer {
namespace Internal {

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Qoro<ImplClass>::_InitChipStack() {
  vTaskSetTimeOutState(&mNextTimerBaseTime);
  mNextTimerDurationTicks = 0;
  mChipTimerActive = false;
  mEventLoopTask = qoro_thread_get_current();
  if (mChipStackLock == nullptr) {
    mChipStackLock = qoro_mutex_alloc(QoroMutexTypeNormal);
  }
  if (mChipEventQueue == nullptr) {
    mChipEventQueue = qoro_message_queue_alloc(kEventQueueLength, sizeof(ChipDeviceEvent));
  } else {
    qoro_message_queue_reset(mChipEventQueue);
  }
  mShouldRunEventLoop.store(false);
  return GenericPlatformManagerImpl<ImplClass>::_InitChipStack();
}

template <class ImplClass>
void GenericPlatformManagerImpl_Qoro<ImplClass>::_LockChipStack() {
  qoro_check(mChipStackLock != nullptr);
  qoro_check(qoro_mutex_acquire(mChipStackLock, QoroWaitForever) == QoroStatusOk);
}

template <class ImplClass>
void GenericPlatformManagerImpl_Qoro<ImplClass>::_UnlockChipStack() {
  qoro_check(mChipStackLock != nullptr);
  qoro_check(qoro_mutex_release(mChipStackLock) == QoroStatusOk);
}

template <class ImplClass>
bool GenericPlatformManagerImpl_Qoro<ImplClass>::_IsChipStackLockedByCurrentThread() const {
  if (mEventLoopTask == nullptr || mChipStackLock == nullptr) {
    return true;
  }
  return qoro_mutex_get_owner(mChipStackLock) == qoro_thread_get_current_id();
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Qoro<ImplClass>::_PostEvent(const ChipDeviceEvent* event) {
  if (mChipEventQueue == nullptr) {
    return CHIP_ERROR_INTERNAL;
  }
  const QoroStatus status = qoro_message_queue_put(mChipEventQueue, event, 1);
  if (status != QoroStatusOk) {
    ChipLogError(DeviceLayer, "Failed to post event to CHIP Platform event queue");
    return CHIP_ERROR(ChipError::Range::kPlatform, static_cast<uint32_t>(status));
  }
  return CHIP_NO_ERROR;
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Qoro<ImplClass>::PostWork(AsyncWorkFunct function,
                                                                intptr_t arg,
                                                                const char* failure_text) {
  ChipDeviceEvent event = {};
  event.Type = DeviceEventType::kCallWorkFunction;
  event.CallWorkFunct.WorkFunct = function;
  event.CallWorkFunct.Arg = arg;
  const CHIP_ERROR err = _PostEvent(&event);
  if (err != CHIP_NO_ERROR) {
    ChipLogError(DeviceLayer, "%s: %lx", failure_text,
                 static_cast<unsigned long>(err.AsInteger()));
  }
  return err;
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Qoro<ImplClass>::_ScheduleWork(AsyncWorkFunct function,
                                                                     intptr_t arg) {
  return PostWork(function, arg, "Failed to schedule work");
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Qoro<ImplClass>::_ScheduleBackgroundWork(
    AsyncWorkFunct function, intptr_t arg) {
  return PostWork(function, arg, "Failed to schedule background work");
}

template <class ImplClass>
void GenericPlatformManagerImpl_Qoro<ImplClass>::_RunEventLoop() {
  _LockChipStack();
  bool expected = false;
  if (!mShouldRunEventLoop.compare_exchange_strong(expected, true)) {
    ChipLogError(DeviceLayer, "Error trying to run the event loop while it is already running");
    _UnlockChipStack();
    return;
  }
  while (mShouldRunEventLoop.load()) {
    QoroWait wait = QoroWaitForever;
    if (mChipTimerActive) {
      TickType_t remaining = mNextTimerDurationTicks;
      if (xTaskCheckForTimeOut(&mNextTimerBaseTime, &remaining) == pdTRUE) {
        mChipTimerActive = false;
        const CHIP_ERROR err = static_cast<System::LayerImplQoro&>(SystemLayer())
                                   .HandlePlatformTimer();
        if (err != CHIP_NO_ERROR) {
          ChipLogError(DeviceLayer, "Error handling CHIP timers: %lx",
                       static_cast<unsigned long>(err.AsInteger()));
        }
        wait = 0;
      } else {
        mNextTimerDurationTicks = remaining;
        wait = remaining;
      }
    }
    ChipDeviceEvent event;
    _UnlockChipStack();
    QoroStatus status = qoro_message_queue_get(mChipEventQueue, &event, wait);
    _LockChipStack();
    while (status == QoroStatusOk) {
      this->Impl()->_DispatchEvent(&event);
      status = qoro_message_queue_get(mChipEventQueue, &event, 0);
    }
  }
  _UnlockChipStack();
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Qoro<ImplClass>::_StopEventLoopTask() {
  mShouldRunEventLoop.store(false);
  ChipDeviceEvent wake = {};
  wake.Type = DeviceEventType::kNoOp;
  return _PostEvent(&wake);
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Qoro<ImplClass>::_StartChipTimer(
    System::Clock::Timeout duration) {
  mChipTimerActive = true;
  vTaskSetTimeOutState(&mNextTimerBaseTime);
  mNextTimerDurationTicks = qoro_ms_to_ticks(duration.count());
  // Another thread arming the timer wakes the loop so that it takes the new wait.
  if (qoro_thread_get_current() != mEventLoopTask) {
    ChipDeviceEvent wake = {};
    wake.Type = DeviceEventType::kNoOp;
    (void)_PostEvent(&wake);
  }
  return CHIP_NO_ERROR;
}

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip

/*
 * Implements this firmware's platform manager as one static instance, reached through
 * PlatformMgr() and PlatformMgrImpl(). _InitChipStack runs the start-up steps in a fixed order: it
 * creates the stack lock, starts the key-value store, sets the real-time clock, installs a
 * mutex-guarded random source for the elliptic-curve library, runs the generic qoro
 * initialisation, records the start time, and arms an hourly timer that adds one to the stored
 * operational hours. The second half forwards each public PlatformManager call to the matching
 * underscore-prefixed method of the implementation through a static_cast. InitChipStack marks the
 * manager initialised only on success, so a failed start can be retried.
 */
#include "matter_glue/platform/vyx/PlatformManagerImpl.h"

#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter_glue/platform/vyx/GenericPlatformManagerImpl_Qoro.ipp"
#include "matter_glue/platform/vyx/KeyValueStoreManagerImpl.h"
#include "matter_glue/platform/vyx/SystemTimeSupport.h"
#include "qoro/core/mutex.h"

namespace chip {
namespace DeviceLayer {

// Explicit instantiation, so the generic template's member definitions from the .ipp are emitted
// in this translation unit.
template class Internal::GenericPlatformManagerImpl_Qoro<PlatformManagerImpl>;

// The single instance; both accessors below return a reference to it.
PlatformManagerImpl PlatformManagerImpl::sInstance;

PlatformManager& PlatformMgr() { return PlatformManagerImpl::sInstance; }
PlatformManagerImpl& PlatformMgrImpl() { return PlatformManagerImpl::sInstance; }

namespace {

// 3600 seconds, one hour between increments of the operational-hours count.
constexpr uint32_t kOperationalHoursPeriodSeconds = 3600;

// Serialises the elliptic-curve library's random draws; separate from the stack lock, so that
// a key generation never waits for it.
QoroMutex* rngMutexHandle = nullptr;

// Returns the byte count (nonzero) when the DRBG filled dest, and 0 otherwise. rngMutexHandle must
// already be allocated, which _InitChipStack does before installing this function.
int uECC_RNG_Function(uint8_t* dest, unsigned size) {
  qoro_mutex_acquire(rngMutexHandle, QoroWaitForever);
  const CHIP_ERROR err = Crypto::DRBG_get_bytes(dest, size);
  qoro_mutex_release(rngMutexHandle);
  return err == CHIP_NO_ERROR ? static_cast<int>(size) : 0;
}

// Reads the stored hours, adds one and stores the result, ignoring any store error. On a read
// failure nothing is stored, but the timer is still re-armed, so counting resumes the next hour.
void UpdateOperationalHours(System::Layer* layer, void*) {
  uint32_t hours = 0;
  if (ConfigurationMgr().GetTotalOperationalHours(hours) != CHIP_NO_ERROR) {
    ChipLogError(DeviceLayer, "Failed to get total operational hours of the Node");
  } else {
    (void)ConfigurationMgr().StoreTotalOperationalHours(hours + 1);
  }
  (void)layer->StartTimer(
      System::Clock::Seconds32(kOperationalHoursPeriodSeconds), UpdateOperationalHours, nullptr);
}

}  // namespace

CHIP_ERROR PlatformManagerImpl::_InitChipStack() {
  // The key-value store's clean-up thread may take the lock before the loop exists.
  CreateStackLock();
  // Runs after CreateStackLock, so the lock already exists when the store's thread needs it.
  ReturnErrorOnFailure(PersistedStorage::KeyValueStoreMgrImpl().Init());
  ReturnErrorOnFailure(System::Clock::InitClock_RealTime());
  // Allocated only once, so a retried init reuses the mutex instead of allocating a second one.
  if (rngMutexHandle == nullptr) {
    rngMutexHandle = qoro_mutex_alloc(QoroMutexTypeNormal);
  }
  // Installed only after the mutex exists, because uECC_RNG_Function acquires it on every draw.
  Crypto::SetEccRngFunction(uECC_RNG_Function);
  ReturnErrorOnFailure(
      Internal::GenericPlatformManagerImpl_Qoro<PlatformManagerImpl>::_InitChipStack());
  // Taken after the clock was initialised above; StartTime() returns this value.
  mStartTime = System::Clock::SystemClock().GetMonotonicTimestamp();
  // LayerImplQoro::StartTimer checks that the current thread holds the stack lock, so the lock is
  // held for the call. StartTimer also returns CHIP_ERROR_INCORRECT_STATE unless the system
  // layer's Init has run.
  StackLock lock;
  return SystemLayer().StartTimer(
      System::Clock::Seconds32(kOperationalHoursPeriodSeconds), UpdateOperationalHours, nullptr);
}

}  // namespace DeviceLayer
}  // namespace chip

// The device layer's interface, forwarded to this implementation.
namespace chip {
namespace DeviceLayer {

// The cast is correct only for objects that really are PlatformManagerImpl, as sInstance is.
PlatformManagerImpl* PlatformManager::Impl() { return static_cast<PlatformManagerImpl*>(this); }
const PlatformManagerImpl* PlatformManager::Impl() const {
  return static_cast<const PlatformManagerImpl*>(this);
}
CHIP_ERROR PlatformManager::InitChipStack() {
  if (mInitialized) {
    return CHIP_NO_ERROR;
  }
  // On failure mInitialized stays false, so the next InitChipStack call runs _InitChipStack again.
  const CHIP_ERROR err = Impl()->_InitChipStack();
  mInitialized = err == CHIP_NO_ERROR;
  return err;
}
CHIP_ERROR PlatformManager::AddEventHandler(EventHandlerFunct handler, intptr_t arg) {
  return Impl()->_AddEventHandler(handler, arg);
}
void PlatformManager::RemoveEventHandler(EventHandlerFunct handler, intptr_t arg) {
  Impl()->_RemoveEventHandler(handler, arg);
}
CHIP_ERROR PlatformManager::ScheduleWork(AsyncWorkFunct function, intptr_t arg) {
  return Impl()->_ScheduleWork(function, arg);
}
CHIP_ERROR PlatformManager::ScheduleBackgroundWork(AsyncWorkFunct function, intptr_t arg) {
  return Impl()->_ScheduleBackgroundWork(function, arg);
}
void PlatformManager::RunEventLoop() { Impl()->_RunEventLoop(); }
CHIP_ERROR PlatformManager::StopEventLoopTask() { return Impl()->_StopEventLoopTask(); }
void PlatformManager::LockChipStack() { Impl()->_LockChipStack(); }
void PlatformManager::UnlockChipStack() { Impl()->_UnlockChipStack(); }
bool PlatformManager::IsChipStackLockedByCurrentThread() const {
  return Impl()->_IsChipStackLockedByCurrentThread();
}
CHIP_ERROR PlatformManager::PostEvent(const ChipDeviceEvent* event) {
  return Impl()->_PostEvent(event);
}
CHIP_ERROR PlatformManager::PostBackgroundEvent(const ChipDeviceEvent* event) {
  return Impl()->_PostBackgroundEvent(event);
}
void PlatformManager::DispatchEvent(const ChipDeviceEvent* event) { Impl()->_DispatchEvent(event); }
CHIP_ERROR PlatformManager::StartChipTimer(System::Clock::Timeout duration) {
  return Impl()->_StartChipTimer(duration);
}
void PlatformManager::HandleServerShuttingDown() { Impl()->_HandleServerShuttingDown(); }

}  // namespace DeviceLayer
}  // namespace chip

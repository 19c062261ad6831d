// Mutexes over the kernel's static mutexes.
#include "qoro/core/mutex.h"

#include <FreeRTOS.h>
#include <core_cm4.h>
#include <semphr.h>
#include <stdlib.h>

#include "qoro/core/check.h"
#include "qoro/core/kernel_objects_i.h"

// The kernel's mutex lives inside this struct, so one malloc holds both, and the address of
// `container` is cast to serve as the kernel handle; `type` picks the recursive or plain take and
// give calls for the mutex's whole life.
struct QoroMutex {
  StaticSemaphore_t container;
  QoroEventLoopLink event_loop_link;
  QoroMutexType type;
};

// IPSR is non-zero only while the core runs an exception handler, so code in thread mode with
// interrupts masked still counts as not in an interrupt here.
bool qoro_internal::in_isr() { return __get_IPSR() != 0; }

using qoro_internal::in_isr;

extern "C" QoroMutex* qoro_mutex_alloc(QoroMutexType type) {
  qoro_check(!in_isr());
  qoro_check(type == QoroMutexTypeNormal || type == QoroMutexTypeRecursive);
  auto* mutex = static_cast<QoroMutex*>(malloc(sizeof(QoroMutex)));
  mutex->type = type;
  // Both static creators build the mutex inside `container`, so the handle they return is the same
  // address the other functions cast to.
  SemaphoreHandle_t handle = type == QoroMutexTypeNormal
                                 ? xSemaphoreCreateMutexStatic(&mutex->container)
                                 : xSemaphoreCreateRecursiveMutexStatic(&mutex->container);
  qoro_check(handle != nullptr);
  return mutex;
}

extern "C" void qoro_mutex_free(QoroMutex* mutex) {
  qoro_check(!in_isr());
  qoro_check(mutex != nullptr);
  qoro_check(mutex->event_loop_link.item_in == nullptr &&
             mutex->event_loop_link.item_out == nullptr);
  // The kernel object is deleted before free because its storage is part of the block being freed.
  vSemaphoreDelete(reinterpret_cast<SemaphoreHandle_t>(&mutex->container));
  free(mutex);
}

extern "C" QoroStatus qoro_mutex_acquire(QoroMutex* mutex, QoroWait timeout) {
  qoro_check(mutex != nullptr);
  if (in_isr()) {
    return QoroStatusErrorISR;
  }
  auto handle = reinterpret_cast<SemaphoreHandle_t>(&mutex->container);
  // A recursive mutex must be taken and given with the recursive calls, which count nesting, so a
  // thread that takes it twice must release it twice.
  BaseType_t taken = mutex->type == QoroMutexTypeRecursive
                         ? xSemaphoreTakeRecursive(handle, timeout)
                         : xSemaphoreTake(handle, timeout);
  if (taken != pdTRUE) {
    // A failed take is turned into a status by the time-out, which the header lists as
    // ErrorResource for 0 and ErrorTimeout otherwise.
    return qoro_internal::timeout_status(timeout);
  }
  qoro_event_loop_link_notify(&mutex->event_loop_link, QoroEventLoopEventOut);
  return QoroStatusOk;
}

extern "C" QoroStatus qoro_mutex_release(QoroMutex* mutex) {
  qoro_check(mutex != nullptr);
  if (in_isr()) {
    return QoroStatusErrorISR;
  }
  auto handle = reinterpret_cast<SemaphoreHandle_t>(&mutex->container);
  // Once given, a thread waiting for the mutex may take it and free it before this one runs
  // again, so whether an event loop watches it is read before. A watched mutex cannot be freed.
  __QoroCriticalInfo info = __qoro_critical_enter();
  const bool watched = mutex->event_loop_link.item_in != nullptr;
  __qoro_critical_exit(info);
  BaseType_t given = mutex->type == QoroMutexTypeRecursive ? xSemaphoreGiveRecursive(handle)
                                                           : xSemaphoreGive(handle);
  if (given != pdTRUE) {
    return QoroStatusErrorResource;
  }
  if (watched) {
    qoro_event_loop_link_notify(&mutex->event_loop_link, QoroEventLoopEventIn);
  }
  return QoroStatusOk;
}

extern "C" QoroThreadId qoro_mutex_get_owner(QoroMutex* mutex) {
  qoro_check(mutex != nullptr);
  auto handle = reinterpret_cast<SemaphoreHandle_t>(&mutex->container);
  if (in_isr()) {
    // Only the holder query has an interrupt path here, which is why this is the one function that
    // works in handler mode.
    return xSemaphoreGetMutexHolderFromISR(handle);
  }
  return xSemaphoreGetMutexHolder(handle);
}

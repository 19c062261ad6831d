// lwIP's operating-system layer over the firmware runtime: mailboxes, mutexes, semaphores, the
// protection of lwIP's short critical sections, time and threads.
#include <string.h>

#include "lwip/sys.h"
#include "qoro/core/check.h"
#include "qoro/core/kernel.h"
#include "qoro/core/message_queue.h"
#include "qoro/core/mutex.h"
#include "qoro/core/semaphore.h"
#include "qoro/core/thread.h"
#include "qoro_hal/qoro_hal_random.h"

namespace {

// One recursive mutex for every sys_arch_protect section.
QoroMutex* protection = nullptr;

// What a thread made by sys_thread_new runs.
struct ThreadRecord {
  // Set by sys_thread_new after the runtime thread is allocated.
  QoroThread* thread;
  lwip_thread_fn function;
  void* argument;
};

// The record is owned by the thread. It is deleted here once lwIP's function returns, and nowhere
// else.
int32_t sys_thread_wrapper(void* context) {
  auto* record = static_cast<ThreadRecord*>(context);
  record->function(record->argument);
  delete record;
  return 0;
}

// A thread cannot free its own object while it runs: that happens once the reaper has stopped
// it, the last time the runtime touches it.
void sys_thread_state_callback(QoroThread* thread, QoroThreadState state, void* context) {
  (void)context;
  // Only the stopped state frees the thread. Other state changes are ignored.
  if (state == QoroThreadStateStopped) {
    qoro_thread_free(thread);
  }
}

}  // namespace

// Routes lwIP's LWIP_PLATFORM_ASSERT into the firmware's crash report.
extern "C" void lwip_glue_assert(const char* message) { qoro_crash(message); }

extern "C" unsigned int lwip_glue_random(void) {
  uint32_t value = 0;
  // Fills the four bytes of `value` from the hardware random source.
  qoro_hal_random_fill_buf(reinterpret_cast<uint8_t*>(&value), sizeof(value));
  return value;
}

// Must run once, before any sys_arch_protect. A second call fails the check.
extern "C" void sys_init(void) {
  qoro_check(protection == nullptr);
  protection = qoro_mutex_alloc(QoroMutexTypeRecursive);
}

// Ticks are milliseconds at the r5k's 1000 Hz tick, which is the unit lwIP expects.
extern "C" u32_t sys_now(void) { return qoro_get_tick(); }

// The mutex is recursive, so a thread already inside a protected section can nest another. The
// returned level is ignored by sys_arch_unprotect, which simply releases once.
extern "C" sys_prot_t sys_arch_protect(void) {
  qoro_check(qoro_mutex_acquire(protection, QoroWaitForever) == QoroStatusOk);
  return 1;
}

extern "C" void sys_arch_unprotect(sys_prot_t pval) {
  (void)pval;
  qoro_check(qoro_mutex_release(protection) == QoroStatusOk);
}

extern "C" err_t sys_mutex_new(sys_mutex_t* mutex) {
  // A mutex that is still held fails the check. lwIP must free or invalidate it before creating it
  // again.
  qoro_check(mutex != nullptr && mutex->mutex == nullptr);
  mutex->mutex = qoro_mutex_alloc(QoroMutexTypeNormal);
  return ERR_OK;
}

extern "C" void sys_mutex_lock(sys_mutex_t* mutex) {
  qoro_check(qoro_mutex_acquire(mutex->mutex, QoroWaitForever) == QoroStatusOk);
}

extern "C" void sys_mutex_unlock(sys_mutex_t* mutex) {
  qoro_check(qoro_mutex_release(mutex->mutex) == QoroStatusOk);
}

// Clearing the handle makes sys_mutex_valid report false afterwards.
extern "C" void sys_mutex_free(sys_mutex_t* mutex) {
  qoro_mutex_free(mutex->mutex);
  mutex->mutex = nullptr;
}

extern "C" int sys_mutex_valid(sys_mutex_t* mutex) { return mutex->mutex != nullptr; }

extern "C" void sys_mutex_set_invalid(sys_mutex_t* mutex) { mutex->mutex = nullptr; }

extern "C" err_t sys_sem_new(sys_sem_t* sem, u8_t count) {
  qoro_check(sem != nullptr);
  // The count starts at `count` and is capped at 0xFFFF.
  sem->semaphore = qoro_semaphore_alloc(0xFFFF, count);
  return ERR_OK;
}

extern "C" void sys_sem_signal(sys_sem_t* sem) { qoro_semaphore_release(sem->semaphore); }

// lwIP's timeout 0 means wait forever. On success, the time spent waiting is returned in ticks. On
// timeout or another failure, SYS_ARCH_TIMEOUT is returned.
extern "C" u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout) {
  const uint32_t start = qoro_get_tick();
  const QoroStatus status =
      qoro_semaphore_acquire(sem->semaphore, timeout == 0 ? QoroWaitForever : timeout);
  if (status != QoroStatusOk) {
    return SYS_ARCH_TIMEOUT;
  }
  return qoro_get_tick() - start;
}

extern "C" void sys_sem_free(sys_sem_t* sem) {
  qoro_semaphore_free(sem->semaphore);
  sem->semaphore = nullptr;
}

extern "C" int sys_sem_valid(sys_sem_t* sem) { return sem->semaphore != nullptr; }

extern "C" void sys_sem_set_invalid(sys_sem_t* sem) { sem->semaphore = nullptr; }

extern "C" err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
  qoro_check(mbox != nullptr && size > 0);
  // Each slot holds one pointer. The message pointer itself is copied into the queue, not the data
  // it points to.
  mbox->queue = qoro_message_queue_alloc(static_cast<uint32_t>(size), sizeof(void*));
  return ERR_OK;
}

extern "C" void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
  qoro_check(qoro_message_queue_put(mbox->queue, &msg, QoroWaitForever) == QoroStatusOk);
}

// Waits zero ticks. A full queue gives ERR_MEM, and the caller keeps the message.
extern "C" err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
  return qoro_message_queue_put(mbox->queue, &msg, 0) == QoroStatusOk ? ERR_OK : ERR_MEM;
}

extern "C" err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) {
  return sys_mbox_trypost(mbox, msg);
}

// Timeout 0 waits forever, as in sys_arch_sem_wait. On timeout, *msg is cleared when given. On
// success, the waiting time in ticks is returned.
extern "C" u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout) {
  void* received = nullptr;
  const uint32_t start = qoro_get_tick();
  const QoroStatus status =
      qoro_message_queue_get(mbox->queue, &received, timeout == 0 ? QoroWaitForever : timeout);
  if (status != QoroStatusOk) {
    if (msg != nullptr) {
      *msg = nullptr;
    }
    return SYS_ARCH_TIMEOUT;
  }
  if (msg != nullptr) {
    *msg = received;
  }
  return qoro_get_tick() - start;
}

extern "C" u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
  void* received = nullptr;
  // A zero wait, so an empty queue returns SYS_MBOX_EMPTY at once. Success returns 0 because no
  // time was spent waiting.
  if (qoro_message_queue_get(mbox->queue, &received, 0) != QoroStatusOk) {
    return SYS_MBOX_EMPTY;
  }
  if (msg != nullptr) {
    *msg = received;
  }
  return 0;
}

extern "C" void sys_mbox_free(sys_mbox_t* mbox) {
  qoro_message_queue_free(mbox->queue);
  mbox->queue = nullptr;
}

extern "C" int sys_mbox_valid(sys_mbox_t* mbox) { return mbox->queue != nullptr; }

extern "C" void sys_mbox_set_invalid(sys_mbox_t* mbox) { mbox->queue = nullptr; }

extern "C" sys_thread_t sys_thread_new(
    const char* name, lwip_thread_fn thread, void* arg, int stacksize, int prio) {
  (void)prio;  // every lwIP thread runs at the normal priority
  // The record outlives this call. sys_thread_wrapper deletes it when lwIP's function returns.
  auto* record = new ThreadRecord{nullptr, thread, arg};
  QoroThread* started =
      qoro_thread_alloc_ex(name, static_cast<size_t>(stacksize), sys_thread_wrapper, record);
  record->thread = started;
  // Registered before start, so a thread that ends at once is still freed by the callback.
  qoro_thread_set_state_callback(started, sys_thread_state_callback);
  qoro_thread_start(started);
  // Not record->thread: a short thread may be over, and its record deleted, by now.
  return started;
}

// Runtime threads.
#include "qoro/core/thread.h"

#include <core_cm4.h>
#include <stdlib.h>
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "qoro/core/memmgr.h"
#include "qoro/core/message_queue.h"
#include "qoro/core/thread_i.h"
#include "qoro_hal/qoro_hal_memory.h"

namespace {

constexpr const char* kTag = "QoroThread";
// Largest stack in bytes that set_stack_size accepts; it is a multiple of 4 because stacks are
// counted in 4-byte words.
constexpr size_t kStackSizeMax = 0x3FFFC;
// Capacity of the queue that carries finished threads to qoro_thread_scrub. Puts wait forever, so
// when the queue is full, finishing threads block in their own body until the scrub loop takes
// one.
constexpr uint32_t kReaperQueueLength = 8;

// Created by qoro_thread_init. It must exist before any thread finishes, because qoro_thread_body
// puts into it.
QoroMessageQueue* qoro_thread_scrub_message_queue = nullptr;

// On Cortex-M, IPSR holds the active exception number, so nonzero means the code is running in an
// exception or interrupt handler.
bool in_isr() { return __get_IPSR() != 0; }

bool scheduler_started() { return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED; }

// Reads the QoroThread that qoro_thread_body stored in the task's thread-local slot; tasks that
// were not started through this file give null.
QoroThread* thread_of_task(TaskHandle_t task) {
  if (task == nullptr) {
    return nullptr;
  }
  return static_cast<QoroThread*>(pvTaskGetThreadLocalStoragePointer(task, kQoroThreadTlsSlot));
}

// The state is stored before the callback runs, so a callback that reads the thread sees the new
// value. The callback runs on the task making the change: the starter for Starting, the thread
// itself for Running and Stopping, and the scrub task for Stopped.
void set_state(QoroThread* thread, QoroThreadState state) {
  thread->state = state;
  if (thread->state_callback != nullptr) {
    thread->state_callback(thread, state, thread->state_context);
  }
}

char* copy_or_null(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

// Setters that use this may only change a thread while it is Stopped, so a running task never sees
// its configuration change under it.
void check_configurable(QoroThread* thread) {
  qoro_check(thread != nullptr);
  qoro_check(thread->state == QoroThreadStateStopped);
}

void thread_init_common(QoroThread* thread) {
  thread->output.buffer = qoro_string_alloc();
  thread->input.unread_buffer = qoro_string_alloc();
  // Before the scheduler runs, every thread is tagged "driver". After that, a thread copies its
  // creator's appid, or gets "unknown" when the creator is not a runtime thread or has no appid.
  QoroThread* creator = scheduler_started() ? qoro_thread_get_current() : nullptr;
  if (!scheduler_started()) {
    thread->appid = strdup("driver");
  } else if (creator != nullptr && creator->appid != nullptr) {
    thread->appid = strdup(creator->appid);
  } else {
    thread->appid = strdup("unknown");
  }
  thread->priority = QoroThreadPriorityNormal;
  // In All mode every thread is traced; in Tree mode a thread is traced only when its creator is,
  // so tracing passes down from traced threads.
  switch (qoro_hal_memory_get_heap_track_mode()) {
    case QoroHalMemoryHeapTrackModeAll:
      thread->heap_trace_enabled = true;
      break;
    case QoroHalMemoryHeapTrackModeTree:
      thread->heap_trace_enabled = creator != nullptr && creator->heap_trace_enabled;
      break;
    default:
      thread->heap_trace_enabled = false;
      break;
  }
}

// The stdio functions need the caller's per-thread buffers; calling them from an interrupt, before
// the scheduler, or from a task without a QoroThread crashes.
QoroThread* current_runtime_thread() {
  QoroThread* thread = qoro_thread_get_current();
  qoro_check(thread != nullptr);
  return thread;
}

// Output goes to the thread's write callback when one is set, and to the log transport otherwise.
void hand_on(QoroThread* thread, const char* data, size_t size) {
  if (thread->output.write_callback != nullptr) {
    thread->output.write_callback(data, size, thread->output.context);
    return;
  }
  qoro_log_tx(reinterpret_cast<const uint8_t*>(data), size);
}

// Sends everything buffered in one call and then empties the buffer; nothing is sent when the
// buffer is empty.
void stdout_flush(QoroThread* thread) {
  size_t size = qoro_string_size(thread->output.buffer);
  if (size == 0) {
    return;
  }
  hand_on(thread, qoro_string_get_cstr(thread->output.buffer), size);
  qoro_string_reset(thread->output.buffer);
}

// Task entry for every runtime thread. The thread-local slot is filled before Running, so
// qoro_thread_get_current works inside the state callback and the body. When the callback returns,
// the thread does not delete itself: it hands itself to the scrub task and parks, and Stopped is
// set only after its task has been deleted.
void qoro_thread_body(void* argument) {
  auto* thread = static_cast<QoroThread*>(argument);
  qoro_check(thread != nullptr);
  TaskHandle_t task = xTaskGetCurrentTaskHandle();
  // The slot must still be empty. A container whose slot scrub did not clear crashes here.
  qoro_check(pvTaskGetThreadLocalStoragePointer(task, kQoroThreadTlsSlot) == nullptr);
  vTaskSetThreadLocalStoragePointer(task, kQoroThreadTlsSlot, thread);

  qoro_check(thread->state == QoroThreadStateStarting);
  set_state(thread, QoroThreadStateRunning);

  if (thread->heap_trace_enabled) {
    // The thread's address serves as the key for heap tracing, both when enabling it and when
    // reading the balance.
    memmgr_heap_enable_thread_trace(reinterpret_cast<uint32_t>(thread));
  }
  thread->ret = thread->callback(thread->context);
  if (thread->is_service) {
    qoro_crash("Service threads MUST NOT return");
  }
  if (thread->heap_trace_enabled) {
    qoro_delay_ms(33);
    thread->heap_size = memmgr_heap_get_thread_memory(reinterpret_cast<uint32_t>(thread));
    const char* name = thread->name != nullptr ? thread->name : "Thread";
    // A nonzero balance means the thread left allocations unfreed, so it is logged as an error;
    // zero is logged as information.
    if (thread->heap_size != 0) {
      QORO_LOG_E(kTag, "%s allocation balance: %zu", name, thread->heap_size);
    } else {
      QORO_LOG_I(kTag, "%s allocation balance: %zu", name, thread->heap_size);
    }
    memmgr_heap_disable_thread_trace(reinterpret_cast<uint32_t>(thread));
  }
  qoro_check(thread->state == QoroThreadStateRunning);
  // The partial last line is flushed before Stopping, so buffered output is not lost when the
  // thread is later freed.
  stdout_flush(thread);
  set_state(thread, QoroThreadStateStopping);
  // The queue copies sizeof(QoroThread*) bytes from &thread, so the pointer value itself travels
  // to scrub.
  qoro_check(qoro_message_queue_put(qoro_thread_scrub_message_queue, &thread, QoroWaitForever) ==
             QoroStatusOk);
  // Suspends itself so it never runs again; scrub deletes the task. Reaching the next line means
  // something resumed it.
  vTaskSuspend(nullptr);
  qoro_crash("You are doing it wrong");
}

}  // namespace

extern "C" void qoro_thread_init(void) {
  qoro_thread_scrub_message_queue =
      qoro_message_queue_alloc(kReaperQueueLength, sizeof(QoroThread*));
}

extern "C" QoroThread* qoro_thread_alloc(void) {
  // Plain heap allocation, released by qoro_thread_free. It has no stack until
  // qoro_thread_set_stack_size is called.
  auto* thread = static_cast<QoroThread*>(malloc(sizeof(QoroThread)));
  thread_init_common(thread);
  return thread;
}

extern "C" QoroThread* qoro_thread_alloc_ex(const char* name,
                                            size_t stack_size,
                                            QoroThreadCallback callback,
                                            void* context) {
  // Runs the setters in order; set_stack_size crashes on a zero size, a size over the maximum, or
  // a size that is not a multiple of 4.
  QoroThread* thread = qoro_thread_alloc();
  qoro_thread_set_name(thread, name);
  qoro_thread_set_stack_size(thread, stack_size);
  qoro_thread_set_callback(thread, callback);
  qoro_thread_set_context(thread, context);
  return thread;
}

extern "C" QoroThread* qoro_thread_alloc_service(const char* name,
                                                 size_t stack_size,
                                                 QoroThreadCallback callback,
                                                 void* context) {
  // Service threads take the object and the stack from the memory pool without the stack-size
  // checks. free and join crash for them, and qoro_thread_body crashes if their callback returns.
  auto* thread = static_cast<QoroThread*>(memmgr_alloc_from_pool(sizeof(QoroThread)));
  thread_init_common(thread);
  thread->stack_buffer = static_cast<StackType_t*>(memmgr_alloc_from_pool(stack_size));
  thread->stack_size = stack_size;
  thread->is_service = true;
  qoro_thread_set_name(thread, name);
  qoro_thread_set_callback(thread, callback);
  qoro_thread_set_context(thread, context);
  return thread;
}

extern "C" void qoro_thread_free(QoroThread* thread) {
  qoro_check(thread != nullptr);
  qoro_check(!thread->is_service);
  qoro_check(thread->state == QoroThreadStateStopped);
  // Only allowed once scrub has set Stopped, so the task no longer runs on the stack being freed.
  free(thread->name);
  free(thread->appid);
  free(thread->stack_buffer);
  qoro_string_free(thread->output.buffer);
  qoro_string_free(thread->input.unread_buffer);
  free(thread);
}

extern "C" void qoro_thread_set_name(QoroThread* thread, const char* name) {
  check_configurable(thread);
  free(thread->name);
  thread->name = copy_or_null(name);
}

extern "C" void qoro_thread_set_appid(QoroThread* thread, const char* appid) {
  check_configurable(thread);
  free(thread->appid);
  thread->appid = copy_or_null(appid);
}

extern "C" void qoro_thread_set_stack_size(QoroThread* thread, size_t size) {
  check_configurable(thread);
  // For example, 4096 passes, 4098 fails the multiple-of-4 test, and 0x40000 is above the maximum.
  qoro_check(size != 0 && size <= kStackSizeMax && size % 4 == 0);
  qoro_check(!thread->is_service);
  free(thread->stack_buffer);
  thread->stack_buffer = static_cast<StackType_t*>(malloc(size));
  thread->stack_size = size;
}

extern "C" void qoro_thread_set_callback(QoroThread* thread, QoroThreadCallback callback) {
  check_configurable(thread);
  thread->callback = callback;
}

extern "C" void qoro_thread_set_context(QoroThread* thread, void* context) {
  check_configurable(thread);
  thread->context = context;
}

extern "C" void qoro_thread_set_state_callback(QoroThread* thread,
                                               QoroThreadStateCallback callback) {
  check_configurable(thread);
  thread->state_callback = callback;
}

extern "C" void qoro_thread_set_priority(QoroThread* thread, uint8_t priority) {
  check_configurable(thread);
  qoro_check(priority <= QoroThreadPriorityIsr);
  thread->priority = priority;
}

extern "C" void qoro_thread_set_signal_callback(QoroThread* thread,
                                                QoroThreadSignalCallback callback,
                                                void* context) {
  qoro_check(thread != nullptr);
  // Unlike the other setters, a running thread may replace its own signal handler; no other thread
  // may change it while it runs.
  qoro_check(thread->state == QoroThreadStateStopped || thread == qoro_thread_get_current());
  thread->signal_callback = callback;
  thread->signal_context = context;
}

extern "C" QoroThreadSignalCallback qoro_thread_get_signal_callback(QoroThread* thread) {
  qoro_check(thread != nullptr);
  return thread->signal_callback;
}

extern "C" void* qoro_thread_get_signal_context(QoroThread* thread) {
  qoro_check(thread != nullptr);
  return thread->signal_context;
}

extern "C" QoroThreadState qoro_thread_get_state(QoroThread* thread) {
  qoro_check(thread != nullptr);
  return thread->state;
}

extern "C" int32_t qoro_thread_get_return_code(QoroThread* thread) {
  qoro_check(thread != nullptr);
  return thread->ret;
}

extern "C" const char* qoro_thread_get_name(QoroThread* thread) {
  qoro_check(thread != nullptr);
  return thread->name;
}

extern "C" size_t qoro_thread_get_heap_size(QoroThread* thread) {
  qoro_check(thread != nullptr);
  return thread->heap_size;
}

extern "C" void qoro_thread_start(QoroThread* thread) {
  qoro_check(thread != nullptr);
  qoro_check(thread->callback != nullptr);
  qoro_check(thread->state == QoroThreadStateStopped);
  qoro_check(thread->stack_size != 0);
  // Starting is set before the task is created because the new task may run at once, and it checks
  // for Starting.
  set_state(thread, QoroThreadStateStarting);
  TaskHandle_t task = xTaskCreateStatic(qoro_thread_body,
                                        thread->name != nullptr ? thread->name : "",
                                        thread->stack_size / 4,
                                        thread,
                                        thread->priority,
                                        thread->stack_buffer,
                                        &thread->container);
  // Static creation returns the address of the control block it was given; scrub relies on
  // &thread->container being the task handle.
  qoro_check(task == reinterpret_cast<TaskHandle_t>(&thread->container));
}

// Polls every 2 ticks until scrub marks the thread Stopped, and then always returns true. Joining
// itself would never end, so that crashes.
extern "C" bool qoro_thread_join(QoroThread* thread) {
  qoro_check(thread != nullptr);
  qoro_check(!thread->is_service);
  qoro_check(thread != qoro_thread_get_current());
  while (thread->state != QoroThreadStateStopped) {
    qoro_delay_tick(2);
  }
  return true;
}

extern "C" QoroThreadId qoro_thread_get_id(QoroThread* thread) {
  qoro_check(thread != nullptr);
  return thread;
}

extern "C" QoroThreadId qoro_thread_get_current_id(void) { return xTaskGetCurrentTaskHandle(); }

extern "C" QoroThread* qoro_thread_get_current(void) {
  // Returns null in interrupts, before the scheduler starts, and on tasks that were not started
  // through this file.
  if (in_isr() || !scheduler_started()) {
    return nullptr;
  }
  return thread_of_task(xTaskGetCurrentTaskHandle());
}

// "system" covers interrupts, null ids, and tasks with no QoroThread or no appid.
extern "C" const char* qoro_thread_get_appid(QoroThreadId thread_id) {
  if (in_isr() || thread_id == nullptr) {
    return "system";
  }
  QoroThread* thread = thread_of_task(static_cast<TaskHandle_t>(thread_id));
  if (thread == nullptr || thread->appid == nullptr) {
    return "system";
  }
  return thread->appid;
}

extern "C" uint32_t qoro_thread_get_stack_space(QoroThreadId thread_id) {
  if (in_isr() || thread_id == nullptr) {
    return 0;
  }
  // The high-water mark is counted in stack words; multiplying by 4 gives the bytes of stack that
  // were never used.
  return uxTaskGetStackHighWaterMark(static_cast<TaskHandle_t>(thread_id)) * 4;
}

extern "C" void qoro_thread_yield(void) {
  qoro_check(!in_isr());
  portYIELD();
}

extern "C" void qoro_thread_suspend(QoroThreadId thread_id) {
  qoro_check(thread_id != nullptr);
  vTaskSuspend(static_cast<TaskHandle_t>(thread_id));
}

// Follows the order of the kernel's task states (eRunning = 0 up to eInvalid = 5); any other
// number gives "?".
extern "C" const char* qoro_thread_state_name(int state) {
  switch (state) {
    case 0:
      return "Running";
    case 1:
      return "Ready";
    case 2:
      return "Blocked";
    case 3:
      return "Suspended";
    case 4:
      return "Deleted";
    case 5:
      return "Invalid";
    default:
      return "?";
  }
}

// Sets the bits in the thread's notification slot, then reads the slot back with a no-action
// notify, so the result is the flags now pending. A null thread or an error bit in flags gives
// QoroFlagErrorParameter. In an interrupt, it yields on exit if the set woke a task that should
// run first.
extern "C" uint32_t qoro_thread_flags_set(QoroThreadId thread_id, uint32_t flags) {
  if (thread_id == nullptr || (flags & QoroFlagError) != 0) {
    return QoroFlagErrorParameter;
  }
  auto task = static_cast<TaskHandle_t>(thread_id);
  uint32_t value = 0;
  if (in_isr()) {
    BaseType_t woken = pdFALSE;
    (void)xTaskGenericNotifyFromISR(
        task, kQoroThreadFlagsNotifySlot, flags, eSetBits, nullptr, &woken);
    (void)xTaskGenericNotifyFromISR(
        task, kQoroThreadFlagsNotifySlot, 0, eNoAction, &value, nullptr);
    portYIELD_FROM_ISR(woken);
    return value;
  }
  (void)xTaskGenericNotify(task, kQoroThreadFlagsNotifySlot, flags, eSetBits, nullptr);
  (void)xTaskGenericNotify(task, kQoroThreadFlagsNotifySlot, 0, eNoAction, &value);
  return value;
}

// Each wait clears no bits on entry, and it clears the requested bits on exit unless NoClear is
// set. Bits gather across wakes: with WaitAll on 0x3, a wake with 0x1 keeps waiting and a later
// 0x2 returns 0x3. A timeout of 0 is a poll that gives Resource. Otherwise the remaining time is
// measured from the first tick, so repeated wakes do not extend the total wait.
extern "C" uint32_t qoro_thread_flags_wait(uint32_t flags, uint32_t options, QoroWait timeout) {
  if (in_isr()) {
    return QoroFlagErrorISR;
  }
  if ((flags & QoroFlagError) != 0) {
    return QoroFlagErrorParameter;
  }
  const bool wait_all = (options & QoroFlagWaitAll) != 0;
  const bool no_clear = (options & QoroFlagNoClear) != 0;
  const uint32_t clear_on_exit = no_clear ? 0 : flags;
  const TickType_t start = xTaskGetTickCount();
  TickType_t remaining = timeout;
  uint32_t received = 0;
  for (;;) {
    uint32_t value = 0;
    BaseType_t notified =
        xTaskGenericNotifyWait(kQoroThreadFlagsNotifySlot, 0, clear_on_exit, &value, remaining);
    if (notified != pdTRUE) {
      return timeout == 0 ? QoroFlagErrorResource : QoroFlagErrorTimeout;
    }
    received = (received & flags) | value;
    const bool satisfied = wait_all ? (received & flags) == flags : (received & flags) != 0;
    if (satisfied) {
      return received;
    }
    if (timeout == 0) {
      return QoroFlagErrorResource;
    }
    if (timeout != QoroWaitForever) {
      TickType_t elapsed = xTaskGetTickCount() - start;
      if (elapsed >= timeout) {
        return QoroFlagErrorTimeout;
      }
      remaining = timeout - elapsed;
    }
  }
}

extern "C" void qoro_thread_set_stdout_callback(QoroThreadStdoutWriteCallback callback,
                                                void* context) {
  QoroThread* thread = current_runtime_thread();
  // The flush comes first, so text already buffered goes to the old destination before the switch.
  stdout_flush(thread);
  thread->output.write_callback = callback;
  thread->output.context = context;
}

extern "C" void qoro_thread_set_stdin_callback(QoroThreadStdinReadCallback callback,
                                               void* context) {
  QoroThread* thread = current_runtime_thread();
  thread->input.read_callback = callback;
  thread->input.context = context;
}

extern "C" size_t qoro_thread_stdout_write(const char* data, size_t size) {
  QoroThread* thread = current_runtime_thread();
  // A null or empty write acts as a flush.
  if (size == 0 || data == nullptr) {
    stdout_flush(thread);
    return 0;
  }
  if (data[size - 1] == '\n') {
    // A line's end joins what is buffered before it, so that the line leaves in one piece
    // (printf writes character by character) and never interleaves with another thread's.
    if (qoro_string_size(thread->output.buffer) == 0 && memchr(data, '\n', size - 1) == nullptr) {
      hand_on(thread, data, size);
      return size;
    }
  }
  // Each newline sends everything up to and including it; text after the last newline stays
  // buffered. For example, "a\nb" sends "a\n" and keeps "b".
  for (size_t i = 0; i < size; i++) {
    qoro_string_push_back(thread->output.buffer, data[i]);
    if (data[i] == '\n') {
      stdout_flush(thread);
    }
  }
  return size;
}

extern "C" void qoro_thread_stdout_flush(void) { stdout_flush(current_runtime_thread()); }

extern "C" size_t qoro_thread_stdin_read(char* buffer, size_t size, QoroWait timeout) {
  QoroThread* thread = current_runtime_thread();
  size_t count = 0;
  // Bytes in the unread buffer are served first: with 5 unread and size 3, 3 are copied and the
  // last 2 stay. The read callback then fills the rest, and its count is added. The buffer is not
  // zero-terminated.
  size_t unread = qoro_string_size(thread->input.unread_buffer);
  if (unread > 0) {
    count = unread < size ? unread : size;
    memcpy(buffer, qoro_string_get_cstr(thread->input.unread_buffer), count);
    qoro_string_right(thread->input.unread_buffer, count);
  }
  if (count < size && thread->input.read_callback != nullptr) {
    count +=
        thread->input.read_callback(buffer + count, size - count, timeout, thread->input.context);
  }
  return count;
}

// Runs forever on its own task and retires finished threads in order: it deletes the task, clears
// the thread-local slot so a later start can reuse the container, and finally sets Stopped, which
// releases join and allows free or a restart.
extern "C" void qoro_thread_scrub(void) {
  for (;;) {
    QoroThread* thread = nullptr;
    qoro_check(qoro_message_queue_get(qoro_thread_scrub_message_queue, &thread, QoroWaitForever) ==
               QoroStatusOk);
    auto task = reinterpret_cast<TaskHandle_t>(&thread->container);
    vTaskDelete(task);
    // The slot is read from the container after deletion and must still name the thread that was
    // queued.
    qoro_check(pvTaskGetThreadLocalStoragePointer(task, kQoroThreadTlsSlot) == thread);
    vTaskSetThreadLocalStoragePointer(task, kQoroThreadTlsSlot, nullptr);
    set_state(thread, QoroThreadStateStopped);
  }
}

// Tasks, the scheduler, the tick, notifications and the port layer of the simulated kernel.

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "kernel_i.h"
#include "sim_core.h"
#include "sim_kernel.h"

namespace sim_kernel {
namespace {

// The whole host stack is filled with this word so StackUsedBytes can find the deepest word the
// task ever overwrote.
constexpr uint32_t kStackPaint = 0xA5A5A5A5U;
// Every host stack gets at least this much, whatever the task's declared depth.
constexpr size_t kMinHostStack = 64 * 1024;
// Integer division: with a 64 MHz clock this is 64, and a clock below 1 MHz gives 0.
constexpr uint32_t kCyclesPerUs = configCPU_CLOCK_HZ / 1000000UL;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Converts to whole microseconds, then to cycles, and truncates to 32 bits, so long run times
// wrap. Example: 2 s at 64 cycles per microsecond gives 128,000,000.
uint32_t CyclesOf(const timespec& ts) {
  const uint64_t us = static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + ts.tv_nsec / 1000;
  return static_cast<uint32_t>(us * kCyclesPerUs);
}

// Host CPU time of the task's thread in core cycles.
uint32_t RunTimeOf(const Task* task) {
  if (!task->thread_running) {
    return task->final_run_time;
  }
  clockid_t clock;
  timespec ts;
  if (pthread_getcpuclockid(task->thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) {
    return task->final_run_time;
  }
  return CyclesOf(ts);
}

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Size is the larger of 64 KiB and 16 times the declared stack in bytes, rounded up to whole
// pages, plus one extra page mapped below it. Example: depth 512 of 4-byte words gives 32768
// bytes, which is raised to 65536. With 4096-byte pages the mapping is then 69632 bytes. Returns
// false only when mmap fails.
bool AllocateHostStack(Task* task) {
  const size_t page = PageSize();
  size_t bytes = std::max<size_t>(kMinHostStack, 16U * task->stack_depth * sizeof(StackType_t));
  bytes = (bytes + page - 1) / page * page;
  void* map = mmap(nullptr,
                   bytes + page,
                   PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                   -1,
                   0);
  if (map == MAP_FAILED) {
    return false;
  }
  mprotect(map, page, PROT_NONE);  // overflow faults instead of corrupting the neighbour
  task->host_map = static_cast<uint8_t*>(map);
  task->host_map_bytes = bytes + page;
  task->host_stack_low = reinterpret_cast<uint32_t*>(task->host_map + page);
  task->host_stack_bytes = bytes;
  // Paints every usable word, so a fresh task reports 0 bytes used.
  std::fill_n(task->host_stack_low, bytes / sizeof(uint32_t), kStackPaint);
  return true;
}

// Clearing host_map makes a second call do nothing.
void FreeHostStack(Task* task) {
  if (task->host_map != nullptr) {
    munmap(task->host_map, task->host_map_bytes);
    task->host_map = nullptr;
  }
}

// Bytes of host stack the task's code has used at its deepest, from its entry.
size_t StackUsedBytes(const Task* task) {
  if (task->host_stack_low == nullptr || task->code_stack_top == 0) {
    return 0;
  }
  const size_t words = task->host_stack_bytes / sizeof(uint32_t);
  size_t unused = 0;
  while (unused < words && task->host_stack_low[unused] == kStackPaint) {
    unused++;
  }
  const uintptr_t deepest = reinterpret_cast<uintptr_t>(task->host_stack_low + unused);
  return task->code_stack_top > deepest ? task->code_stack_top - deepest : 0;
}

// FreeRTOS's figure: the words of the declared stack never used, 0 when the task's code went
// deeper than its declared stack would have allowed.
UBaseType_t HighWaterMarkWords(const Task* task) {
  // Rounds used bytes up to whole words. Example: 1000 bytes used with 4-byte words is 250 words,
  // so a depth of 256 reports 6, and a depth of 250 or less reports 0.
  const size_t used_words = (StackUsedBytes(task) + sizeof(StackType_t) - 1) / sizeof(StackType_t);
  return used_words >= task->stack_depth ? 0
                                         : static_cast<UBaseType_t>(task->stack_depth - used_words);
}

void* TaskThreadMain(void* arg);

// Runs the task's code on its thread (after the gate, which also handles early deletion).
void RunTask(Task* task) {
  { Call call; }
  // Taken after the gate so that usage counts only the task's own code, from this frame down.
  task->code_stack_top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  task->code(task->params);
  // A task function must not return.
  Lock lock(sim_core::Mutex());
  AssertFailed(lock);
}

// Reached after ExitDeleted's longjmp. CPU time is read on this thread before it ends, because
// RunTimeOf can no longer ask a finished thread. Then the context links are cut and the task
// leaves any wait list. The task is queued for the idle task to join, since a thread cannot join
// itself.
void EndThread(Task* task) {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  sim_core::Context& ctx = sim_core::Current();
  Lock lock(sim_core::Mutex());
  task->final_run_time = CyclesOf(ts);
  task->thread_running = false;
  task->ctx = nullptr;
  ctx.task = nullptr;
  sim_core::ReleaseAll(ctx);
  if (task->wait_list != nullptr) {
    task->wait_list->Remove(task);
  }
  Kernel& k = K();
  k.to_reap.push_back(task);
  if (k.idle != nullptr && k.idle->ctx != nullptr) {
    sim_core::Wake(*k.idle->ctx);
  }
}

// Binds the host context and the task to each other under the lock first, so that every Call made
// on this thread sees the task as self.
void* TaskThreadMain(void* arg) {
  Task* task = static_cast<Task*>(arg);
  {
    sim_core::Context& ctx = sim_core::Current();
    Lock lock(sim_core::Mutex());
    ctx.task = task;
    task->ctx = &ctx;
  }
  // The task's name on its host thread (at most 15 characters there), so that the threads of a
  // running simulator can be told apart (top -H, /proc/PID/task/*/comm, a debugger).
  char host_name[16] = {};
  // Host thread names hold 15 characters plus the terminator, so longer task names are cut;
  // host_name starts zeroed, which keeps the terminator.
  memcpy(host_name,
         task->name,
         std::min(sizeof(host_name) - 1, strnlen(task->name, sizeof(task->name))));
  pthread_setname_np(pthread_self(), host_name);
  // setjmp returns 0 on the way in and non-zero when ExitDeleted jumps back, and both paths end in
  // EndThread.
  if (setjmp(task->exit_jump) == 0) {
    RunTask(task);
  }
  EndThread(task);
  return nullptr;
}

// Under the lock: starts the host thread of a task.
void SpawnThread(Task* task) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, task->host_stack_low, task->host_stack_bytes);
  task->thread_running = true;
  task->thread_created = pthread_create(&task->thread, &attr, TaskThreadMain, task) == 0;
  pthread_attr_destroy(&attr);
  if (!task->thread_created) {
    task->thread_running = false;
  }
}

// The idle task joins the threads of deleted tasks and frees their host stacks.
void IdleTaskMain(void*) {
  for (;;) {
    std::vector<Task*> reap;
    {
      Call call;
      Wait(call, nullptr, Deadline(), [] { return !K().to_reap.empty(); });
      reap.swap(K().to_reap);
    }
    for (Task* task : reap) {
      pthread_join(task->thread, nullptr);
      Lock lock(sim_core::Mutex());
      task->joined = true;
      FreeHostStack(task);
    }
  }
}

// A null handle means the calling task and stops if the caller is not a task thread. Any other
// handle must name a registered task.
Task* CurrentTaskOrAssert(Call& call, TaskHandle_t handle) {
  if (handle == nullptr) {
    SIM_KASSERT(call, call.self != nullptr);
    return call.self;
  }
  Task* task = LookupTask(handle);
  SIM_KASSERT(call, task != nullptr);
  return task;
}

// The order of the checks matters: the caller is always running, and a deleted task reads as
// deleted even if it is also suspended. A wait with no deadline is reported as suspended and a
// timed one as blocked.
eTaskState StateOf(const Call& call, const Task* task) {
  if (task == call.self) {
    return eRunning;
  }
  if (task->deleted) {
    return eDeleted;
  }
  if (task->suspended) {
    return eSuspended;
  }
  if (task == K().idle) {
    return eReady;  // the idle task waits for work here, but is always ready on the chip
  }
  switch (task->wait) {
    case WaitKind::kTimed:
      return eBlocked;
    case WaitKind::kForever:
      return eSuspended;
    case WaitKind::kNone:
      break;
  }
  return eReady;
}

// Stops on a null code, stack or storage pointer, on a priority out of range, or if the host stack
// cannot be mapped. Before the scheduler starts, only the task state is made; vTaskStartScheduler
// spawns the thread later.
TaskHandle_t CreateTask(TaskFunction_t code,
                        const char* name,
                        uint32_t depth,
                        void* params,
                        UBaseType_t priority,
                        StackType_t* stack,
                        StaticTask_t* storage) {
  Call call;
  SIM_KASSERT(call, code != nullptr && stack != nullptr && storage != nullptr);
  SIM_KASSERT(call, priority < configMAX_PRIORITIES);
  Kernel& k = K();
  // Storage reused after a deletion: drop the old task's host state once its thread is gone.
  if (Task* old = Lookup<Task>(storage, Kind::kTask); old != nullptr) {
    SIM_KASSERT(call, old->deleted);
    if (old->joined || !old->thread_created) {
      k.objects.erase(old);
      k.tasks.erase(std::find(k.tasks.begin(), k.tasks.end(), old));
      FreeHostStack(old);
      delete old;
    }
  }
  auto* task = new Task;
  task->kind = Kind::kTask;
  task->storage = storage;
  task->code = code;
  task->params = params;
  if (name != nullptr) {
    // Copies at most one byte less than the name field, so a long name is cut.
    strncpy(task->name, name, sizeof(task->name) - 1);
  }
  task->priority = priority;
  task->base_priority = priority;
  // Numbers grow by one per created task, in creation order.
  task->number = k.next_task_number++;
  task->stack_buffer = stack;
  task->stack_depth = depth;
  SIM_KASSERT(call, AllocateHostStack(task));
  storage->pvSimState = task;
  k.objects.insert(task);
  k.tasks.push_back(task);
  if (k.started) {
    SpawnThread(task);
  }
  return HandleOf(task);
}

}  // namespace

Kernel& K() {
  static Kernel* kernel = new Kernel;  // never destroyed: threads outlive static destructors
  return *kernel;
}

// wait_seq grows for every Add on any list, so it records arrival order for tie-breaking.
void WaitList::Add(Task* task) {
  task->wait_list = this;
  task->wait_seq = K().next_wait_seq++;
  tasks_.push_back(task);
}

// Tolerates a task that is not on the list, and clears the back-pointer only when it points to
// this list.
void WaitList::Remove(Task* task) {
  auto it = std::find(tasks_.begin(), tasks_.end(), task);
  if (it != tasks_.end()) {
    tasks_.erase(it);
  }
  if (task->wait_list == this) {
    task->wait_list = nullptr;
  }
}

// Highest priority wins, and among equals the earliest waiter does. Example: priorities 3 (seq 7),
// 3 (seq 5) and 2 pick the task with seq 5.
Task* WaitList::Highest() const {
  Task* best = nullptr;
  for (Task* task : tasks_) {
    if (best == nullptr || task->priority > best->priority ||
        (task->priority == best->priority && task->wait_seq < best->wait_seq)) {
      best = task;
    }
  }
  return best;
}

// WakeTask removes the task from the list, so calling this again picks the next waiter.
bool WaitList::WakeHighest() {
  Task* task = Highest();
  if (task == nullptr) {
    return false;
  }
  WakeTask(task);
  return true;
}

// Wakes the task's context; the woken task checks its own wait condition again.
void WakeTask(Task* task) {
  if (task->wait_list != nullptr) {
    task->wait_list->Remove(task);
  }
  if (task->ctx != nullptr) {
    sim_core::Wake(*task->ctx);
  }
}

// Holds the global sim_core mutex for the Call's whole lifetime. Only non-handler contexts pass
// the gate, so ISR calls never block or exit here.
Call::Call()
    : lock(sim_core::Mutex()),
      ctx(sim_core::Current()),
      self(static_cast<Task*>(ctx.task)),
      isr(sim_core::InHandler(ctx)) {
  if (!isr) {
    EnterGate();
  }
}

// Checks all three conditions again after every wake-up. Deletion is checked first, so a deleted
// task exits even while suspended or while its gate is closed.
void Call::EnterGate() {
  for (;;) {
    if (self != nullptr && self->deleted) {
      ExitDeleted(*this);
    }
    if (!sim_core::GateOpen(ctx)) {
      sim_core::Block(lock, ctx, Deadline());
      continue;
    }
    if (self != nullptr && self->suspended) {
      sim_core::Block(lock, ctx, Deadline());
      continue;
    }
    return;
  }
}

void AssertFailed(Lock& lock) {
  // The lock is dropped before configASSERT, so nothing configASSERT runs finds the kernel mutex
  // held by this thread.
  if (lock.owns_lock()) {
    lock.unlock();
  }
  configASSERT(false);
  abort();  // configASSERT reports through a function that never returns
}

void ExitDeleted(Call& call) {
  Task* task = call.self;
  // longjmp does not run the Call's destructor, so the lock is released by hand. Control resumes
  // at setjmp in TaskThreadMain.
  call.lock.unlock();
  longjmp(task->exit_jump, 1);
}

// Whole milliseconds since start plus the offset. Example: an offset of 0xFFFFFFF0 after 20 ms
// gives 0x100000004, which is a 32-bit tick of 4 with a high half of 1.
uint64_t Tick64() {
  const Kernel& k = K();
  if (!k.started) {
    return k.tick_offset;
  }
  const int64_t elapsed = NowNs() - k.start_ns;
  return static_cast<uint64_t>(elapsed / 1000000) + k.tick_offset;
}

// The inverse of Tick64: remove the offset and turn the remaining milliseconds into a host time
// from start_ns. Deadlines therefore stay tied to real time when the offset changes.
Clock::time_point TimeOfTick(uint64_t tick) {
  const Kernel& k = K();
  const int64_t ms = static_cast<int64_t>(tick) - static_cast<int64_t>(k.tick_offset.load());
  return Clock::time_point(std::chrono::nanoseconds(k.start_ns + ms * 1000000));
}

Deadline DeadlineIn(TickType_t ticks) {
  // An empty deadline means waiting with no time limit.
  if (ticks == portMAX_DELAY) {
    return std::nullopt;
  }
  return TimeOfTick(Tick64() + ticks);
}

void CheckMayBlock(Call& call, TickType_t ticks) {
  // A zero wait never blocks. A non-zero wait may not come from a handler, or from a task while it
  // has the scheduler suspended; non-task threads may block.
  if (ticks == 0) {
    return;
  }
  SIM_KASSERT(call, !call.isr);
  SIM_KASSERT(call, call.self == nullptr || call.ctx.sched_depth == 0);
}

Task* LookupTask(TaskHandle_t handle) { return Lookup<Task>(handle, Kind::kTask); }

void InheritPriority(Task* holder, const Task* waiter) {
  // Only ever raises the holder's priority.
  if (holder != nullptr && waiter != nullptr && holder->priority < waiter->priority) {
    holder->priority = waiter->priority;
  }
}

}  // namespace sim_kernel

using sim_kernel::Call;
using sim_kernel::K;
using sim_kernel::Kernel;
using sim_kernel::Task;
using sim_kernel::WaitKind;

extern "C" {

TaskHandle_t xTaskCreateStatic(TaskFunction_t pxTaskCode,
                               const char* const pcName,
                               const uint32_t ulStackDepth,
                               void* const pvParameters,
                               UBaseType_t uxPriority,
                               StackType_t* const puxStackBuffer,
                               StaticTask_t* const pxTaskBuffer) {
  return sim_kernel::CreateTask(
      pxTaskCode, pcName, ulStackDepth, pvParameters, uxPriority, puxStackBuffer, pxTaskBuffer);
}

// A second delete does nothing. The task stays in the tables so that eTaskGetState can still
// report eDeleted. Deleting yourself never returns.
void vTaskDelete(TaskHandle_t xTaskToDelete) {
  Call call;
  Task* task = sim_kernel::CurrentTaskOrAssert(call, xTaskToDelete);
  if (task->deleted) {
    return;
  }
  task->deleted = true;  // stays registered, so that eTaskGetState says eDeleted
  if (task == call.self) {
    sim_kernel::ExitDeleted(call);
  }
  // A task whose thread was never started has nothing to wake, so its host stack is freed now.
  if (!task->thread_created) {
    sim_kernel::FreeHostStack(task);
    return;
  }
  // Wakes the task so that its thread sees the deleted flag and leaves through ExitDeleted.
  sim_kernel::WakeTask(task);
}

void vTaskDelay(const TickType_t xTicksToDelay) {
  Call call;
  SIM_KASSERT(call, call.self != nullptr && !call.isr && call.ctx.sched_depth == 0);
  // A zero delay only gives up the host CPU and takes no deadline.
  if (xTicksToDelay == 0) {
    call.lock.unlock();
    sched_yield();
    return;
  }
  // The condition is never true, so the wait ends only at the deadline.
  sim_kernel::Wait(call, nullptr, sim_kernel::DeadlineIn(xTicksToDelay), [] { return false; });
}

// Decides whether the wake time is still ahead, allowing for a 32-bit wrap. Example: previous 100,
// increment 50, now 120 gives wake 150 and a delay of 30. Wrapped case: previous 0xFFFFFFF0,
// increment 0x20 and now 0x5 give wake 0x10 and a delay of 0xB. A wake time already past still
// advances *pxPreviousWakeTime, but the call returns pdFALSE without waiting.
BaseType_t xTaskDelayUntil(TickType_t* const pxPreviousWakeTime, const TickType_t xTimeIncrement) {
  Call call;
  SIM_KASSERT(call, pxPreviousWakeTime != nullptr && xTimeIncrement > 0);
  SIM_KASSERT(call, call.self != nullptr && !call.isr && call.ctx.sched_depth == 0);
  const uint64_t now64 = sim_kernel::Tick64();
  const TickType_t now = static_cast<TickType_t>(now64);
  const TickType_t previous = *pxPreviousWakeTime;
  const TickType_t wake = previous + xTimeIncrement;
  bool should_delay = false;
  if (now < previous) {
    should_delay = wake < previous && wake > now;
  } else {
    should_delay = wake < previous || wake > now;
  }
  *pxPreviousWakeTime = wake;
  if (!should_delay) {
    return pdFALSE;
  }
  const TickType_t ticks = wake - now;
  // The deadline is built from the 64-bit tick, so a wrap of the 32-bit tick cannot shorten it.
  sim_kernel::Wait(call, nullptr, sim_kernel::TimeOfTick(now64 + ticks), [] { return false; });
  return pdTRUE;
}

void vTaskSuspend(TaskHandle_t xTaskToSuspend) {
  Call call;
  Task* task = sim_kernel::CurrentTaskOrAssert(call, xTaskToSuspend);
  if (task->deleted) {
    return;
  }
  // Slots that were waiting for a notification go back to not waiting, so Notify no longer wakes
  // this task for them.
  task->suspended = true;
  // A task waiting for a notification stops waiting for it (it stays suspended instead).
  for (uint8_t& state : task->notify_state) {
    if (state == sim_kernel::kWaitingNotification) {
      state = sim_kernel::kNotWaiting;
    }
  }
  // Suspending yourself blocks right here in the gate until resumed, and is not allowed while the
  // scheduler is suspended.
  if (task == call.self) {
    SIM_KASSERT(call, call.ctx.sched_depth == 0);
    call.EnterGate();  // blocks until resumed
  }
}

void vTaskResume(TaskHandle_t xTaskToResume) {
  Call call;
  Task* task = sim_kernel::LookupTask(xTaskToResume);
  SIM_KASSERT(call, task != nullptr);
  // Resuming yourself, or a task that is not suspended, does nothing.
  if (!task->suspended || task == call.self) {
    return;
  }
  task->suspended = false;
  if (task->ctx != nullptr) {
    sim_core::Wake(*task->ctx);
  }
}

// Returns pdTRUE whenever it resumed a task, whatever that task's priority.
BaseType_t xTaskResumeFromISR(TaskHandle_t xTaskToResume) {
  Call call;
  Task* task = sim_kernel::LookupTask(xTaskToResume);
  SIM_KASSERT(call, task != nullptr);
  if (!task->suspended) {
    return pdFALSE;
  }
  task->suspended = false;
  if (task->ctx != nullptr) {
    sim_core::Wake(*task->ctx);
  }
  return pdTRUE;
}

// Succeeds only for a task in a timed wait. delay_aborted is consumed by xTaskCheckForTimeOut in
// that task.
BaseType_t xTaskAbortDelay(TaskHandle_t xTask) {
  Call call;
  Task* task = sim_kernel::LookupTask(xTask);
  SIM_KASSERT(call, task != nullptr && task != call.self);
  if (task->deleted || task->suspended || task->wait != WaitKind::kTimed) {
    return pdFAIL;
  }
  task->delay_aborted = true;
  sim_kernel::WakeTask(task);
  return pdPASS;
}

// The nesting depth is kept by sim_core for the caller's context.
void vTaskSuspendAll(void) {
  Call call;
  sim_core::SuspendScheduler(call.lock, call.ctx);
}

BaseType_t xTaskResumeAll(void) {
  Call call;
  // Stops if there was no matching suspend; it never asks the caller to yield.
  SIM_KASSERT(call, sim_core::ResumeScheduler(call.ctx));
  return pdFALSE;
}

BaseType_t xTaskGetSchedulerState(void) {
  Call call;
  if (!K().started) {
    return taskSCHEDULER_NOT_STARTED;
  }
  // Reports suspended when either the whole scheduler or only the caller's own context has it
  // suspended.
  if (sim_core::SchedulerSuspended() || call.ctx.sched_depth > 0) {
    return taskSCHEDULER_SUSPENDED;
  }
  return taskSCHEDULER_RUNNING;
}

TaskHandle_t xTaskGetCurrentTaskHandle(void) {
  // Takes no Call, so there is no lock and no gate; a thread that is not a task gets the handle of
  // null.
  sim_core::Context& ctx = sim_core::Current();
  return sim_kernel::HandleOf(static_cast<Task*>(ctx.task));
}

TaskHandle_t xTaskGetIdleTaskHandle(void) {
  Call call;
  return sim_kernel::HandleOf(K().idle);
}

TickType_t xTaskGetTickCount(void) {
  Call call;
  return static_cast<TickType_t>(sim_kernel::Tick64());
}

// Takes no Call, so it neither locks nor blocks.
TickType_t xTaskGetTickCountFromISR(void) { return static_cast<TickType_t>(sim_kernel::Tick64()); }

void vTaskSetThreadLocalStoragePointer(TaskHandle_t xTaskToSet, BaseType_t xIndex, void* pvValue) {
  Call call;
  Task* task = sim_kernel::CurrentTaskOrAssert(call, xTaskToSet);
  // An index out of range is ignored without any report.
  if (xIndex >= 0 && xIndex < configNUM_THREAD_LOCAL_STORAGE_POINTERS) {
    task->tls[xIndex] = pvValue;
  }
}

void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t xTaskToQuery, BaseType_t xIndex) {
  Call call;
  Task* task = sim_kernel::CurrentTaskOrAssert(call, xTaskToQuery);
  if (xIndex < 0 || xIndex >= configNUM_THREAD_LOCAL_STORAGE_POINTERS) {
    return nullptr;
  }
  return task->tls[xIndex];
}

UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t xTask) {
  Call call;
  return sim_kernel::HighWaterMarkWords(sim_kernel::CurrentTaskOrAssert(call, xTask));
}

eTaskState eTaskGetState(TaskHandle_t xTask) {
  Call call;
  const Task* task = sim_kernel::LookupTask(xTask);
  if (task == nullptr) {
    return eInvalid;
  }
  return sim_kernel::StateOf(call, task);
}

// Deleted tasks stay in the table until their storage is reused, so they are skipped here.
UBaseType_t uxTaskGetNumberOfTasks(void) {
  Call call;
  UBaseType_t count = 0;
  for (const Task* task : K().tasks) {
    count += task->deleted ? 0 : 1;
  }
  return count;
}

UBaseType_t uxTaskGetSystemState(TaskStatus_t* const pxTaskStatusArray,
                                 const UBaseType_t uxArraySize,
                                 configRUN_TIME_COUNTER_TYPE* const pulTotalRunTime) {
  Call call;
  Kernel& k = K();
  UBaseType_t live = 0;
  for (const Task* task : k.tasks) {
    live += task->deleted ? 0 : 1;
  }
  // Fills nothing and returns 0 unless the array can hold every live task.
  if (pxTaskStatusArray == nullptr || uxArraySize < live) {
    return 0;
  }
  UBaseType_t filled = 0;
  for (const Task* task : k.tasks) {
    if (task->deleted) {
      continue;
    }
    TaskStatus_t& status = pxTaskStatusArray[filled++];
    status.xHandle = sim_kernel::HandleOf(task);
    status.pcTaskName = task->name;
    status.xTaskNumber = task->number;
    status.eCurrentState = sim_kernel::StateOf(call, task);
    status.uxCurrentPriority = task->priority;
    status.uxBasePriority = task->base_priority;
    // Per-task counters are thread CPU time, but the total below is wall time since start, so
    // their sum can differ from the total.
    status.ulRunTimeCounter = sim_kernel::RunTimeOf(task);
    status.pxStackBase = task->stack_buffer;
    // Guards a declared depth of 0. pxTopOfStack is reported equal to the end, because no firmware
    // stack pointer exists.
    status.pxEndOfStack = task->stack_buffer + (task->stack_depth > 0 ? task->stack_depth - 1 : 0);
    status.pxTopOfStack = status.pxEndOfStack;
    status.usStackHighWaterMark = static_cast<configSTACK_DEPTH_TYPE>(
        std::min<UBaseType_t>(sim_kernel::HighWaterMarkWords(task), 0xFFFFU));
  }
  if (pulTotalRunTime != nullptr) {
    *pulTotalRunTime = 0;
    if (k.started) {
      *pulTotalRunTime = static_cast<configRUN_TIME_COUNTER_TYPE>(
          sim_core_ns_to_cycles(static_cast<uint64_t>(sim_kernel::NowNs() - k.start_ns)));
    }
  }
  return filled;
}

char* pcTaskGetName(TaskHandle_t xTaskToQuery) {
  Call call;
  return sim_kernel::CurrentTaskOrAssert(call, xTaskToQuery)->name;
}

UBaseType_t uxTaskPriorityGet(const TaskHandle_t xTask) {
  Call call;
  return sim_kernel::CurrentTaskOrAssert(call, xTask)->priority;
}

UBaseType_t uxTaskPriorityGetFromISR(const TaskHandle_t xTask) { return uxTaskPriorityGet(xTask); }

UBaseType_t uxTaskBasePriorityGet(const TaskHandle_t xTask) {
  Call call;
  return sim_kernel::CurrentTaskOrAssert(call, xTask)->base_priority;
}

// Priority above base means an inherited raise is active, and a new base priority may only raise
// it further. Example: base 2 inherited up to 5: setting 3 keeps 5, and setting 6 gives 6. Without
// inheritance the new value is always taken, even a lower one.
void vTaskPrioritySet(TaskHandle_t xTask, UBaseType_t uxNewPriority) {
  Call call;
  SIM_KASSERT(call, uxNewPriority < configMAX_PRIORITIES);
  Task* task = sim_kernel::CurrentTaskOrAssert(call, xTask);
  const bool inherited = task->priority != task->base_priority;
  task->base_priority = uxNewPriority;
  if (!inherited || uxNewPriority > task->priority) {
    task->priority = uxNewPriority;
  }
}

void vTaskStartScheduler(void) {
  {
    // The scope closes so that the lock is free for the Calls that xTaskCreateStatic makes.
    Call call;
    SIM_KASSERT(call, !K().started);
  }
  StaticTask_t* idle_tcb = nullptr;
  StackType_t* idle_stack = nullptr;
  uint32_t idle_depth = 0;
  vApplicationGetIdleTaskMemory(&idle_tcb, &idle_stack, &idle_depth);
  // The idle and timer tasks are created before started is set, so they get their threads in the
  // loop below together with every other task.
  TaskHandle_t idle = xTaskCreateStatic(sim_kernel::IdleTaskMain,
                                        "IDLE",
                                        idle_depth,
                                        nullptr,
                                        tskIDLE_PRIORITY,
                                        idle_stack,
                                        idle_tcb);
  StaticTask_t* timer_tcb = nullptr;
  StackType_t* timer_stack = nullptr;
  uint32_t timer_depth = 0;
  vApplicationGetTimerTaskMemory(&timer_tcb, &timer_stack, &timer_depth);
  TaskHandle_t timer = xTaskCreateStatic(sim_kernel::TimerTaskMain,
                                         "Tmr Svc",
                                         timer_depth,
                                         nullptr,
                                         configTIMER_TASK_PRIORITY,
                                         timer_stack,
                                         timer_tcb);
  sim_core_mark_scheduler_started();
  sim_core::Context& ctx = sim_core::Current();
  sim_kernel::Lock lock(sim_core::Mutex());
  Kernel& k = K();
  k.idle = sim_kernel::LookupTask(idle);
  k.timer_task = sim_kernel::LookupTask(timer);
  // start_ns is set before started, so Tick64 never reads a stale start time.
  k.start_ns = sim_kernel::NowNs();
  k.started = true;
  for (Task* task : k.tasks) {
    if (!task->deleted && !task->thread_created) {
      sim_kernel::SpawnThread(task);
    }
  }
  for (;;) {
    // The thread that started the scheduler never returns; it parks here for good.
    ctx.cv.wait(lock);  // the reset context has nothing left to do
  }
}

// The high 32 bits of the 64-bit tick become the overflow count, and the low 32 bits the entry
// tick.
void vTaskSetTimeOutState(TimeOut_t* const pxTimeOut) {
  Call call;
  SIM_KASSERT(call, pxTimeOut != nullptr);
  const uint64_t tick = sim_kernel::Tick64();
  pxTimeOut->xOverflowCount = static_cast<BaseType_t>(tick >> 32);
  pxTimeOut->xTimeOnEntering = static_cast<TickType_t>(tick);
}

void vTaskInternalSetTimeOutState(TimeOut_t* const pxTimeOut) { vTaskSetTimeOutState(pxTimeOut); }

// An aborted delay is consumed and reported as a timeout before anything else is checked.
// Otherwise the elapsed time is taken off the remaining wait and the entry point moves to now.
// Example: entry 1000, wait 50, now 1030 leaves 20 with entry 1030. The unsigned subtraction
// covers one wrap: entry 0xFFFFFFF0 and now 0x10 give 0x20 elapsed.
BaseType_t xTaskCheckForTimeOut(TimeOut_t* const pxTimeOut, TickType_t* const pxTicksToWait) {
  Call call;
  SIM_KASSERT(call, pxTimeOut != nullptr && pxTicksToWait != nullptr);
  const uint64_t tick = sim_kernel::Tick64();
  const TickType_t now = static_cast<TickType_t>(tick);
  const BaseType_t overflows = static_cast<BaseType_t>(tick >> 32);
  const TickType_t elapsed = now - pxTimeOut->xTimeOnEntering;
  if (call.self != nullptr && call.self->delay_aborted) {
    call.self->delay_aborted = false;
    return pdTRUE;
  }
  if (*pxTicksToWait == portMAX_DELAY) {
    return pdFALSE;
  }
  if (overflows != pxTimeOut->xOverflowCount && now >= pxTimeOut->xTimeOnEntering) {
    // The tick wrapped and came back past the entry time: more than a full period went by.
    *pxTicksToWait = 0;
    return pdTRUE;
  }
  if (elapsed < *pxTicksToWait) {
    *pxTicksToWait -= elapsed;
    pxTimeOut->xOverflowCount = overflows;
    pxTimeOut->xTimeOnEntering = now;
    return pdFALSE;
  }
  *pxTicksToWait = 0;
  return pdTRUE;
}

// --- Notifications.

static BaseType_t Notify(Call& call,
                         TaskHandle_t xTaskToNotify,
                         UBaseType_t uxIndexToNotify,
                         uint32_t ulValue,
                         eNotifyAction eAction,
                         uint32_t* pulPrevious,
                         BaseType_t* pxWoken) {
  // The previous value is reported before the action. eSetValueWithoutOverwrite fails only while a
  // notification is still pending, and then leaves value and state unchanged. Every other action
  // marks the slot notified, and only a task waiting on it is woken. *pxWoken is set for any such
  // wake, whatever the priority.
  SIM_KASSERT(call, uxIndexToNotify < configTASK_NOTIFICATION_ARRAY_ENTRIES);
  Task* task = sim_kernel::LookupTask(xTaskToNotify);
  SIM_KASSERT(call, task != nullptr);
  uint32_t& value = task->notify_value[uxIndexToNotify];
  uint8_t& state = task->notify_state[uxIndexToNotify];
  if (pulPrevious != nullptr) {
    *pulPrevious = value;
  }
  const uint8_t previous_state = state;
  switch (eAction) {
    case eSetBits:
      value |= ulValue;
      break;
    case eIncrement:
      value++;
      break;
    case eSetValueWithOverwrite:
      value = ulValue;
      break;
    case eSetValueWithoutOverwrite:
      if (previous_state == sim_kernel::kNotified) {
        return pdFAIL;
      }
      value = ulValue;
      break;
    case eNoAction:
      break;
  }
  state = sim_kernel::kNotified;
  if (previous_state == sim_kernel::kWaitingNotification && task->ctx != nullptr) {
    sim_core::Wake(*task->ctx);
    if (pxWoken != nullptr) {
      *pxWoken = pdTRUE;
    }
  }
  return pdPASS;
}

BaseType_t xTaskGenericNotify(TaskHandle_t xTaskToNotify,
                              UBaseType_t uxIndexToNotify,
                              uint32_t ulValue,
                              eNotifyAction eAction,
                              uint32_t* pulPreviousNotificationValue) {
  Call call;
  return Notify(call,
                xTaskToNotify,
                uxIndexToNotify,
                ulValue,
                eAction,
                pulPreviousNotificationValue,
                nullptr);
}

// Same as xTaskGenericNotify, but pxHigherPriorityTaskWoken is filled.
BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t xTaskToNotify,
                                     UBaseType_t uxIndexToNotify,
                                     uint32_t ulValue,
                                     eNotifyAction eAction,
                                     uint32_t* pulPreviousNotificationValue,
                                     BaseType_t* pxHigherPriorityTaskWoken) {
  Call call;
  return Notify(call,
                xTaskToNotify,
                uxIndexToNotify,
                ulValue,
                eAction,
                pulPreviousNotificationValue,
                pxHigherPriorityTaskWoken);
}

// Like xTaskNotifyGive from an ISR: adds 1 to the value and marks the slot notified.
void vTaskGenericNotifyGiveFromISR(TaskHandle_t xTaskToNotify,
                                   UBaseType_t uxIndexToNotify,
                                   BaseType_t* pxHigherPriorityTaskWoken) {
  Call call;
  Notify(call, xTaskToNotify, uxIndexToNotify, 0, eIncrement, nullptr, pxHigherPriorityTaskWoken);
}

BaseType_t xTaskGenericNotifyWait(UBaseType_t uxIndexToWaitOn,
                                  uint32_t ulBitsToClearOnEntry,
                                  uint32_t ulBitsToClearOnExit,
                                  uint32_t* pulNotificationValue,
                                  TickType_t xTicksToWait) {
  Call call;
  SIM_KASSERT(call, uxIndexToWaitOn < configTASK_NOTIFICATION_ARRAY_ENTRIES);
  SIM_KASSERT(call, call.self != nullptr);
  sim_kernel::CheckMayBlock(call, xTicksToWait);
  Task* self = call.self;
  uint32_t& value = self->notify_value[uxIndexToWaitOn];
  uint8_t& state = self->notify_state[uxIndexToWaitOn];
  // A notification already pending skips both the entry clearing and the wait.
  if (state != sim_kernel::kNotified) {
    value &= ~ulBitsToClearOnEntry;
    if (xTicksToWait > 0) {
      state = sim_kernel::kWaitingNotification;
      sim_kernel::Wait(call, nullptr, sim_kernel::DeadlineIn(xTicksToWait), [&] {
        return state == sim_kernel::kNotified;
      });
    }
  }
  if (pulNotificationValue != nullptr) {
    *pulNotificationValue = value;
  }
  // Exit bits are cleared only when a notification arrived.
  BaseType_t result = pdFALSE;
  if (state == sim_kernel::kNotified) {
    value &= ~ulBitsToClearOnExit;
    result = pdTRUE;
  }
  // The state always goes back to not waiting, which consumes the notification.
  state = sim_kernel::kNotWaiting;
  return result;
}

// Waits for the value to become non-zero, not for the state, and returns the value from before it
// changes. Example: value 3 without clearing returns 3 and leaves 2; with clearing it leaves 0.
uint32_t ulTaskGenericNotifyTake(UBaseType_t uxIndexToWaitOn,
                                 BaseType_t xClearCountOnExit,
                                 TickType_t xTicksToWait) {
  Call call;
  SIM_KASSERT(call, uxIndexToWaitOn < configTASK_NOTIFICATION_ARRAY_ENTRIES);
  SIM_KASSERT(call, call.self != nullptr);
  sim_kernel::CheckMayBlock(call, xTicksToWait);
  Task* self = call.self;
  uint32_t& value = self->notify_value[uxIndexToWaitOn];
  uint8_t& state = self->notify_state[uxIndexToWaitOn];
  if (value == 0 && xTicksToWait > 0) {
    state = sim_kernel::kWaitingNotification;
    sim_kernel::Wait(
        call, nullptr, sim_kernel::DeadlineIn(xTicksToWait), [&] { return value != 0; });
  }
  const uint32_t result = value;
  if (result != 0) {
    value = xClearCountOnExit != pdFALSE ? 0 : result - 1;
  }
  state = sim_kernel::kNotWaiting;
  return result;
}

// Clears only a pending notification; otherwise it returns pdFAIL and changes nothing.
BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear) {
  Call call;
  SIM_KASSERT(call, uxIndexToClear < configTASK_NOTIFICATION_ARRAY_ENTRIES);
  Task* task = sim_kernel::CurrentTaskOrAssert(call, xTask);
  if (task->notify_state[uxIndexToClear] != sim_kernel::kNotified) {
    return pdFAIL;
  }
  task->notify_state[uxIndexToClear] = sim_kernel::kNotWaiting;
  return pdPASS;
}

uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t xTask,
                                       UBaseType_t uxIndexToClear,
                                       uint32_t ulBitsToClear) {
  Call call;
  SIM_KASSERT(call, uxIndexToClear < configTASK_NOTIFICATION_ARRAY_ENTRIES);
  Task* task = sim_kernel::CurrentTaskOrAssert(call, xTask);
  // Returns the value from before the bits were cleared.
  const uint32_t previous = task->notify_value[uxIndexToClear];
  task->notify_value[uxIndexToClear] &= ~ulBitsToClear;
  return previous;
}

// --- Port layer.

void vPortYield(void) { SCB->ICSR = SCB_ICSR_PENDSVSET_Msk; }

uint32_t ulPortRaiseBASEPRI(void) {
  const uint32_t previous = __get_BASEPRI();
  __set_BASEPRI(configMAX_SYSCALL_INTERRUPT_PRIORITY);
  return previous;
}

void vPortRaiseBASEPRI(void) { __set_BASEPRI(configMAX_SYSCALL_INTERRUPT_PRIORITY); }

void vPortSetBASEPRI(uint32_t ulNewMask) { __set_BASEPRI(ulNewMask); }

// Nesting is counted per host context. BASEPRI is raised only on the outermost entry, and the
// outermost exit sets it to 0 rather than to the value it had before.
void vPortEnterCritical(void) {
  sim_core::Context& ctx = sim_core::Current();
  if (ctx.critical_nesting == 0) {
    __set_BASEPRI(configMAX_SYSCALL_INTERRUPT_PRIORITY);
  }
  ctx.critical_nesting++;
}

void vPortExitCritical(void) {
  sim_core::Context& ctx = sim_core::Current();
  configASSERT(ctx.critical_nesting > 0);
  ctx.critical_nesting--;
  if (ctx.critical_nesting == 0) {
    __set_BASEPRI(0);
  }
}

// A non-zero IPSR means the caller runs as a handler.
BaseType_t xPortIsInsideInterrupt(void) { return __get_IPSR() != 0 ? pdTRUE : pdFALSE; }

// Counts the calls only; the tick itself comes from host time.
void xPortSysTickHandler(void) { K().tick_handler_calls++; }

// --- Simulation controls.

void sim_kernel_set_tick_offset(uint32_t offset) { K().tick_offset = offset; }

// Goes through a Call like the API calls, so calling it from a task thread passes the gate.
size_t sim_kernel_task_stack_used_bytes(TaskHandle_t task) {
  Call call;
  const Task* found = sim_kernel::LookupTask(task);
  return found == nullptr ? 0 : sim_kernel::StackUsedBytes(found);
}

size_t sim_kernel_task_host_stack_bytes(TaskHandle_t task) {
  Call call;
  const Task* found = sim_kernel::LookupTask(task);
  return found == nullptr ? 0 : found->host_stack_bytes;
}

// Reads the counter without the kernel lock.
uint32_t sim_kernel_tick_handler_calls(void) { return K().tick_handler_calls; }

}  // extern "C"

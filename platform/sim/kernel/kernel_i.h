// Private to the simulated kernel: host-side state of tasks and objects, the kernel-call guard
// and the blocking primitive every waiting call uses.
//
// All kernel state is guarded by the core's lock (sim_core::Mutex()). A kernel call from a
// thread first passes the core's gate (no other thread owns the core), and its own task's
// deletion and suspension checks; a blocked task waits on its context's condition variable and is
// woken by whoever changes what it waits for. Wakers remove the woken task from the object's wait
// list (priority order, first come first served), so every change wakes a distinct waiter.
#pragma once

#include <pthread.h>
#include <setjmp.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "FreeRTOS.h"
#include "event_groups.h"
#include "queue.h"
#include "sim_core_port.h"
#include "stream_buffer.h"
#include "task.h"
#include "timers.h"

namespace sim_kernel {

using Lock = std::unique_lock<std::mutex>;
using sim_core::Clock;
using sim_core::Deadline;

enum class Kind : uint32_t {
  kTask = 0x7a5c0001,
  kQueue = 0x7a5c0002,
  kEventGroup = 0x7a5c0003,
  kStreamBuffer = 0x7a5c0004,
  kTimer = 0x7a5c0005,
};

// Common head of every host-side object; the static storage's first word points at it.
struct Object {
  Kind kind;
  void* storage;
};

enum class WaitKind { kNone, kTimed, kForever };

struct Task;

// Tasks waiting on one side of an object.
class WaitList {
 public:
  void Add(Task* task);
  void Remove(Task* task);
  // The most urgent waiter: highest priority, then longest waiting. Null if none.
  Task* Highest() const;
  // Removes the most urgent waiter and wakes it. Returns false if there was none.
  bool WakeHighest();
  bool empty() const { return tasks_.empty(); }
  const std::vector<Task*>& tasks() const { return tasks_; }

 private:
  std::vector<Task*> tasks_;
};

enum NotifyState : uint8_t { kNotWaiting = 0, kWaitingNotification, kNotified };

struct Task : Object {
  TaskFunction_t code = nullptr;
  void* params = nullptr;
  char name[configMAX_TASK_NAME_LEN] = {};
  UBaseType_t priority = 0;
  UBaseType_t base_priority = 0;
  UBaseType_t number = 0;
  StackType_t* stack_buffer = nullptr;
  uint32_t stack_depth = 0;
  // Host stack: a guard page, then the painted stack the thread runs on.
  uint8_t* host_map = nullptr;
  size_t host_map_bytes = 0;
  uint32_t* host_stack_low = nullptr;
  size_t host_stack_bytes = 0;
  // Where the task's code starts on its host stack: the depth the task's code used is measured
  // from here (the host thread's own start-up frames above it are not the task's).
  uintptr_t code_stack_top = 0;
  pthread_t thread{};
  bool thread_created = false;
  bool thread_running = false;
  bool joined = false;
  sim_core::Context* ctx = nullptr;
  bool deleted = false;
  bool suspended = false;
  bool delay_aborted = false;
  WaitKind wait = WaitKind::kNone;
  WaitList* wait_list = nullptr;
  uint64_t wait_seq = 0;
  void* tls[configNUM_THREAD_LOCAL_STORAGE_POINTERS] = {};
  uint32_t notify_value[configTASK_NOTIFICATION_ARRAY_ENTRIES] = {};
  uint8_t notify_state[configTASK_NOTIFICATION_ARRAY_ENTRIES] = {};
  UBaseType_t mutexes_held = 0;
  configRUN_TIME_COUNTER_TYPE final_run_time = 0;
  // Event-group wait, filled by the task and completed by the setter.
  EventBits_t eg_wait_bits = 0;
  bool eg_wait_all = false;
  bool eg_clear = false;
  bool eg_done = false;
  EventBits_t eg_result = 0;
  jmp_buf exit_jump;
};

struct PendedCall {
  PendedFunction_t function;
  void* param1;
  uint32_t param2;
};

struct Timer : Object {
  const char* name = nullptr;
  TickType_t period = 0;
  bool auto_reload = false;
  void* id = nullptr;
  TimerCallbackFunction_t callback = nullptr;
  bool active = false;
  uint64_t expiry = 0;  // 64-bit tick
};

struct Kernel {
  std::atomic<bool> started{false};
  std::atomic<int64_t> start_ns{0};
  std::atomic<uint32_t> tick_offset{0};
  std::atomic<uint32_t> tick_handler_calls{0};
  std::unordered_set<const void*> objects;  // every live host object
  std::vector<Task*> tasks;                 // creation order, deleted ones included
  UBaseType_t next_task_number = 1;
  uint64_t next_wait_seq = 0;
  Task* idle = nullptr;
  Task* timer_task = nullptr;
  std::vector<Task*> to_reap;  // ended threads for the idle task to join
  // Timer task.
  std::deque<PendedCall> pended;
  WaitList pend_senders;
  std::vector<Timer*> timers;
  bool timers_changed = false;
};

Kernel& K();

// One kernel call: holds the lock, and for threads has passed the gate.
struct Call {
  Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  // Waits until this thread may run kernel code (gate, own suspension); a deleted task leaves.
  void EnterGate();

  Lock lock;
  sim_core::Context& ctx;
  Task* self;
  bool isr;
};

// Unlocks and fails configASSERT. Never returns.
[[noreturn]] void AssertFailed(Lock& lock);
#define SIM_KASSERT(call, condition)           \
  do {                                         \
    if (!(condition)) {                        \
      ::sim_kernel::AssertFailed((call).lock); \
    }                                          \
  } while (0)

// Leaves the host thread of a deleted task (longjmp to its entry). Never returns.
[[noreturn]] void ExitDeleted(Call& call);

// The 64-bit tick: whole milliseconds since the scheduler started plus the test offset.
uint64_t Tick64();
// The moment the tick count will have advanced by `ticks` from now; none for portMAX_DELAY.
Deadline DeadlineIn(TickType_t ticks);
// The moment the 64-bit tick reaches `tick`.
Clock::time_point TimeOfTick(uint64_t tick);
// Asserts that the caller may block for `ticks` (0 always may).
void CheckMayBlock(Call& call, TickType_t ticks);
// Wakes `task` out of whatever it waits for (removing it from its wait list).
void WakeTask(Task* task);

// Blocks the calling task until `ready()` (true), the deadline or an aborted delay (false). While
// waiting the task is on `list` (may be null). Leaves the thread if the task gets deleted.
template <typename Ready>
bool Wait(Call& call, WaitList* list, const Deadline& deadline, Ready ready) {
  Task* task = call.self;
  if (task == nullptr) {
    // A thread that is no task (the reset context before the scheduler, a host thread) may make
    // a blocking call that succeeds at once, but it cannot wait.
    if (ready()) {
      return true;
    }
    AssertFailed(call.lock);
  }
  for (;;) {
    if (task->deleted) {
      ExitDeleted(call);
    }
    const bool may_run = sim_core::GateOpen(call.ctx) && !task->suspended;
    if (may_run && ready()) {
      if (task->wait_list != nullptr) {
        task->wait_list->Remove(task);
      }
      task->wait = WaitKind::kNone;
      return true;
    }
    if (may_run && (task->delay_aborted || (deadline && Clock::now() >= *deadline))) {
      if (task->wait_list != nullptr) {
        task->wait_list->Remove(task);
      }
      task->wait = WaitKind::kNone;
      task->delay_aborted = false;
      return false;
    }
    if (list != nullptr && task->wait_list == nullptr) {
      list->Add(task);
    }
    task->wait = deadline ? WaitKind::kTimed : WaitKind::kForever;
    sim_core::Block(call.lock, call.ctx, task->suspended ? Deadline() : deadline);
  }
}

// Returns the live object of type T behind `handle`, or null.
template <typename T>
T* Lookup(const void* handle, Kind kind) {
  if (handle == nullptr) {
    return nullptr;
  }
  void* state = *static_cast<void* const*>(handle);
  if (K().objects.count(state) == 0) {
    return nullptr;
  }
  auto* object = static_cast<Object*>(state);
  if (object->kind != kind || object->storage != handle) {
    return nullptr;
  }
  return static_cast<T*>(object);
}

Task* LookupTask(TaskHandle_t handle);
inline TaskHandle_t HandleOf(const Task* task) {
  return task == nullptr ? nullptr : static_cast<TaskHandle_t>(task->storage);
}

// Priority inheritance of mutexes (queue.cpp calls them under the lock).
void InheritPriority(Task* holder, const Task* waiter);

// The timer task's body and the deferred-call queue (timers.cpp).
void TimerTaskMain(void* unused);
bool PendCall(Call& call, const PendedCall& pended, TickType_t ticks_to_wait);

}  // namespace sim_kernel

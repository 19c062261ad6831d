/// What the simulated kernel builds on (C++, simulation code only): the one lock that guards the
/// core model and the kernel's objects, the per-thread context with its condition variable, and
/// the ownership rules of the single core.
///
/// Lock order: the scheduler-suspension and mask ownership are states under Mutex(), so there is
/// one host lock; waits for ownership happen on the waiting context's condition variable.
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace sim_core {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

/// The emulated state of one host thread. Created on first use in each thread; lives until the
/// thread ends. Fields are guarded by Mutex() unless noted.
struct Context {
  std::condition_variable cv;  // everything this thread waits for is signalled here
  // Registers: written only by the thread itself (ipsr by the dispatcher on its own thread).
  uint32_t ipsr = 0;
  uint32_t primask = 0;
  uint32_t basepri = 0;
  bool interrupt_context = false;  // the dispatcher thread
  bool mask_counted = false;       // counted in the masked-thread count
  uint32_t sched_depth = 0;        // vTaskSuspendAll nesting
  uint32_t critical_nesting = 0;   // taskENTER_CRITICAL nesting (owned by the thread)
  void* task = nullptr;            // the kernel's task running on this thread, if any
  ~Context();
};

/// The lock of the core model and of the kernel.
std::mutex& Mutex();
/// The calling thread's context.
Context& Current();
/// True while `ctx` runs an exception handler.
inline bool InHandler(const Context& ctx) { return ctx.interrupt_context || ctx.ipsr != 0; }

/// Under Mutex(): returns true if thread `ctx` may run kernel code now: no other thread owns the
/// core (masked or scheduler suspended) and the core has not crashed under another thread.
bool GateOpen(const Context& ctx);
/// Under Mutex(): waits on ctx.cv until signalled or `deadline`. When the gate is closed for
/// `ctx` it registers as a gate waiter and waits (without deadline) for an ownership change. The
/// caller re-checks its conditions afterwards (wake-ups may be spurious).
void Block(std::unique_lock<std::mutex>& lock, Context& ctx, const Deadline& deadline);
/// Under Mutex(): waits until the gate is open for `ctx`.
void WaitGate(std::unique_lock<std::mutex>& lock, Context& ctx);
/// Under Mutex(): wakes `ctx` from Block.
inline void Wake(Context& ctx) { ctx.cv.notify_one(); }

/// Under Mutex(): suspends the scheduler for `ctx` (recursive). After the scheduler started, waits
/// until no other thread owns the core, then owns it.
void SuspendScheduler(std::unique_lock<std::mutex>& lock, Context& ctx);
/// Under Mutex(): undoes one SuspendScheduler; returns false if `ctx` had not suspended it.
bool ResumeScheduler(Context& ctx);
/// Under Mutex(): true if some thread has the scheduler suspended.
bool SchedulerSuspended();
/// Under Mutex(): true once sim_core_mark_scheduler_started was called.
bool SchedulerStarted();
/// Under Mutex(): drops everything `ctx` holds (mask, scheduler suspension): a thread that ends.
void ReleaseAll(Context& ctx);

}  // namespace sim_core

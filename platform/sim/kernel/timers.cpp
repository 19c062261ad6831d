// The timer task: software timers and deferred function calls.

#include <algorithm>

#include "kernel_i.h"

namespace sim_kernel {
namespace {

// Resolves a handle, which is the user's StaticTimer_t buffer address, to its Timer through Lookup
// with the timer kind, and asserts through the call that one was found, so every public function
// below stops at a handle that names no timer.
Timer* Get(Call& call, TimerHandle_t handle) {
  Timer* timer = Lookup<Timer>(handle, Kind::kTimer);
  SIM_KASSERT(call, timer != nullptr);
  return timer;
}

// The active timer that expires first, or null.
Timer* NextTimer() {
  // Linear scan over all timers; the strict < keeps the earlier entry on ties, so among timers
  // with equal expiry the one created first is chosen.
  Timer* next = nullptr;
  for (Timer* timer : K().timers) {
    if (timer->active && (next == nullptr || timer->expiry < next->expiry)) {
      next = timer;
    }
  }
  return next;
}

// Sets the flag that the timer task's wait condition checks and wakes that task if it has a
// context, so it recomputes which timer is due and how long to sleep.
void TimersChanged() {
  Kernel& k = K();
  k.timers_changed = true;
  if (k.timer_task != nullptr && k.timer_task->ctx != nullptr) {
    sim_core::Wake(*k.timer_task->ctx);
  }
}

}  // namespace

// Only a full queue of configTIMER_QUEUE_LENGTH entries blocks: a zero wait fails at once,
// otherwise the caller waits on pend_senders until a slot frees or the deadline passes, returning
// false on timeout.
bool PendCall(Call& call, const PendedCall& pended, TickType_t ticks_to_wait) {
  Kernel& k = K();
  if (k.pended.size() >= configTIMER_QUEUE_LENGTH) {
    if (ticks_to_wait == 0) {
      return false;
    }
    if (!Wait(call, &k.pend_senders, DeadlineIn(ticks_to_wait), [&k] {
          return k.pended.size() < configTIMER_QUEUE_LENGTH;
        })) {
      return false;
    }
  }
  k.pended.push_back(pended);
  TimersChanged();
  return true;
}

void TimerTaskMain(void*) {
  Kernel& k = K();
  for (;;) {
    Call call;
    // The flag is cleared before the next timer is chosen, so any change after this point makes
    // the wait below return and the loop choose again.
    k.timers_changed = false;
    Timer* next = NextTimer();
    const Deadline deadline = next != nullptr ? Deadline(TimeOfTick(next->expiry)) : Deadline();
    Wait(call, nullptr, deadline, [&k] { return !k.pended.empty() || k.timers_changed; });
    // Chosen again after waking, because timers may have been started, stopped or deleted during
    // the wait; a due timer always runs before any pended call.
    next = NextTimer();
    if (next != nullptr && next->expiry <= Tick64()) {
      // Example: period 10, expiry 100, woken at tick 125: the timer fires with expiry set to 110,
      // then again at 120, then 130 is in the future and the task sleeps.
      if (next->auto_reload) {
        next->expiry += next->period;  // a late timer catches up one period per call
      } else {
        next->active = false;
      }
      // Callback and handle are read while the lock is held; after the unlock the loop uses
      // neither next nor any other kernel state.
      TimerCallbackFunction_t callback = next->callback;
      auto handle = static_cast<TimerHandle_t>(next->storage);
      // The callback runs without the kernel lock, and continue starts a new Call for the next
      // pass.
      call.lock.unlock();
      callback(handle);
      continue;
    }
    if (!k.pended.empty()) {
      // Calls run in the order they were pended; freeing a slot wakes the highest waiting sender
      // in PendCall.
      const PendedCall pended = k.pended.front();
      k.pended.pop_front();
      k.pend_senders.WakeHighest();
      call.lock.unlock();
      pended.function(pended.param1, pended.param2);
    }
  }
}

}  // namespace sim_kernel

using sim_kernel::Call;
using sim_kernel::Timer;

extern "C" {

// The Timer is heap-allocated, linked from the buffer's pvSimState and added to both kernel
// registries; the same buffer may not be registered twice.
TimerHandle_t xTimerCreateStatic(const char* const pcTimerName,
                                 const TickType_t xTimerPeriodInTicks,
                                 const BaseType_t xAutoReload,
                                 void* const pvTimerID,
                                 TimerCallbackFunction_t pxCallbackFunction,
                                 StaticTimer_t* pxTimerBuffer) {
  Call call;
  SIM_KASSERT(call, pxTimerBuffer != nullptr && xTimerPeriodInTicks > 0);
  SIM_KASSERT(call, pxCallbackFunction != nullptr);
  SIM_KASSERT(call, sim_kernel::Lookup<Timer>(pxTimerBuffer, sim_kernel::Kind::kTimer) == nullptr);
  auto* timer = new Timer;
  timer->kind = sim_kernel::Kind::kTimer;
  timer->storage = pxTimerBuffer;
  timer->name = pcTimerName;
  timer->period = xTimerPeriodInTicks;
  timer->auto_reload = xAutoReload != pdFALSE;
  timer->id = pvTimerID;
  timer->callback = pxCallbackFunction;
  pxTimerBuffer->pvSimState = timer;
  sim_kernel::K().objects.insert(timer);
  sim_kernel::K().timers.push_back(timer);
  return reinterpret_cast<TimerHandle_t>(pxTimerBuffer);
}

BaseType_t xTimerGenericCommand(TimerHandle_t xTimer,
                                const BaseType_t xCommandID,
                                const TickType_t xOptionalValue,
                                BaseType_t* const pxHigherPriorityTaskWoken,
                                const TickType_t xTicksToWait) {
  (void)xTicksToWait;  // commands apply at once: the queue never fills with them
  (void)pxHigherPriorityTaskWoken;
  Call call;
  Timer* timer = sim_kernel::Get(call, xTimer);
  // Example: now 0x100000005 and xOptionalValue 0xFFFFFFFE: the low 32 bits of now minus it wrap
  // to 7, so issued is 0xFFFFFFFE.
  const uint64_t now = sim_kernel::Tick64();
  // The 64-bit tick at which the command was issued (xOptionalValue is its low 32 bits).
  const uint64_t issued =
      now - static_cast<TickType_t>(static_cast<TickType_t>(now) - xOptionalValue);
  switch (xCommandID) {
    case tmrCOMMAND_START:
    case tmrCOMMAND_START_DONT_TRACE:
    case tmrCOMMAND_RESET:
    case tmrCOMMAND_START_FROM_ISR:
    case tmrCOMMAND_RESET_FROM_ISR:
      timer->active = true;
      timer->expiry = issued + timer->period;
      break;
    case tmrCOMMAND_STOP:
    case tmrCOMMAND_STOP_FROM_ISR:
      timer->active = false;
      break;
    // Here xOptionalValue is the new period, not a tick, so expiry counts from now rather than
    // from issued.
    case tmrCOMMAND_CHANGE_PERIOD:
    case tmrCOMMAND_CHANGE_PERIOD_FROM_ISR:
      SIM_KASSERT(call, xOptionalValue > 0);
      timer->period = xOptionalValue;
      timer->active = true;
      timer->expiry = now + timer->period;
      break;
    case tmrCOMMAND_DELETE: {
      sim_kernel::Kernel& k = sim_kernel::K();
      // The find always succeeds, because creation added the timer to both k.timers and k.objects.
      k.timers.erase(std::find(k.timers.begin(), k.timers.end(), timer));
      k.objects.erase(timer);
      delete timer;
      break;
    }
    default:
      SIM_KASSERT(call, false);
  }
  // Every command, delete included, wakes the timer task; any command that gets past the asserts
  // returns pdPASS.
  sim_kernel::TimersChanged();
  return pdPASS;
}

BaseType_t xTimerIsTimerActive(TimerHandle_t xTimer) {
  Call call;
  return sim_kernel::Get(call, xTimer)->active ? pdTRUE : pdFALSE;
}

void* pvTimerGetTimerID(const TimerHandle_t xTimer) {
  Call call;
  return sim_kernel::Get(call, xTimer)->id;
}

void vTimerSetTimerID(TimerHandle_t xTimer, void* pvNewID) {
  Call call;
  sim_kernel::Get(call, xTimer)->id = pvNewID;
}

const char* pcTimerGetName(TimerHandle_t xTimer) {
  Call call;
  return sim_kernel::Get(call, xTimer)->name;
}

TickType_t xTimerGetPeriod(TimerHandle_t xTimer) {
  Call call;
  return sim_kernel::Get(call, xTimer)->period;
}

TickType_t xTimerGetExpiryTime(TimerHandle_t xTimer) {
  Call call;
  // Expiry is kept as a 64-bit tick; only its low bits of the tick type are returned.
  return static_cast<TickType_t>(sim_kernel::Get(call, xTimer)->expiry);
}

TaskHandle_t xTimerGetTimerDaemonTaskHandle(void) {
  Call call;
  return sim_kernel::HandleOf(sim_kernel::K().timer_task);
}

BaseType_t xTimerPendFunctionCall(PendedFunction_t xFunctionToPend,
                                  void* pvParameter1,
                                  uint32_t ulParameter2,
                                  TickType_t xTicksToWait) {
  Call call;
  SIM_KASSERT(call, xFunctionToPend != nullptr);
  // Checks through the call whether blocking for xTicksToWait is allowed from here.
  sim_kernel::CheckMayBlock(call, xTicksToWait);
  return sim_kernel::PendCall(call, {xFunctionToPend, pvParameter1, ulParameter2}, xTicksToWait)
             ? pdPASS
             : pdFAIL;
}

BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t xFunctionToPend,
                                         void* pvParameter1,
                                         uint32_t ulParameter2,
                                         BaseType_t* pxHigherPriorityTaskWoken) {
  Call call;
  SIM_KASSERT(call, xFunctionToPend != nullptr);
  // Never waits: a full queue fails at once, and on success the caller is always told a
  // higher-priority task was woken.
  if (!sim_kernel::PendCall(call, {xFunctionToPend, pvParameter1, ulParameter2}, 0)) {
    return pdFAIL;
  }
  if (pxHigherPriorityTaskWoken != nullptr) {
    *pxHigherPriorityTaskWoken = pdTRUE;
  }
  return pdPASS;
}

}  // extern "C"

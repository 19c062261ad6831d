// The simulated core: per-thread registers, core ownership, the NVIC, SysTick, the cycle counter
// and the interrupt context that dispatches handlers.

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_cm4.h"
#include "sim_core.h"
#include "sim_core_port.h"

extern "C" {
// The clock every nanosecond-to-cycle conversion here scales by: SysTick periods, SysTick VAL and
// the cycle counter.
uint32_t SystemCoreClock = 180000000;
DWT_Type sim_core_dwt;
CoreDebug_Type sim_core_coredebug;
// VTOR is read by the dispatcher for the handler table; SHP[] holds the system exceptions'
// priorities as NVIC_SetPriority stores them.
SCB_Type sim_core_scb;
SysTick_Type sim_core_systick;
}

namespace sim_core {

// Called once per host thread, from Current's thread_local initialiser.
bool PrepareFaultHandling();

namespace {

// How long __disable_irq waits for the core before it takes it as the crash entry would. Far
// longer than any critical section lasts, also on a busy host that holds a thread back for a
// good fraction of a second: an ordinary __disable_irq that timed out would break the mutual
// exclusion of masked sections (and freeze every other thread as if the firmware had crashed).
constexpr auto kCrashTakeOver = std::chrono::milliseconds(2000);
// Device IRQ n is exception 16 + n; SysTick is exception 15, whose priority sits in SHP[15 - 4].
constexpr uint32_t kFirstDeviceException = 16;
constexpr uint32_t kSysTickException = 15;

// Monotonic, so SysTick and cycle counts never run backwards when the wall clock is set.
int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Splits off whole seconds so the multiplication cannot overflow: ns * hz alone passes 2^64 after
// about 102 s at 180 MHz. Example: 1,500,000,000 ns at 180 MHz gives 1 * 180,000,000 + 500,000,000
// * 180,000,000 / 10^9 = 270,000,000 cycles.
uint64_t NsToCycles(uint64_t ns, uint32_t hz) {
  const uint64_t seconds = ns / 1000000000ULL;
  const uint64_t rest = ns % 1000000000ULL;
  return seconds * hz + rest * hz / 1000000000ULL;
}

// Lives on the requester's stack in sim_core_run_as_handler; the dispatcher sets done under the
// mutex and wakes the requester's cv.
struct HandlerRequest {
  uint32_t exception_number;
  void (*fn)(void*);
  void* arg;
  Context* requester;
  bool done = false;
};

// Every field is guarded by mutex: ownership, masking, the dispatcher's inputs and SysTick share
// one lock, so each check and the wait that follows it stay consistent.
struct State {
  std::mutex mutex;
  bool started = false;
  Context* owner = nullptr;      // thread that masks or has the scheduler suspended
  Context* crasher = nullptr;    // non-null in the crashed state
  Context* displaced = nullptr;  // the owner the crasher took the core from
  int masked_threads = 0;        // thread-mode contexts with interrupts masked
  // True while the interrupt context runs a handler with the mutex released; thread-mode masking
  // waits for it to clear.
  bool handler_busy = false;
  // Contexts blocked on the gate; each is woken when ownership or handler_busy changes and
  // rechecks for itself.
  std::vector<Context*> gate_waiters;

  // Interrupt context.
  bool dispatcher_started = false;
  std::condition_variable dispatcher_cv;
  // Set when the dispatcher has work but a thread masks; the last thread to unmask then wakes it.
  bool dispatcher_wants_unmask = false;
  bool irq_enabled[SIM_CORE_DEVICE_IRQ_COUNT] = {};
  bool irq_pending[SIM_CORE_DEVICE_IRQ_COUNT] = {};
  uint8_t irq_priority[SIM_CORE_DEVICE_IRQ_COUNT] = {};
  // Handler requests run in arrival order and before any interrupt, whatever its priority.
  std::deque<HandlerRequest*> requests;

  // SysTick.
  uint32_t systick_ctrl = 0;
  uint32_t systick_load = 0;
  // Start of SysTick counting; periods are counted from here and reset by enable, LOAD and VAL
  // writes.
  int64_t systick_epoch_ns = 0;
  uint64_t systick_periods = 0;       // periods accounted for (interrupts raised)
  uint64_t systick_flag_periods = 0;  // periods seen by the last CTRL read (COUNTFLAG)
  bool systick_pending = false;

  bool debugger_attached = false;
  bool halt_on_crash = false;
};

State& S() {
  static State* state = new State;  // never destroyed: threads outlive static destructors
  return *state;
}

// The cycle counter has its own leaf lock: it is read often and from everywhere.
struct CycleCounter {
  std::mutex mutex;
  uint32_t ctrl = 0;
  uint32_t demcr = 0;
  uint32_t base_value = 0;
  int64_t base_ns = 0;
  bool counting = false;

  // Frozen at base_value while not counting; otherwise the cycles since base_ns are added, the
  // 32-bit sum wrapping as CYCCNT does, about every 23.9 s at 180 MHz.
  uint32_t ValueLocked(int64_t now) const {
    if (!counting) {
      return base_value;
    }
    return base_value +
           static_cast<uint32_t>(NsToCycles(static_cast<uint64_t>(now - base_ns), SystemCoreClock));
  }
  // Folds the count so far into base_value before counting changes, so enabling or disabling never
  // makes the value jump; counting needs both DWT CYCCNTENA and DEMCR TRCENA.
  void Rebase() {
    const int64_t now = NowNs();
    base_value = ValueLocked(now);
    base_ns = now;
    counting = (ctrl & DWT_CTRL_CYCCNTENA_Msk) != 0 && (demcr & CoreDebug_DEMCR_TRCENA_Msk) != 0;
  }
};

CycleCounter& Cyc() {
  static CycleCounter* counter = new CycleCounter;
  return *counter;
}

// Any nonzero BASEPRI counts as masking, whatever its level.
bool MaskActive(const Context& ctx) { return (ctx.primask & 1U) != 0 || ctx.basepri != 0; }

void NotifyGateWaiters(State& s) {
  for (Context* waiter : s.gate_waiters) {
    waiter->cv.notify_one();
  }
}

void NotifyDispatcher(State& s) { s.dispatcher_cv.notify_one(); }

// One reload cycle is LOAD + 1 counter cycles. Example: LOAD 179,999 at 180 MHz is 180,000 cycles,
// 1,000,000 ns. Never below 1 ns, so dividing by it stays defined.
uint64_t SysTickPeriodNs(const State& s) {
  const uint64_t cycles = static_cast<uint64_t>(s.systick_load & SysTick_LOAD_RELOAD_Msk) + 1;
  const uint64_t ns = cycles * 1000000000ULL / std::max<uint32_t>(SystemCoreClock, 1);
  return std::max<uint64_t>(ns, 1);
}

// Periods of the SysTick counter completed since its epoch.
uint64_t SysTickPeriodsElapsed(const State& s, int64_t now) {
  // Zero while disabled or when now precedes the epoch.
  if ((s.systick_ctrl & SysTick_CTRL_ENABLE_Msk) == 0 || now < s.systick_epoch_ns) {
    return 0;
  }
  return static_cast<uint64_t>(now - s.systick_epoch_ns) / SysTickPeriodNs(s);
}

void RestartSysTick(State& s) {
  s.systick_epoch_ns = NowNs();
  s.systick_periods = 0;
  s.systick_flag_periods = 0;
}

void DispatcherMain();

// Starts the interrupt context lazily, once, under the mutex; the thread is detached and runs for
// the life of the process.
void EnsureDispatcher(State& s) {
  if (s.dispatcher_started) {
    return;
  }
  s.dispatcher_started = true;
  std::thread(DispatcherMain).detach();
}

// Takes ownership of the core for a thread that starts masking.
void AcquireMask(std::unique_lock<std::mutex>& lock, State& s, Context& ctx, bool bounded) {
  // Before the scheduler starts only the count is kept, which holds the dispatcher off without any
  // ownership.
  if (!s.started) {
    ctx.mask_counted = true;
    s.masked_threads++;
    return;
  }
  const Clock::time_point give_up = Clock::now() + kCrashTakeOver;
  for (;;) {
    const bool crashed_by_other = s.crasher != nullptr && s.crasher != &ctx;
    // The core is free for this thread when no other thread has crashed, no handler runs and
    // nobody else owns it.
    if (!crashed_by_other && !s.handler_busy && (s.owner == nullptr || s.owner == &ctx)) {
      break;
    }
    // Only a PRIMASK mask is bounded; after kCrashTakeOver this thread becomes the crasher and
    // remembers the owner it displaced, for DropOwnership to hand back.
    if (bounded && !crashed_by_other && Clock::now() >= give_up) {
      s.crasher = &ctx;  // the crash entry takes the core by force
      if (s.owner != &ctx) {
        s.displaced = s.owner;
      }
      break;
    }
    s.gate_waiters.push_back(&ctx);
    // While another thread has crashed the wait is unbounded: this thread gets the core only once
    // the crasher lets go.
    if (bounded && !crashed_by_other) {
      ctx.cv.wait_until(lock, give_up);
    } else {
      ctx.cv.wait(lock);
    }
    // Removed after every wake-up, timed or notified, before the loop rechecks.
    s.gate_waiters.erase(std::find(s.gate_waiters.begin(), s.gate_waiters.end(), &ctx));
  }
  s.owner = &ctx;
  ctx.mask_counted = true;
  s.masked_threads++;
}

// Gives up `ctx`'s ownership once it neither masks nor has the scheduler suspended. A crasher
// that lets go hands the core back to the owner it displaced, if that one still holds it.
void DropOwnership(State& s, Context& ctx) {
  // Still held while the mask is counted or the scheduler is suspended.
  const bool holds = ctx.mask_counted || ctx.sched_depth > 0;
  // A displaced owner that has let go itself has nothing left to be handed back.
  if (s.displaced == &ctx && !holds) {
    s.displaced = nullptr;
  }
  if (s.owner != &ctx || holds) {
    return;
  }
  s.owner = nullptr;
  if (s.crasher == &ctx) {
    s.crasher = nullptr;
    s.owner = s.displaced;
    s.displaced = nullptr;
  }
  NotifyGateWaiters(s);
}

void ReleaseMask(State& s, Context& ctx) {
  if (ctx.mask_counted) {
    ctx.mask_counted = false;
    s.masked_threads--;
  }
  DropOwnership(s, ctx);
  NotifyGateWaiters(s);
  // Wakes the dispatcher only if it has work waiting and no thread masks any more.
  if (s.dispatcher_wants_unmask && s.masked_threads == 0) {
    NotifyDispatcher(s);
  }
}

void SetMask(uint32_t primask, uint32_t basepri) {
  Context& ctx = Current();
  primask &= 1U;
  basepri &= 0xFFU;
  // In a handler the registers change without ownership: handler_busy already keeps every
  // thread-mode masker out.
  if (InHandler(ctx)) {
    ctx.primask = primask;
    ctx.basepri = basepri;
    return;
  }
  const bool was = MaskActive(ctx);
  const bool now = primask != 0 || basepri != 0;
  // No switch between masked and unmasked, e.g. BASEPRI 0x20 to 0x40: only the registers change.
  if (was == now) {
    ctx.primask = primask;
    ctx.basepri = basepri;
    return;
  }
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (now) {
    // PRIMASK is what the crash entry sets first: it must get the core in bounded time.
    AcquireMask(lock, s, ctx, primask != 0);
    // Written only after AcquireMask returns, so a thread still waiting for the core keeps its old
    // registers.
    ctx.primask = primask;
    ctx.basepri = basepri;
    return;
  }
  ctx.primask = primask;
  ctx.basepri = basepri;
  ReleaseMask(s, ctx);
}

// The most urgent thing the interrupt context may run now: a handler request, SysTick or a
// device interrupt. Returns false if there is none; `exception` and `request` describe it.
bool PickWork(State& s, uint32_t* exception, HandlerRequest** request) {
  if (!s.requests.empty()) {
    *request = s.requests.front();
    *exception = (*request)->exception_number;
    return true;
  }
  *request = nullptr;
  // 0x100 is above every 8-bit priority, so any deliverable source beats none; ties keep the
  // earlier choice, SysTick first, then the lowest IRQ number. Example: SysTick at 0xE0 and IRQ 5
  // at 0x20, both deliverable, give exception 21.
  uint32_t best_priority = 0x100;
  uint32_t best = 0;
  // A pending tick counts only with TICKINT set.
  if (s.systick_pending && (s.systick_ctrl & SysTick_CTRL_TICKINT_Msk) != 0) {
    best_priority = sim_core_scb.SHP[kSysTickException - 4];
    best = kSysTickException;
  }
  for (uint32_t irq = 0; irq < SIM_CORE_DEVICE_IRQ_COUNT; ++irq) {
    if (s.irq_pending[irq] && s.irq_enabled[irq] && s.irq_priority[irq] < best_priority) {
      best_priority = s.irq_priority[irq];
      best = kFirstDeviceException + irq;
    }
  }
  *exception = best;
  // Exception 0 is never a source, so best == 0 means nothing to run.
  return best != 0;
}

void DispatcherMain() {
  pthread_setname_np(pthread_self(), "sim-interrupts");
  Context& ctx = Current();
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  // Marks this thread as handler mode for InHandler.
  ctx.interrupt_context = true;
  for (;;) {
    const int64_t now = NowNs();
    std::optional<int64_t> next_tick_ns;
    if ((s.systick_ctrl & SysTick_CTRL_ENABLE_Msk) != 0) {
      const uint64_t periods = SysTickPeriodsElapsed(s, now);
      // Several periods missed while the core was masked collapse into one pending tick.
      if (periods > s.systick_periods) {
        s.systick_periods = periods;
        if ((s.systick_ctrl & SysTick_CTRL_TICKINT_Msk) != 0) {
          s.systick_pending = true;
        }
      }
      // Deadline of the next tick, so the wait below ends in time without any notify.
      next_tick_ns =
          s.systick_epoch_ns + static_cast<int64_t>((s.systick_periods + 1) * SysTickPeriodNs(s));
    }
    uint32_t exception = 0;
    HandlerRequest* request = nullptr;
    const bool work = PickWork(s, &exception, &request);
    // Also held off while the interrupt context itself still has PRIMASK or BASEPRI set.
    const bool masked = s.masked_threads > 0 || MaskActive(ctx);
    if (!work || masked) {
      // Tells ReleaseMask to wake this thread when the last mask goes.
      s.dispatcher_wants_unmask = work;
      if (next_tick_ns) {
        s.dispatcher_cv.wait_until(
            lock,
            Clock::now() + std::chrono::nanoseconds(std::max<int64_t>(*next_tick_ns - now, 0)));
      } else {
        s.dispatcher_cv.wait(lock);
      }
      continue;
    }
    s.dispatcher_wants_unmask = false;
    void (*fn)(void*) = nullptr;
    void* arg = nullptr;
    // Pending state is cleared before the handler runs, so a handler that pends its own source
    // again is run once more.
    if (request != nullptr) {
      s.requests.pop_front();
      fn = request->fn;
      arg = request->arg;
    } else if (exception == kSysTickException) {
      s.systick_pending = false;
    } else {
      s.irq_pending[exception - kFirstDeviceException] = false;
    }
    // handler_busy keeps thread-mode maskers out while the mutex is released, so the handler can
    // call the NVIC and other locking functions.
    s.handler_busy = true;
    lock.unlock();
    // __get_IPSR and ICSR read the running exception from here.
    ctx.ipsr = exception;
    if (request != nullptr) {
      fn(arg);
    } else {
      // Handlers come from the table VTOR points at; a null VTOR or null entry runs nothing.
      const auto* table =
          reinterpret_cast<const SimCoreVector*>(static_cast<uintptr_t>(sim_core_scb.VTOR));
      SimCoreVector handler = table != nullptr ? table[exception] : nullptr;
      if (handler != nullptr) {
        handler();
      }
    }
    ctx.ipsr = 0;
    lock.lock();
    s.handler_busy = false;
    if (request != nullptr) {
      request->done = true;
      request->requester->cv.notify_one();
    }
    // Clearing handler_busy may open the gate for waiting threads.
    NotifyGateWaiters(s);
  }
}

bool DebuggerAttached() {
  // Linux reports a tracing process's id in TracerPid; nonzero means a debugger is attached via
  // ptrace.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) {
      return std::stol(line.substr(10)) != 0;
    }
  }
  return false;
}

// Negative numbers are system exceptions, which have no slot in the irq arrays.
bool ValidDeviceIrq(IRQn_Type irqn) { return irqn >= 0 && irqn < SIM_CORE_DEVICE_IRQ_COUNT; }

// Priority 101 runs before ordinary static constructors, so VTOR already points at __Vectors when
// they run.
__attribute__((constructor(101))) void InitVectorTable() {
  sim_core_scb.VTOR = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__Vectors));
  sim_core_scb.CPUID = 0x410FC241;
  sim_core_systick.CALIB = 0x4000000 | 18000;  // NOREF, 1 ms at 18 MHz reference
}

}  // namespace

// A thread that ends while holding the core or a mask releases them, so no other thread waits for
// it forever.
Context::~Context() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  ReleaseAll(*this);
}

std::mutex& Mutex() { return S().mutex; }

Context& Current() {
  // One context per host thread, made on first use; fault handling is prepared at the same time.
  thread_local Context context;
  thread_local const bool fault_ready = PrepareFaultHandling();  // faults.cpp
  (void)fault_ready;
  return context;
}

// Open before the scheduler starts and inside handlers; closed to all but a crasher; otherwise
// open when the core is unowned or owned by ctx.
bool GateOpen(const Context& ctx) {
  const State& s = S();
  if (!s.started || InHandler(ctx)) {
    return true;
  }
  if (s.crasher != nullptr && s.crasher != &ctx) {
    return false;
  }
  return s.owner == nullptr || s.owner == &ctx;
}

void Block(std::unique_lock<std::mutex>& lock, Context& ctx, const Deadline& deadline) {
  State& s = S();
  // With the gate closed the deadline is ignored: the wait lasts until a gate change wakes ctx,
  // and callers recheck.
  if (!GateOpen(ctx)) {
    s.gate_waiters.push_back(&ctx);
    ctx.cv.wait(lock);
    s.gate_waiters.erase(std::find(s.gate_waiters.begin(), s.gate_waiters.end(), &ctx));
    return;
  }
  if (deadline) {
    ctx.cv.wait_until(lock, *deadline);
    return;
  }
  ctx.cv.wait(lock);
}

void WaitGate(std::unique_lock<std::mutex>& lock, Context& ctx) {
  while (!GateOpen(ctx)) {
    Block(lock, ctx, std::nullopt);
  }
}

// Ownership is taken only after start and in thread mode; the depth nests and ownership drops when
// it returns to zero.
void SuspendScheduler(std::unique_lock<std::mutex>& lock, Context& ctx) {
  State& s = S();
  if (s.started && !InHandler(ctx)) {
    WaitGate(lock, ctx);
    s.owner = &ctx;
  }
  ctx.sched_depth++;
}

bool ResumeScheduler(Context& ctx) {
  State& s = S();
  // An unbalanced resume returns false and changes nothing.
  if (ctx.sched_depth == 0) {
    return false;
  }
  ctx.sched_depth--;
  DropOwnership(s, ctx);
  return true;
}

bool SchedulerSuspended() {
  const State& s = S();
  // True only while the owner has the scheduler suspended, not when it merely masks.
  return s.owner != nullptr && s.owner->sched_depth > 0;
}

bool SchedulerStarted() { return S().started; }

// The caller holds the mutex; nesting and mask state are all cleared first, so DropOwnership sees
// nothing still held.
void ReleaseAll(Context& ctx) {
  State& s = S();
  ctx.sched_depth = 0;
  ctx.primask = 0;
  ctx.basepri = 0;
  ctx.critical_nesting = 0;
  ReleaseMask(s, ctx);
}

}  // namespace sim_core

using sim_core::Context;
using sim_core::Current;
using sim_core::S;
using sim_core::State;

extern "C" {

uint32_t __get_IPSR(void) { return Current().ipsr; }
// Each intrinsic keeps the other register, PRIMASK or BASEPRI, as it is.
void __disable_irq(void) { sim_core::SetMask(1, Current().basepri); }
void __enable_irq(void) { sim_core::SetMask(0, Current().basepri); }
uint32_t __get_PRIMASK(void) { return Current().primask; }
void __set_PRIMASK(uint32_t primask) { sim_core::SetMask(primask, Current().basepri); }
uint32_t __get_BASEPRI(void) { return Current().basepri; }
void __set_BASEPRI(uint32_t basepri) { sim_core::SetMask(Current().primask, basepri); }

void __set_BASEPRI_MAX(uint32_t basepri) {
  basepri &= 0xFFU;
  const uint32_t current = Current().basepri;
  // Only tightens masking: a nonzero value applies when BASEPRI is 0 or the value is lower.
  // Example: at 0x40, 0x20 applies, while 0x60 and 0 do nothing.
  if (basepri != 0 && (current == 0 || basepri < current)) {
    sim_core::SetMask(Current().primask, basepri);
  }
}

void __WFI(void) {
  // With interrupts enabled WFI is a 1 ms nap; with PRIMASK set nothing could wake the core, so it
  // ends the run as a crash.
  if ((Current().primask & 1U) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  // Flushed first because _exit skips stdio's flushing.
  fflush(stdout);
  fflush(stderr);
  bool halt;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    halt = S().halt_on_crash;
  }
  if (!halt) {
    _exit(SIM_CORE_CRASH_EXIT_STATUS);
  }
  for (;;) {
    // Halted for a debugger; pause returns only after a handled signal.
    pause();
  }
}

void __sim_core_bkpt(uint32_t value) {
  (void)value;
  // Without a tracer SIGTRAP would end the process, so the breakpoint is then ignored.
  if (sim_core::DebuggerAttached()) {
    raise(SIGTRAP);
  }
}

void NVIC_EnableIRQ(IRQn_Type irqn) {
  if (!sim_core::ValidDeviceIrq(irqn)) {
    return;
  }
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.irq_enabled[irqn] = true;
  // Enabling may make an already pending IRQ deliverable, so the dispatcher is woken.
  sim_core::EnsureDispatcher(s);
  sim_core::NotifyDispatcher(s);
}

void NVIC_DisableIRQ(IRQn_Type irqn) {
  if (!sim_core::ValidDeviceIrq(irqn)) {
    return;
  }
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Pending state is kept and is delivered once the IRQ is enabled again.
  s.irq_enabled[irqn] = false;
}

uint32_t NVIC_GetEnableIRQ(IRQn_Type irqn) {
  if (!sim_core::ValidDeviceIrq(irqn)) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().irq_enabled[irqn] ? 1 : 0;
}

void NVIC_SetPendingIRQ(IRQn_Type irqn) {
  if (!sim_core::ValidDeviceIrq(irqn)) {
    return;
  }
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.irq_pending[irqn] = true;
  sim_core::EnsureDispatcher(s);
  sim_core::NotifyDispatcher(s);
}

uint32_t NVIC_GetPendingIRQ(IRQn_Type irqn) {
  if (!sim_core::ValidDeviceIrq(irqn)) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().irq_pending[irqn] ? 1 : 0;
}

void NVIC_ClearPendingIRQ(IRQn_Type irqn) {
  if (!sim_core::ValidDeviceIrq(irqn)) {
    return;
  }
  std::lock_guard<std::mutex> lock(S().mutex);
  S().irq_pending[irqn] = false;
}

void NVIC_SetPriority(IRQn_Type irqn, uint32_t priority) {
  // Stored in the top __NVIC_PRIO_BITS bits of a byte; with 4 bits, priority 3 becomes 0x30.
  const uint8_t value = static_cast<uint8_t>((priority << (8U - __NVIC_PRIO_BITS)) & 0xFFU);
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (sim_core::ValidDeviceIrq(irqn)) {
    s.irq_priority[irqn] = value;
    return;
  }
  // System exceptions index SHP by their low four bits minus 4: SysTick_IRQn, -1, gives 15 - 4 =
  // 11, the slot PickWork reads.
  const int32_t index = static_cast<int32_t>(static_cast<uint32_t>(irqn) & 0xFU) - 4;
  if (irqn < 0 && index >= 0 && index < 12) {
    sim_core_scb.SHP[index] = value;
  }
}

uint32_t NVIC_GetPriority(IRQn_Type irqn) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (sim_core::ValidDeviceIrq(irqn)) {
    return s.irq_priority[irqn] >> (8U - __NVIC_PRIO_BITS);
  }
  const int32_t index = static_cast<int32_t>(static_cast<uint32_t>(irqn) & 0xFU) - 4;
  if (irqn < 0 && index >= 0 && index < 12) {
    return sim_core_scb.SHP[index] >> (8U - __NVIC_PRIO_BITS);
  }
  return 0;
}

void NVIC_SetPriorityGrouping(uint32_t priority_group) {
  const uint32_t aircr = sim_core_scb.AIRCR & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
  // AIRCR writes carry VECTKEY 0x5FA; the grouping is stored for reading back, while PickWork
  // compares whole priority bytes.
  sim_core_scb.AIRCR = aircr | (0x5FAUL << SCB_AIRCR_VECTKEY_Pos) |
                       ((priority_group & 7U) << SCB_AIRCR_PRIGROUP_Pos);
}

uint32_t NVIC_GetPriorityGrouping(void) {
  return (sim_core_scb.AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}

uint32_t SysTick_Config(uint32_t ticks) {
  // ticks - 1 must fit the 24-bit reload; 0 is rejected before the subtraction could wrap.
  if (ticks == 0 || ticks - 1 > SysTick_LOAD_RELOAD_Msk) {
    return 1;
  }
  sim_core_systick.LOAD = ticks - 1;
  // SysTick gets the lowest priority.
  NVIC_SetPriority(SysTick_IRQn, (1UL << __NVIC_PRIO_BITS) - 1);
  sim_core_systick.VAL = 0;
  sim_core_systick.CTRL =
      SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
  return 0;
}

// --- Register hooks.

uint32_t sim_core_dwt_ctrl_read(void) {
  std::lock_guard<std::mutex> lock(sim_core::Cyc().mutex);
  return sim_core::Cyc().ctrl;
}

void sim_core_dwt_ctrl_write(uint32_t value) {
  std::lock_guard<std::mutex> lock(sim_core::Cyc().mutex);
  sim_core::Cyc().ctrl = value;
  // Rebased because the write may start or stop counting.
  sim_core::Cyc().Rebase();
}

uint32_t sim_core_dwt_cyccnt_read(void) {
  std::lock_guard<std::mutex> lock(sim_core::Cyc().mutex);
  return sim_core::Cyc().ValueLocked(sim_core::NowNs());
}

void sim_core_dwt_cyccnt_write(uint32_t value) {
  std::lock_guard<std::mutex> lock(sim_core::Cyc().mutex);
  // Restarts the count from value without changing whether it counts.
  sim_core::Cyc().base_value = value;
  sim_core::Cyc().base_ns = sim_core::NowNs();
}

uint32_t sim_core_demcr_read(void) {
  std::lock_guard<std::mutex> lock(sim_core::Cyc().mutex);
  return sim_core::Cyc().demcr;
}

void sim_core_demcr_write(uint32_t value) {
  std::lock_guard<std::mutex> lock(sim_core::Cyc().mutex);
  sim_core::Cyc().demcr = value;
  sim_core::Cyc().Rebase();
}

uint32_t sim_core_dhcsr_read(void) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // C_DEBUGEN follows sim_core_set_debugger_attached, not the TracerPid check used for
  // breakpoints.
  return S().debugger_attached ? CoreDebug_DHCSR_C_DEBUGEN_Msk : 0;
}

// Writes are ignored.
void sim_core_dhcsr_write(uint32_t value) { (void)value; }

uint32_t sim_core_icsr_read(void) {
  // VECTACTIVE is the calling thread's own IPSR: 0 in thread mode.
  uint32_t value = Current().ipsr & SCB_ICSR_VECTACTIVE_Msk;
  std::lock_guard<std::mutex> lock(S().mutex);
  if (S().systick_pending) {
    value |= SCB_ICSR_PENDSTSET_Msk;
  }
  return value;
}

void sim_core_icsr_write(uint32_t value) {
  // Pends SysTick even without TICKINT, but PickWork runs it only with TICKINT set.
  if ((value & SCB_ICSR_PENDSTSET_Msk) != 0) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.systick_pending = true;
    sim_core::EnsureDispatcher(s);
    sim_core::NotifyDispatcher(s);
  }
  if ((value & SCB_ICSR_PENDSTCLR_Msk) != 0) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().systick_pending = false;
  }
  if ((value & SCB_ICSR_PENDSVSET_Msk) != 0) {
    // A context switch request: tasks are host threads, so this is a yield.
    std::this_thread::yield();
  }
}

uint32_t sim_core_systick_ctrl_read(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t value = s.systick_ctrl;
  const uint64_t periods = sim_core::SysTickPeriodsElapsed(s, sim_core::NowNs());
  // COUNTFLAG reads 1 when a period has elapsed since the last read, and that read clears it.
  if (periods > s.systick_flag_periods) {
    value |= SysTick_CTRL_COUNTFLAG_Msk;
    s.systick_flag_periods = periods;
  }
  return value;
}

void sim_core_systick_ctrl_write(uint32_t value) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const bool was_enabled = (s.systick_ctrl & SysTick_CTRL_ENABLE_Msk) != 0;
  // Only ENABLE, TICKINT and CLKSOURCE are kept; counting restarts only on a 0-to-1 change of
  // ENABLE.
  s.systick_ctrl =
      value & (SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk);
  if (!was_enabled && (value & SysTick_CTRL_ENABLE_Msk) != 0) {
    sim_core::RestartSysTick(s);
  }
  if ((value & SysTick_CTRL_ENABLE_Msk) != 0) {
    sim_core::EnsureDispatcher(s);
  }
  // Clearing TICKINT drops a pending tick.
  if ((value & SysTick_CTRL_TICKINT_Msk) == 0) {
    s.systick_pending = false;
  }
  // Always woken: the period, enable or interrupt setting may have changed.
  sim_core::NotifyDispatcher(s);
}

uint32_t sim_core_systick_load_read(void) {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().systick_load;
}

void sim_core_systick_load_write(uint32_t value) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.systick_load = value & SysTick_LOAD_RELOAD_Msk;
  // A new LOAD restarts the counter and its periods.
  sim_core::RestartSysTick(s);
  sim_core::NotifyDispatcher(s);
}

uint32_t sim_core_systick_val_read(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if ((s.systick_ctrl & SysTick_CTRL_ENABLE_Msk) == 0) {
    return 0;
  }
  const int64_t elapsed = sim_core::NowNs() - s.systick_epoch_ns;
  const uint64_t cycles =
      sim_core::NsToCycles(static_cast<uint64_t>(std::max<int64_t>(elapsed, 0)), SystemCoreClock);
  const uint64_t reload = static_cast<uint64_t>(s.systick_load) + 1;
  // Counts down from LOAD. Example: LOAD 179,999, 250 µs after the epoch at 180 MHz is 45,000
  // cycles, so VAL is 179,999 - 45,000 = 134,999.
  return static_cast<uint32_t>(s.systick_load - cycles % reload);
}

void sim_core_systick_val_write(uint32_t value) {
  (void)value;  // any write clears the counter
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  sim_core::RestartSysTick(s);
  sim_core::NotifyDispatcher(s);
}

// --- Simulation controls.

void sim_core_run_as_handler(uint32_t exception_number, void (*fn)(void*), void* arg) {
  Context& ctx = Current();
  // Misuse aborts: called from a handler, with a mask the dispatcher would wait on forever,
  // exception 0 or out of range, or no function.
  if (sim_core::InHandler(ctx) || sim_core::MaskActive(ctx) || exception_number == 0 ||
      exception_number >= SIM_CORE_VECTOR_COUNT || fn == nullptr) {
    fprintf(stderr, "sim_core_run_as_handler: misuse (exception %u)\n", exception_number);
    abort();
  }
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  // Stays on this stack; it remains valid because this call returns only after done is set.
  sim_core::HandlerRequest request{exception_number, fn, arg, &ctx};
  s.requests.push_back(&request);
  sim_core::EnsureDispatcher(s);
  sim_core::NotifyDispatcher(s);
  // Looped against spurious wake-ups and other notifies of ctx.cv.
  while (!request.done) {
    ctx.cv.wait(lock);
  }
}

void sim_core_set_debugger_attached(bool attached) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().debugger_attached = attached;
}

void sim_core_set_halt_on_crash(bool halt) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().halt_on_crash = halt;
}

void sim_core_mark_scheduler_started(void) {
  Context& ctx = Current();
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The starting thread's mask from before start is dropped, so ownership begins clean once
  // started is set.
  if (!sim_core::InHandler(ctx)) {
    ctx.primask = 0;
    ctx.basepri = 0;
    ctx.critical_nesting = 0;
    sim_core::ReleaseMask(s, ctx);
  }
  s.started = true;
}

bool sim_core_is_crashed(void) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // Crashed from the moment a PRIMASK wait takes the core by force until that crasher lets go.
  return S().crasher != nullptr;
}

uint64_t sim_core_ns_to_cycles(uint64_t ns) { return sim_core::NsToCycles(ns, SystemCoreClock); }

}  // extern "C"

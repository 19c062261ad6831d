// Processor faults of the simulated core. A firmware context (a kernel task, the interrupt
// context, or the main thread) that faults on the host takes the fault exception the chip would
// take, on its own thread, in handler mode:
//
// - SIGSEGV below 0x100000 (the null page the firmware's MPU set-up keeps unmapped): memory
//   management fault, data access violation with MMFAR valid (an instruction fetch there: the
//   instruction access violation, without MMFAR);
// - SIGSEGV on a mapped page without access (a stack guard page): memory management fault with
//   MMFAR valid;
// - SIGSEGV on an unmapped address above it, or SIGBUS: bus fault, precise data access, BFAR
//   valid; a general-protection fault (address unknown): memory management fault without MMFAR;
// - SIGFPE from an integer division: usage fault, division by zero. The chip only traps it with
//   SCB->CCR DIV_0_TRP set and otherwise yields 0; the host cannot continue past the division,
//   so it traps regardless;
// - SIGILL: usage fault, undefined instruction.
//
// SCB->CFSR, MMFAR and BFAR are set as the chip sets them. A configurable fault that is not
// enabled in SCB->SHCSR, or that hits a context with PRIMASK set or inside a fault handler,
// escalates to the hard fault (HFSR FORCED); a fault inside the hard fault or NMI handler is a
// lock-up and ends the process. Before the handler runs the faulting thread takes the core, so
// no other thread or handler runs during the report. The handler comes from the vector table;
// if it returns, the faulting instruction cannot be resumed and the process ends with
// SIM_CORE_CRASH_EXIT_STATUS. Faults of the simulation's own threads keep the host's default
// action.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <mutex>

#include "core_cm4.h"
#include "sim_core.h"
#include "sim_core_port.h"

namespace sim_core {
namespace {

constexpr uint32_t kNmi = 2;
constexpr uint32_t kHardFault = 3;
constexpr uint32_t kMemManage = 4;
constexpr uint32_t kBusFault = 5;
constexpr uint32_t kUsageFault = 6;

constexpr uint32_t kCfsrInstructionAccess = 1U << 0;
constexpr uint32_t kCfsrDataAccess = 1U << 1;
constexpr uint32_t kCfsrMmAddressValid = 1U << 7;
constexpr uint32_t kCfsrBusPrecise = 1U << 9;
constexpr uint32_t kCfsrBusAddressValid = 1U << 15;
constexpr uint32_t kCfsrUndefinedInstruction = 1U << 16;
constexpr uint32_t kCfsrUnaligned = 1U << 24;
constexpr uint32_t kCfsrDivideByZero = 1U << 25;

constexpr uintptr_t kNullRegionEnd = 0x100000;
constexpr size_t kAltStackBytes = 64 * 1024;
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

struct Fault {
  uint32_t exception;
  uint32_t cfsr;
  uint32_t address;
};

// The per-thread stack fault handlers run on, so that a stack overflow can still be reported.
struct AltStack {
  void* memory = nullptr;
  AltStack() {
    memory = malloc(kAltStackBytes);
    if (memory == nullptr) {
      return;
    }
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kAltStackBytes;
    sigaltstack(&stack, nullptr);
  }
  ~AltStack() {
    if (memory == nullptr) {
      return;
    }
    stack_t stack{};
    stack.ss_flags = SS_DISABLE;
    sigaltstack(&stack, nullptr);
    free(memory);
  }
};

bool FirmwareContext(const Context& ctx) {
  return ctx.task != nullptr || InHandler(ctx) || syscall(SYS_gettid) == getpid();
}

bool InstructionFetch(const siginfo_t* info, const void* ucontext) {
#if defined(__i386__)
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]) ==
         reinterpret_cast<uintptr_t>(info->si_addr);
#else
  (void)info;
  (void)ucontext;
  return false;
#endif
}

Fault Classify(int sig, const siginfo_t* info, const void* ucontext) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  const uint32_t address32 = static_cast<uint32_t>(address);
  switch (sig) {
    case SIGSEGV:
      if (info->si_code != SEGV_MAPERR && info->si_code != SEGV_ACCERR) {
        return Fault{kMemManage, kCfsrDataAccess, 0};
      }
      if (InstructionFetch(info, ucontext)) {
        return Fault{kMemManage, kCfsrInstructionAccess, 0};
      }
      if (address < kNullRegionEnd || info->si_code == SEGV_ACCERR) {
        return Fault{kMemManage, kCfsrDataAccess | kCfsrMmAddressValid, address32};
      }
      return Fault{kBusFault, kCfsrBusPrecise | kCfsrBusAddressValid, address32};
    case SIGBUS:
      if (info->si_code == BUS_ADRALN) {
        return Fault{kUsageFault, kCfsrUnaligned, 0};
      }
      return Fault{kBusFault, kCfsrBusPrecise | kCfsrBusAddressValid, address32};
    case SIGFPE:
      if (info->si_code == FPE_INTDIV || info->si_code == FPE_INTOVF) {
        return Fault{kUsageFault, kCfsrDivideByZero, 0};
      }
      return Fault{kHardFault, 0, 0};
    default:
      return Fault{kUsageFault, kCfsrUndefinedInstruction, 0};
  }
}

uint32_t EnableBit(uint32_t exception) {
  switch (exception) {
    case kMemManage:
      return SCB_SHCSR_MEMFAULTENA_Msk;
    case kBusFault:
      return SCB_SHCSR_BUSFAULTENA_Msk;
    case kUsageFault:
      return SCB_SHCSR_USGFAULTENA_Msk;
    default:
      return 0;
  }
}

[[noreturn]] void LockUp(const char* why, uint32_t exception) {
  fprintf(stderr, "sim_core: lock-up: %s (exception %u)\n", why, exception);
  fflush(stdout);
  fflush(stderr);
  _exit(SIM_CORE_CRASH_EXIT_STATUS);
}

void OnFault(int sig, siginfo_t* info, void* ucontext) {
  Context& ctx = Current();
  if (!FirmwareContext(ctx)) {
    signal(sig, SIG_DFL);  // the simulation's own bug: the faulting instruction runs again
    return;
  }
  const Fault fault = Classify(sig, info, ucontext);
  uint32_t exception = fault.exception;
  const bool in_fault_handler = ctx.ipsr >= kNmi && ctx.ipsr <= kUsageFault;
  if (ctx.ipsr == kHardFault || ctx.ipsr == kNmi) {
    LockUp("fault in the hard fault or NMI handler", ctx.ipsr);
  }
  if (exception != kHardFault && ((sim_core_scb.SHCSR & EnableBit(exception)) == 0 ||
                                  (ctx.primask & 1U) != 0 || in_fault_handler)) {
    exception = kHardFault;
  }
  if (exception == kHardFault) {
    sim_core_scb.HFSR = sim_core_scb.HFSR | SCB_HFSR_FORCED_Msk;
  }
  sim_core_scb.CFSR = sim_core_scb.CFSR | fault.cfsr;
  if ((fault.cfsr & kCfsrMmAddressValid) != 0) {
    sim_core_scb.MMFAR = fault.address;
  }
  if ((fault.cfsr & kCfsrBusAddressValid) != 0) {
    sim_core_scb.BFAR = fault.address;
  }
  if (!InHandler(ctx)) {
    __disable_irq();  // the fault pre-empts everything: the faulting thread takes the core
  }
  ctx.ipsr = exception;
  const auto* table =
      reinterpret_cast<const SimCoreVector*>(static_cast<uintptr_t>(sim_core_scb.VTOR));
  SimCoreVector handler = table != nullptr ? table[exception] : nullptr;
  if (handler != nullptr) {
    handler();
  }
  LockUp("the fault handler returned", exception);
}

void InstallHandlers() {
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kFaultSignals) {
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace

// Installs the fault handlers (once per process) and the calling thread's fault stack. Called
// when a thread first uses the core model. Returns true.
bool PrepareFaultHandling() {
  static std::once_flag once;
  std::call_once(once, InstallHandlers);
  thread_local AltStack alt_stack;
  return alt_stack.memory != nullptr;
}

}  // namespace sim_core

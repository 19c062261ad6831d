/// The simulated Cortex-M4F core: CMSIS-style intrinsics, core registers (DWT, CoreDebug, SCB,
/// SysTick) and the NVIC, emulated per host thread ("context").
///
/// Every host thread is a context of its own: it has its own IPSR, PRIMASK and BASEPRI. Thread
/// mode is IPSR 0; the interrupt context (one host thread owned by this model) runs exception
/// handlers one at a time with IPSR = exception number (IRQn + 16). Handlers come from the
/// vector table SCB->VTOR points to (`__Vectors` at reset).
///
/// Masking (PRIMASK set or BASEPRI non-zero) by a thread once the scheduler runs means that thread
/// owns the core: no handler runs and no other thread masks or suspends the scheduler until it
/// unmasks. Any non-zero BASEPRI masks every interrupt (the exact priority comparison is not
/// modelled: every interrupt of the firmware is kernel-aware). Before the scheduler starts,
/// masking only sets the register and holds off handlers.
///
/// Everything here may be called from any context, including interrupt handlers. The register
/// blocks (DWT, CoreDebug, SCB, SysTick) are available to C++ only: their reactive fields are
/// proxy objects whose reads and writes reach the model.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define __NVIC_PRIO_BITS 6
#define __FPU_PRESENT 1
#define __MPU_PRESENT 1
#define __Vendor_SysTickConfig 0

/// Interrupt numbers: the core exceptions are negative, device interrupts are 0..95 (a device
/// header names them).
typedef int32_t IRQn_Type;
enum {
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
};

/// Number of device interrupts the NVIC model has.
#define SIM_CORE_DEVICE_IRQ_COUNT 96

/// Core clock in Hz (180 MHz after the firmware's clock set-up, and from reset in the model).
/// The cycle counter and SysTick count at this rate.
extern uint32_t SystemCoreClock;

/// Returns the calling context's exception number: 0 in thread mode.
uint32_t __get_IPSR(void);
/// Sets PRIMASK for the calling context. From a thread this waits until it owns the core (see the
/// top of this file); if that takes longer than about 2 s (another thread stuck in a critical
/// section while this one crashes) it takes the core anyway and the core enters the crashed
/// state, in which every other thread's masking and kernel calls block for ever.
void __disable_irq(void);
/// Clears PRIMASK for the calling context; releases the core when BASEPRI is 0 too.
void __enable_irq(void);
/// Returns the calling context's PRIMASK (0 or 1).
uint32_t __get_PRIMASK(void);
/// Sets the calling context's PRIMASK (bit 0 only), with the ownership rules of __disable_irq.
void __set_PRIMASK(uint32_t primask);
/// Returns the calling context's BASEPRI.
uint32_t __get_BASEPRI(void);
/// Sets the calling context's BASEPRI (8 bits). Non-zero masks; waits without bound for the core.
void __set_BASEPRI(uint32_t basepri);
/// Raises BASEPRI: sets it to `basepri` if that is non-zero and more urgent than the current one.
void __set_BASEPRI_MAX(uint32_t basepri);

/// Barriers are full fences on the host.
static inline void __DSB(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static inline void __ISB(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static inline void __DMB(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static inline void __NOP(void) { __asm__ volatile("nop"); }

/// Waits for an interrupt. With PRIMASK set by the caller this is the firmware's final halt after
/// a crash report: flushes stdout and stderr and exits the process with
/// SIM_CORE_CRASH_EXIT_STATUS, or blocks the caller for ever when halt-on-crash is set. Otherwise
/// sleeps about a millisecond.
void __WFI(void);
/// Breakpoint: raises SIGTRAP when a host debugger is attached, else does nothing.
void __sim_core_bkpt(uint32_t value);
#define __BKPT(value) __sim_core_bkpt((uint32_t)(value))

/// Enables device interrupt `irqn` (0..95; others are ignored).
void NVIC_EnableIRQ(IRQn_Type irqn);
/// Disables device interrupt `irqn`; a pending request stays pending.
void NVIC_DisableIRQ(IRQn_Type irqn);
/// Returns 1 if device interrupt `irqn` is enabled, else 0.
uint32_t NVIC_GetEnableIRQ(IRQn_Type irqn);
/// Marks device interrupt `irqn` pending, from any thread or handler (device models raise their
/// interrupts this way). It runs on the interrupt context once enabled and unmasked.
void NVIC_SetPendingIRQ(IRQn_Type irqn);
/// Returns 1 if device interrupt `irqn` is pending, else 0.
uint32_t NVIC_GetPendingIRQ(IRQn_Type irqn);
/// Clears a pending request of device interrupt `irqn`.
void NVIC_ClearPendingIRQ(IRQn_Type irqn);
/// Sets the priority (0 = most urgent .. 63) of a device interrupt or of a core exception
/// (negative IRQn: SCB->SHP). Stored shifted left by 8 - __NVIC_PRIO_BITS, as on the chip.
void NVIC_SetPriority(IRQn_Type irqn, uint32_t priority);
/// Returns the priority set with NVIC_SetPriority (unshifted).
uint32_t NVIC_GetPriority(IRQn_Type irqn);
/// Sets the priority grouping (SCB->AIRCR PRIGROUP, 0..7).
void NVIC_SetPriorityGrouping(uint32_t priority_group);
/// Returns the priority grouping (SCB->AIRCR PRIGROUP).
uint32_t NVIC_GetPriorityGrouping(void);
/// Programs SysTick for an interrupt every `ticks` core cycles (CMSIS SysTick_Config). Returns 0,
/// or 1 when `ticks` does not fit the 24-bit reload register.
uint32_t SysTick_Config(uint32_t ticks);

/// Returns the priority value for `preempt_priority` and `sub_priority` under `priority_group`.
static inline uint32_t NVIC_EncodePriority(uint32_t priority_group,
                                           uint32_t preempt_priority,
                                           uint32_t sub_priority) {
  const uint32_t group = priority_group & 7U;
  const uint32_t preempt_bits =
      ((7U - group) > (uint32_t)__NVIC_PRIO_BITS) ? (uint32_t)__NVIC_PRIO_BITS : (7U - group);
  const uint32_t sub_bits =
      ((group + (uint32_t)__NVIC_PRIO_BITS) < 7U) ? 0U : (group - 7U + (uint32_t)__NVIC_PRIO_BITS);
  return ((preempt_priority & ((1UL << preempt_bits) - 1UL)) << sub_bits) |
         (sub_priority & ((1UL << sub_bits) - 1UL));
}

/// Splits `priority` into its preempt and sub priorities under `priority_group`.
static inline void NVIC_DecodePriority(uint32_t priority,
                                       uint32_t priority_group,
                                       uint32_t* preempt_priority,
                                       uint32_t* sub_priority) {
  const uint32_t group = priority_group & 7U;
  const uint32_t preempt_bits =
      ((7U - group) > (uint32_t)__NVIC_PRIO_BITS) ? (uint32_t)__NVIC_PRIO_BITS : (7U - group);
  const uint32_t sub_bits =
      ((group + (uint32_t)__NVIC_PRIO_BITS) < 7U) ? 0U : (group - 7U + (uint32_t)__NVIC_PRIO_BITS);
  *preempt_priority = (priority >> sub_bits) & ((1UL << preempt_bits) - 1UL);
  *sub_priority = priority & ((1UL << sub_bits) - 1UL);
}

/// Crash-entry extension: fills r0..r11 and lr as this core models them: the caller's x86
/// general registers eax, ebx, ecx, edx, esi, edi, ebp, esp in r0..r7, zero in r8..r11, and the
/// caller's return address as lr. Always inlined so that the values are the caller's.
static inline __attribute__((always_inline)) void __get_core_registers(volatile uint32_t regs[13]) {
#if defined(__i386__)
  __asm__ volatile(
      "movl %%eax, 0(%0)\n\t"
      "movl %%ebx, 4(%0)\n\t"
      "movl %%ecx, 8(%0)\n\t"
      "movl %%edx, 12(%0)\n\t"
      "movl %%esi, 16(%0)\n\t"
      "movl %%edi, 20(%0)\n\t"
      "movl %%ebp, 24(%0)\n\t"
      "movl %%esp, 28(%0)\n\t"
      :
      : "r"(regs)
      : "memory");
#else
  for (int i = 0; i < 8; ++i) {
    regs[i] = 0;
  }
#endif
  for (int i = 8; i < 12; ++i) {
    regs[i] = 0;
  }
  regs[12] = (uint32_t)(uintptr_t)__builtin_return_address(0);
}

/// The vector table of the start-up file: 16 core entries and 96 device interrupt handlers.
#define SIM_CORE_VECTOR_COUNT (16 + SIM_CORE_DEVICE_IRQ_COUNT)
typedef void (*SimCoreVector)(void);
extern const SimCoreVector __Vectors[SIM_CORE_VECTOR_COUNT];

// Register read/write hooks behind the proxy fields below.
uint32_t sim_core_dwt_ctrl_read(void);
void sim_core_dwt_ctrl_write(uint32_t value);
uint32_t sim_core_dwt_cyccnt_read(void);
void sim_core_dwt_cyccnt_write(uint32_t value);
uint32_t sim_core_demcr_read(void);
void sim_core_demcr_write(uint32_t value);
uint32_t sim_core_dhcsr_read(void);
void sim_core_dhcsr_write(uint32_t value);
uint32_t sim_core_icsr_read(void);
void sim_core_icsr_write(uint32_t value);
uint32_t sim_core_systick_ctrl_read(void);
void sim_core_systick_ctrl_write(uint32_t value);
uint32_t sim_core_systick_load_read(void);
void sim_core_systick_load_write(uint32_t value);
uint32_t sim_core_systick_val_read(void);
void sim_core_systick_val_write(uint32_t value);

#ifdef __cplusplus
}  // extern "C"

namespace sim_core {

/// A 32-bit register whose reads and writes call into the model.
template <uint32_t (*Read)(), void (*Write)(uint32_t)>
class Register {
 public:
  operator uint32_t() const { return Read(); }
  Register& operator=(uint32_t value) {
    Write(value);
    return *this;
  }
  Register& operator=(const Register& other) {
    Write(static_cast<uint32_t>(other));
    return *this;
  }
  Register& operator|=(uint32_t value) { return *this = Read() | value; }
  Register& operator&=(uint32_t value) { return *this = Read() & value; }
  Register& operator^=(uint32_t value) { return *this = Read() ^ value; }
  Register& operator+=(uint32_t value) { return *this = Read() + value; }
  Register& operator-=(uint32_t value) { return *this = Read() - value; }
};

}  // namespace sim_core

typedef struct {
  sim_core::Register<sim_core_dwt_ctrl_read, sim_core_dwt_ctrl_write> CTRL;
  sim_core::Register<sim_core_dwt_cyccnt_read, sim_core_dwt_cyccnt_write> CYCCNT;
} DWT_Type;

typedef struct {
  sim_core::Register<sim_core_dhcsr_read, sim_core_dhcsr_write> DHCSR;
  volatile uint32_t DCRSR;
  volatile uint32_t DCRDR;
  sim_core::Register<sim_core_demcr_read, sim_core_demcr_write> DEMCR;
} CoreDebug_Type;

typedef struct {
  volatile uint32_t CPUID;
  sim_core::Register<sim_core_icsr_read, sim_core_icsr_write> ICSR;
  volatile uint32_t VTOR;
  volatile uint32_t AIRCR;
  volatile uint32_t SCR;
  volatile uint32_t CCR;
  volatile uint8_t SHP[12];
  volatile uint32_t SHCSR;
  volatile uint32_t CFSR;
  volatile uint32_t HFSR;
  volatile uint32_t DFSR;
  volatile uint32_t MMFAR;
  volatile uint32_t BFAR;
  volatile uint32_t AFSR;
  volatile uint32_t CPACR;
} SCB_Type;

typedef struct {
  sim_core::Register<sim_core_systick_ctrl_read, sim_core_systick_ctrl_write> CTRL;
  sim_core::Register<sim_core_systick_load_read, sim_core_systick_load_write> LOAD;
  sim_core::Register<sim_core_systick_val_read, sim_core_systick_val_write> VAL;
  volatile uint32_t CALIB;
} SysTick_Type;

extern "C" {
extern DWT_Type sim_core_dwt;
extern CoreDebug_Type sim_core_coredebug;
extern SCB_Type sim_core_scb;
extern SysTick_Type sim_core_systick;
}

#define DWT (&sim_core_dwt)
#define CoreDebug (&sim_core_coredebug)
#define SCB (&sim_core_scb)
#define SysTick (&sim_core_systick)

#endif  // __cplusplus

// Register bits (CMSIS names).
#define DWT_CTRL_CYCCNTENA_Pos 0U
#define DWT_CTRL_CYCCNTENA_Msk (1UL << DWT_CTRL_CYCCNTENA_Pos)
#define CoreDebug_DEMCR_TRCENA_Pos 24U
#define CoreDebug_DEMCR_TRCENA_Msk (1UL << CoreDebug_DEMCR_TRCENA_Pos)
#define CoreDebug_DHCSR_C_DEBUGEN_Pos 0U
#define CoreDebug_DHCSR_C_DEBUGEN_Msk (1UL << CoreDebug_DHCSR_C_DEBUGEN_Pos)
#define SCB_ICSR_NMIPENDSET_Msk (1UL << 31U)
#define SCB_ICSR_PENDSVSET_Pos 28U
#define SCB_ICSR_PENDSVSET_Msk (1UL << SCB_ICSR_PENDSVSET_Pos)
#define SCB_ICSR_PENDSVCLR_Msk (1UL << 27U)
#define SCB_ICSR_PENDSTSET_Pos 26U
#define SCB_ICSR_PENDSTSET_Msk (1UL << SCB_ICSR_PENDSTSET_Pos)
#define SCB_ICSR_PENDSTCLR_Msk (1UL << 25U)
#define SCB_ICSR_VECTACTIVE_Pos 0U
#define SCB_ICSR_VECTACTIVE_Msk 0x1FFUL
#define SCB_AIRCR_VECTKEY_Pos 16U
#define SCB_AIRCR_VECTKEY_Msk (0xFFFFUL << SCB_AIRCR_VECTKEY_Pos)
#define SCB_AIRCR_PRIGROUP_Pos 8U
#define SCB_AIRCR_PRIGROUP_Msk (7UL << SCB_AIRCR_PRIGROUP_Pos)
#define SCB_AIRCR_SYSRESETREQ_Msk (1UL << 2U)
#define SCB_CCR_DIV_0_TRP_Msk (1UL << 4U)
#define SCB_CCR_UNALIGN_TRP_Msk (1UL << 3U)
#define SCB_SHCSR_USGFAULTENA_Msk (1UL << 18U)
#define SCB_SHCSR_BUSFAULTENA_Msk (1UL << 17U)
#define SCB_SHCSR_MEMFAULTENA_Msk (1UL << 16U)
#define SCB_CFSR_MMARVALID_Msk (1UL << 7U)
#define SCB_CFSR_BFARVALID_Msk (1UL << 15U)
#define SCB_CFSR_DIVBYZERO_Msk (1UL << 25U)
#define SCB_CFSR_UNALIGNED_Msk (1UL << 24U)
#define SCB_HFSR_FORCED_Msk (1UL << 30U)
#define SysTick_CTRL_COUNTFLAG_Pos 16U
#define SysTick_CTRL_COUNTFLAG_Msk (1UL << SysTick_CTRL_COUNTFLAG_Pos)
#define SysTick_CTRL_CLKSOURCE_Msk (1UL << 2U)
#define SysTick_CTRL_TICKINT_Msk (1UL << 1U)
#define SysTick_CTRL_ENABLE_Msk (1UL << 0U)
#define SysTick_LOAD_RELOAD_Msk 0xFFFFFFUL
#define SysTick_VAL_CURRENT_Msk 0xFFFFFFUL

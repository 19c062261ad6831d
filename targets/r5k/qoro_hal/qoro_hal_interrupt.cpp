// Replaceable interrupt routines, time-in-interrupt accounting and exception names.
#include "qoro_hal/qoro_hal_interrupt.h"

#include <core_cm4.h>
#include <stddef.h>

#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "qoro_hal/qoro_hal_os.h"

namespace {

constexpr const char* kTag = "QoroHalInterrupt";

// One slot of the routine table: the routine and the pointer handed back to it on each dispatch;
// both are null while the slot is free.
struct QoroHalInterruptISRPair {
  QoroHalInterruptISR isr;
  void* context;
};

// The module's shared state: the routine slots, indexed by QoroHalInterruptId, and the running
// cycle total.
struct QoroHalIterrupt {
  QoroHalInterruptISRPair isr[QoroHalInterruptIdMax];
  // Cycles spent in dispatched routines and in the system tick, wrapping modulo 2^32; volatile
  // because handlers add to it and qoro_hal_interrupt_get_time_in_isr_total reads it from outside.
  volatile uint32_t counter_time_in_isr_total;
};

QoroHalIterrupt qoro_hal_interrupt;

// Interrupt number behind each slot, in QoroHalInterruptId order: slots 0 to 3 are interrupts 2 to
// 5 and slot 4 is 49; adding 16 gives exceptions 18 to 21 (TIMER0 to TIMER3) and 65 (QEI) in
// kExceptionNames.
constexpr IRQn_Type qoro_hal_interrupt_irqn[QoroHalInterruptIdMax] = {
    static_cast<IRQn_Type>(2),
    static_cast<IRQn_Type>(3),
    static_cast<IRQn_Type>(4),
    static_cast<IRQn_Type>(5),
    static_cast<IRQn_Type>(49),
};

// System handler control and state bits that enable the MemManage, bus and usage fault exceptions;
// while they are clear those faults escalate to HardFault.
constexpr uint32_t kShcsrMemFaultEnable = 1U << 16;
constexpr uint32_t kShcsrBusFaultEnable = 1U << 17;
constexpr uint32_t kShcsrUsageFaultEnable = 1U << 18;
// Makes integer division by zero raise a usage fault instead of quietly yielding 0.
constexpr uint32_t kCcrDivideByZeroTrap = 1U << 4;

// Configurable fault status register (CFSR) bits.
constexpr uint32_t kCfsrMmStackingError = 1U << 4;
constexpr uint32_t kCfsrMmAddressValid = 1U << 7;
constexpr uint32_t kCfsrBusInstruction = 1U << 8;
constexpr uint32_t kCfsrBusPrecise = 1U << 9;
constexpr uint32_t kCfsrBusImprecise = 1U << 10;
constexpr uint32_t kCfsrBusUnstacking = 1U << 11;
constexpr uint32_t kCfsrBusStacking = 1U << 12;
constexpr uint32_t kCfsrBusLazyStacking = 1U << 13;
constexpr uint32_t kCfsrBusAddressValid = 1U << 15;
constexpr uint32_t kCfsrUsageUndefinedInstruction = 1U << 16;
constexpr uint32_t kCfsrUsageInvalidState = 1U << 17;
constexpr uint32_t kCfsrUsageInvalidPc = 1U << 18;
constexpr uint32_t kCfsrUsageNoCoprocessor = 1U << 19;
constexpr uint32_t kCfsrUsageUnaligned = 1U << 24;
constexpr uint32_t kCfsrUsageDivideByZero = 1U << 25;

// Addresses below this are the null page: a fault there is a null pointer dereference.
constexpr uint32_t kNullRegionEnd = 0x100000;

struct FaultFlag {
  uint32_t mask;
  const char* text;
};

// Printed in this order, highest bit first; each set bit adds its own line.
constexpr FaultFlag kBusFaultFlags[] = {
    {kCfsrBusLazyStacking, " - lazy stacking for exception entry\r\n"},
    {kCfsrBusStacking, " - stacking for exception entry\r\n"},
    {kCfsrBusUnstacking, " - unstacking for exception return\r\n"},
    {kCfsrBusImprecise, " - imprecise data access\r\n"},
    {kCfsrBusPrecise, " - precise data access\r\n"},
    {kCfsrBusInstruction, " - instruction\r\n"},
};

// Same rule for usage faults, also highest bit first.
constexpr FaultFlag kUsageFaultFlags[] = {
    {kCfsrUsageDivideByZero, " - division by zero\r\n"},
    {kCfsrUsageUnaligned, " - unaligned access\r\n"},
    {kCfsrUsageNoCoprocessor, " - no coprocessor\r\n"},
    {kCfsrUsageInvalidPc, " - invalid PC\r\n"},
    {kCfsrUsageInvalidState, " - invalid state\r\n"},
    {kCfsrUsageUndefinedInstruction, " - undefined instruction\r\n"},
};

struct ExceptionName {
  uint8_t number;
  const char* name;
};

// Keyed by exception number, not interrupt number: interrupt n is listed under n + 16. Gaps such
// as 25 have no entry, and the lookup then returns null.
constexpr ExceptionName kExceptionNames[] = {
    {2, "NMI"},
    {3, "HardFault"},
    {4, "MemMgmt"},
    {5, "BusFault"},
    {6, "UsageFault"},
    {11, "SVC"},
    {12, "DebugMon"},
    {14, "PendSV"},
    {15, "SysTick"},
    {18, "TIMER0"},
    {19, "TIMER1"},
    {20, "TIMER2"},
    {21, "TIMER3"},
    {22, "CAP_SENSOR"},
    {23, "COMP2"},
    {24, "COMP1"},
    {26, "UDMA1"},
    {27, "ADC"},
    {28, "ULPSS_UART"},
    {29, "I2C2"},
    {30, "I2S1"},
    {31, "IR_DECODER"},
    {32, "SSI2"},
    {33, "FIM"},
    {34, "ULP_EGPIO_PIN"},
    {35, "ULP_EGPIO_GROUP"},
    {36, "NPSS_TO_MCU_WDT_INTR"},
    {37, "NPSS_TO_MCU_GPIO_INTR"},
    {38, "NPSS_TO_MCU_SYSRTC_INTR"},
    {39, "NPSS_TO_MCU_BOD_INTR"},
    {40, "NPSS_TO_MCU_BUTTON_INTR"},
    {41, "NPSS_TO_MCU_SDC_INTR"},
    {42, "NPSS_TO_MCU_WIRELESS_INTR"},
    {43, "NPSS_MCU_INTR"},
    {44, "MCU_CAL_ALARM"},
    {45, "MCU_CAL_RTC"},
    {47, "GPDMA"},
    {49, "UDMA0"},
    {50, "CT"},
    {51, "HIF0"},
    {52, "HIF1"},
    {53, "SIO"},
    {54, "USART0"},
    {55, "UART1"},
    {57, "EGPIO_WAKEUP"},
    {58, "I2C0"},
    {60, "SSISlave"},
    {62, "GSPI0"},
    {63, "SSI0"},
    {64, "MCPWM"},
    {65, "QEI"},
    {66, "EGPIO_GROUP_0"},
    {67, "EGPIO_GROUP_1"},
    {68, "EGPIO_PIN_0"},
    {69, "EGPIO_PIN_1"},
    {70, "EGPIO_PIN_2"},
    {71, "EGPIO_PIN_3"},
    {72, "EGPIO_PIN_4"},
    {73, "EGPIO_PIN_5"},
    {74, "EGPIO_PIN_6"},
    {75, "EGPIO_PIN_7"},
    {76, "QSPI"},
    {77, "I2C1"},
    {78, "MVP"},
    {79, "MVP_WAKEUP"},
    {80, "I2S0"},
    {85, "PLL_CLOCK"},
    {90, "TASS_P2P"},
};

// Accepts -3..3 and the single value 6; 4, 5 and anything outside are rejected.
bool priority_is_valid(QoroHalInterruptPriority priority) {
  return (priority >= QoroHalInterruptPriorityLowest &&
          priority <= QoroHalInterruptPriorityHighest) ||
         priority == QoroHalInterruptPriorityKamiSama;
}

// Prints the text of every entry whose mask is set in cfsr, in table order; prints nothing when no
// bit matches.
void print_fault_flags(uint32_t cfsr, const FaultFlag* flags, size_t count) {
  for (size_t i = 0; i < count; i++) {
    if ((cfsr & flags[i].mask) != 0) {
      qoro_log_puts(flags[i].text);
    }
  }
}

// Writes `value` as 8 lower-case hexadecimal digits.
void put_hex8(uint32_t value) {
  // Filled from the last digit backwards, four bits at a time: 0x2000ABCD gives "2000abcd";
  // leading zeros are kept, so 0 prints as "00000000".
  char text[9];
  for (int i = 7; i >= 0; i--) {
    text[i] = "0123456789abcdef"[value & 0xFU];
    value >>= 4;
  }
  text[8] = '\0';
  qoro_log_puts(text);
}

// The slot must hold a routine; qoro_hal_interrupt_set_isr_ex enables the interrupt only after
// filling the slot and disables it before emptying it.
void dispatch(QoroHalInterruptId index) {
  const QoroHalInterruptISRPair& pair = qoro_hal_interrupt.isr[index];
  qoro_check(pair.isr != nullptr);
  // Unsigned subtraction gives the elapsed cycles even across a counter wrap: start 0xFFFFFFF0 and
  // end 0x10 add 0x20.
  const uint32_t start = DWT->CYCCNT;
  pair.isr(pair.context);
  qoro_hal_interrupt.counter_time_in_isr_total += static_cast<uint32_t>(DWT->CYCCNT - start);
}

}  // namespace

// Until this runs, memory, bus and usage faults arrive as HardFault, with no diagnosis.
extern "C" void qoro_hal_interrupt_init(void) {
  // SVCall gets the most urgent value 0 and PendSV 15, which the tests read back as the least
  // urgent.
  NVIC_SetPriority(SVCall_IRQn, 0);
  NVIC_SetPriority(PendSV_IRQn, 15);
  SCB->SHCSR |= kShcsrMemFaultEnable | kShcsrBusFaultEnable | kShcsrUsageFaultEnable;
  SCB->CCR |= kCcrDivideByZeroTrap;
  QORO_LOG_I(kTag, "Init OK");
}

extern "C" void qoro_hal_interrupt_set_isr_ex(QoroHalInterruptId index,
                                              QoroHalInterruptPriority priority,
                                              QoroHalInterruptISR isr,
                                              void* context) {
  qoro_check(index < QoroHalInterruptIdMax);
  qoro_check(priority_is_valid(priority));
  const IRQn_Type irqn = qoro_hal_interrupt_irqn[index];
  QoroHalInterruptISRPair& pair = qoro_hal_interrupt.isr[index];
  // Removal disables the interrupt and drops any pending request before clearing the slot, so no
  // later dispatch of it finds the slot empty; removing a free slot passes, but the priority is
  // still checked.
  if (isr == nullptr) {
    NVIC_DisableIRQ(irqn);
    NVIC_ClearPendingIRQ(irqn);
    pair.isr = nullptr;
    pair.context = nullptr;
    return;
  }
  // Installing over an installed routine is fatal; the slot must be emptied with a null isr first.
  qoro_check(pair.isr == nullptr);
  pair.isr = isr;
  pair.context = context;
  // The barrier completes the slot writes before the interrupt is enabled and can dispatch.
  __DMB();
  // A request left pending from earlier would otherwise fire the moment the interrupt is enabled.
  NVIC_ClearPendingIRQ(irqn);
  // Inverted because a lower hardware value preempts: Lowest -3 becomes 13, Normal 0 becomes 10,
  // Highest 3 becomes 7 and KamiSama 6 becomes 4, all as preemption priority with subpriority 0.
  NVIC_SetPriority(
      irqn,
      NVIC_EncodePriority(NVIC_GetPriorityGrouping(), static_cast<uint32_t>(10 - priority), 0));
  NVIC_EnableIRQ(irqn);
}

extern "C" void qoro_hal_interrupt_set_isr(QoroHalInterruptId index,
                                           QoroHalInterruptISR isr,
                                           void* context) {
  qoro_hal_interrupt_set_isr_ex(index, QoroHalInterruptPriorityNormal, isr, context);
}

extern "C" uint32_t qoro_hal_interrupt_get_time_in_isr_total(void) {
  return qoro_hal_interrupt.counter_time_in_isr_total;
}

// Linear search; null for any number not listed, including every value above 255, which no uint8_t
// entry can equal.
extern "C" const char* qoro_hal_interrupt_get_name(uint32_t exception_number) {
  for (const ExceptionName& entry : kExceptionNames) {
    if (entry.number == exception_number) {
      return entry.name;
    }
  }
  return nullptr;
}

// Exception entry points.

extern "C" void NMI_Handler(void) { qoro_crash("NMIHandler"); }

extern "C" void HardFault_Handler(void) { qoro_crash("HardFault"); }

// With a valid fault address (CFSR bit 7), one below kNullRegionEnd (0x000FFFFC) is called a null
// dereference and any other (0x00100000) an MPU fault; without one, a stacking error suggests
// stack overflow; otherwise the generic message.
extern "C" void MemManage_Handler(void) {
  const uint32_t cfsr = SCB->CFSR;
  if ((cfsr & kCfsrMmAddressValid) != 0) {
    if (SCB->MMFAR < kNullRegionEnd) {
      qoro_crash("NULL pointer dereference");
    }
    qoro_crash("MPU fault, possibly stack overflow");
  }
  if ((cfsr & kCfsrMmStackingError) != 0) {
    qoro_crash("MemManage fault, possibly stack overflow");
  }
  qoro_crash("MemManage");
}

// Prints each set bus-fault cause in red, then the address only when BFAR is marked valid, then
// resets the colour before crashing.
extern "C" void BusFault_Handler(void) {
  const uint32_t cfsr = SCB->CFSR;
  qoro_log_puts("\r\n\033[0;31mBus fault:\r\n");
  print_fault_flags(cfsr, kBusFaultFlags, sizeof(kBusFaultFlags) / sizeof(kBusFaultFlags[0]));
  if ((cfsr & kCfsrBusAddressValid) != 0) {
    const uint32_t address = SCB->BFAR;
    qoro_log_puts(" -- at 0x");
    put_hex8(address);
    qoro_log_puts("\r\n");
    // Only address exactly 0 counts as a null dereference here, unlike the MemManage range.
    if (address == 0) {
      qoro_log_puts(" -- NULL pointer dereference");
    }
  }
  qoro_log_puts("\033[0m\r\n");
  qoro_crash("BusFault");
}

extern "C" void UsageFault_Handler(void) {
  const uint32_t cfsr = SCB->CFSR;
  qoro_log_puts("\r\n\033[0;31mUsage fault\r\n");
  print_fault_flags(cfsr, kUsageFaultFlags, sizeof(kUsageFaultFlags) / sizeof(kUsageFaultFlags[0]));
  // Printed for every usage fault, whatever flags are set.
  qoro_log_puts("possible stack overflow\r\n");
  qoro_log_puts("\033[0m");
  qoro_crash("UsageFault");
}

// Returns at once; the debug monitor is given no work.
extern "C" void DebugMon_Handler(void) {}

// Timed like dispatch, so the kernel tick is counted in the same total.
extern "C" void SysTick_Handler(void) {
  const uint32_t start = DWT->CYCCNT;
  qoro_hal_os_tick();
  qoro_hal_interrupt.counter_time_in_isr_total += static_cast<uint32_t>(DWT->CYCCNT - start);
}

// One handler per slot, as in qoro_hal_interrupt_irqn: IRQ002 to IRQ005 serve Timer0 to Timer3 and
// IRQ049 serves QEI.
extern "C" void IRQ002_Handler(void) { dispatch(QoroHalInterruptIdTimer0); }

extern "C" void IRQ003_Handler(void) { dispatch(QoroHalInterruptIdTimer1); }

extern "C" void IRQ004_Handler(void) { dispatch(QoroHalInterruptIdTimer2); }

extern "C" void IRQ005_Handler(void) { dispatch(QoroHalInterruptIdTimer3); }

extern "C" void IRQ049_Handler(void) { dispatch(QoroHalInterruptIdQEI); }

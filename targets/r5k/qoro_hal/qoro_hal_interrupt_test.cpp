// Interrupts and faults: the replaceable interrupt slots, the cycle-counter timers, and the
// fault handlers reached from real faults of firmware code.
#include "qoro_hal/qoro_hal_interrupt.h"

#include <sys/mman.h>

#include <atomic>
#include <string>

#include "core_cm4.h"
#include "qoro/core/log.h"
#include "qoro_hal/qoro_hal_cortex.h"
#include "tests/harness/qoro_test.h"
#include "tests/harness/wait_until.h"

// Declared here so the fault tests can call the handlers directly, as if the core had entered
// them.
extern "C" void NMI_Handler(void);
extern "C" void HardFault_Handler(void);
extern "C" void MemManage_Handler(void);
extern "C" void BusFault_Handler(void);
extern "C" void UsageFault_Handler(void);
extern "C" void DebugMon_Handler(void);

namespace {

// Interrupt numbers; the matching exception numbers are these plus 16.
constexpr IRQn_Type kQeiIrq = 49;
constexpr IRQn_Type kTimer0Irq = 2;

// `text` as a regular expression that matches exactly it.
std::string literal(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    // Each regular-expression metacharacter gets a backslash, so "[ISR NMI]" matches only those
    // characters.
    if (std::string(".[]{}()*+?^$|\\").find(c) != std::string::npos) {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

// `first`, then anything, then `then`.
std::string in_order(const std::string& first, const std::string& then) {
  // The middle matches any run of characters including line breaks, which "." alone would not.
  return literal(first) + "(.|\r|\n)*" + literal(then);
}

// Routine for the slot tests; context must point to a std::atomic<int>, incremented once per call
// from the interrupt.
void count_call(void* context) { (*static_cast<std::atomic<int>*>(context))++; }

TEST(QoroHalInterrupt, InitEnablesTheFaultExceptionsAndTheDivisionTrap) {
  qoro_test_take_log();
  qoro_test_run([] { qoro_hal_interrupt_init(); });
  EXPECT_EQ(SCB->SHCSR &
                (SCB_SHCSR_MEMFAULTENA_Msk | SCB_SHCSR_BUSFAULTENA_Msk | SCB_SHCSR_USGFAULTENA_Msk),
            SCB_SHCSR_MEMFAULTENA_Msk | SCB_SHCSR_BUSFAULTENA_Msk | SCB_SHCSR_USGFAULTENA_Msk);
  EXPECT_NE(SCB->CCR & SCB_CCR_DIV_0_TRP_Msk, 0U);
  EXPECT_EQ(NVIC_GetPriority(PendSV_IRQn), 15U);
  EXPECT_EQ(NVIC_GetPriority(SVCall_IRQn), 0U);
  EXPECT_NE(qoro_test_take_log().find("[I][QoroHalInterrupt] \x1b[0mInit OK\r\n"),
            std::string::npos);
}

// Installs at Normal, which reads back as hardware priority 10 - 0 = 10.
TEST(QoroHalInterrupt, QeiSlotEnablesInterrupt49AndRemovalDisablesItFirst) {
  std::atomic<int> calls{0};
  qoro_test_run([&] { qoro_hal_interrupt_set_isr(QoroHalInterruptIdQEI, count_call, &calls); });
  EXPECT_EQ(NVIC_GetEnableIRQ(kQeiIrq), 1U);
  EXPECT_EQ(NVIC_GetPriority(kQeiIrq), 10U);
  NVIC_SetPendingIRQ(kQeiIrq);
  // The routine runs asynchronously from the interrupt, so the count is polled rather than read
  // once.
  ASSERT_TRUE(wait_until([&] { return calls == 1; }));

  qoro_test_run([] { qoro_hal_interrupt_set_isr(QoroHalInterruptIdQEI, nullptr, nullptr); });
  EXPECT_EQ(NVIC_GetEnableIRQ(kQeiIrq), 0U);
  // A request that arrives now stays pending instead of reaching the empty slot (fatal).
  NVIC_SetPendingIRQ(kQeiIrq);
  EXPECT_EQ(NVIC_GetPendingIRQ(kQeiIrq), 1U);
  NVIC_ClearPendingIRQ(kQeiIrq);
  EXPECT_EQ(calls, 1);

  // The slot is free again.
  qoro_test_run([&] { qoro_hal_interrupt_set_isr(QoroHalInterruptIdQEI, count_call, &calls); });
  qoro_test_run([] { qoro_hal_interrupt_set_isr(QoroHalInterruptIdQEI, nullptr, nullptr); });
}

TEST(QoroHalInterrupt, PriorityMapsToPreemptionPriority) {
  struct Case {
    QoroHalInterruptPriority priority;
    uint32_t hardware;
  };
  // Each hardware value is 10 minus the priority: 10 - (-3) = 13 and 10 - 6 = 4.
  const Case cases[] = {{QoroHalInterruptPriorityLowest, 13},
                        {QoroHalInterruptPriorityNormal, 10},
                        {QoroHalInterruptPriorityHighest, 7},
                        {QoroHalInterruptPriorityKamiSama, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    qoro_test_run([&] {
      qoro_hal_interrupt_set_isr_ex(QoroHalInterruptIdTimer0, c.priority, count_call, nullptr);
      EXPECT_EQ(NVIC_GetPriority(kTimer0Irq), c.hardware);
      // Removing in the same run leaves Timer0 free for the next case, since installing over a
      // routine is fatal.
      qoro_hal_interrupt_set_isr(QoroHalInterruptIdTimer0, nullptr, nullptr);
    });
  }
}

TEST(QoroHalInterruptDeathTest, SlotMisuseIsFatal) {
  // Values just outside the accepted set: -4 below Lowest, 4 and 5 between Highest and KamiSama, 7
  // above KamiSama.
  for (int priority : {-4, 4, 5, 7}) {
    SCOPED_TRACE(priority);
    EXPECT_QORO_CRASH(qoro_test_run([&] {
                        qoro_hal_interrupt_set_isr_ex(
                            QoroHalInterruptIdTimer1,
                            static_cast<QoroHalInterruptPriority>(priority),
                            count_call,
                            nullptr);
                      }),
                      "qoro_check failed");
  }
  EXPECT_QORO_CRASH(
      qoro_test_run([] { qoro_hal_interrupt_set_isr(QoroHalInterruptIdMax, count_call, nullptr); }),
      "qoro_check failed");
  // The first install fills Timer1, so the second must fail its check.
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      qoro_hal_interrupt_set_isr(QoroHalInterruptIdTimer1, count_call, nullptr);
                      qoro_hal_interrupt_set_isr(QoroHalInterruptIdTimer1, count_call, nullptr);
                    }),
                    "qoro_check failed");
  // An interrupt nobody installed a routine for.
  EXPECT_QORO_CRASH(
      {
        NVIC_EnableIRQ(kTimer0Irq);
        NVIC_SetPendingIRQ(kTimer0Irq);
        wait_until([] { return false; });
      },
      literal("[ISR TIMER0] qoro_check failed"));
}

TEST(QoroHalCortexTimer, ExpiresAcrossACycleCounterWrap) {
  qoro_test_run([] {
    qoro_hal_cortex_init_early();
    DWT->CTRL = DWT->CTRL & ~DWT_CTRL_CYCCNTENA_Msk;  // hold the counter still
    DWT->CYCCNT = 0xFFFF0000U;
    // The value is the duration in cycles: 1000000 gives 180000000, 180 cycles per unit.
    const QoroHalCortexTimer timer = qoro_hal_cortex_timer_get(1000000);  // 180M cycles
    EXPECT_EQ(timer.value, 180000000U);
    // 0xFFFF0000 + 180000000 overflows 2^32 and lands at 179934464, below the start, so expiry
    // must wait until the counter has wrapped and reached it.
    const uint32_t end = 0xFFFF0000U + 180000000U;  // wrapped
    struct Step {
      uint32_t counter;
      bool expired;
    };
    // Steps cover the start, the last value before the wrap, just after it, one before the end,
    // the end and one past.
    const Step steps[] = {{0xFFFF0000U, false},
                          {0xFFFFFFFFU, false},
                          {0x00000010U, false},
                          {end - 1, false},
                          {end, true},
                          {end + 1, true}};
    for (const Step& step : steps) {
      DWT->CYCCNT = step.counter;
      EXPECT_EQ(qoro_hal_cortex_timer_is_expired(timer), step.expired) << step.counter;
    }
    qoro_hal_cortex_init_early();
  });
}

// --- Fault handlers, run directly with the fault registers set as the core sets them.

struct HandlerCase {
  // Exception number the handler is run as; it names the crash report's origin.
  uint32_t exception;
  void (*handler)(void);
  uint32_t cfsr;
  uint32_t address;
  std::string printed;  // before the crash report
  std::string message;  // the crash report's origin and message
};

// Sets the fault registers as the core would, then runs the handler as that exception; both
// address registers get the same value because each handler reads only its own.
void run_handler(const HandlerCase& c) {
  SCB->CFSR = c.cfsr;
  SCB->MMFAR = c.address;
  SCB->BFAR = c.address;
  qoro_test_run_as_isr([&] { c.handler(); }, c.exception);
}

TEST(QoroHalFaultDeathTest, HandlersPrintTheirDiagnosis) {
  // Masks: 0x82 sets the address-valid bit 7; 0x10 is the stacking error bit 4; 0x02 sets neither,
  // giving the generic text; 0xBF00 sets bus bits 8 to 13 and 15, so all six flags and address 0
  // print; 0x0400 lacks bit 15, so 0x2000ABCD is never printed; 0x030F0000 sets all six usage
  // flags.
  const HandlerCase cases[] = {
      {2, NMI_Handler, 0, 0, "", "[ISR NMI] NMIHandler"},
      {3, HardFault_Handler, 0, 0, "", "[ISR HardFault] HardFault"},
      {4, MemManage_Handler, 0x82, 0x000FFFFC, "", "[ISR MemMgmt] NULL pointer dereference"},
      {4,
       MemManage_Handler,
       0x82,
       0x00100000,
       "",
       "[ISR MemMgmt] MPU fault, possibly stack overflow"},
      {4, MemManage_Handler, 0x10, 0, "", "[ISR MemMgmt] MemManage fault, possibly stack overflow"},
      {4, MemManage_Handler, 0x02, 0, "", "[ISR MemMgmt] MemManage"},
      {5,
       BusFault_Handler,
       0xBF00,
       0,
       "\r\n\x1b[0;31mBus fault:\r\n - lazy stacking for exception entry\r\n"
       " - stacking for exception entry\r\n - unstacking for exception return\r\n"
       " - imprecise data access\r\n - precise data access\r\n - instruction\r\n"
       " -- at 0x00000000\r\n -- NULL pointer dereference\x1b[0m\r\n",
       "[ISR BusFault] BusFault"},
      {5,
       BusFault_Handler,
       0x0400,
       0x2000ABCD,
       "\r\n\x1b[0;31mBus fault:\r\n - imprecise data access\r\n\x1b[0m\r\n",
       "[ISR BusFault] BusFault"},
      {6,
       UsageFault_Handler,
       0x030F0000,
       0,
       "\r\n\x1b[0;31mUsage fault\r\n - division by zero\r\n - unaligned access\r\n"
       " - no coprocessor\r\n - invalid PC\r\n - invalid state\r\n - undefined instruction\r\n"
       "possible stack overflow\r\n\x1b[0m",
       "[ISR UsageFault] UsageFault"},
  };
  for (const HandlerCase& c : cases) {
    SCOPED_TRACE(c.message);
    // The crash report follows the handler's output on a new red line.
    EXPECT_QORO_CRASH(run_handler(c), in_order(c.printed + "\r\n\x1b[0;31m[CRASH]", c.message));
  }
}

// Returning from the handler without a crash is the whole check.
TEST(QoroHalFault, DebugMonitorReturns) {
  qoro_test_run_as_isr([] { DebugMon_Handler(); }, 12);
}

// --- Real faults of firmware code.

int* volatile null_pointer = nullptr;
// Like null_pointer, volatile so the compiler cannot see the value and fold or reject the faulting
// operation.
volatile int zero = 0;

// These fault on purpose, for the fault handlers to report: the sanitizer build leaves the
// deliberate null load and division by zero to them instead of reporting them first (never
// inlined, where the caller's checks would come back).
__attribute__((noinline, no_sanitize("null"))) void read_through(volatile int* pointer) {
  qoro_log_putu32(static_cast<uint32_t>(*pointer));
}

__attribute__((noinline, no_sanitize("integer-divide-by-zero"))) int divide(int dividend,
                                                                            int divisor) {
  return dividend / divisor;
}

// null_pointer + 4 is address 16, inside the null region, so MemManage names a null dereference;
// init runs first so that exception is enabled.
TEST(QoroHalFaultDeathTest, NullDereferenceOnAThreadIsAMemManageFault) {
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      qoro_hal_interrupt_init();
                      read_through(null_pointer + 4);
                    }),
                    literal("\x1b[0;31m[CRASH][ISR MemMgmt] NULL pointer dereference\r\n"));
}

// The same fault from interrupt context, as QEI's exception 65 = 16 + 49.
TEST(QoroHalFaultDeathTest, NullDereferenceInAnInterruptIsAMemManageFault) {
  EXPECT_QORO_CRASH(
      {
        qoro_test_run([] { qoro_hal_interrupt_init(); });
        qoro_test_run_as_isr([] { read_through(null_pointer); }, 16 + 49);
      },
      literal("[CRASH][ISR MemMgmt] NULL pointer dereference"));
}

// Only the division flag is set, so its line appears alone before the fixed stack-overflow line.
TEST(QoroHalFaultDeathTest, DivisionByZeroIsAUsageFault) {
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      qoro_hal_interrupt_init();
                      qoro_log_putu32(static_cast<uint32_t>(divide(100, zero)));
                    }),
                    in_order("\r\n\x1b[0;31mUsage fault\r\n - division by zero\r\n"
                             "possible stack overflow\r\n\x1b[0m\r\n\x1b[0;31m[CRASH]",
                             "[ISR UsageFault] UsageFault"));
}

// The address depends on where mmap placed the page, so any eight hex digits are accepted.
TEST(QoroHalFaultDeathTest, UnmappedAddressIsAPreciseBusFault) {
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      qoro_hal_interrupt_init();
                      // A page that was just given back: nothing is mapped there.
                      const size_t page = 4096;
                      void* map =
                          mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                      munmap(map, page);
                      read_through(static_cast<volatile int*>(map));
                    }),
                    literal("Bus fault:\r\n - precise data access\r\n -- at 0x") + "[0-9a-f]{8}" +
                        in_order("\r\n\x1b[0m\r\n", "[ISR BusFault] BusFault"));
}

// Static so the capture-less lambda can reach it; the expected message shows the forbidden page
// reaches MemManage with a valid address outside the null region.
TEST(QoroHalFaultDeathTest, GuardPageIsAnMpuFault) {
  static volatile int* guard;
  guard = static_cast<volatile int*>(
      mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      qoro_hal_interrupt_init();
                      read_through(guard);
                    }),
                    literal("[ISR MemMgmt] MPU fault, possibly stack overflow"));
  // The page is given back only after the crash has been checked.
  munmap(const_cast<int*>(guard), 4096);
}

// Without qoro_hal_interrupt_init the MemManage exception stays disabled, so the same null load
// escalates to HardFault.
TEST(QoroHalFaultDeathTest, FaultBeforeTheFaultsAreEnabledIsAHardFault) {
  EXPECT_QORO_CRASH(qoro_test_run([] { read_through(null_pointer); }),
                    literal("[CRASH][ISR HardFault] HardFault"));
}

}  // namespace

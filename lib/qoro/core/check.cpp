// The crash entry and the critical-section pair.
#include "qoro/core/check.h"

#include <FreeRTOS.h>
#include <core_cm4.h>
#include <task.h>

#include "qoro/core/log.h"
#include "qoro/core/memmgr_i.h"
#include "qoro_hal/qoro_hal_debug.h"
#include "qoro_hal/qoro_hal_interrupt.h"

// The crash message and register copies stay in these globals after the system halts; volatile
// keeps the stores.
const char* volatile __qoro_check_message = nullptr;
// Entries 0 to 11 are printed as r0 to r11, and entry 12 as lr.
volatile uint32_t __qoro_check_registers[13];

namespace {

constexpr uint32_t kDhcsrDebuggerAttached = 1U << 0;

// The sentinels are matched by pointer identity, not by content, and any other pointer is printed
// as given.
const char* crash_message_text(const char* message) {
  if (message == QORO_CRASH_MESSAGE_FATAL) {
    return "Fatal Error";
  }
  if (message == QORO_CRASH_MESSAGE_ASSERT) {
    return "qoro_assert failed";
  }
  if (message == QORO_CRASH_MESSAGE_CHECK) {
    return "qoro_check failed";
  }
  return message;
}

// A non-zero exception number means the crash happened in a handler, shown by its HAL name or by
// its number. Otherwise it shows the current task name, or "main" before the scheduler starts.
void crash_print_origin(uint32_t exception_number) {
  if (exception_number != 0) {
    qoro_log_puts("[ISR ");
    const char* name = qoro_hal_interrupt_get_name(exception_number);
    if (name != nullptr) {
      qoro_log_puts(name);
    } else {
      qoro_log_putu32(exception_number);
    }
    qoro_log_puts("] ");
    return;
  }
  TaskHandle_t task = nullptr;
  if (xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) {
    task = xTaskGetCurrentTaskHandle();
  }
  qoro_log_puts("[");
  qoro_log_puts(task != nullptr ? pcTaskGetName(task) : "main");
  qoro_log_puts("] ");
}

// The high-water mark is in stack words; times 4 gives bytes. The result is 0 when there is no
// scheduler or no current task.
uint32_t crash_stack_watermark() {
  if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) {
    return 0;
  }
  TaskHandle_t task = xTaskGetCurrentTaskHandle();
  if (task == nullptr) {
    return 0;
  }
  return uxTaskGetStackHighWaterMark(task) * 4;
}

}  // namespace

// Weak: a strong definition elsewhere replaces this one. It runs after the dump and before the
// halt.
extern "C" void __attribute__((weak)) qoro_crash_handler(void) {
  qoro_log_puts("No additional crash handler defined.\r\n");
}

// The registers are captured first, before any further call can change them, and interrupts go off
// before anything else is printed.
extern "C" [[noreturn]] void __qoro_crash_implementation(const char* message) {
  uint32_t registers[13];
  __get_core_registers(registers);
  __disable_irq();

  __qoro_check_message = message;
  for (int i = 0; i < 13; i++) {
    __qoro_check_registers[i] = registers[i];
  }
  const uint32_t exception_number = __get_IPSR();
  const char* text = crash_message_text(message);

  qoro_log_puts("\r\n\x1b[0;31m[CRASH]");
  crash_print_origin(exception_number);
  qoro_log_puts(text);
  for (uint32_t i = 0; i < 12; i++) {
    qoro_log_puts("\r\n\tr");
    qoro_log_putu32(i);
    qoro_log_puts(" : ");
    qoro_log_puthex32(__qoro_check_registers[i]);
  }
  qoro_log_puts("\r\n\tlr : ");
  qoro_log_puthex32(__qoro_check_registers[12]);
  // The stack watermark is printed only for thread context, because in a handler the current
  // task's stack is not the one in use.
  if (exception_number == 0) {
    qoro_log_puts("\r\n\tstack watermark: ");
    qoro_log_putu32(crash_stack_watermark());
  }
  MemmgrHeapFigures heap = memmgr_heap_get_figures();
  qoro_log_puts("\r\n\t     heap total: ");
  qoro_log_putu32(heap.total);
  qoro_log_puts("\r\n\t      heap free: ");
  qoro_log_putu32(heap.free);
  qoro_log_puts("\r\n\t heap watermark: ");
  qoro_log_putu32(heap.minimum_ever_free);
  qoro_log_puts("\r\n\n");

  qoro_crash_handler();

  // The debugger state is sampled once; it chooses between the two endless loops below.
  const bool debugger = (CoreDebug->DHCSR & kDhcsrDebuggerAttached) != 0;
  qoro_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
  qoro_log_puts("\x1b[0m\r\n");

  qoro_hal_debug_enable();

  // Interrupts stay disabled: nothing else runs from here on.
  if (debugger) {
    // With a debugger attached, each wake from WFI hits a breakpoint again. Without one, the core
    // just sleeps forever.
    for (;;) {
      __BKPT(0);
      __WFI();
    }
  }
  for (;;) {
    __WFI();
  }
}

extern "C" void qoro_crash_kernel_assert(void) { __qoro_crash_implementation("FreeRTOS Assert"); }

// There are three cases. In a handler, or when PRIMASK is already set, BASEPRI is raised and its
// old value is saved in isrm. When the scheduler runs, the kernel's nesting critical section is
// used. Before the scheduler, interrupts are simply disabled.
extern "C" __QoroCriticalInfo __qoro_critical_enter(void) {
  __QoroCriticalInfo info = {
      .isrm = 0,
      .from_isr = (__get_IPSR() != 0) || (__get_PRIMASK() != 0),
      .kernel_running = xTaskGetSchedulerState() == taskSCHEDULER_RUNNING,
  };
  // Raising BASEPRI masks only interrupts at or below the kernel's syscall priority. The barriers
  // make the new mask take effect before returning.
  if (info.from_isr) {
    info.isrm = __get_BASEPRI();
    __set_BASEPRI(configMAX_SYSCALL_INTERRUPT_PRIORITY);
    __ISB();
    __DSB();
    return info;
  }
  if (info.kernel_running) {
    vPortEnterCritical();
    return info;
  }
  __disable_irq();
  return info;
}

// It must receive the value from the matching enter, since it undoes the same branch that enter
// took. The pre-scheduler path re-enables interrupts unconditionally.
extern "C" void __qoro_critical_exit(__QoroCriticalInfo info) {
  if (info.from_isr) {
    __set_BASEPRI(info.isrm);
    return;
  }
  if (info.kernel_running) {
    vPortExitCritical();
    return;
  }
  __enable_irq();
}

/// Interrupts: a table of five replaceable interrupt routines (the hardware timers and the
/// quadrature decoder), the accounting of processor cycles spent in interrupt handlers, the
/// names of exceptions for crash reports, and the processor's fault handlers.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  QoroHalInterruptIdTimer0 = 0,
  QoroHalInterruptIdTimer1 = 1,
  QoroHalInterruptIdTimer2 = 2,
  QoroHalInterruptIdTimer3 = 3,
  QoroHalInterruptIdQEI = 4,
  QoroHalInterruptIdMax = 5,
} QoroHalInterruptId;

typedef enum : int8_t {
  QoroHalInterruptPriorityLowest = -3,
  QoroHalInterruptPriorityLower = -2,
  QoroHalInterruptPriorityLow = -1,
  QoroHalInterruptPriorityNormal = 0,
  QoroHalInterruptPriorityHigh = 1,
  QoroHalInterruptPriorityHigher = 2,
  QoroHalInterruptPriorityHighest = 3,
  QoroHalInterruptPriorityKamiSama = 6,
} QoroHalInterruptPriority;

typedef void (*QoroHalInterruptISR)(void* context);

/// SVCall and PendSV priorities; enables the memory-management, bus and usage fault exceptions
/// and the division-by-zero trap; logs "Init OK".
///
/// The fault handlers (NMI, HardFault, MemManage, BusFault, UsageFault) print their diagnosis
/// through the raw log output and end in the crash entry; the debug monitor returns.
void qoro_hal_interrupt_init(void);
/// Installs (or with null `isr` removes) the routine of slot `index`. Misuse: index out of range,
/// a priority outside -3..3 and 6, installing over an installed routine.
void qoro_hal_interrupt_set_isr_ex(QoroHalInterruptId index,
                                   QoroHalInterruptPriority priority,
                                   QoroHalInterruptISR isr,
                                   void* context);
/// The same at QoroHalInterruptPriorityNormal.
void qoro_hal_interrupt_set_isr(QoroHalInterruptId index, QoroHalInterruptISR isr, void* context);
/// Processor cycles spent in the routines dispatched here and in the system tick.
uint32_t qoro_hal_interrupt_get_time_in_isr_total(void);
/// The name of an exception or interrupt (exception number = interrupt number + 16), or null.
const char* qoro_hal_interrupt_get_name(uint32_t exception_number);

#ifdef __cplusplus
}
#endif

// Kernel and time.
#include "qoro/core/kernel.h"

#include <FreeRTOS.h>
#include <core_cm4.h>
#include <task.h>

#include "qoro/core/check.h"
#include "qoro_hal/qoro_hal_cortex.h"

// IPSR is nonzero whenever an exception handler is active, so that test alone decides the
// interrupt case; PRIMASK is only consulted once the scheduler has started, so startup code that
// runs with interrupts masked still counts as thread context.
extern "C" bool qoro_kernel_is_irq_or_masked(void) {
  if (__get_IPSR() != 0) {
    return true;
  }
  return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED && __get_PRIMASK() != 0;
}

extern "C" bool qoro_kernel_is_irq_or_masked_raw(void) {
  return __get_IPSR() != 0 || __get_PRIMASK() != 0;
}

extern "C" bool qoro_kernel_is_running(void) {
  return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING;
}

extern "C" int32_t qoro_kernel_lock(void) {
  qoro_check(!qoro_kernel_is_irq_or_masked());
  // No suspension level is added when the scheduler is already suspended. A caller that got 1 must
  // therefore pass it back rather than resume, or it would release an outer holder's suspension.
  switch (xTaskGetSchedulerState()) {
    case taskSCHEDULER_SUSPENDED:
      return 1;
    case taskSCHEDULER_RUNNING:
      vTaskSuspendAll();
      return 0;
    default:
      return -1;
  }
}

extern "C" int32_t qoro_kernel_restore_lock(int32_t lock) {
  qoro_check(!qoro_kernel_is_irq_or_masked());
  if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) {
    return -1;
  }
  // FreeRTOS counts suspensions, so each suspend made here needs its own later resume.
  if (lock == 1) {
    vTaskSuspendAll();
    return 1;
  }
  if (lock == 0) {
    (void)xTaskResumeAll();
    // xTaskResumeAll removes one level only. If an outer suspension remains, the scheduler stays
    // suspended and the result is -1.
    return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING ? 0 : -1;
  }
  return -1;
}

extern "C" uint32_t qoro_kernel_get_tick_frequency(void) { return configTICK_RATE_HZ; }

extern "C" uint32_t qoro_get_tick(void) {
  if (qoro_kernel_is_irq_or_masked()) {
    return xTaskGetTickCountFromISR();
  }
  return xTaskGetTickCount();
}

// The identity holds because the tick rate is 1000 Hz, so one tick is one millisecond.
extern "C" uint32_t qoro_ms_to_ticks(uint32_t milliseconds) { return milliseconds; }

extern "C" void qoro_delay_tick(uint32_t ticks) {
  qoro_check(!qoro_kernel_is_irq_or_masked());
  // The idle task must never block, so it may not delay.
  qoro_check(xTaskGetCurrentTaskHandle() != xTaskGetIdleTaskHandle());
  if (ticks == 0) {
    taskYIELD();
    return;
  }
  vTaskDelay(ticks);
}

extern "C" void qoro_delay_ms(uint32_t milliseconds) {
  if (qoro_kernel_is_irq_or_masked() || !qoro_kernel_is_running()) {
    // Busy-waits 1000 µs per millisecond, because the tick cannot be used to block here.
    for (uint32_t i = 0; i < milliseconds; i++) {
      qoro_delay_us(1000);
    }
    return;
  }
  // One extra tick is added because the current tick is partly over: a delay of 1 alone could end
  // at the next tick edge almost at once. For example, 1 ms becomes 2 ticks, which holds at least
  // one full tick. Zero falls through to a yield, and the upper bound keeps milliseconds + 1 from
  // reaching or wrapping past 0xFFFFFFFF.
  if (milliseconds >= 1 && milliseconds < 0xFFFFFFFEU) {
    qoro_delay_tick(milliseconds + 1);
    return;
  }
  qoro_delay_tick(milliseconds);
}

extern "C" void qoro_delay_us(uint32_t microseconds) { qoro_hal_cortex_delay_us(microseconds); }

// Runtime start-up.
#include "qoro/core/qoro.h"

#include <FreeRTOS.h>
#include <task.h>

#include "qoro/core/check.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "qoro/core/memmgr.h"
#include "qoro/core/record.h"
#include "qoro/core/thread.h"

// Both checks crash unless called from thread context before the scheduler starts; threads are set
// up first, then the log, then the record registry, which allocates its mutex here.
extern "C" void qoro_init(void) {
  qoro_check(!qoro_kernel_is_irq_or_masked());
  qoro_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
  qoro_thread_init();
  qoro_log_init();
  qoro_record_init();
}

extern "C" void qoro_run(void) {
  qoro_check(!qoro_kernel_is_irq_or_masked());
  qoro_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
  // vTaskStartScheduler returns only if the kernel cannot start, so control comes back here only
  // on that failure.
  vTaskStartScheduler();
}

// Hands the work to qoro_thread_scrub.
extern "C" void qoro_background(void) { qoro_thread_scrub(); }

// Memory of the kernel's own tasks: a control block and a 2048-byte stack each, for ever.
extern "C" void vApplicationGetIdleTaskMemory(StaticTask_t** tcb,
                                              StackType_t** stack,
                                              uint32_t* stack_words) {
  *tcb = static_cast<StaticTask_t*>(memmgr_alloc_from_pool(sizeof(StaticTask_t)));
  *stack = static_cast<StackType_t*>(memmgr_alloc_from_pool(configIDLE_TASK_STACK_DEPTH * 4));
  *stack_words = configIDLE_TASK_STACK_DEPTH;
}

// The kernel calls these two hooks to get static memory for its idle and timer tasks; the memory
// comes from the pool and is never returned. Stack depth is counted in words while the pool takes
// bytes, hence the factor 4: a depth of 256 asks for 1024 bytes.
extern "C" void vApplicationGetTimerTaskMemory(StaticTask_t** tcb,
                                               StackType_t** stack,
                                               uint32_t* stack_words) {
  *tcb = static_cast<StaticTask_t*>(memmgr_alloc_from_pool(sizeof(StaticTask_t)));
  *stack = static_cast<StackType_t*>(memmgr_alloc_from_pool(configTIMER_TASK_STACK_DEPTH * 4));
  *stack_words = configTIMER_TASK_STACK_DEPTH;
}

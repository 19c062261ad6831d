// Kernel configuration of the r5k target (SiWx917 application core).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
// The crash entry of the runtime; the kernel's configuration assertion reports through it.
__attribute__((noreturn)) void qoro_crash_kernel_assert(void);
#ifdef __cplusplus
}
#endif

// Each tick is 1 ms at 1000 Hz. With 32-bit ticks (configUSE_16_BIT_TICKS 0), the count wraps
// after about 49.7 days.
#define configUSE_PREEMPTION 1
#define configCPU_CLOCK_HZ 180000000UL
#define configTICK_RATE_HZ 1000
// Valid task priorities run from 0 to 31. The timer task at 18 sits above the middle of that
// range.
#define configMAX_PRIORITIES 32
// Stack depths are counted in 32-bit words, so 128 is 512 bytes and the 512-word timer and idle
// stacks are 2048 bytes each.
#define configMINIMAL_STACK_SIZE 128
#define configMAX_TASK_NAME_LEN 24  // the longest thread name, "KvsKeyMapCleanupTask", fits
#define configUSE_16_BIT_TICKS 0
#define configSTACK_DEPTH_TYPE uint32_t
#define configIDLE_SHOULD_YIELD 1
#define configUSE_TASK_NOTIFICATIONS 1
#define configTASK_NOTIFICATION_ARRAY_ENTRIES 3
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 3
#define configUSE_MUTEXES 1
#define configUSE_RECURSIVE_MUTEXES 1
#define configUSE_COUNTING_SEMAPHORES 1
#define configQUEUE_REGISTRY_SIZE 0
#define configUSE_QUEUE_SETS 0
#define configUSE_TIME_SLICING 1
#define configSUPPORT_STATIC_ALLOCATION 1
// With dynamic allocation off, every kernel object needs memory supplied by its creator. The idle
// and timer tasks' stacks are sized below for that reason.
#define configSUPPORT_DYNAMIC_ALLOCATION 0
#define configUSE_IDLE_HOOK 0
#define configUSE_TICK_HOOK 0
#define configCHECK_FOR_STACK_OVERFLOW 0
#define configUSE_MALLOC_FAILED_HOOK 0
#define configGENERATE_RUN_TIME_STATS 1
#define configUSE_TRACE_FACILITY 1
#define configUSE_STATS_FORMATTING_FUNCTIONS 0
#define configUSE_TIMERS 1
#define configTIMER_TASK_PRIORITY 18
#define configTIMER_QUEUE_LENGTH 16
#define configTIMER_TASK_STACK_DEPTH 512
#define configIDLE_TASK_STACK_DEPTH 512
#define configRECORD_STACK_HIGH_ADDRESS 1

// Interrupt priorities: 6 priority bits on this core; kernel-aware interrupts at 5 and below.
#define configPRIO_BITS 6
#define configLIBRARY_LOWEST_INTERRUPT_PRIORITY 63
#define configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY 5
// Kernel priorities sit in the top 6 bits of the 8-bit priority field: 63 << 2 gives 0xFC, the
// lowest priority.
#define configKERNEL_INTERRUPT_PRIORITY \
  (configLIBRARY_LOWEST_INTERRUPT_PRIORITY << (8 - configPRIO_BITS))
// 0x14 is 5 << 2, the shifted form of configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY. Interrupts at
// 0x14 or numerically higher may call the kernel's FromISR functions.
#define configMAX_SYSCALL_INTERRUPT_PRIORITY 0x14

#define INCLUDE_vTaskPrioritySet 1
#define INCLUDE_uxTaskPriorityGet 1
#define INCLUDE_vTaskDelete 1
#define INCLUDE_vTaskSuspend 1
#define INCLUDE_xTaskDelayUntil 1
#define INCLUDE_vTaskDelay 1
#define INCLUDE_xTaskGetSchedulerState 1
#define INCLUDE_xTaskGetCurrentTaskHandle 1
#define INCLUDE_uxTaskGetStackHighWaterMark 1
#define INCLUDE_xTaskGetIdleTaskHandle 1
#define INCLUDE_eTaskGetState 1
#define INCLUDE_xTimerPendFunctionCall 1
#define INCLUDE_xSemaphoreGetMutexHolder 1
#define INCLUDE_xTaskAbortDelay 1

// A failed kernel assertion never returns, because qoro_crash_kernel_assert is noreturn.
#define configASSERT(x)           \
  do {                            \
    if (!(x)) {                   \
      qoro_crash_kernel_assert(); \
    }                             \
  } while (0)

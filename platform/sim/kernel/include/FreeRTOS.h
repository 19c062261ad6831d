/// The simulated kernel: a FreeRTOS-compatible kernel (V10.5/V11 API, the subset the firmware
/// uses) on POSIX threads. These are our own declarations of FreeRTOS's public API.
///
/// Every task runs on a host thread of its own, in parallel with the others; priorities order the
/// waiters of every kernel object and are visible (inheritance included), but do not preempt.
/// The single-core guarantees are kept by the simulated core (core_cm4.h): a thread that masks
/// interrupts or suspends the scheduler owns the core, and every other thread's kernel call
/// waits for it. Handlers run on the core's interrupt context and may use the ...FromISR calls.
///
/// Objects are created from static memory only. A handle is the address of its static storage;
/// the storage has the size of the chip's structure and holds a pointer to the simulation's state
/// (host memory). Queue and stream buffer contents live in the storage area the caller passes.
///
/// Misuse that FreeRTOS asserts on (null handles, blocking in an interrupt or with the scheduler
/// suspended or outside a task, giving a mutex another task holds) fails configASSERT.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOSConfig.h"
#include "portmacro.h"

#ifndef configRUN_TIME_COUNTER_TYPE
#define configRUN_TIME_COUNTER_TYPE uint32_t
#endif
#ifndef configSTACK_DEPTH_TYPE
#define configSTACK_DEPTH_TYPE uint16_t
#endif
#ifndef configASSERT
#define configASSERT(x) ((void)0)
#endif
#ifndef configTASK_NOTIFICATION_ARRAY_ENTRIES
#define configTASK_NOTIFICATION_ARRAY_ENTRIES 1
#endif
#ifndef configNUM_THREAD_LOCAL_STORAGE_POINTERS
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 0
#endif

#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdPASS (pdTRUE)
#define pdFAIL (pdFALSE)
#define errQUEUE_EMPTY ((BaseType_t)0)
#define errQUEUE_FULL ((BaseType_t)0)
#define errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY (-1)
#define errQUEUE_BLOCKED (-4)
#define errQUEUE_YIELD (-5)

#define pdMS_TO_TICKS(xTimeInMs) \
  ((TickType_t)(((uint64_t)(xTimeInMs) * (uint64_t)configTICK_RATE_HZ) / (uint64_t)1000U))
#define pdTICKS_TO_MS(xTimeInTicks) \
  ((TickType_t)(((uint64_t)(xTimeInTicks) * (uint64_t)1000U) / (uint64_t)configTICK_RATE_HZ))

#define taskENTER_CRITICAL() portENTER_CRITICAL()
#define taskEXIT_CRITICAL() portEXIT_CRITICAL()
#define taskENTER_CRITICAL_FROM_ISR() portSET_INTERRUPT_MASK_FROM_ISR()
#define taskEXIT_CRITICAL_FROM_ISR(x) portCLEAR_INTERRUPT_MASK_FROM_ISR(x)
#define taskDISABLE_INTERRUPTS() portDISABLE_INTERRUPTS()
#define taskENABLE_INTERRUPTS() portENABLE_INTERRUPTS()

#ifdef __cplusplus
extern "C" {
#endif

// Static storage with the size of the chip's structures (Cortex-M4, this configuration). The
// first word points at the simulation's state; the rest is reserved.
typedef struct {
  void* pvSimState;
  uint32_t ulReserved[27 + configMAX_TASK_NAME_LEN / 4];
} StaticTask_t;  // TCB: lists, priorities, name, 3 notification slots, 3 TLS, run time

typedef struct {
  void* pvSimState;
  uint32_t ulReserved[19];
} StaticQueue_t;  // Queue_t: pointers, two event lists, counters, locks, type
typedef StaticQueue_t StaticSemaphore_t;

typedef struct {
  void* pvSimState;
  uint32_t ulReserved[7];
} StaticEventGroup_t;  // bits, waiting list, number, flags

typedef struct {
  void* pvSimState;
  uint32_t ulReserved[8];
} StaticStreamBuffer_t;  // head, tail, length, trigger, two task handles, buffer, flags, number

typedef struct {
  void* pvSimState;
  uint32_t ulReserved[10];
} StaticTimer_t;  // name, list item, period, id, callback, number, status

#if defined(__cplusplus) && __SIZEOF_POINTER__ == 4  // the sizes are the ILP32 chip's
static_assert(sizeof(StaticTask_t) == 112 + configMAX_TASK_NAME_LEN, "TCB size of the chip");
static_assert(sizeof(StaticQueue_t) == 80, "queue size of the chip");
static_assert(sizeof(StaticEventGroup_t) == 32, "event group size of the chip");
static_assert(sizeof(StaticStreamBuffer_t) == 36, "stream buffer size of the chip");
static_assert(sizeof(StaticTimer_t) == 44, "timer size of the chip");
#endif

#ifdef __cplusplus
}
#endif

/// Tasks, the scheduler, the tick and task notifications of the simulated kernel (FreeRTOS API).
/// See FreeRTOS.h for the model. Each task runs on its own host thread with a host stack of
/// max(64 KiB, 16 x the requested size); the caller's stack buffer stays the official
/// pxStackBase. Only the ...FromISR functions, xTaskGetTickCountFromISR and the non-blocking
/// queries are for interrupt handlers. Blocking calls (non-zero time-out) are for tasks only.
#pragma once

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

#define tskIDLE_PRIORITY ((UBaseType_t)0U)
#define tskDEFAULT_INDEX_TO_NOTIFY 0
#define taskSCHEDULER_SUSPENDED ((BaseType_t)0)
#define taskSCHEDULER_NOT_STARTED ((BaseType_t)1)
#define taskSCHEDULER_RUNNING ((BaseType_t)2)
#define taskYIELD() portYIELD()

struct tskTaskControlBlock;
typedef struct tskTaskControlBlock* TaskHandle_t;
typedef void (*TaskFunction_t)(void*);

typedef enum { eRunning = 0, eReady, eBlocked, eSuspended, eDeleted, eInvalid } eTaskState;

typedef enum {
  eNoAction = 0,
  eSetBits,
  eIncrement,
  eSetValueWithOverwrite,
  eSetValueWithoutOverwrite
} eNotifyAction;

typedef struct xTIME_OUT {
  BaseType_t xOverflowCount;
  TickType_t xTimeOnEntering;
} TimeOut_t;

typedef struct xTASK_STATUS {
  TaskHandle_t xHandle;
  const char* pcTaskName;
  UBaseType_t xTaskNumber;
  eTaskState eCurrentState;
  UBaseType_t uxCurrentPriority;
  UBaseType_t uxBasePriority;
  configRUN_TIME_COUNTER_TYPE ulRunTimeCounter;  // host thread CPU time in core cycles
  StackType_t* pxStackBase;                      // the caller's stack buffer
  StackType_t* pxTopOfStack;
  StackType_t* pxEndOfStack;
  configSTACK_DEPTH_TYPE usStackHighWaterMark;  // as uxTaskGetStackHighWaterMark
} TaskStatus_t;

/// Creates a task on `puxStackBuffer` (ulStackDepth words) and `pxTaskBuffer`; it starts running
/// at once once the scheduler runs, else when vTaskStartScheduler is called. Returns the handle,
/// which is `pxTaskBuffer`. Misuse: null code, stack or buffer; priority >= configMAX_PRIORITIES.
TaskHandle_t xTaskCreateStatic(TaskFunction_t pxTaskCode,
                               const char* const pcName,
                               const uint32_t ulStackDepth,
                               void* const pvParameters,
                               UBaseType_t uxPriority,
                               StackType_t* const puxStackBuffer,
                               StaticTask_t* const pxTaskBuffer);
/// Deletes a task (NULL: the caller, which never returns). Another task's host thread ends when
/// it next blocks in or enters the kernel. Storage and stack buffer are left untouched.
void vTaskDelete(TaskHandle_t xTaskToDelete);
/// Blocks the calling task for `xTicksToDelay` ticks (0: yield). Misuse: not a task; scheduler
/// suspended by the caller.
void vTaskDelay(const TickType_t xTicksToDelay);
/// Blocks until *pxPreviousWakeTime + xTimeIncrement and advances *pxPreviousWakeTime. Returns
/// pdTRUE if it blocked, pdFALSE if that time had already passed.
BaseType_t xTaskDelayUntil(TickType_t* const pxPreviousWakeTime, const TickType_t xTimeIncrement);
#define vTaskDelayUntil(pxPreviousWakeTime, xTimeIncrement) \
  ((void)xTaskDelayUntil((pxPreviousWakeTime), (xTimeIncrement)))
/// Suspends a task (NULL: the caller, which blocks until resumed). A running task stops at its
/// next kernel call; a blocked one stays blocked until resumed.
void vTaskSuspend(TaskHandle_t xTaskToSuspend);
/// Resumes a suspended task; does nothing for a task that is not suspended.
void vTaskResume(TaskHandle_t xTaskToResume);
/// Resumes a suspended task from a handler; returns pdTRUE if it resumed one.
BaseType_t xTaskResumeFromISR(TaskHandle_t xTaskToResume);
/// Ends the time-limited wait of a blocked task (eBlocked) early; its call returns as if timed
/// out. Returns pdPASS, or pdFAIL if the task was not in such a wait.
BaseType_t xTaskAbortDelay(TaskHandle_t xTask);
/// Suspends the scheduler (nestable): no other task enters the kernel or a critical section
/// until the matching xTaskResumeAll. Interrupt handlers still run.
void vTaskSuspendAll(void);
/// Undoes one vTaskSuspendAll. Returns pdFALSE (no switch is ever pending). Misuse: not
/// suspended by the caller.
BaseType_t xTaskResumeAll(void);
/// Returns taskSCHEDULER_NOT_STARTED, taskSCHEDULER_SUSPENDED (some thread suspended it) or
/// taskSCHEDULER_RUNNING.
BaseType_t xTaskGetSchedulerState(void);
/// Returns the calling task, or NULL on a thread that is no task (interrupt context included).
TaskHandle_t xTaskGetCurrentTaskHandle(void);
/// Returns the idle task (NULL before the scheduler starts).
TaskHandle_t xTaskGetIdleTaskHandle(void);
/// Returns the whole milliseconds since the scheduler started (plus the test offset).
TickType_t xTaskGetTickCount(void);
TickType_t xTaskGetTickCountFromISR(void);
/// Thread-local storage pointers (configNUM_THREAD_LOCAL_STORAGE_POINTERS); an index out of
/// range is ignored (NULL on read). NULL task: the caller.
void vTaskSetThreadLocalStoragePointer(TaskHandle_t xTaskToSet, BaseType_t xIndex, void* pvValue);
void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t xTaskToQuery, BaseType_t xIndex);
/// Returns the words of the task's declared stack that its code has never used: the declared depth
/// less the depth the task's code has reached on the host stack it really runs on (painted, and
/// measured from the task function's entry); 0 when it went deeper than the declared stack.
UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t xTask);
/// Returns the task's state: eRunning for the caller itself; a wait without time-out counts as
/// eSuspended; eInvalid for a handle that is no task.
eTaskState eTaskGetState(TaskHandle_t xTask);
/// Returns the number of tasks that exist (idle and timer task included, deleted ones not).
UBaseType_t uxTaskGetNumberOfTasks(void);
/// Fills one TaskStatus_t per task, in creation order; returns how many, or 0 if `uxArraySize` is
/// too small. *pulTotalRunTime (may be NULL): wall-clock core cycles since the scheduler started.
/// Run-time counters are host CPU time: on two host cores the shares may add up to over 100 %.
UBaseType_t uxTaskGetSystemState(TaskStatus_t* const pxTaskStatusArray,
                                 const UBaseType_t uxArraySize,
                                 configRUN_TIME_COUNTER_TYPE* const pulTotalRunTime);
/// Returns the task's name (NULL task: the caller).
char* pcTaskGetName(TaskHandle_t xTaskToQuery);
/// Returns the task's current (possibly inherited) priority (NULL task: the caller).
UBaseType_t uxTaskPriorityGet(const TaskHandle_t xTask);
UBaseType_t uxTaskPriorityGetFromISR(const TaskHandle_t xTask);
/// Returns the task's base priority (NULL task: the caller).
UBaseType_t uxTaskBasePriorityGet(const TaskHandle_t xTask);
/// Sets the task's base priority; an inherited higher priority stays until the mutex is given.
void vTaskPrioritySet(TaskHandle_t xTask, UBaseType_t uxNewPriority);
/// Creates the idle and timer tasks (memory from the application hooks), starts every task and
/// never returns: the calling host thread waits for ever.
void vTaskStartScheduler(void);
/// Records the current tick and overflow count in *pxTimeOut.
void vTaskSetTimeOutState(TimeOut_t* const pxTimeOut);
void vTaskInternalSetTimeOutState(TimeOut_t* const pxTimeOut);
/// Returns pdTRUE if the time-out recorded in *pxTimeOut has expired (also across a tick wrap),
/// else pdFALSE with *pxTicksToWait reduced by the time elapsed and *pxTimeOut restarted.
BaseType_t xTaskCheckForTimeOut(TimeOut_t* const pxTimeOut, TickType_t* const pxTicksToWait);

// Notifications (configTASK_NOTIFICATION_ARRAY_ENTRIES slots). Misuse: index out of range, null
// task (except where the caller is meant).
/// Updates slot `uxIndexToNotify` with `eAction` and wakes the task if it waits on that slot.
/// Returns pdFAIL only for eSetValueWithoutOverwrite on a slot already pending, else pdPASS.
BaseType_t xTaskGenericNotify(TaskHandle_t xTaskToNotify,
                              UBaseType_t uxIndexToNotify,
                              uint32_t ulValue,
                              eNotifyAction eAction,
                              uint32_t* pulPreviousNotificationValue);
BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t xTaskToNotify,
                                     UBaseType_t uxIndexToNotify,
                                     uint32_t ulValue,
                                     eNotifyAction eAction,
                                     uint32_t* pulPreviousNotificationValue,
                                     BaseType_t* pxHigherPriorityTaskWoken);
/// Waits for a notification on slot `uxIndexToWaitOn`. Returns pdTRUE if one was received.
BaseType_t xTaskGenericNotifyWait(UBaseType_t uxIndexToWaitOn,
                                  uint32_t ulBitsToClearOnEntry,
                                  uint32_t ulBitsToClearOnExit,
                                  uint32_t* pulNotificationValue,
                                  TickType_t xTicksToWait);
void vTaskGenericNotifyGiveFromISR(TaskHandle_t xTaskToNotify,
                                   UBaseType_t uxIndexToNotify,
                                   BaseType_t* pxHigherPriorityTaskWoken);
/// Waits for the slot's value to be non-zero; returns the value before it was decremented (or
/// cleared, with xClearCountOnExit), 0 on time-out.
uint32_t ulTaskGenericNotifyTake(UBaseType_t uxIndexToWaitOn,
                                 BaseType_t xClearCountOnExit,
                                 TickType_t xTicksToWait);
/// Clears a pending notification; returns pdPASS if one was pending. NULL task: the caller.
BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear);
/// Clears `ulBitsToClear` in the slot's value; returns the value before. NULL task: the caller.
uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t xTask,
                                       UBaseType_t uxIndexToClear,
                                       uint32_t ulBitsToClear);

#define xTaskNotifyIndexed(xTaskToNotify, uxIndexToNotify, ulValue, eAction) \
  xTaskGenericNotify((xTaskToNotify), (uxIndexToNotify), (ulValue), (eAction), NULL)
#define xTaskNotify(xTaskToNotify, ulValue, eAction) \
  xTaskGenericNotify((xTaskToNotify), (tskDEFAULT_INDEX_TO_NOTIFY), (ulValue), (eAction), NULL)
#define xTaskNotifyAndQueryIndexed(xTaskToNotify, uxIndexToNotify, ulValue, eAction, pulPrev) \
  xTaskGenericNotify((xTaskToNotify), (uxIndexToNotify), (ulValue), (eAction), (pulPrev))
#define xTaskNotifyAndQuery(xTaskToNotify, ulValue, eAction, pulPrev) \
  xTaskGenericNotify((xTaskToNotify), (tskDEFAULT_INDEX_TO_NOTIFY), (ulValue), (eAction), (pulPrev))
#define xTaskNotifyIndexedFromISR(xTaskToNotify, uxIndexToNotify, ulValue, eAction, pxWoken) \
  xTaskGenericNotifyFromISR(                                                                 \
      (xTaskToNotify), (uxIndexToNotify), (ulValue), (eAction), NULL, (pxWoken))
#define xTaskNotifyFromISR(xTaskToNotify, ulValue, eAction, pxWoken) \
  xTaskGenericNotifyFromISR(                                         \
      (xTaskToNotify), (tskDEFAULT_INDEX_TO_NOTIFY), (ulValue), (eAction), NULL, (pxWoken))
#define xTaskNotifyAndQueryIndexedFromISR(                              \
    xTaskToNotify, uxIndexToNotify, ulValue, eAction, pulPrev, pxWoken) \
  xTaskGenericNotifyFromISR(                                            \
      (xTaskToNotify), (uxIndexToNotify), (ulValue), (eAction), (pulPrev), (pxWoken))
#define xTaskNotifyAndQueryFromISR(xTaskToNotify, ulValue, eAction, pulPrev, pxWoken) \
  xTaskGenericNotifyFromISR(                                                          \
      (xTaskToNotify), (tskDEFAULT_INDEX_TO_NOTIFY), (ulValue), (eAction), (pulPrev), (pxWoken))
#define xTaskNotifyWaitIndexed(uxIndexToWaitOn,      \
                               ulBitsToClearOnEntry, \
                               ulBitsToClearOnExit,  \
                               pulNotificationValue, \
                               xTicksToWait)         \
  xTaskGenericNotifyWait((uxIndexToWaitOn),          \
                         (ulBitsToClearOnEntry),     \
                         (ulBitsToClearOnExit),      \
                         (pulNotificationValue),     \
                         (xTicksToWait))
#define xTaskNotifyWait(                                                           \
    ulBitsToClearOnEntry, ulBitsToClearOnExit, pulNotificationValue, xTicksToWait) \
  xTaskGenericNotifyWait(tskDEFAULT_INDEX_TO_NOTIFY,                               \
                         (ulBitsToClearOnEntry),                                   \
                         (ulBitsToClearOnExit),                                    \
                         (pulNotificationValue),                                   \
                         (xTicksToWait))
#define xTaskNotifyGiveIndexed(xTaskToNotify, uxIndexToNotify) \
  xTaskGenericNotify((xTaskToNotify), (uxIndexToNotify), (0), eIncrement, NULL)
#define xTaskNotifyGive(xTaskToNotify) \
  xTaskGenericNotify((xTaskToNotify), (tskDEFAULT_INDEX_TO_NOTIFY), (0), eIncrement, NULL)
#define vTaskNotifyGiveIndexedFromISR(xTaskToNotify, uxIndexToNotify, pxWoken) \
  vTaskGenericNotifyGiveFromISR((xTaskToNotify), (uxIndexToNotify), (pxWoken))
#define vTaskNotifyGiveFromISR(xTaskToNotify, pxWoken) \
  vTaskGenericNotifyGiveFromISR((xTaskToNotify), (tskDEFAULT_INDEX_TO_NOTIFY), (pxWoken))
#define ulTaskNotifyTakeIndexed(uxIndexToWaitOn, xClearCountOnExit, xTicksToWait) \
  ulTaskGenericNotifyTake((uxIndexToWaitOn), (xClearCountOnExit), (xTicksToWait))
#define ulTaskNotifyTake(xClearCountOnExit, xTicksToWait) \
  ulTaskGenericNotifyTake((tskDEFAULT_INDEX_TO_NOTIFY), (xClearCountOnExit), (xTicksToWait))
#define xTaskNotifyStateClearIndexed(xTask, uxIndexToClear) \
  xTaskGenericNotifyStateClear((xTask), (uxIndexToClear))
#define xTaskNotifyStateClear(xTask) \
  xTaskGenericNotifyStateClear((xTask), (tskDEFAULT_INDEX_TO_NOTIFY))
#define ulTaskNotifyValueClearIndexed(xTask, uxIndexToClear, ulBitsToClear) \
  ulTaskGenericNotifyValueClear((xTask), (uxIndexToClear), (ulBitsToClear))
#define ulTaskNotifyValueClear(xTask, ulBitsToClear) \
  ulTaskGenericNotifyValueClear((xTask), (tskDEFAULT_INDEX_TO_NOTIFY), (ulBitsToClear))

// Application hooks the kernel calls (the firmware provides them).
void vApplicationGetIdleTaskMemory(StaticTask_t** ppxIdleTaskTCBBuffer,
                                   StackType_t** ppxIdleTaskStackBuffer,
                                   uint32_t* pulIdleTaskStackSize);
void vApplicationGetTimerTaskMemory(StaticTask_t** ppxTimerTaskTCBBuffer,
                                    StackType_t** ppxTimerTaskStackBuffer,
                                    uint32_t* pulTimerTaskStackSize);

#ifdef __cplusplus
}
#endif

/// Software timers and deferred function calls of the simulated kernel (FreeRTOS API). Timer
/// callbacks and pended functions run on the timer task ("Tmr Svc",
/// configTIMER_TASK_PRIORITY); pended calls go through a queue of configTIMER_QUEUE_LENGTH.
/// Timer commands take effect at once (the timer task is told); the ...FromISR forms are for
/// handlers.
#pragma once

#include "FreeRTOS.h"
#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tmrTimerControl;
typedef struct tmrTimerControl* TimerHandle_t;
typedef void (*TimerCallbackFunction_t)(TimerHandle_t xTimer);
typedef void (*PendedFunction_t)(void* pvParameter1, uint32_t ulParameter2);

#define tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR ((BaseType_t)-2)
#define tmrCOMMAND_EXECUTE_CALLBACK ((BaseType_t)-1)
#define tmrCOMMAND_START_DONT_TRACE ((BaseType_t)0)
#define tmrCOMMAND_START ((BaseType_t)1)
#define tmrCOMMAND_RESET ((BaseType_t)2)
#define tmrCOMMAND_STOP ((BaseType_t)3)
#define tmrCOMMAND_CHANGE_PERIOD ((BaseType_t)4)
#define tmrCOMMAND_DELETE ((BaseType_t)5)
#define tmrFIRST_FROM_ISR_COMMAND ((BaseType_t)6)
#define tmrCOMMAND_START_FROM_ISR ((BaseType_t)6)
#define tmrCOMMAND_RESET_FROM_ISR ((BaseType_t)7)
#define tmrCOMMAND_STOP_FROM_ISR ((BaseType_t)8)
#define tmrCOMMAND_CHANGE_PERIOD_FROM_ISR ((BaseType_t)9)

/// Creates a dormant timer. Returns the handle (`pxTimerBuffer`). Misuse: period 0, null buffer.
TimerHandle_t xTimerCreateStatic(const char* const pcTimerName,
                                 const TickType_t xTimerPeriodInTicks,
                                 const BaseType_t xAutoReload,
                                 void* const pvTimerID,
                                 TimerCallbackFunction_t pxCallbackFunction,
                                 StaticTimer_t* pxTimerBuffer);
/// Applies timer command `xCommandID` (start/reset: expiry = xOptionalValue tick + period;
/// change period: xOptionalValue is the new period). Returns pdPASS. Misuse: null timer.
BaseType_t xTimerGenericCommand(TimerHandle_t xTimer,
                                const BaseType_t xCommandID,
                                const TickType_t xOptionalValue,
                                BaseType_t* const pxHigherPriorityTaskWoken,
                                const TickType_t xTicksToWait);
#define xTimerStart(xTimer, xTicksToWait) \
  xTimerGenericCommand((xTimer), tmrCOMMAND_START, xTaskGetTickCount(), NULL, (xTicksToWait))
#define xTimerStop(xTimer, xTicksToWait) \
  xTimerGenericCommand((xTimer), tmrCOMMAND_STOP, 0U, NULL, (xTicksToWait))
#define xTimerChangePeriod(xTimer, xNewPeriod, xTicksToWait) \
  xTimerGenericCommand((xTimer), tmrCOMMAND_CHANGE_PERIOD, (xNewPeriod), NULL, (xTicksToWait))
#define xTimerDelete(xTimer, xTicksToWait) \
  xTimerGenericCommand((xTimer), tmrCOMMAND_DELETE, 0U, NULL, (xTicksToWait))
#define xTimerReset(xTimer, xTicksToWait) \
  xTimerGenericCommand((xTimer), tmrCOMMAND_RESET, xTaskGetTickCount(), NULL, (xTicksToWait))
#define xTimerStartFromISR(xTimer, pxWoken) \
  xTimerGenericCommand(                     \
      (xTimer), tmrCOMMAND_START_FROM_ISR, xTaskGetTickCountFromISR(), (pxWoken), 0U)
#define xTimerStopFromISR(xTimer, pxWoken) \
  xTimerGenericCommand((xTimer), tmrCOMMAND_STOP_FROM_ISR, 0, (pxWoken), 0U)
#define xTimerChangePeriodFromISR(xTimer, xNewPeriod, pxWoken) \
  xTimerGenericCommand((xTimer), tmrCOMMAND_CHANGE_PERIOD_FROM_ISR, (xNewPeriod), (pxWoken), 0U)
#define xTimerResetFromISR(xTimer, pxWoken) \
  xTimerGenericCommand(                     \
      (xTimer), tmrCOMMAND_RESET_FROM_ISR, xTaskGetTickCountFromISR(), (pxWoken), 0U)
/// Returns pdTRUE while the timer is running.
BaseType_t xTimerIsTimerActive(TimerHandle_t xTimer);
void* pvTimerGetTimerID(const TimerHandle_t xTimer);
void vTimerSetTimerID(TimerHandle_t xTimer, void* pvNewID);
const char* pcTimerGetName(TimerHandle_t xTimer);
TickType_t xTimerGetPeriod(TimerHandle_t xTimer);
/// Returns the tick at which the timer expires next (meaningful while active).
TickType_t xTimerGetExpiryTime(TimerHandle_t xTimer);
TaskHandle_t xTimerGetTimerDaemonTaskHandle(void);
/// Queues `xFunctionToPend(pvParameter1, ulParameter2)` for the timer task, waiting up to
/// `xTicksToWait` for room. Returns pdPASS or pdFAIL (queue full).
BaseType_t xTimerPendFunctionCall(PendedFunction_t xFunctionToPend,
                                  void* pvParameter1,
                                  uint32_t ulParameter2,
                                  TickType_t xTicksToWait);
/// Interrupt-safe form; never waits. Returns pdPASS or pdFAIL (queue full).
BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t xFunctionToPend,
                                         void* pvParameter1,
                                         uint32_t ulParameter2,
                                         BaseType_t* pxHigherPriorityTaskWoken);

#ifdef __cplusplus
}
#endif

/// Event groups of the simulated kernel (FreeRTOS API): 24 usable bits (the top 8 are the
/// kernel's; passing them is misuse). Setting bits wakes every waiter whose condition holds, in
/// the order they started waiting. The ...FromISR set/clear are deferred to the timer task.
#pragma once

#include "FreeRTOS.h"
#include "task.h"
#include "timers.h"

#ifdef __cplusplus
extern "C" {
#endif

struct EventGroupDef_t;
typedef struct EventGroupDef_t* EventGroupHandle_t;
typedef TickType_t EventBits_t;

/// Creates an event group with all bits clear; returns the handle (`pxEventGroupBuffer`).
EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* pxEventGroupBuffer);
/// Waits up to `xTicksToWait` for any (or all) of `uxBitsToWaitFor`. Returns the bits at the
/// moment the wait ended (before clearing on exit), or the current bits on time-out.
EventBits_t xEventGroupWaitBits(EventGroupHandle_t xEventGroup,
                                const EventBits_t uxBitsToWaitFor,
                                const BaseType_t xClearOnExit,
                                const BaseType_t xWaitForAllBits,
                                TickType_t xTicksToWait);
/// Sets bits and wakes the waiters they satisfy. Returns the bits when the call returns (waiters
/// that clear on exit may have taken some already).
EventBits_t xEventGroupSetBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet);
/// Clears bits; returns the bits before clearing.
EventBits_t xEventGroupClearBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToClear);
EventBits_t xEventGroupGetBits(EventGroupHandle_t xEventGroup);
EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t xEventGroup);
/// Defers a set/clear to the timer task. Returns pdPASS, or pdFAIL when the timer queue is full.
BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t xEventGroup,
                                     const EventBits_t uxBitsToSet,
                                     BaseType_t* pxHigherPriorityTaskWoken);
BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t xEventGroup,
                                       const EventBits_t uxBitsToClear);
/// Deletes the group; waiting tasks return with 0.
void vEventGroupDelete(EventGroupHandle_t xEventGroup);
// The functions the timer task runs for the deferred calls.
void vEventGroupSetBitsCallback(void* pvEventGroup, uint32_t ulBitsToSet);
void vEventGroupClearBitsCallback(void* pvEventGroup, uint32_t ulBitsToClear);

#ifdef __cplusplus
}
#endif

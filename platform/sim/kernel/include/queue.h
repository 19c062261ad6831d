/// Queues of the simulated kernel (FreeRTOS API); also the base of semaphores and mutexes
/// (semphr.h). Items are copied into the storage area the creator passes. Waiting senders and
/// receivers are woken in priority order, first come first served among equal priorities. The
/// ...FromISR functions are for interrupt handlers; the others block only in tasks.
#pragma once

#include "FreeRTOS.h"
#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

struct QueueDefinition;
typedef struct QueueDefinition* QueueHandle_t;

#define queueSEND_TO_BACK ((BaseType_t)0)
#define queueSEND_TO_FRONT ((BaseType_t)1)
#define queueOVERWRITE ((BaseType_t)2)

#define queueQUEUE_TYPE_BASE ((uint8_t)0U)
#define queueQUEUE_TYPE_SET ((uint8_t)0U)
#define queueQUEUE_TYPE_MUTEX ((uint8_t)1U)
#define queueQUEUE_TYPE_COUNTING_SEMAPHORE ((uint8_t)2U)
#define queueQUEUE_TYPE_BINARY_SEMAPHORE ((uint8_t)3U)
#define queueQUEUE_TYPE_RECURSIVE_MUTEX ((uint8_t)4U)

/// Creates a queue of `uxQueueLength` items of `uxItemSize` bytes in `pucQueueStorage` (length x
/// size bytes; NULL for size 0). Returns the handle (`pxStaticQueue`). Misuse: length 0, null
/// static storage, storage and item size disagreeing.
QueueHandle_t xQueueGenericCreateStatic(const UBaseType_t uxQueueLength,
                                        const UBaseType_t uxItemSize,
                                        uint8_t* pucQueueStorage,
                                        StaticQueue_t* pxStaticQueue,
                                        const uint8_t ucQueueType);
#define xQueueCreateStatic(uxQueueLength, uxItemSize, pucQueueStorage, pxQueueBuffer) \
  xQueueGenericCreateStatic(                                                          \
      (uxQueueLength), (uxItemSize), (pucQueueStorage), (pxQueueBuffer), queueQUEUE_TYPE_BASE)
QueueHandle_t xQueueCreateMutexStatic(const uint8_t ucQueueType, StaticQueue_t* pxStaticQueue);
QueueHandle_t xQueueCreateCountingSemaphoreStatic(const UBaseType_t uxMaxCount,
                                                  const UBaseType_t uxInitialCount,
                                                  StaticQueue_t* pxStaticQueue);

/// Copies `pvItemToQueue` to the back or front, or overwrites (length-1 queues only), waiting up
/// to `xTicksToWait` for space. Returns pdPASS, or errQUEUE_FULL. Giving a mutex: pdFAIL when
/// nobody holds it; misuse when another task holds it.
BaseType_t xQueueGenericSend(QueueHandle_t xQueue,
                             const void* const pvItemToQueue,
                             TickType_t xTicksToWait,
                             const BaseType_t xCopyPosition);
#define xQueueSend(xQueue, pvItemToQueue, xTicksToWait) \
  xQueueGenericSend((xQueue), (pvItemToQueue), (xTicksToWait), queueSEND_TO_BACK)
#define xQueueSendToBack(xQueue, pvItemToQueue, xTicksToWait) \
  xQueueGenericSend((xQueue), (pvItemToQueue), (xTicksToWait), queueSEND_TO_BACK)
#define xQueueSendToFront(xQueue, pvItemToQueue, xTicksToWait) \
  xQueueGenericSend((xQueue), (pvItemToQueue), (xTicksToWait), queueSEND_TO_FRONT)
#define xQueueOverwrite(xQueue, pvItemToQueue) \
  xQueueGenericSend((xQueue), (pvItemToQueue), 0, queueOVERWRITE)
/// Interrupt-safe send; never waits. Returns pdPASS or errQUEUE_FULL. *pxHigherPriorityTaskWoken
/// (may be NULL) becomes pdTRUE when a waiting task was woken.
BaseType_t xQueueGenericSendFromISR(QueueHandle_t xQueue,
                                    const void* const pvItemToQueue,
                                    BaseType_t* const pxHigherPriorityTaskWoken,
                                    const BaseType_t xCopyPosition);
#define xQueueSendFromISR(xQueue, pvItemToQueue, pxWoken) \
  xQueueGenericSendFromISR((xQueue), (pvItemToQueue), (pxWoken), queueSEND_TO_BACK)
#define xQueueSendToBackFromISR(xQueue, pvItemToQueue, pxWoken) \
  xQueueGenericSendFromISR((xQueue), (pvItemToQueue), (pxWoken), queueSEND_TO_BACK)
#define xQueueSendToFrontFromISR(xQueue, pvItemToQueue, pxWoken) \
  xQueueGenericSendFromISR((xQueue), (pvItemToQueue), (pxWoken), queueSEND_TO_FRONT)
#define xQueueOverwriteFromISR(xQueue, pvItemToQueue, pxWoken) \
  xQueueGenericSendFromISR((xQueue), (pvItemToQueue), (pxWoken), queueOVERWRITE)
/// Gives a semaphore from a handler. Returns pdPASS or errQUEUE_FULL. Misuse: a mutex.
BaseType_t xQueueGiveFromISR(QueueHandle_t xQueue, BaseType_t* const pxHigherPriorityTaskWoken);
/// Moves the oldest item to `pvBuffer`, waiting up to `xTicksToWait`. Returns pdPASS or
/// errQUEUE_EMPTY.
BaseType_t xQueueReceive(QueueHandle_t xQueue, void* const pvBuffer, TickType_t xTicksToWait);
/// Copies the oldest item without removing it. Returns pdPASS or errQUEUE_EMPTY.
BaseType_t xQueuePeek(QueueHandle_t xQueue, void* const pvBuffer, TickType_t xTicksToWait);
BaseType_t xQueuePeekFromISR(QueueHandle_t xQueue, void* const pvBuffer);
/// Takes a semaphore or mutex (priority inheritance for mutexes). Returns pdPASS or pdFAIL.
BaseType_t xQueueSemaphoreTake(QueueHandle_t xQueue, TickType_t xTicksToWait);
BaseType_t xQueueReceiveFromISR(QueueHandle_t xQueue,
                                void* const pvBuffer,
                                BaseType_t* const pxHigherPriorityTaskWoken);
/// Recursive mutex take/give. Give returns pdFAIL when the caller does not hold it.
BaseType_t xQueueTakeMutexRecursive(QueueHandle_t xMutex, TickType_t xTicksToWait);
BaseType_t xQueueGiveMutexRecursive(QueueHandle_t xMutex);
/// Returns the task holding a mutex, NULL if none (or not a mutex).
TaskHandle_t xQueueGetMutexHolder(QueueHandle_t xSemaphore);
TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t xSemaphore);
UBaseType_t uxQueueMessagesWaiting(const QueueHandle_t xQueue);
UBaseType_t uxQueueMessagesWaitingFromISR(const QueueHandle_t xQueue);
UBaseType_t uxQueueSpacesAvailable(const QueueHandle_t xQueue);
BaseType_t xQueueIsQueueEmptyFromISR(const QueueHandle_t xQueue);
BaseType_t xQueueIsQueueFullFromISR(const QueueHandle_t xQueue);
/// Empties the queue; a waiting sender is woken. Returns pdPASS.
BaseType_t xQueueGenericReset(QueueHandle_t xQueue, BaseType_t xNewQueue);
#define xQueueReset(xQueue) xQueueGenericReset((xQueue), pdFALSE)
/// Deletes the queue; its storage stays the caller's. Misuse: tasks still waiting on it.
void vQueueDelete(QueueHandle_t xQueue);

#ifdef __cplusplus
}
#endif

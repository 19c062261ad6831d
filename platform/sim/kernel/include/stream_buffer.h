/// Stream buffers of the simulated kernel (FreeRTOS API): a byte stream from one writer to one
/// reader in a caller's storage area of size + 1 bytes (a buffer of size 8 holds exactly 8).
/// A reader that finds the buffer empty blocks until the trigger level is reached (or the
/// time-out, then takes what there is). The ...FromISR calls are for handlers.
#pragma once

#include "FreeRTOS.h"
#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

struct StreamBufferDef_t;
typedef struct StreamBufferDef_t* StreamBufferHandle_t;

/// Creates a stream buffer of `xBufferSizeBytes` in `pucStreamBufferStorageArea` (size + 1 bytes).
/// A trigger level of 0 means 1. Returns the handle. Misuse: null storage, trigger above size.
StreamBufferHandle_t xStreamBufferCreateStatic(size_t xBufferSizeBytes,
                                               size_t xTriggerLevelBytes,
                                               uint8_t* const pucStreamBufferStorageArea,
                                               StaticStreamBuffer_t* const pxStaticStreamBuffer);
/// Waits up to `xTicksToWait` for room for all `xDataLengthBytes`, then writes what fits.
/// Returns the bytes written.
size_t xStreamBufferSend(StreamBufferHandle_t xStreamBuffer,
                         const void* pvTxData,
                         size_t xDataLengthBytes,
                         TickType_t xTicksToWait);
size_t xStreamBufferSendFromISR(StreamBufferHandle_t xStreamBuffer,
                                const void* pvTxData,
                                size_t xDataLengthBytes,
                                BaseType_t* const pxHigherPriorityTaskWoken);
/// Returns up to `xBufferLengthBytes` bytes; see the top of this file for when it waits.
size_t xStreamBufferReceive(StreamBufferHandle_t xStreamBuffer,
                            void* pvRxData,
                            size_t xBufferLengthBytes,
                            TickType_t xTicksToWait);
size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t xStreamBuffer,
                                   void* pvRxData,
                                   size_t xBufferLengthBytes,
                                   BaseType_t* const pxHigherPriorityTaskWoken);
size_t xStreamBufferBytesAvailable(StreamBufferHandle_t xStreamBuffer);
size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t xStreamBuffer);
BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t xStreamBuffer);
BaseType_t xStreamBufferIsFull(StreamBufferHandle_t xStreamBuffer);
/// Empties the buffer. Returns pdPASS, or pdFAIL while a task is blocked on it.
BaseType_t xStreamBufferReset(StreamBufferHandle_t xStreamBuffer);
/// Sets the trigger level (0 means 1). Returns pdPASS, or pdFALSE above the buffer size.
BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t xStreamBuffer, size_t xTriggerLevel);
void vStreamBufferDelete(StreamBufferHandle_t xStreamBuffer);

#ifdef __cplusplus
}
#endif

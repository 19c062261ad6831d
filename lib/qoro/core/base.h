/// Types shared by every runtime module: status codes, time-outs and flag values.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Status of every kernel-object wrapper. A failed operation with time-out 0 is
/// QoroStatusErrorResource (not available now); with a non-zero time-out QoroStatusErrorTimeout.
typedef enum {
  QoroStatusOk = 0,
  QoroStatusError = -1,
  QoroStatusErrorTimeout = -2,
  QoroStatusErrorResource = -3,
  QoroStatusErrorParameter = -4,
  QoroStatusErrorNoMemory = -5,
  QoroStatusErrorISR = -6,
  QoroStatusReserved = 0x7FFFFFFF,
} QoroStatus;

/// A thread's identity: its kernel task handle.
typedef void* QoroThreadId;

/// Time-outs in kernel ticks (1 tick = 1 ms).
typedef uint32_t QoroWait;
#define QoroWaitForever ((QoroWait)0xFFFFFFFFU)

/// Wait options and error values of thread flags and event flags.
typedef enum {
  QoroFlagWaitAny = 0x00000000U,
  QoroFlagWaitAll = 0x00000001U,
  QoroFlagNoClear = 0x00000002U,
  QoroFlagError = 0x80000000U,
  QoroFlagErrorUnknown = 0xFFFFFFFFU,
  QoroFlagErrorTimeout = 0xFFFFFFFEU,
  QoroFlagErrorResource = 0xFFFFFFFDU,
  QoroFlagErrorParameter = 0xFFFFFFFCU,
  QoroFlagErrorISR = 0xFFFFFFFAU,
} QoroFlag;

#ifdef __cplusplus
}
#endif

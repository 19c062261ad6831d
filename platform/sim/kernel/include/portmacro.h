/// Port definitions of the simulated kernel (included by FreeRTOS.h; not included directly).
/// Critical sections raise BASEPRI on the simulated core, so they own the core as on the chip;
/// yielding is a host yield (tasks run in parallel).
#pragma once

#include <stdint.h>

#include "core_cm4.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t TickType_t;
typedef uint32_t StackType_t;

#define portMAX_DELAY ((TickType_t)0xFFFFFFFFUL)
#define portTICK_PERIOD_MS ((TickType_t)1000 / configTICK_RATE_HZ)
#define portTICK_RATE_MS portTICK_PERIOD_MS
#define portBYTE_ALIGNMENT 8
#define portSTACK_GROWTH (-1)
#define portNOP()
#define portINLINE __inline
#define portFORCE_INLINE inline __attribute__((always_inline))
#define portMEMORY_BARRIER() __atomic_thread_fence(__ATOMIC_SEQ_CST)

/// Requests a context switch (SCB->ICSR PENDSVSET): a host yield. Any context.
void vPortYield(void);
#define portYIELD() vPortYield()
#define portYIELD_WITHIN_API() portYIELD()
/// Tasks woken from a handler run at once on their own threads: nothing to switch.
#define portYIELD_FROM_ISR(xSwitchRequired) ((void)(xSwitchRequired))
#define portEND_SWITCHING_ISR(xSwitchRequired) portYIELD_FROM_ISR(xSwitchRequired)

/// Sets BASEPRI to configMAX_SYSCALL_INTERRUPT_PRIORITY; returns the previous BASEPRI.
uint32_t ulPortRaiseBASEPRI(void);
/// Sets BASEPRI to `ulNewMask`.
void vPortSetBASEPRI(uint32_t ulNewMask);
/// Raises BASEPRI without returning the old value.
void vPortRaiseBASEPRI(void);
#define portDISABLE_INTERRUPTS() vPortRaiseBASEPRI()
#define portENABLE_INTERRUPTS() vPortSetBASEPRI(0)
#define portSET_INTERRUPT_MASK_FROM_ISR() ulPortRaiseBASEPRI()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) vPortSetBASEPRI(x)

/// Enters a nestable critical section of the calling thread (raises BASEPRI on the first level).
void vPortEnterCritical(void);
/// Leaves one level; the last one lowers BASEPRI. Misuse (configASSERT): not in a critical
/// section.
void vPortExitCritical(void);
#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()

/// Returns pdTRUE when called from an interrupt handler.
BaseType_t xPortIsInsideInterrupt(void);

/// The kernel's tick handler, called by the firmware's SysTick handler. The simulated tick count
/// derives from CLOCK_MONOTONIC, so this only counts calls.
void xPortSysTickHandler(void);

#ifdef __cplusplus
}
#endif

/// Test and simulation controls of the simulated kernel (the firmware never includes this).
/// Callable from any host thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Sets the offset added to the milliseconds since the scheduler started to form the tick count,
/// so a test can put the tick just below the 32-bit wrap. The overflow count follows the 64-bit
/// sum. Blocked tasks keep their real-time deadlines.
void sim_kernel_set_tick_offset(uint32_t offset);
/// Returns the size in bytes of the host stack the task runs on; 0 for a handle that is no task.
size_t sim_kernel_task_host_stack_bytes(TaskHandle_t task);
/// Returns the bytes of host stack the task's code has used at its deepest, measured from the
/// task function's entry (the painted host stack's high-water mark); it may exceed the declared
/// stack, where uxTaskGetStackHighWaterMark reports 0. 0 for a handle that is no task.
size_t sim_kernel_task_stack_used_bytes(TaskHandle_t task);
/// Returns how many xPortSysTickHandler calls the kernel has seen.
uint32_t sim_kernel_tick_handler_calls(void);

#ifdef __cplusplus
}
#endif

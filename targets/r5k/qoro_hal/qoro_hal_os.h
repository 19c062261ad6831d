/// Kernel glue of the hardware layer.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/// Logs "Init OK".
void qoro_hal_os_init(void);
/// From the system tick interrupt: runs the kernel's tick once the scheduler has started.
void qoro_hal_os_tick(void);

#ifdef __cplusplus
}
#endif

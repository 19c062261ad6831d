/// Debug support.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/// Called by the crash entry before it halts. Does nothing on this target.
void qoro_hal_debug_enable(void);

#ifdef __cplusplus
}
#endif

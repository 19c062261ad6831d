/// Event flags: 24 usable bits (0x000001 ... 0x800000). Set and clear work from interrupts
/// (deferred through the kernel's timer task there); wait is for threads only.
#pragma once

#include "qoro/core/base.h"
#include "qoro/core/event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QoroEventFlag QoroEventFlag;

/// Misuse: interrupt context.
QoroEventFlag* qoro_event_flag_alloc(void);
/// Misuse: interrupt context, null, an event loop still subscribed.
void qoro_event_flag_free(QoroEventFlag* flag);
/// Sets `flags`. Returns the group's value after setting (from an interrupt: `flags`, or
/// QoroFlagErrorResource when the deferral could not be queued). Misuse: null, bits above 23.
uint32_t qoro_event_flag_set(QoroEventFlag* flag, uint32_t flags);
/// Clears `flags`. Returns the value before clearing (QoroFlagErrorResource from an interrupt
/// when the deferral could not be queued). Misuse: null, bits above 23.
uint32_t qoro_event_flag_clear(QoroEventFlag* flag, uint32_t flags);
/// Waits for any (or with QoroFlagWaitAll all) of `flags`; clears them on return unless
/// QoroFlagNoClear. Returns the bits when the wait ended, QoroFlagErrorResource (time-out 0) or
/// QoroFlagErrorTimeout. Misuse: interrupt context, null, bits above 23.
uint32_t qoro_event_flag_wait(QoroEventFlag* flag,
                              uint32_t flags,
                              uint32_t options,
                              QoroWait timeout);

#ifdef __cplusplus
}
#endif

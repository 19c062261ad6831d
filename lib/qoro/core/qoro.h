/// Runtime start-up: initialisation before the scheduler, starting the scheduler, and the
/// reaper loop the start-up thread runs for ever.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/// Initialises threads, log and records. Misuse: interrupt or masked context, scheduler started.
void qoro_init(void);
/// Starts the scheduler; returns only if the kernel fails. Misuse: as qoro_init.
void qoro_run(void);
/// The reaper loop. Never returns.
void qoro_background(void);

#ifdef __cplusplus
}
#endif

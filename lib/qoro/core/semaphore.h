/// Binary and counting semaphores. Acquire (time-out 0 only) and release work from interrupts.
#pragma once

#include "qoro/core/base.h"
#include "qoro/core/event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QoroSemaphore QoroSemaphore;

/// Event-loop contract: In while the count is above 0, Out while there is space.
extern const QoroEventLoopContract qoro_semaphore_event_loop_contract;

/// `max_count` 1 is a binary semaphore. Misuse: interrupt context, `max_count` 0 or below
/// `initial_count`.
QoroSemaphore* qoro_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
/// Misuse: null, interrupt context, an event loop still subscribed.
void qoro_semaphore_free(QoroSemaphore* semaphore);
/// Takes one count. In an interrupt the time-out must be 0 (else ErrorParameter). Returns Ok,
/// ErrorResource or ErrorTimeout.
QoroStatus qoro_semaphore_acquire(QoroSemaphore* semaphore, QoroWait timeout);
/// Gives one count. Returns Ok, or ErrorResource at the maximum.
QoroStatus qoro_semaphore_release(QoroSemaphore* semaphore);
/// Available count.
uint32_t qoro_semaphore_get_count(QoroSemaphore* semaphore);
/// Maximum minus available.
uint32_t qoro_semaphore_get_space(QoroSemaphore* semaphore);

#ifdef __cplusplus
}
#endif

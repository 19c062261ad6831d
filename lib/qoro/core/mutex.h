/// Mutexes: normal (with priority inheritance) and recursive. Not for interrupt context, except
/// qoro_mutex_get_owner.
#pragma once

#include "qoro/core/base.h"
#include "qoro/core/event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QoroMutex QoroMutex;

typedef enum {
  QoroMutexTypeNormal = 0,
  QoroMutexTypeRecursive = 1,
} QoroMutexType;

/// Misuse: interrupt context, unknown type.
QoroMutex* qoro_mutex_alloc(QoroMutexType type);
/// Misuse: interrupt context, null, an event loop still subscribed.
void qoro_mutex_free(QoroMutex* mutex);
/// Takes the mutex (recursively for the recursive type). Returns Ok, ErrorResource (time-out 0),
/// ErrorTimeout, or ErrorISR in an interrupt. Misuse: null.
QoroStatus qoro_mutex_acquire(QoroMutex* mutex, QoroWait timeout);
/// Gives the mutex. Returns Ok, ErrorResource when it is not taken, or ErrorISR in an interrupt.
/// Giving a mutex another thread holds is a crash. Misuse: null.
QoroStatus qoro_mutex_release(QoroMutex* mutex);
/// The holding thread, or null.
QoroThreadId qoro_mutex_get_owner(QoroMutex* mutex);

#ifdef __cplusplus
}
#endif

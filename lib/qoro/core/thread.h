/// Runtime threads on top of kernel tasks: a name and an application id owned by the object, a
/// lifecycle of four states with a state callback, a return code, service threads that never end,
/// per-thread redirection of standard input and output, 31 thread flags, a signal callback slot
/// used by the event loop, and optional heap accounting. Finished threads are reaped by the
/// start-up thread (qoro_thread_scrub), so a thread never deletes its own kernel task.
///
/// State callbacks run on the starter (Starting), the thread itself (Running, Stopping) and the
/// reaper (Stopped). Thread flags may be set from interrupts; everything else is thread-only.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qoro/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QoroThread QoroThread;

typedef enum : uint8_t {
  QoroThreadStateStopped = 0,
  QoroThreadStateStopping = 1,
  QoroThreadStateStarting = 2,
  QoroThreadStateRunning = 3,
} QoroThreadState;

typedef enum : uint8_t {
  QoroThreadPriorityIdle = 0,
  QoroThreadPriorityInit = 4,
  QoroThreadPriorityLowest = 14,
  QoroThreadPriorityLow = 15,
  QoroThreadPriorityNormal = 16,
  QoroThreadPriorityHigh = 17,
  QoroThreadPriorityHighest = 18,
  QoroThreadPriorityIsr = 31,
} QoroThreadPriority;

typedef int32_t (*QoroThreadCallback)(void* context);
typedef void (*QoroThreadStateCallback)(QoroThread* thread, QoroThreadState state, void* context);
typedef bool (*QoroThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*QoroThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
typedef size_t (*QoroThreadStdinReadCallback)(char* buffer,
                                              size_t size,
                                              QoroWait timeout,
                                              void* context);

/// Creates the reaper queue. Called once from qoro_init.
void qoro_thread_init(void);

/// A new Stopped thread with no name, stack or callback.
QoroThread* qoro_thread_alloc(void);
/// qoro_thread_alloc plus name, stack size, callback and context.
QoroThread* qoro_thread_alloc_ex(const char* name,
                                 size_t stack_size,
                                 QoroThreadCallback callback,
                                 void* context);
/// A service thread: object and stack from the memory pool, never freed, never joined, never
/// allowed to return.
QoroThread* qoro_thread_alloc_service(const char* name,
                                      size_t stack_size,
                                      QoroThreadCallback callback,
                                      void* context);
/// Misuse: null, a service thread, not Stopped.
void qoro_thread_free(QoroThread* thread);

/// Setters: misuse on null and on a thread that is not Stopped.
void qoro_thread_set_name(QoroThread* thread, const char* name);
void qoro_thread_set_appid(QoroThread* thread, const char* appid);
/// Misuse also: 0, above 0x3FFFC, not a multiple of 4, a service thread.
void qoro_thread_set_stack_size(QoroThread* thread, size_t size);
void qoro_thread_set_callback(QoroThread* thread, QoroThreadCallback callback);
void qoro_thread_set_context(QoroThread* thread, void* context);
void qoro_thread_set_state_callback(QoroThread* thread, QoroThreadStateCallback callback);
/// Misuse also: above 31.
void qoro_thread_set_priority(QoroThread* thread, uint8_t priority);
/// Allowed while Stopped, or at any time by the thread itself.
void qoro_thread_set_signal_callback(QoroThread* thread,
                                     QoroThreadSignalCallback callback,
                                     void* context);
QoroThreadSignalCallback qoro_thread_get_signal_callback(QoroThread* thread);
void* qoro_thread_get_signal_context(QoroThread* thread);
QoroThreadState qoro_thread_get_state(QoroThread* thread);
int32_t qoro_thread_get_return_code(QoroThread* thread);
const char* qoro_thread_get_name(QoroThread* thread);
size_t qoro_thread_get_heap_size(QoroThread* thread);

/// Starts the thread. Misuse: null, no callback, not Stopped, stack size 0.
void qoro_thread_start(QoroThread* thread);
/// Waits until the thread is Stopped; returns true. Misuse: null, a service thread, oneself.
bool qoro_thread_join(QoroThread* thread);
/// The object address. Misuse: null.
QoroThreadId qoro_thread_get_id(QoroThread* thread);
/// The kernel's current task handle.
QoroThreadId qoro_thread_get_current_id(void);
/// The current runtime thread, or null for tasks the runtime did not start.
QoroThread* qoro_thread_get_current(void);
/// The application id; "system" in an interrupt, for null or for a task that is not a runtime
/// thread.
const char* qoro_thread_get_appid(QoroThreadId thread_id);
/// Never-used stack in bytes; 0 in an interrupt or for null.
uint32_t qoro_thread_get_stack_space(QoroThreadId thread_id);
/// Requests a context switch. Misuse: interrupt context.
void qoro_thread_yield(void);
/// Suspends the task. Misuse: null.
void qoro_thread_suspend(QoroThreadId thread_id);
/// Kernel task state (eTaskState) to text.
const char* qoro_thread_state_name(int state);

/// ORs `flags` into the thread's flags; returns the flags after setting, or
/// QoroFlagErrorParameter for null or bit 31 set. Interrupt-safe.
uint32_t qoro_thread_flags_set(QoroThreadId thread_id, uint32_t flags);
/// Waits on the current thread's flags (QoroFlagWaitAny/WaitAll, QoroFlagNoClear). Returns the
/// received flags, or QoroFlagErrorISR, QoroFlagErrorParameter, QoroFlagErrorResource (time-out
/// 0), QoroFlagErrorTimeout.
uint32_t qoro_thread_flags_wait(uint32_t flags, uint32_t options, QoroWait timeout);

/// Standard streams of the current thread; misuse from a task that is not a runtime thread.
/// Flushes what is buffered, then sets the new destination (null: the raw log output).
void qoro_thread_set_stdout_callback(QoroThreadStdoutWriteCallback callback, void* context);
/// Sets the input source; null removes it.
void qoro_thread_set_stdin_callback(QoroThreadStdinReadCallback callback, void* context);
/// Line-buffered write; returns `size` (0 and a flush for null or empty data).
size_t qoro_thread_stdout_write(const char* data, size_t size);
/// Hands on the buffered bytes.
void qoro_thread_stdout_flush(void);
/// Reads up to `size` bytes: first the unread buffer, then the read callback with `timeout`.
size_t qoro_thread_stdin_read(char* buffer, size_t size, QoroWait timeout);

/// The reaper: deletes the kernel tasks of finished threads, for ever. Never returns.
void qoro_thread_scrub(void);

#ifdef __cplusplus
}
#endif

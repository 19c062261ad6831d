/// Crash handling: every invariant violation ends in the crash entry, which writes the crash
/// report through the raw log output and halts the core for good. Callable from any thread or
/// interrupt handler. Also the critical-section pair shared by threads and interrupt handlers.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Message codes understood by the crash entry in place of a text.
#define QORO_CRASH_MESSAGE_FATAL ((const char*)0)
#define QORO_CRASH_MESSAGE_ASSERT ((const char*)1)
#define QORO_CRASH_MESSAGE_CHECK ((const char*)2)

/// The message of the crash in progress.
extern const char* volatile __qoro_check_message;
/// r0..r11 and lr at the moment the crash entry was reached.
extern volatile uint32_t __qoro_check_registers[13];

/// The crash entry. `message` is a text or one of the codes above. Never returns.
__attribute__((noreturn)) void __qoro_crash_implementation(const char* message);

/// The optional additional crash handler, called late in the report. The default prints
/// "No additional crash handler defined."; a strong definition elsewhere replaces it.
void qoro_crash_handler(void);

typedef struct {
  uint32_t isrm;
  bool from_isr;
  bool kernel_running;
} __QoroCriticalInfo;

/// Enters a critical section that keeps out threads and kernel-aware interrupts alike.
__QoroCriticalInfo __qoro_critical_enter(void);
/// Leaves the critical section entered with `info`.
void __qoro_critical_exit(__QoroCriticalInfo info);

#ifdef __cplusplus
}
#endif

/// Stops the system with `message`.
#define qoro_crash(message) __qoro_crash_implementation(message)

/// Crashes with "qoro_check failed" unless `condition` holds. For conditions that depend on
/// callers: bad arguments, wrong state, failed kernel calls.
#define qoro_check(condition)                                \
  do {                                                       \
    if (__builtin_expect(!(condition), 0)) {                 \
      __qoro_crash_implementation(QORO_CRASH_MESSAGE_CHECK); \
    }                                                        \
  } while (0)

/// Crashes with "qoro_assert failed" unless `condition` holds. For internal invariants; enabled
/// in every build.
#define qoro_assert(condition)                                \
  do {                                                        \
    if (__builtin_expect(!(condition), 0)) {                  \
      __qoro_crash_implementation(QORO_CRASH_MESSAGE_ASSERT); \
    }                                                         \
  } while (0)

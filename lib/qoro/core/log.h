/// The process-wide log: a global level, levelled and tagged lines with a millisecond timestamp
/// and ANSI colours, and a list of output handlers that receive the raw text. The log has no
/// output of its own; handlers are called synchronously in the writer's context. Whole lines are
/// serialised by a recursive mutex. Raw output (qoro_log_tx and the put functions) may be used
/// from interrupt handlers and with interrupts masked: it then takes no lock and drops the text
/// while a thread holds the log mutex.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  QoroLogLevelDefault = 0,
  QoroLogLevelNone = 1,
  QoroLogLevelError = 2,
  QoroLogLevelWarn = 3,
  QoroLogLevelInfo = 4,
  QoroLogLevelDebug = 5,
  QoroLogLevelTrace = 6,
} QoroLogLevel;

typedef struct {
  const char* str;
  QoroLogLevel level;
} QoroLogLevelDescription;

/// The level names in level order ("default", "none", "error", ...).
extern const QoroLogLevelDescription QORO_LOG_LEVEL_DESCRIPTIONS[7];

typedef void (*QoroLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

/// An output handler. Two handlers are the same when both members are equal.
typedef struct {
  QoroLogHandlerCallback callback;
  void* context;
} QoroLogHandler;

/// Sets the level to Info, creates the mutex, empties the handler list. Called once.
void qoro_log_init(void);
/// Adds a handler at the head of the list. Returns false (and changes nothing) when the same
/// handler is already registered. Misuse: null callback.
bool qoro_log_add_handler(QoroLogHandler handler);
/// Removes every entry equal to `handler`. Returns true if one was removed.
bool qoro_log_remove_handler(QoroLogHandler handler);
/// Raw output to every handler.
void qoro_log_tx(const uint8_t* data, size_t size);
/// Raw output of a zero-terminated string. Misuse: null.
void qoro_log_puts(const char* data);
/// Raw output of `data` in decimal.
void qoro_log_putu32(uint32_t data);
/// Raw output of `data` in lower-case hexadecimal, no prefix, no leading zeros.
void qoro_log_puthex32(uint32_t data);
/// Writes one line: tick, colour, "[letter][tag] ", colour reset, message, CR LF. Lines above
/// the current level are dropped before their arguments are formatted.
void qoro_log_print_format(QoroLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/// Sets the level; QoroLogLevelDefault sets Info. Misuse: a level above Trace.
void qoro_log_set_level(QoroLogLevel level);
QoroLogLevel qoro_log_get_level(void);
/// Looks `level` up; on a hit stores its name and returns true.
bool qoro_log_level_to_string(QoroLogLevel level, const char** str);
/// Exact, case-sensitive match of `str` against the level names; returns true on a hit.
bool qoro_log_level_from_string(const char* str, QoroLogLevel* level);

#ifdef __cplusplus
}
#endif

#define QORO_LOG_E(tag, format, ...) \
  qoro_log_print_format(QoroLogLevelError, tag, format __VA_OPT__(, ) __VA_ARGS__)
#define QORO_LOG_W(tag, format, ...) \
  qoro_log_print_format(QoroLogLevelWarn, tag, format __VA_OPT__(, ) __VA_ARGS__)
#define QORO_LOG_I(tag, format, ...) \
  qoro_log_print_format(QoroLogLevelInfo, tag, format __VA_OPT__(, ) __VA_ARGS__)
#define QORO_LOG_D(tag, format, ...) \
  qoro_log_print_format(QoroLogLevelDebug, tag, format __VA_OPT__(, ) __VA_ARGS__)
#define QORO_LOG_T(tag, format, ...) \
  qoro_log_print_format(QoroLogLevelTrace, tag, format __VA_OPT__(, ) __VA_ARGS__)

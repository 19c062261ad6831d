// The log: level, handlers and line formatting.
#include "qoro/core/log.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/kernel.h"
#include "qoro/core/mutex.h"
#include "qoro/core/string.h"

// Entries follow level order; both lookups scan the table rather than index it.
const QoroLogLevelDescription QORO_LOG_LEVEL_DESCRIPTIONS[7] = {
    {"default", QoroLogLevelDefault},
    {"none", QoroLogLevelNone},
    {"error", QoroLogLevelError},
    {"warn", QoroLogLevelWarn},
    {"info", QoroLogLevelInfo},
    {"debug", QoroLogLevelDebug},
    {"trace", QoroLogLevelTrace},
};

namespace {

// A singly linked list of handlers; add inserts at the head, so the newest handler is called
// first.
struct QoroLogHandlerNode {
  QoroLogHandler handler;
  QoroLogHandlerNode* next;
};

struct QoroLogParams {
  // Volatile because qoro_log_print_format reads it without taking the mutex.
  volatile QoroLogLevel log_level;
  // Recursive because qoro_log_print_format holds it while its qoro_log_puts calls reach
  // qoro_log_tx, which locks again on the same thread.
  QoroMutex* mutex;
  QoroLogHandlerNode* tx_handlers;
};

QoroLogParams qoro_log = {QoroLogLevelInfo, nullptr, nullptr};

struct LevelStyle {
  const char* letter;
  const char* colour;
};

// Default and None have no style of their own: they get a blank letter and the colour reset.
LevelStyle level_style(QoroLogLevel level) {
  switch (level) {
    case QoroLogLevelError:
      return {"E", "\x1b[0;31m"};
    case QoroLogLevelWarn:
      return {"W", "\x1b[0;33m"};
    case QoroLogLevelInfo:
      return {"I", "\x1b[0;32m"};
    case QoroLogLevelDebug:
      return {"D", "\x1b[0;34m"};
    case QoroLogLevelTrace:
      return {"T", "\x1b[0;35m"};
    default:
      return {" ", "\x1b[0m"};
  }
}

void log_lock() { qoro_check(qoro_mutex_acquire(qoro_log.mutex, QoroWaitForever) == QoroStatusOk); }

void log_unlock() { qoro_check(qoro_mutex_release(qoro_log.mutex) == QoroStatusOk); }

void log_call_handlers(const uint8_t* data, size_t size) {
  for (QoroLogHandlerNode* node = qoro_log.tx_handlers; node != nullptr; node = node->next) {
    node->handler.callback(data, size, node->handler.context);
  }
}

// Writes `value` in `radix` into `buffer` (lower-case digits, no prefix, no leading zeros).
void u32_to_text(uint32_t value, uint32_t radix, char* buffer) {
  // Room for 32 binary digits and a spare; the callers here use only radix 10 and 16.
  char digits[33];
  size_t count = 0;
  // do-while so that 0 still produces the single digit "0".
  do {
    uint32_t digit = value % radix;
    digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    value /= radix;
  } while (value != 0);
  for (size_t i = 0; i < count; i++) {
    buffer[i] = digits[count - 1 - i];
  }
  buffer[count] = '\0';
}

}  // namespace

extern "C" void qoro_log_init(void) {
  qoro_log.log_level = QoroLogLevelInfo;
  qoro_log.mutex = qoro_mutex_alloc(QoroMutexTypeRecursive);
  qoro_log.tx_handlers = nullptr;
}

extern "C" bool qoro_log_add_handler(QoroLogHandler handler) {
  qoro_check(handler.callback != nullptr);
  log_lock();
  for (QoroLogHandlerNode* node = qoro_log.tx_handlers; node != nullptr; node = node->next) {
    // Equality needs both callback and context to match; a match leaves the list unchanged.
    if (node->handler.callback == handler.callback && node->handler.context == handler.context) {
      log_unlock();
      return false;
    }
  }
  // This is the firmware heap's malloc, which crashes on exhaustion rather than returning null.
  auto* node = static_cast<QoroLogHandlerNode*>(malloc(sizeof(QoroLogHandlerNode)));
  node->handler = handler;
  node->next = qoro_log.tx_handlers;
  qoro_log.tx_handlers = node;
  log_unlock();
  return true;
}

extern "C" bool qoro_log_remove_handler(QoroLogHandler handler) {
  log_lock();
  bool removed = false;
  QoroLogHandlerNode** link = &qoro_log.tx_handlers;
  while (*link != nullptr) {
    QoroLogHandlerNode* node = *link;
    if (node->handler.callback == handler.callback && node->handler.context == handler.context) {
      *link = node->next;
      free(node);
      removed = true;
      // The link is not advanced, so a run of equal entries is removed in one pass.
      continue;
    }
    link = &node->next;
  }
  log_unlock();
  return removed;
}

extern "C" void qoro_log_tx(const uint8_t* data, size_t size) {
  // No lock can be taken here. If a thread owns the log mutex, its handlers may be mid-call, so
  // the text is dropped rather than interleaved.
  if (qoro_kernel_is_irq_or_masked_raw()) {
    if (qoro_log.mutex != nullptr && qoro_mutex_get_owner(qoro_log.mutex) != nullptr) {
      return;
    }
    log_call_handlers(data, size);
    return;
  }
  log_lock();
  log_call_handlers(data, size);
  log_unlock();
}

extern "C" void qoro_log_puts(const char* data) {
  qoro_check(data != nullptr);
  qoro_log_tx(reinterpret_cast<const uint8_t*>(data), strlen(data));
}

extern "C" void qoro_log_putu32(uint32_t data) {
  // Eleven bytes: the ten digits of the largest value plus the terminator.
  char buffer[sizeof("4294967295")];
  u32_to_text(data, 10, buffer);
  qoro_log_puts(buffer);
}

extern "C" void qoro_log_puthex32(uint32_t data) {
  // Eleven bytes covers the eight hex digits and the terminator.
  char buffer[sizeof("0xFFFFFFFF")];
  u32_to_text(data, 16, buffer);
  qoro_log_puts(buffer);
}

extern "C" void qoro_log_print_format(QoroLogLevel level,
                                      const char* tag,
                                      const char* format,
                                      ...) {
  // A lower value is more severe. For example, with level Info (4), a Debug line (5) stops here
  // before va_start, so its arguments are never read; Default (0) and None (1) lines always pass.
  if (qoro_log.log_level < level) {
    return;
  }
  // Before the scheduler runs, a zero wait makes this a try-lock; if the lock is not taken, the
  // line is dropped.
  const QoroWait wait = qoro_kernel_is_running() ? QoroWaitForever : 0;
  if (qoro_mutex_acquire(qoro_log.mutex, wait) != QoroStatusOk) {
    return;
  }
  QoroString* line = qoro_string_alloc();
  const LevelStyle style = level_style(level);
  // The header is written as its own output, so handlers see header, message and line end as three
  // separate writes.
  qoro_string_printf(line,
                     "%lu %s[%s][%s] \x1b[0m",
                     static_cast<unsigned long>(qoro_get_tick()),
                     style.colour,
                     style.letter,
                     tag);
  qoro_log_puts(qoro_string_get_cstr(line));
  qoro_string_reset(line);
  va_list args;
  va_start(args, format);
  qoro_string_vprintf(line, format, args);
  va_end(args);
  qoro_log_puts(qoro_string_get_cstr(line));
  qoro_string_free(line);
  qoro_log_puts("\r\n");
  log_unlock();
}

extern "C" void qoro_log_set_level(QoroLogLevel level) {
  qoro_check(level <= QoroLogLevelTrace);
  // Default is stored as Info, so the filter above never compares against 0.
  qoro_log.log_level = level == QoroLogLevelDefault ? QoroLogLevelInfo : level;
}

extern "C" QoroLogLevel qoro_log_get_level(void) { return qoro_log.log_level; }

extern "C" bool qoro_log_level_to_string(QoroLogLevel level, const char** str) {
  for (const QoroLogLevelDescription& description : QORO_LOG_LEVEL_DESCRIPTIONS) {
    if (description.level == level) {
      *str = description.str;
      return true;
    }
  }
  return false;
}

extern "C" bool qoro_log_level_from_string(const char* str, QoroLogLevel* level) {
  for (const QoroLogLevelDescription& description : QORO_LOG_LEVEL_DESCRIPTIONS) {
    // Exact, case-sensitive comparison: "Warn" and "warning" do not match.
    if (strcmp(description.str, str) == 0) {
      *level = description.level;
      return true;
    }
  }
  return false;
}

// The Matter stack's log back end: each line goes to the runtime's log with tag "Matter", the
// stack's module name in brackets after a backspace byte, at the level of its category.
#include "matter/core/Logging.h"

#include "qoro/core/log.h"
#include "qoro/core/string.h"

namespace chip {
namespace Logging {
namespace Platform {

void LogV(const char* module, uint8_t category, const char* format, va_list args) {
  QoroLogLevel level = QoroLogLevelInfo;
  if (category == kLogCategory_Error) {
    level = QoroLogLevelError;
  } else if (category == kLogCategory_Detail) {
    level = QoroLogLevelDebug;
  }
  if (level > qoro_log_get_level()) {
    return;  // not formatted at all
  }
  QoroString* line = qoro_string_alloc();
  qoro_string_printf(line, "\b[%s] ", module);
  va_list copy;
  va_copy(copy, args);
  qoro_string_cat_vprintf(line, format, copy);
  va_end(copy);
  qoro_log_print_format(level, "Matter", "%s", qoro_string_get_cstr(line));
  qoro_string_free(line);
}

}  // namespace Platform
}  // namespace Logging
}  // namespace chip

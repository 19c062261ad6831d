/*
 * Packs the variadic arguments into a va_list and hands them to the platform's LogV, closing the
 * list once it returns.
 */
#include "matter/core/Logging.h"

namespace chip {
namespace Logging {

void Log(const char* module, uint8_t category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Platform::LogV(module, category, format, args);
  va_end(args);
}

}  // namespace Logging
}  // namespace chip

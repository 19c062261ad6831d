/// The stack's log macros, as the Matter SDK names them: ChipLogError / ChipLogProgress /
/// ChipLogDetail (module, format, ...). Each line goes to the platform's back end
/// chip::Logging::Platform::LogV with the module's name and the category; the platform decides
/// where it goes (this firmware: the runtime's log, tag "Matter").
#pragma once

#include <stdarg.h>
#include <stdint.h>

namespace chip {
namespace Logging {

enum LogCategory : uint8_t {
  kLogCategory_None = 0,
  kLogCategory_Error = 1,
  kLogCategory_Progress = 2,
  kLogCategory_Detail = 3,
  kLogCategory_Automation = 4,
};

void Log(const char* module, uint8_t category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

namespace Platform {
/// Supplied by the platform port.
void LogV(const char* module, uint8_t category, const char* format, va_list args);
}  // namespace Platform

}  // namespace Logging
}  // namespace chip

#define ChipLogError(MOD, MSG, ...) \
  ::chip::Logging::Log(#MOD, ::chip::Logging::kLogCategory_Error, MSG __VA_OPT__(, ) __VA_ARGS__)
#define ChipLogProgress(MOD, MSG, ...) \
  ::chip::Logging::Log(#MOD, ::chip::Logging::kLogCategory_Progress, MSG __VA_OPT__(, ) __VA_ARGS__)
#define ChipLogDetail(MOD, MSG, ...) \
  ::chip::Logging::Log(#MOD, ::chip::Logging::kLogCategory_Detail, MSG __VA_OPT__(, ) __VA_ARGS__)
#define ChipLogFormatX64 "0x%08lX%08lX"
#define ChipLogValueX64(v) \
  static_cast<unsigned long>((v) >> 32), static_cast<unsigned long>((v)&0xFFFFFFFF)

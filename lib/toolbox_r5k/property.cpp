// Property output.
#include "toolbox_r5k/property.h"

#include <stdarg.h>

#include "qoro/core/check.h"

extern "C" void property_value_out(PropertyValueContext* ctx, const char* fmt, size_t nparts, ...) {
  qoro_check(ctx != nullptr);
  qoro_check(ctx->key != nullptr && ctx->value != nullptr && ctx->out != nullptr);
  qoro_check(nparts > 0);

  va_list args;
  va_start(args, nparts);
  // The key is reset and the value replaced on every call, so nothing of the previous pair
  // survives in either buffer.
  qoro_string_reset(ctx->key);
  for (size_t i = 0; i < nparts; i++) {
    // Key parts are read first, which leaves the argument list at the value text or at the first
    // argument of `fmt`.
    const char* part = va_arg(args, const char*);
    qoro_check(part != nullptr);
    // The separator goes only between parts, never before the first; '\0' adds nothing.
    if (i > 0 && ctx->sep != '\0') {
      qoro_string_push_back(ctx->key, ctx->sep);
    }
    qoro_string_cat_str(ctx->key, part);
  }
  if (fmt == nullptr) {
    const char* value = va_arg(args, const char*);
    qoro_check(value != nullptr);
    qoro_string_set_str(ctx->value, value);
  } else {
    qoro_string_vprintf(ctx->value, fmt, args);
  }
  va_end(args);

  ctx->out(
      qoro_string_get_cstr(ctx->key), qoro_string_get_cstr(ctx->value), ctx->last, ctx->context);
}

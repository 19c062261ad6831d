/// Property output: emits key/value pairs through a callback, building each key from parts joined
/// with a separator and each value from a text or a format. The caller owns the context and its
/// two strings, which are reused for every pair; the callback runs synchronously on the calling
/// thread and sees the texts only for the duration of the call. Allocates from the heap, so not
/// for interrupt context.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "qoro/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Receives one pair; `last` is true for the final pair of a listing.
typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

typedef struct {
  QoroString* key;            ///< buffer for the key, owned by the caller
  QoroString* value;          ///< buffer for the value, owned by the caller
  PropertyValueCallback out;  ///< receives every pair
  char sep;                   ///< joins the key parts; '\0' joins them directly
  bool last;                  ///< passed to `out`; the caller sets it before the final pair
  void* context;              ///< passed to `out`
} PropertyValueContext;

/// Builds one pair and passes it to `ctx->out`. The variable arguments are `nparts` key parts
/// (`const char*`), joined with `ctx->sep`; then, when `fmt` is null, the value as one
/// `const char*`, otherwise the arguments of `fmt`, which formats the value. Returns nothing.
/// Misuse (crash): a null context, buffer or callback, `nparts` of 0, a null key part or a null
/// value text.
void property_value_out(PropertyValueContext* ctx, const char* fmt, size_t nparts, ...);

#ifdef __cplusplus
}
#endif

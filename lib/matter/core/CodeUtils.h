/// The stack's early-return helpers, as the Matter SDK names them. Each evaluates its argument
/// once.
#pragma once

#include "matter/core/CHIPError.h"

// The expression must yield a ChipError and the enclosing function must return ChipError. Keeping
// the value in a local makes the returned error the one that was tested.
#define ReturnErrorOnFailure(expr)          \
  do {                                      \
    const ::chip::ChipError __err = (expr); \
    if (!__err.IsSuccess()) {               \
      return __err;                         \
    }                                       \
  } while (false)

// `err` is evaluated only when the condition is false.
#define VerifyOrReturnError(cond, err) \
  do {                                 \
    if (!(cond)) {                     \
      return (err);                    \
    }                                  \
  } while (false)

#define VerifyOrReturnValue(cond, value) VerifyOrReturnError(cond, value)

#define VerifyOrReturn(cond) \
  do {                       \
    if (!(cond)) {           \
      return;                \
    }                        \
  } while (false)

// The function needs an `exit` label. The value is not kept, so callers that need the error assign
// it inside the argument, as in SuccessOrExit(err = Call()).
#define SuccessOrExit(expr)      \
  do {                           \
    if (!((expr).IsSuccess())) { \
      goto exit;                 \
    }                            \
  } while (false)

// `action` runs before the jump, so it can set the error the exit path returns.
#define VerifyOrExit(cond, action) \
  do {                             \
    if (!(cond)) {                 \
      action;                      \
      goto exit;                   \
    }                              \
  } while (false)

#define ExitNow(action) \
  do {                  \
    action;             \
    goto exit;          \
  } while (false)

// Only meaningful on real arrays: on a pointer it divides the pointer's size.
#define ArraySize(a) (sizeof(a) / sizeof((a)[0]))

/// A small callable carried by value inside a platform event (LambdaBridge, as the Matter SDK
/// names it): the lambda's captures are copied into the bridge, so they must be trivially
/// copyable and at most kMaxLambdaSize bytes (checked at compile time). Value type.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>
#include <type_traits>

namespace chip {

class LambdaBridge {
 public:
  static constexpr size_t kMaxLambdaSize = 24;

  template <typename Lambda>
  void Initialize(const Lambda& lambda) {
    static_assert(sizeof(Lambda) <= kMaxLambdaSize, "the lambda's captures do not fit the event");
    static_assert(alignof(Lambda) <= 8, "the lambda needs more alignment than the event has");
    static_assert(std::is_trivially_copyable<Lambda>::value,
                  "the lambda is copied bytewise into the event");
    memset(mLambdaBody, 0, sizeof(mLambdaBody));
    new (mLambdaBody) Lambda(lambda);
    mLambdaProxy = [](const void* body) { (*static_cast<const Lambda*>(body))(); };
  }

  void operator()() const { mLambdaProxy(mLambdaBody); }

 private:
  alignas(8) uint8_t mLambdaBody[kMaxLambdaSize];
  void (*mLambdaProxy)(const void* body);
};

static_assert(std::is_trivial<LambdaBridge>::value, "events are copied bytewise");

}  // namespace chip

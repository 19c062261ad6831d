/// A value that may be missing, as the Matter SDK names it. Value type.
#pragma once

#include <new>
#include <utility>

#include "qoro/core/check.h"

namespace chip {

// Holds a flag beside an in-place T. T must be default-constructible and copy-assignable, because
// mValue is value-initialized even when no value is set.
template <class T>
class Optional {
 public:
  constexpr Optional() = default;
  explicit Optional(const T& value) : mHasValue(true), mValue(value) {}

  static Optional Value(const T& value) { return Optional(value); }
  static Optional Missing() { return Optional(); }

  bool HasValue() const { return mHasValue; }
  /// Misuse (crash): no value.
  const T& Value() const {
    qoro_check(mHasValue);
    return mValue;
  }
  T& Value() {
    qoro_check(mHasValue);
    return mValue;
  }
  // Returns a reference. With no value it refers to fallback, so the result must not outlive a
  // temporary passed as fallback.
  const T& ValueOr(const T& fallback) const { return mHasValue ? mValue : fallback; }
  void SetValue(const T& value) {
    mValue = value;
    mHasValue = true;
  }
  // Only drops the flag. The old value stays in mValue until SetValue overwrites it.
  void ClearValue() { mHasValue = false; }
  // Two missing optionals compare equal whatever their stored values are.
  bool operator==(const Optional& other) const {
    return mHasValue == other.mHasValue && (!mHasValue || mValue == other.mValue);
  }

 private:
  bool mHasValue = false;
  T mValue{};
};

template <class T>
Optional<T> MakeOptional(const T& value) {
  return Optional<T>(value);
}

}  // namespace chip

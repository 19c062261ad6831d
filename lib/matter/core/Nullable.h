/// A data-model value that may be null, as the Matter SDK names it (DataModel::Nullable): unlike
/// Optional, null is a value that travels (TLV null) and is stored. Value type.
#pragma once

#include "matter/core/Optional.h"

namespace chip {
namespace app {
namespace DataModel {

struct NullNullableType {};
inline constexpr NullNullableType NullNullable{};

template <class T>
class Nullable {
 public:
  constexpr Nullable() = default;
  constexpr Nullable(NullNullableType) {}  // NOLINT: null converts implicitly
  explicit constexpr Nullable(const T& value) : mHasValue(true), mValue(value) {}

  bool IsNull() const { return !mHasValue; }
  void SetNull() { mHasValue = false; }
  T& SetNonNull(const T& value) {
    mValue = value;
    mHasValue = true;
    return mValue;
  }
  T& SetNonNull() {
    mValue = T{};
    mHasValue = true;
    return mValue;
  }
  /// Misuse (crash): null.
  const T& Value() const {
    qoro_check(mHasValue);
    return mValue;
  }
  T& Value() {
    qoro_check(mHasValue);
    return mValue;
  }
  const T& ValueOr(const T& fallback) const { return mHasValue ? mValue : fallback; }
  bool operator==(const Nullable& other) const {
    return mHasValue == other.mHasValue && (!mHasValue || mValue == other.mValue);
  }
  bool operator!=(const Nullable& other) const { return !(*this == other); }
  bool operator==(const T& value) const { return mHasValue && mValue == value; }

 private:
  bool mHasValue = false;
  T mValue{};
};

template <class T>
Nullable<T> MakeNullable(const T& value) {
  return Nullable<T>(value);
}

}  // namespace DataModel
}  // namespace app
}  // namespace chip

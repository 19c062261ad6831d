/// A set of flags over an enumeration, stored in the enumeration's integer type, as the Matter
/// SDK names it. Value type.
#pragma once

#include <type_traits>

namespace chip {

template <typename FlagsEnum, typename StorageType = std::underlying_type_t<FlagsEnum>>
class BitFlags {
 public:
  using IntegerType = StorageType;

  constexpr BitFlags() = default;
  constexpr BitFlags(FlagsEnum flag) : mValue(static_cast<IntegerType>(flag)) {}  // NOLINT
  // Casting the OR result back is needed because `|` on a narrow storage type such as uint8_t
  // promotes to int.
  constexpr BitFlags(FlagsEnum a, FlagsEnum b)
      : mValue(
            static_cast<IntegerType>(static_cast<IntegerType>(a) | static_cast<IntegerType>(b))) {}
  constexpr explicit BitFlags(IntegerType value) : mValue(value) {}

  // True only when every bit of `flag` is set, so a multi-bit flag that is only partly set gives
  // false, and a flag whose value is 0 always gives true.
  constexpr bool Has(FlagsEnum flag) const {
    return (mValue & static_cast<IntegerType>(flag)) == static_cast<IntegerType>(flag);
  }
  constexpr bool HasAny() const { return mValue != 0; }
  // Compares the whole value, so any other set bit makes this false.
  constexpr bool HasOnly(FlagsEnum flag) const { return mValue == static_cast<IntegerType>(flag); }
  // With `on` false this clears the flag instead of setting it.
  BitFlags& Set(FlagsEnum flag, bool on = true) { return on ? Set(BitFlags(flag)) : Clear(flag); }
  BitFlags& Set(BitFlags other) {
    mValue = static_cast<IntegerType>(mValue | other.mValue);
    return *this;
  }
  BitFlags& Clear(FlagsEnum flag) {
    // The cast is needed because `~` promotes to int: with uint8_t, 0x0F after clearing 0x01 is
    // 0x0E.
    mValue = static_cast<IntegerType>(mValue & ~static_cast<IntegerType>(flag));
    return *this;
  }
  BitFlags& ClearAll() {
    mValue = 0;
    return *this;
  }
  constexpr IntegerType Raw() const { return mValue; }
  void SetRaw(IntegerType value) { mValue = value; }
  constexpr bool operator==(const BitFlags& other) const { return mValue == other.mValue; }

 private:
  IntegerType mValue = 0;
};

}  // namespace chip

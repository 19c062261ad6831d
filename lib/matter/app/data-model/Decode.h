/// Decoding of data-model values from TLV, as the Matter SDK names it (DataModel::Decode): the
/// reader is positioned on the element to decode. Integers must fit their type
/// (CHIP_ERROR_INVALID_INTEGER_VALUE), types must match (CHIP_ERROR_WRONG_TLV_TYPE); spans point
/// into the reader's buffer. Lists decode lazily (DecodableList). Any thread.
#pragma once

#include <type_traits>

#include "matter/core/BitFlags.h"
#include "matter/core/Nullable.h"
#include "matter/core/Optional.h"
#include "matter/core/Span.h"
#include "matter/tlv/TLV.h"

namespace chip {
namespace app {
namespace DataModel {

template <typename T, std::enable_if_t<std::is_integral<T>::value, int> = 0>
CHIP_ERROR Decode(TLV::TLVReader& reader, T& value) {
  return reader.Get(value);
}

template <typename T, std::enable_if_t<std::is_enum<T>::value, int> = 0>
CHIP_ERROR Decode(TLV::TLVReader& reader, T& value) {
  std::underlying_type_t<T> raw;
  CHIP_ERROR err = reader.Get(raw);
  if (err == CHIP_NO_ERROR) {
    value = static_cast<T>(raw);
  }
  return err;
}

template <typename E, typename S>
CHIP_ERROR Decode(TLV::TLVReader& reader, BitFlags<E, S>& value) {
  S raw;
  CHIP_ERROR err = reader.Get(raw);
  if (err == CHIP_NO_ERROR) {
    value.SetRaw(raw);
  }
  return err;
}

inline CHIP_ERROR Decode(TLV::TLVReader& reader, ByteSpan& value) { return reader.Get(value); }
inline CHIP_ERROR Decode(TLV::TLVReader& reader, CharSpan& value) { return reader.Get(value); }

template <typename T,
          std::enable_if_t<std::is_class<T>::value &&
                               std::is_same<decltype(&T::Decode), decltype(&T::Decode)>::value,
                           int> = 0>
CHIP_ERROR Decode(TLV::TLVReader& reader, T& value) {
  return value.Decode(reader);
}

template <typename T>
CHIP_ERROR Decode(TLV::TLVReader& reader, Nullable<T>& value) {
  if (reader.GetType() == TLV::kTLVType_Null) {
    value.SetNull();
    return CHIP_NO_ERROR;
  }
  return Decode(reader, value.SetNonNull());
}

/// Reached only for a present element.
template <typename T>
CHIP_ERROR Decode(TLV::TLVReader& reader, Optional<T>& value) {
  T inner{};
  CHIP_ERROR err = Decode(reader, inner);
  if (err == CHIP_NO_ERROR) {
    value.SetValue(inner);
  }
  return err;
}

/// A TLV array or list decoded on demand; the items are read from the reader's buffer each time
/// the list is walked. Iteration stops at the first item that fails to decode; GetStatus() then
/// says why.
template <typename T>
class DecodableList {
 public:
  DecodableList() = default;

  CHIP_ERROR Decode(TLV::TLVReader& reader) {
    if (reader.GetType() != TLV::kTLVType_Array && reader.GetType() != TLV::kTLVType_List) {
      return CHIP_ERROR_WRONG_TLV_TYPE;
    }
    mReader = reader;
    mPresent = true;
    return CHIP_NO_ERROR;
  }

  class Iterator {
   public:
    explicit Iterator(const TLV::TLVReader& list_reader, bool present) {
      if (!present) {
        mStatus = CHIP_END_OF_TLV;
        return;
      }
      mReader = list_reader;
      mStatus = mReader.EnterContainer(mOuter);
    }
    /// Moves to the next item; false at the end or on an error.
    bool Next() {
      if (mStatus != CHIP_NO_ERROR) {
        return false;
      }
      mStatus = mReader.Next();
      if (mStatus != CHIP_NO_ERROR) {
        return false;
      }
      mStatus = DataModel::Decode(mReader, mValue);
      return mStatus == CHIP_NO_ERROR;
    }
    const T& GetValue() const { return mValue; }
    /// CHIP_NO_ERROR after a complete walk, else the error that stopped it.
    CHIP_ERROR GetStatus() const { return mStatus == CHIP_END_OF_TLV ? CHIP_NO_ERROR : mStatus; }

   private:
    TLV::TLVReader mReader;
    TLV::TLVType mOuter = TLV::kTLVType_NotSpecified;
    T mValue{};
    CHIP_ERROR mStatus = CHIP_NO_ERROR;
  };

  Iterator begin() const { return Iterator(mReader, mPresent); }
  /// Counts the items (an undecodable item: its error).
  CHIP_ERROR ComputeSize(size_t* size) const {
    size_t count = 0;
    Iterator it = begin();
    while (it.Next()) {
      count++;
    }
    *size = count;
    return it.GetStatus();
  }

 private:
  TLV::TLVReader mReader;
  bool mPresent = false;
};

}  // namespace DataModel
}  // namespace app
}  // namespace chip

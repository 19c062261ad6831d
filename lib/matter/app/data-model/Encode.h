/// Encoding of data-model values as TLV, as the Matter SDK names it (DataModel::Encode): integers,
/// booleans, enumerations and bitmaps, strings, nullable and optional values, lists, and the
/// cluster objects' structures (which encode themselves). Any thread.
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

/// A list to encode: a span of items (the items encode as anonymous elements of an array).
template <typename T>
struct List : public Span<T> {
  using Span<T>::Span;
  List() = default;
  List(Span<T> span) : Span<T>(span) {}  // NOLINT
  template <size_t N>
  List(T (&array)[N]) : Span<T>(array, N) {}  // NOLINT
};

template <typename T, std::enable_if_t<std::is_integral<T>::value, int> = 0>
CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag, T value) {
  if constexpr (std::is_same<T, bool>::value) {
    return writer.PutBoolean(tag, value);
  } else {
    return writer.Put(tag, value);
  }
}

template <typename T, std::enable_if_t<std::is_enum<T>::value, int> = 0>
CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag, T value) {
  return writer.Put(tag, static_cast<std::underlying_type_t<T>>(value));
}

template <typename E, typename S>
CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag, BitFlags<E, S> value) {
  return writer.Put(tag, value.Raw());
}

inline CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag, ByteSpan value) {
  return writer.Put(tag, value);
}
inline CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag, CharSpan value) {
  return writer.Put(tag, value);
}

/// Structures of the cluster objects: `value.Encode(writer, tag)`.
template <typename T,
          std::enable_if_t<std::is_class<T>::value &&
                               std::is_same<decltype(&T::Encode), decltype(&T::Encode)>::value,
                           int> = 0>
CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag, const T& value) {
  return value.Encode(writer, tag);
}

template <typename T>
CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag, const Nullable<T>& value) {
  if (value.IsNull()) {
    return writer.PutNull(tag);
  }
  return Encode(writer, tag, value.Value());
}

/// A missing optional value writes nothing.
template <typename T>
CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag, const Optional<T>& value) {
  if (!value.HasValue()) {
    return CHIP_NO_ERROR;
  }
  return Encode(writer, tag, value.Value());
}

template <typename T>
CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag, const List<T>& list) {
  TLV::TLVType outer;
  CHIP_ERROR err = writer.StartContainer(tag, TLV::kTLVType_Array, outer);
  if (err != CHIP_NO_ERROR) {
    return err;
  }
  for (const auto& item : list) {
    err = Encode(writer, TLV::AnonymousTag(), item);
    if (err != CHIP_NO_ERROR) {
      return err;
    }
  }
  return writer.EndContainer(outer);
}

}  // namespace DataModel
}  // namespace app
}  // namespace chip

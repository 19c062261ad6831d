/// Non-owning views over contiguous memory, as the Matter SDK names them: Span<T> (pointer and
/// length), FixedSpan<T, N>, ByteSpan (const bytes), MutableByteSpan (writable bytes whose length
/// an operation may shrink to what it wrote), CharSpan. Value types, any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "matter/core/CHIPError.h"

namespace chip {

template <class T>
class Span {
 public:
  using pointer = T*;

  constexpr Span() = default;
  constexpr Span(pointer data, size_t size) : mData(data), mSize(size) {}
  template <size_t N>
  constexpr explicit Span(T (&array)[N]) : Span(array, N) {}
  template <class U,
            typename = std::enable_if_t<std::is_same_v<std::remove_const_t<T>, U> &&
                                        !std::is_same_v<T, U>>>
  constexpr Span(const Span<U>& other) : mData(other.data()), mSize(other.size()) {}

  constexpr pointer data() const { return mData; }
  constexpr size_t size() const { return mSize; }
  constexpr bool empty() const { return mSize == 0; }
  constexpr pointer begin() const { return mData; }
  constexpr pointer end() const { return mData + mSize; }
  constexpr T& operator[](size_t index) const { return mData[index]; }
  constexpr T& front() const { return mData[0]; }
  constexpr T& back() const { return mData[mSize - 1]; }

  /// The bytes [offset, offset + length); misuse-free: clamps to the span.
  Span SubSpan(size_t offset, size_t length) const {
    if (offset > mSize) {
      return Span();
    }
    return Span(mData + offset, length > mSize - offset ? mSize - offset : length);
  }
  Span SubSpan(size_t offset) const { return SubSpan(offset, mSize); }

  /// Shrinks the span (a larger size is ignored).
  void reduce_size(size_t size) {
    if (size < mSize) {
      mSize = size;
    }
  }
  template <class U>
  bool data_equal(const Span<U>& other) const {
    return mSize == other.size() &&
           (mSize == 0 || memcmp(mData, other.data(), mSize * sizeof(T)) == 0);
  }

 private:
  pointer mData = nullptr;
  size_t mSize = 0;
};

template <class T, size_t N>
class FixedSpan : public Span<T> {
 public:
  constexpr FixedSpan() = default;
  constexpr explicit FixedSpan(T* data) : Span<T>(data, N) {}
  constexpr explicit FixedSpan(T (&array)[N]) : Span<T>(array, N) {}
};

using ByteSpan = Span<const uint8_t>;
using MutableByteSpan = Span<uint8_t>;
using CharSpan = Span<const char>;
using MutableCharSpan = Span<char>;
template <size_t N>
using FixedByteSpan = FixedSpan<const uint8_t, N>;

/// Copies `from` into the start of `to` and shrinks `to` to its length; too small: 0x19.
inline CHIP_ERROR CopySpanToMutableSpan(ByteSpan from, MutableByteSpan& to) {
  if (from.size() > to.size()) {
    return CHIP_ERROR_BUFFER_TOO_SMALL;
  }
  if (!from.empty()) {
    memcpy(to.data(), from.data(), from.size());
  }
  to.reduce_size(from.size());
  return CHIP_NO_ERROR;
}

}  // namespace chip

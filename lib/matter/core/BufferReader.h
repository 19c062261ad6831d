/// Bounds-checked readers and writers of little- and big-endian integers over a byte buffer, as the
/// Matter SDK names them (Encoding::LittleEndian::Reader, Encoding::LittleEndian::BufferWriter,
/// and the BigEndian pair). A reader that runs past its end stops reading and remembers it:
/// StatusCode() is then CHIP_ERROR_BUFFER_TOO_SMALL, and the values read are zero. A writer that
/// runs out of room keeps counting what it would have written (Needed()) and Fit() is false.
/// Value types, any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "matter/core/CHIPError.h"

namespace chip {
namespace Encoding {

// These raw helpers do no bounds checks, so the caller must supply enough bytes. For example,
// bytes 0x34 0x12 read as 0x1234.
inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t GetLE64(const uint8_t* p) {
  // The low 32-bit half comes from the first four bytes and the high half from the next four.
  return static_cast<uint64_t>(GetLE32(p)) | (static_cast<uint64_t>(GetLE32(p + 4)) << 32);
}
inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
inline void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
// Most significant byte first: bytes 0x12 0x34 read as 0x1234.
inline uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    // The shifts go 24, 16, 8 and 0, so the top byte lands in p[0].
    p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
}

/// Reader over [buffer, buffer + size) in either byte order.
template <bool kBigEndian>
class EndianReader {
 public:
  // The reader keeps only the pointer, so the buffer must outlive it.
  EndianReader(const uint8_t* buffer, size_t size) : mData(buffer), mAvailable(size) {}

  EndianReader& Read8(uint8_t* out) { return ReadInt(out); }
  EndianReader& Read16(uint16_t* out) { return ReadInt(out); }
  EndianReader& Read32(uint32_t* out) { return ReadInt(out); }
  EndianReader& Read64(uint64_t* out) { return ReadInt(out); }
  EndianReader& ReadBytes(uint8_t* out, size_t size) {
    if (!Take(size)) {
      // On failure `out` is zero-filled so callers never read stale bytes; it must still have room
      // for `size` bytes.
      memset(out, 0, size);
      return *this;
    }
    // Take has already advanced mData, so the bytes just taken start `size` bytes back.
    memcpy(out, mData - size, size);
    return *this;
  }
  EndianReader& Skip(size_t size) {
    // Skipping past the end puts the reader into the failed state just as a read would.
    Take(size);
    return *this;
  }

  bool IsSuccess() const { return mStatus.IsSuccess(); }
  CHIP_ERROR StatusCode() const { return mStatus; }
  size_t Remaining() const { return mAvailable; }
  bool HasAtLeast(size_t size) const { return mAvailable >= size; }
  // Returns the position of the next unread byte, not a count.
  const uint8_t* OctetsRead() const { return mData; }

 private:
  bool Take(size_t size) {
    // Once failed, every later Take fails even if it would fit, so a chain of reads can be checked
    // once at the end. With 3 bytes, one Read16 succeeds, the next fails and Remaining() becomes
    // 0.
    if (!mStatus.IsSuccess() || size > mAvailable) {
      mStatus = CHIP_ERROR_BUFFER_TOO_SMALL;
      mAvailable = 0;
      return false;
    }
    mData += size;
    mAvailable -= size;
    return true;
  }
  template <typename T>
  EndianReader& ReadInt(T* out) {
    *out = 0;
    if (!Take(sizeof(T))) {
      return *this;
    }
    const uint8_t* p = mData - sizeof(T);
    T value = 0;
    for (size_t i = 0; i < sizeof(T); i++) {
      // For a big-endian uint32_t, i = 0 gives shift 24, so the first byte becomes the top byte.
      size_t shift = kBigEndian ? 8 * (sizeof(T) - 1 - i) : 8 * i;
      // The byte is widened to T before shifting so that shifts of 32 or more for uint64_t stay in
      // range.
      value = static_cast<T>(value | (static_cast<T>(p[i]) << shift));
    }
    *out = value;
    return *this;
  }

  const uint8_t* mData;
  size_t mAvailable;
  CHIP_ERROR mStatus = CHIP_NO_ERROR;
};

/// Writer into [buffer, buffer + size) in either byte order.
template <bool kBigEndian>
class EndianBufferWriter {
 public:
  EndianBufferWriter(uint8_t* buffer, size_t size) : mBuffer(buffer), mSize(size) {}

  EndianBufferWriter& Put8(uint8_t value) { return PutInt(value); }
  EndianBufferWriter& Put16(uint16_t value) { return PutInt(value); }
  EndianBufferWriter& Put32(uint32_t value) { return PutInt(value); }
  EndianBufferWriter& Put64(uint64_t value) { return PutInt(value); }
  EndianBufferWriter& Put(const void* data, size_t size) {
    // A chunk is copied only if all of it fits, otherwise it is dropped, yet mNeeded still grows.
    // In a 4-byte buffer, Put32 writes and sets Needed to 4; a following Put8 writes nothing,
    // Needed becomes 5 and Fit() is false.
    if (mNeeded + size <= mSize && size > 0) {
      memcpy(mBuffer + mNeeded, data, size);
    }
    mNeeded += size;
    return *this;
  }
  /// Everything written so far fits in the buffer.
  bool Fit() const { return mNeeded <= mSize; }
  bool Fit(size_t& actually_written) const {
    actually_written = mNeeded <= mSize ? mNeeded : mSize;
    return Fit();
  }
  size_t Needed() const { return mNeeded; }
  // Gives 0 once the writes have overflowed, not a wrapped-around difference.
  size_t Available() const { return mNeeded <= mSize ? mSize - mNeeded : 0; }
  size_t WritePos() const { return mNeeded; }
  uint8_t* Buffer() const { return mBuffer; }

 private:
  template <typename T>
  EndianBufferWriter& PutInt(T value) {
    // The integer is encoded into a temporary array and sent through Put, so integers follow the
    // same all-or-nothing rule as raw bytes.
    uint8_t bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); i++) {
      size_t shift = kBigEndian ? 8 * (sizeof(T) - 1 - i) : 8 * i;
      bytes[i] = static_cast<uint8_t>(value >> shift);
    }
    return Put(bytes, sizeof(T));
  }

  uint8_t* mBuffer;
  size_t mSize;
  // Serves both as the write position and as the total size the writes have asked for.
  size_t mNeeded = 0;
};

namespace LittleEndian {
using Reader = EndianReader<false>;
using BufferWriter = EndianBufferWriter<false>;
inline uint16_t Get16(const uint8_t* p) { return GetLE16(p); }
inline uint32_t Get32(const uint8_t* p) { return GetLE32(p); }
inline uint64_t Get64(const uint8_t* p) { return GetLE64(p); }
inline void Put16(uint8_t* p, uint16_t v) { PutLE16(p, v); }
inline void Put32(uint8_t* p, uint32_t v) { PutLE32(p, v); }
inline void Put64(uint8_t* p, uint64_t v) { PutLE64(p, v); }
}  // namespace LittleEndian

namespace BigEndian {
using Reader = EndianReader<true>;
using BufferWriter = EndianBufferWriter<true>;
inline uint16_t Get16(const uint8_t* p) { return GetBE16(p); }
inline uint32_t Get32(const uint8_t* p) { return GetBE32(p); }
inline void Put16(uint8_t* p, uint16_t v) { PutBE16(p, v); }
inline void Put32(uint8_t* p, uint32_t v) { PutBE32(p, v); }
}  // namespace BigEndian

}  // namespace Encoding
}  // namespace chip

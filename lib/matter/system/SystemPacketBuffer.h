/// Message buffers of the stack, as the Matter SDK names them (System::PacketBuffer and its owning
/// handle PacketBufferHandle): one heap block per buffer holding a reserved head room and the data.
/// A handle owns its buffer and frees it when it goes; handles move, never copy. A buffer is used
/// by one thread at a time (received on the TCP/IP thread, then handed to the Matter thread).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "matter/core/CHIPMem.h"

namespace chip {
namespace System {

class PacketBufferHandle;

class PacketBuffer {
 public:
  /// The largest message the stack sends or accepts (the IPv6 minimum MTU less IP and UDP).
  static constexpr size_t kMaxSizeWithoutReserve = 1232;
  /// Head room kept in front of the data by default (for headers written later).
  static constexpr uint16_t kDefaultHeaderReserve = 0;

  uint8_t* Start() { return mStart; }
  const uint8_t* Start() const { return mStart; }
  size_t DataLength() const { return mLength; }
  /// Sets the data's length (clamped to the room after Start()).
  void SetDataLength(size_t length) {
    mLength = length > MaxDataLength() ? MaxDataLength() : length;
  }
  /// Room after Start().
  size_t MaxDataLength() const { return static_cast<size_t>(mEnd - mStart); }
  size_t AvailableDataLength() const { return MaxDataLength() - mLength; }
  /// Room in front of Start().
  size_t ReservedSize() const { return static_cast<size_t>(mStart - Payload()); }
  /// Drops `length` bytes from the front of the data (at most all of it).
  void ConsumeHead(size_t length) {
    if (length > mLength) {
      length = mLength;
    }
    mStart += length;
    mLength -= length;
  }
  /// Moves Start() `length` bytes into the head room (false when there is not that much).
  bool EnsureReservedSizeAndPrepend(size_t length) {
    if (length > ReservedSize()) {
      return false;
    }
    mStart -= length;
    mLength += length;
    return true;
  }

 private:
  friend class PacketBufferHandle;
  uint8_t* Payload() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* Payload() const { return reinterpret_cast<const uint8_t*>(this + 1); }

  uint8_t* mStart = nullptr;
  uint8_t* mEnd = nullptr;
  size_t mLength = 0;
};

class PacketBufferHandle {
 public:
  PacketBufferHandle() = default;
  PacketBufferHandle(decltype(nullptr)) {}  // NOLINT
  PacketBufferHandle(PacketBufferHandle&& other) : mBuffer(other.mBuffer) {
    other.mBuffer = nullptr;
  }
  PacketBufferHandle& operator=(PacketBufferHandle&& other) {
    if (this != &other) {
      Free();
      mBuffer = other.mBuffer;
      other.mBuffer = nullptr;
    }
    return *this;
  }
  ~PacketBufferHandle() { Free(); }
  PacketBufferHandle(const PacketBufferHandle&) = delete;
  PacketBufferHandle& operator=(const PacketBufferHandle&) = delete;

  /// A buffer with room for `available` data bytes after `reserve` bytes of head room; null when
  /// the heap has no room or the size is above the stack's limit.
  static PacketBufferHandle New(size_t available,
                                uint16_t reserve = PacketBuffer::kDefaultHeaderReserve) {
    PacketBufferHandle handle;
    if (available + reserve > PacketBuffer::kMaxSizeWithoutReserve + 256) {
      return handle;
    }
    void* block = Platform::MemoryAlloc(sizeof(PacketBuffer) + reserve + available);
    if (block == nullptr) {
      return handle;
    }
    PacketBuffer* buffer = new (block) PacketBuffer();
    buffer->mStart = buffer->Payload() + reserve;
    buffer->mEnd = buffer->mStart + available;
    handle.mBuffer = buffer;
    return handle;
  }
  /// A buffer holding a copy of `length` bytes at `data`.
  static PacketBufferHandle NewWithData(const void* data, size_t length, uint16_t reserve = 0) {
    PacketBufferHandle handle = New(length, reserve);
    if (!handle.IsNull() && length > 0) {
      memcpy(handle->Start(), data, length);
      handle->SetDataLength(length);
    }
    return handle;
  }

  bool IsNull() const { return mBuffer == nullptr; }
  PacketBuffer* operator->() const { return mBuffer; }
  PacketBuffer& operator*() const { return *mBuffer; }
  /// Gives up ownership: the caller frees the buffer with Adopt() later.
  PacketBuffer* UnsafeRelease() {
    PacketBuffer* buffer = mBuffer;
    mBuffer = nullptr;
    return buffer;
  }
  static PacketBufferHandle Adopt(PacketBuffer* buffer) {
    PacketBufferHandle handle;
    handle.mBuffer = buffer;
    return handle;
  }

 private:
  void Free() {
    if (mBuffer != nullptr) {
      mBuffer->~PacketBuffer();
      Platform::MemoryFree(mBuffer);
      mBuffer = nullptr;
    }
  }
  PacketBuffer* mBuffer = nullptr;
};

}  // namespace System
}  // namespace chip

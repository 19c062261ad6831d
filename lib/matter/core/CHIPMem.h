/// The stack's memory: every allocation of the Matter stack goes to the firmware heap through
/// these calls, as the Matter SDK names them (chip::Platform::MemoryAlloc, ...).
///
/// Unlike the firmware's own allocations, which crash when the heap is exhausted, these return
/// null when the request does not fit in the largest free block: the stack sizes some of its
/// allocations from network input, and a peer must not be able to halt the device that way.
/// Callers check for null and answer CHIP_ERROR_NO_MEMORY. Blocks are zero-filled. Any thread,
/// not interrupt context.
#pragma once

#include <stddef.h>

#include <new>
#include <utility>

#include "matter/core/CHIPError.h"

namespace chip {
namespace Platform {

/// Nothing to set up on this heap; kept for the stack's start-up sequence. Always succeeds.
CHIP_ERROR MemoryInit(void* buf = nullptr, size_t buf_size = 0);
void MemoryShutdown();

/// `size` zero-filled bytes, or null when size is 0 or nothing that large is free.
void* MemoryAlloc(size_t size);
/// `num` * `size` zero-filled bytes; null on overflow of the product or as MemoryAlloc.
void* MemoryCalloc(size_t num, size_t size);
/// Frees a block of MemoryAlloc/MemoryCalloc; null is ignored.
void MemoryFree(void* ptr);

/// Constructs a T on the stack's heap; null when there is no room.
template <typename T, typename... Args>
T* New(Args&&... args) {
  void* memory = MemoryAlloc(sizeof(T));
  return memory == nullptr ? nullptr : new (memory) T(std::forward<Args>(args)...);
}

template <typename T>
void Delete(T* object) {
  if (object == nullptr) {
    return;
  }
  object->~T();
  MemoryFree(object);
}

/// An owned, zero-filled buffer of `T` freed (and wiped by the heap) when it goes out of scope.
template <typename T>
class ScopedMemoryBuffer {
 public:
  ScopedMemoryBuffer() = default;
  ~ScopedMemoryBuffer() { Free(); }
  ScopedMemoryBuffer(const ScopedMemoryBuffer&) = delete;
  ScopedMemoryBuffer& operator=(const ScopedMemoryBuffer&) = delete;

  /// Allocates `count` elements (freeing any previous buffer); false when there is no room.
  bool Calloc(size_t count) {
    Free();
    mBuffer = static_cast<T*>(MemoryCalloc(count, sizeof(T)));
    mCount = mBuffer == nullptr ? 0 : count;
    return mBuffer != nullptr;
  }
  bool Alloc(size_t count) { return Calloc(count); }
  void Free() {
    MemoryFree(mBuffer);
    mBuffer = nullptr;
    mCount = 0;
  }
  T* Get() const { return mBuffer; }
  size_t AllocatedSize() const { return mCount; }
  T& operator[](size_t index) const { return mBuffer[index]; }
  explicit operator bool() const { return mBuffer != nullptr; }

 private:
  T* mBuffer = nullptr;
  size_t mCount = 0;
};

}  // namespace Platform
}  // namespace chip

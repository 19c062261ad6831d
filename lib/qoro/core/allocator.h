/// Standard-library allocator over the firmware heap, for the containers that firmware code uses
/// (the C++ standard containers stand where a generic container library would on the chip).
#pragma once

#include <stddef.h>

#include <new>

#include "qoro/core/memmgr.h"

template <typename T>
struct QoroAllocator {
  using value_type = T;

  QoroAllocator() noexcept = default;
  template <typename U>
  QoroAllocator(const QoroAllocator<U>&) noexcept {}

  T* allocate(size_t count) { return static_cast<T*>(pvPortMalloc(count * sizeof(T))); }
  void deallocate(T* ptr, size_t) noexcept { vPortFree(ptr); }

  template <typename U>
  bool operator==(const QoroAllocator<U>&) const noexcept {
    return true;
  }
};

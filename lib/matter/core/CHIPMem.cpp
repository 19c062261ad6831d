#include "matter/core/CHIPMem.h"

#include <stdint.h>

#include "qoro/core/memmgr.h"

namespace chip {
namespace Platform {

namespace {
// The heap's block header, which the largest-free-block figure includes.
constexpr size_t kHeapBlockHeader = 8;
}  // namespace

CHIP_ERROR MemoryInit(void*, size_t) { return CHIP_NO_ERROR; }

void MemoryShutdown() {}

void* MemoryAlloc(size_t size) {
  if (size == 0 || size > SIZE_MAX - 2 * kHeapBlockHeader) {
    return nullptr;
  }
  // The heap crashes on exhaustion; refuse what cannot fit instead. Another thread may take the
  // block between the check and the allocation: the stack's requests are small next to the
  // margin the firmware keeps, so that window is accepted.
  if (size + kHeapBlockHeader > memmgr_heap_get_max_free_block()) {
    return nullptr;
  }
  return pvPortMalloc(size);
}

void* MemoryCalloc(size_t num, size_t size) {
  if (num != 0 && size > SIZE_MAX / num) {
    return nullptr;
  }
  return MemoryAlloc(num * size);  // the heap hands out zero-filled blocks
}

void MemoryFree(void* ptr) { vPortFree(ptr); }

}  // namespace Platform
}  // namespace chip

// The memory description: the heap is the linker's heap section.
#include "qoro_hal/qoro_hal_memory.h"

#include "qoro/core/check.h"

// Bounds of the heap section, placed by the linker between the end of the uninitialised data
// and the main stack.
extern "C" uint8_t __HeapBase[];
extern "C" uint8_t __HeapLimit[];

namespace {

QoroHalMemoryRegion memory_regions[1];

}  // namespace

extern "C" void qoro_hal_memory_init(void) {}

extern "C" void* qoro_hal_memory_alloc(size_t size) {
  (void)size;
  return nullptr;
}

extern "C" size_t qoro_hal_memory_get_free(void) { return 0; }

extern "C" size_t qoro_hal_memory_max_pool_block(void) { return 0; }

extern "C" QoroHalMemoryHeapTrackMode qoro_hal_memory_get_heap_track_mode(void) {
  return QoroHalMemoryHeapTrackModeNone;
}

extern "C" const QoroHalMemoryRegion* qoro_hal_memory_get_region(uint32_t index) {
  qoro_check(index == QoroHalMemoryRegionIdHeap);
  memory_regions[0].start = __HeapBase;
  memory_regions[0].size_bytes = static_cast<size_t>(__HeapLimit - __HeapBase);
  return &memory_regions[0];
}

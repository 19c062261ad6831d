/// The memory description: one region, the heap. There is no separate memory pool on this
/// target.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  QoroHalMemoryRegionIdHeap = 0,
} QoroHalMemoryRegionId;

typedef struct {
  void* start;
  size_t size_bytes;
} QoroHalMemoryRegion;

typedef enum {
  QoroHalMemoryHeapTrackModeNone = 0,
  QoroHalMemoryHeapTrackModeMain = 1,
  QoroHalMemoryHeapTrackModeTree = 2,
  QoroHalMemoryHeapTrackModeAll = 3,
} QoroHalMemoryHeapTrackMode;

void qoro_hal_memory_init(void);
/// The pool: always null here.
void* qoro_hal_memory_alloc(size_t size);
size_t qoro_hal_memory_get_free(void);
size_t qoro_hal_memory_max_pool_block(void);
/// None on this target.
QoroHalMemoryHeapTrackMode qoro_hal_memory_get_heap_track_mode(void);
/// Region 0 is the heap. Misuse: any other index.
const QoroHalMemoryRegion* qoro_hal_memory_get_region(uint32_t index);

#ifdef __cplusplus
}
#endif

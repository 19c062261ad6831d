// The firmware heap: first fit over an address-ordered free list with coalescing.
#include "qoro/core/memmgr.h"

#include <FreeRTOS.h>
#include <core_cm4.h>
#include <stdio.h>
#include <string.h>
#include <task.h>

#include <unordered_map>

#include "qoro/core/allocator.h"
#include "qoro/core/check.h"
#include "qoro/core/memmgr_i.h"
#include "qoro_hal/qoro_hal_memory.h"

namespace {

// Each block starts with this header. The size includes the header, and its top bit marks the
// block allocated.
struct BlockLink_t {
  BlockLink_t* pxNextFreeBlock;
  size_t xBlockSize;
};

// Every payload and block boundary is a multiple of 8 bytes.
constexpr size_t kAlignment = 8;
constexpr size_t kAlignmentMask = kAlignment - 1;
constexpr size_t kHeaderSize = sizeof(BlockLink_t);
// A free remainder is split off only if it is larger than this.
constexpr size_t kMinimumBlockSize = kHeaderSize * 2;
// Top bit of xBlockSize; requests with this bit set are refused.
constexpr size_t xBlockAllocatedBit = 0x80000000U;

static_assert(kHeaderSize == 8, "the block header is two 32-bit words");

using MemmgrHeapAllocDict = std::unordered_map<uint32_t,
                                               uint32_t,
                                               std::hash<uint32_t>,
                                               std::equal_to<uint32_t>,
                                               QoroAllocator<std::pair<const uint32_t, uint32_t>>>;
using MemmgrHeapThreadDict =
    std::unordered_map<uint32_t,
                       MemmgrHeapAllocDict,
                       std::hash<uint32_t>,
                       std::equal_to<uint32_t>,
                       QoroAllocator<std::pair<const uint32_t, MemmgrHeapAllocDict>>>;

const QoroHalMemoryRegion* heap_region = nullptr;
// Free-list head with size 0. The list runs in address order up to the pxEnd sentinel.
BlockLink_t xStart;
// Null until the first allocation sets up the heap.
BlockLink_t* pxEnd = nullptr;
size_t xFreeBytesRemaining = 0;
size_t xMinimumEverFreeBytesRemaining = 0;

// Maps a traced thread's task handle to a map from payload address to requested size.
MemmgrHeapThreadDict* memmgr_heap_thread_dict = nullptr;
// Nonzero while the dictionary itself is changed, so the trace hooks skip its own allocations and
// frees.
uint32_t memmgr_heap_thread_trace_depth = 0;

bool in_isr() { return __get_IPSR() != 0; }

// Walks to the last free block below `block`. It merges `block` into that block if they touch,
// then merges the following free block into the result if they touch. The end sentinel is never
// merged.
void prvInsertBlockIntoFreeList(BlockLink_t* block) {
  BlockLink_t* iterator = &xStart;
  while (iterator->pxNextFreeBlock < block) {
    iterator = iterator->pxNextFreeBlock;
  }
  auto* iterator_bytes = reinterpret_cast<uint8_t*>(iterator);
  if (iterator_bytes + iterator->xBlockSize == reinterpret_cast<uint8_t*>(block)) {
    iterator->xBlockSize += block->xBlockSize;
    block = iterator;
  }
  auto* block_bytes = reinterpret_cast<uint8_t*>(block);
  BlockLink_t* next = iterator->pxNextFreeBlock;
  if (block_bytes + block->xBlockSize == reinterpret_cast<uint8_t*>(next) && next != pxEnd) {
    block->xBlockSize += next->xBlockSize;
    block->pxNextFreeBlock = next->pxNextFreeBlock;
  } else {
    block->pxNextFreeBlock = next;
  }
  // When `block` merged into `iterator`, the iterator's link was already set above.
  if (iterator != block) {
    iterator->pxNextFreeBlock = block;
  }
}

// Aligns the start up to 8 and places the end sentinel at the last aligned header slot. For
// example, start 0x20000004 and size 0x1000 give start 0x20000008, size 0xFFC, end 0x20000FF8, and
// one free block of 0xFF0.
void prvHeapInit() {
  heap_region = qoro_hal_memory_get_region(QoroHalMemoryRegionIdHeap);
  qoro_check(heap_region != nullptr);
  uintptr_t address = reinterpret_cast<uintptr_t>(heap_region->start);
  size_t size = heap_region->size_bytes;
  if ((address & kAlignmentMask) != 0) {
    uintptr_t aligned = (address + kAlignmentMask) & ~static_cast<uintptr_t>(kAlignmentMask);
    size -= aligned - address;
    address = aligned;
  }
  uintptr_t end = (address + size - kHeaderSize) & ~static_cast<uintptr_t>(kAlignmentMask);
  pxEnd = reinterpret_cast<BlockLink_t*>(end);
  pxEnd->xBlockSize = 0;
  pxEnd->pxNextFreeBlock = nullptr;

  auto* first = reinterpret_cast<BlockLink_t*>(address);
  first->xBlockSize = end - address;
  first->pxNextFreeBlock = pxEnd;
  xStart.pxNextFreeBlock = first;
  xStart.xBlockSize = 0;
  xFreeBytesRemaining = first->xBlockSize;
  xMinimumEverFreeBytesRemaining = first->xBlockSize;
}

// 0 before the scheduler starts; the trace hooks treat 0 as untraced.
uint32_t current_thread_key() {
  if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) {
    return 0;
  }
  return reinterpret_cast<uint32_t>(xTaskGetCurrentTaskHandle());
}

// Creates the (empty) thread dictionary; called once, right after the heap is set up.
void thread_dict_create() {
  memmgr_heap_thread_trace_depth++;
  void* storage = pvPortMalloc(sizeof(MemmgrHeapThreadDict));
  // The dictionary lives in heap memory obtained here; placement new constructs it there.
  memmgr_heap_thread_dict = new (storage) MemmgrHeapThreadDict();
  memmgr_heap_thread_trace_depth--;
}

// Heap tracking is kept out of line, so that the chip report can tell its frames apart.
__attribute__((noinline)) void trace_allocation(void* block, size_t requested) {
  uint32_t thread = current_thread_key();
  // find succeeds only for threads registered through memmgr_heap_enable_thread_trace, so other
  // threads are not tracked.
  if (thread == 0 || memmgr_heap_thread_trace_depth != 0 || memmgr_heap_thread_dict == nullptr) {
    return;
  }
  memmgr_heap_thread_trace_depth++;
  auto found = memmgr_heap_thread_dict->find(thread);
  if (found != memmgr_heap_thread_dict->end()) {
    found->second[reinterpret_cast<uint32_t>(block)] = requested;
  }
  memmgr_heap_thread_trace_depth--;
}

__attribute__((noinline)) void trace_free(void* block) {
  uint32_t thread = current_thread_key();
  if (thread == 0 || memmgr_heap_thread_trace_depth != 0 || memmgr_heap_thread_dict == nullptr) {
    return;
  }
  memmgr_heap_thread_trace_depth++;
  auto found = memmgr_heap_thread_dict->find(thread);
  if (found != memmgr_heap_thread_dict->end()) {
    found->second.erase(reinterpret_cast<uint32_t>(block));
  }
  memmgr_heap_thread_trace_depth--;
}

}  // namespace

extern "C" void* pvPortMalloc(size_t xWantedSize) {
  if (in_isr()) {
    qoro_crash("memmgt in ISR");
  }
  BlockLink_t* block = nullptr;
  bool set_up = false;
  // Suspending the scheduler serialises heap changes between tasks; interrupts are excluded by the
  // crash above.
  vTaskSuspendAll();
  if (pxEnd == nullptr) {
    prvHeapInit();
    set_up = true;
  }
  // Zero is refused, as is any size with the allocated bit, since that bit could not be stored in
  // the header.
  if (xWantedSize != 0 && (xWantedSize & xBlockAllocatedBit) == 0) {
    // The header is added and the total rounded up to 8. For example, 13 becomes 21, then 24.
    size_t wanted = xWantedSize + kHeaderSize;
    if ((wanted & kAlignmentMask) != 0) {
      wanted += kAlignment - (wanted & kAlignmentMask);
    }
    // A zero `wanted` here means the rounding wrapped.
    if (wanted != 0 && wanted <= xFreeBytesRemaining && (wanted & xBlockAllocatedBit) == 0) {
      BlockLink_t* previous = &xStart;
      BlockLink_t* candidate = xStart.pxNextFreeBlock;
      // First fit. The pxEnd sentinel has size 0 and a null link, so the walk stops there when
      // nothing fits.
      while (candidate->xBlockSize < wanted && candidate->pxNextFreeBlock != nullptr) {
        previous = candidate;
        candidate = candidate->pxNextFreeBlock;
      }
      if (candidate != pxEnd) {
        block = candidate;
        previous->pxNextFreeBlock = block->pxNextFreeBlock;
        // For example, a 64-byte block serving 24 leaves a 40-byte free remainder. A remainder of
        // 16 or less stays inside the allocation.
        if (block->xBlockSize - wanted > kMinimumBlockSize) {
          auto* remainder =
              reinterpret_cast<BlockLink_t*>(reinterpret_cast<uint8_t*>(block) + wanted);
          configASSERT((reinterpret_cast<uintptr_t>(remainder) & kAlignmentMask) == 0);
          remainder->xBlockSize = block->xBlockSize - wanted;
          block->xBlockSize = wanted;
          prvInsertBlockIntoFreeList(remainder);
        }
        xFreeBytesRemaining -= block->xBlockSize;
        if (xFreeBytesRemaining < xMinimumEverFreeBytesRemaining) {
          xMinimumEverFreeBytesRemaining = xFreeBytesRemaining;
        }
        block->xBlockSize |= xBlockAllocatedBit;
        // A null link together with the set bit is what vPortFree and
        // memmgr_heap_get_thread_memory test for an allocated block.
        block->pxNextFreeBlock = nullptr;
      }
    }
  }
  void* payload = block != nullptr ? reinterpret_cast<uint8_t*>(block) + kHeaderSize : nullptr;
  if (payload != nullptr) {
    trace_allocation(payload, xWantedSize);
  }
  (void)xTaskResumeAll();
  // The dictionary is created only after the first heap set-up, through pvPortMalloc, with tracing
  // suppressed by the depth counter.
  if (set_up) {
    thread_dict_create();
  }
  configASSERT((reinterpret_cast<uintptr_t>(payload) & kAlignmentMask) == 0);
  if (payload == nullptr) {
    // Allocation never returns null: malloc(0) and exhaustion both crash.
    qoro_crash(xWantedSize == 0 ? "malloc(0)" : "out of memory");
  }
  // Only the requested bytes are cleared; freed payloads are already zero.
  memset(payload, 0, xWantedSize);
  return payload;
}

extern "C" void vPortFree(void* pv) {
  if (in_isr()) {
    qoro_crash("memmgt in ISR");
  }
  if (pv == nullptr) {
    return;
  }
  auto* bytes = static_cast<uint8_t*>(pv);
  auto* link = reinterpret_cast<BlockLink_t*>(bytes - kHeaderSize);
  configASSERT((link->xBlockSize & xBlockAllocatedBit) != 0);
  configASSERT(link->pxNextFreeBlock == nullptr);
  // The flag is cleared first, so the size checks and the list insert see the plain size.
  link->xBlockSize &= ~xBlockAllocatedBit;
  vTaskSuspendAll();
  const auto* region_start = static_cast<const uint8_t*>(heap_region->start);
  qoro_assert(bytes >= region_start && bytes < region_start + heap_region->size_bytes);
  qoro_assert(link->xBlockSize >= kHeaderSize &&
              link->xBlockSize < heap_region->size_bytes + kHeaderSize);
  xFreeBytesRemaining += link->xBlockSize;
  trace_free(pv);
  // Freed payloads are zeroed, so poisoned or stale data is not kept.
  memset(bytes, 0, link->xBlockSize - kHeaderSize);
  prvInsertBlockIntoFreeList(link);
  (void)xTaskResumeAll();
}

extern "C" size_t xPortGetTotalHeapSize(void) {
  qoro_assert(heap_region != nullptr);
  return heap_region->size_bytes;
}

extern "C" size_t xPortGetFreeHeapSize(void) { return xFreeBytesRemaining; }

extern "C" size_t xPortGetMinimumEverFreeHeapSize(void) { return xMinimumEverFreeBytesRemaining; }

MemmgrHeapFigures memmgr_heap_get_figures() {
  const QoroHalMemoryRegion* region =
      heap_region != nullptr ? heap_region : qoro_hal_memory_get_region(QoroHalMemoryRegionIdHeap);
  return {region->size_bytes, xFreeBytesRemaining, xMinimumEverFreeBytesRemaining};
}

extern "C" void* malloc(size_t size) { return pvPortMalloc(size); }

extern "C" void free(void* ptr) { vPortFree(ptr); }

extern "C" void* calloc(size_t count, size_t size) {
  // The 64-bit product catches count * size overflow. A zero total reaches the malloc(0) crash.
  uint64_t total = static_cast<uint64_t>(count) * size;
  if (total > 0xFFFFFFFFULL) {
    qoro_crash("out of memory");
  }
  return pvPortMalloc(static_cast<size_t>(total));
}

extern "C" void* realloc(void* ptr, size_t size) {
  // A size of 0 frees `ptr` and returns null.
  if (size == 0) {
    vPortFree(ptr);
    return nullptr;
  }
  // Always a fresh block. The copy length uses the old block's payload, which may include rounding
  // padding.
  void* block = pvPortMalloc(size);
  if (ptr != nullptr) {
    auto* link = reinterpret_cast<BlockLink_t*>(static_cast<uint8_t*>(ptr) - kHeaderSize);
    size_t old_payload = (link->xBlockSize & ~xBlockAllocatedBit) - kHeaderSize;
    memcpy(block, ptr, old_payload < size ? old_payload : size);
    vPortFree(ptr);
  }
  return block;
}

extern "C" char* strdup(const char* s) {
  qoro_check(s != nullptr);
  size_t size = strlen(s) + 1;
  auto* copy = static_cast<char*>(pvPortMalloc(size));
  memcpy(copy, s, size);
  return copy;
}

// The C library's reentrant allocation hooks, so that its own allocations use this heap.
extern "C" void* __wrap__malloc_r(void* reent, size_t size) {
  (void)reent;
  return pvPortMalloc(size);
}

extern "C" void __wrap__free_r(void* reent, void* ptr) {
  (void)reent;
  vPortFree(ptr);
}

extern "C" void* memmgr_alloc_from_pool(size_t size) {
  // The HAL pool is tried first. The heap fallback crashes rather than returning null.
  void* block = qoro_hal_memory_alloc(size);
  if (block != nullptr) {
    return block;
  }
  return malloc(size);
}

extern "C" size_t memmgr_get_total_heap(void) { return xPortGetTotalHeapSize(); }

extern "C" size_t memmgr_get_free_heap(void) { return xPortGetFreeHeapSize(); }

extern "C" size_t memmgr_get_minimum_free_heap(void) { return xPortGetMinimumEverFreeHeapSize(); }

// Sizes include the header, so the largest usable payload is 8 bytes less.
extern "C" size_t memmgr_heap_get_max_free_block(void) {
  size_t largest = 0;
  vTaskSuspendAll();
  for (BlockLink_t* block = xStart.pxNextFreeBlock; block != nullptr && block != pxEnd;
       block = block->pxNextFreeBlock) {
    if (block->xBlockSize > largest) {
      largest = block->xBlockSize;
    }
  }
  (void)xTaskResumeAll();
  return largest;
}

extern "C" void memmgr_heap_printf_free_blocks(void) {
  // Printing may allocate (the thread's line buffer), so the list is read in small batches with
  // the scheduler suspended and printed between them.
  constexpr size_t kBatch = 16;
  // Address cursor. The list is in address order, so each batch resumes after the last block
  // printed; blocks may change between batches.
  uintptr_t after = 0;
  for (;;) {
    BlockLink_t* batch[kBatch];
    size_t sizes[kBatch];
    size_t count = 0;
    vTaskSuspendAll();
    for (BlockLink_t* block = xStart.pxNextFreeBlock;
         block != nullptr && block != pxEnd && count < kBatch;
         block = block->pxNextFreeBlock) {
      if (reinterpret_cast<uintptr_t>(block) > after) {
        batch[count] = block;
        sizes[count] = block->xBlockSize;
        count++;
      }
    }
    (void)xTaskResumeAll();
    for (size_t i = 0; i < count; i++) {
      printf("A %p S %lu\r\n", static_cast<void*>(batch[i]), static_cast<unsigned long>(sizes[i]));
    }
    // A short batch means the end of the list was reached.
    if (count < kBatch) {
      return;
    }
    after = reinterpret_cast<uintptr_t>(batch[count - 1]);
  }
}

extern "C" size_t memmgr_pool_get_free(void) { return qoro_hal_memory_get_free(); }

extern "C" size_t memmgr_pool_get_max_block(void) { return qoro_hal_memory_max_pool_block(); }

extern "C" void memmgr_heap_enable_thread_trace(uint32_t thread_id) {
  vTaskSuspendAll();
  memmgr_heap_thread_trace_depth++;
  qoro_check(memmgr_heap_thread_dict != nullptr);
  auto inserted = memmgr_heap_thread_dict->try_emplace(thread_id);
  // Enabling an already traced thread crashes.
  qoro_check(inserted.second);
  memmgr_heap_thread_trace_depth--;
  (void)xTaskResumeAll();
}

extern "C" void memmgr_heap_disable_thread_trace(uint32_t thread_id) {
  vTaskSuspendAll();
  memmgr_heap_thread_trace_depth++;
  qoro_check(memmgr_heap_thread_dict != nullptr);
  // Disabling a thread that is not traced crashes.
  qoro_check(memmgr_heap_thread_dict->erase(thread_id) == 1);
  memmgr_heap_thread_trace_depth--;
  (void)xTaskResumeAll();
}

extern "C" size_t memmgr_heap_get_thread_memory(uint32_t thread_id) {
  // 0xFFFFFFFF means the thread is not traced.
  size_t total = 0xFFFFFFFFU;
  vTaskSuspendAll();
  memmgr_heap_thread_trace_depth++;
  if (memmgr_heap_thread_dict != nullptr) {
    auto found = memmgr_heap_thread_dict->find(thread_id);
    if (found != memmgr_heap_thread_dict->end()) {
      total = 0;
      for (const auto& [address, size] : found->second) {
        auto* link = reinterpret_cast<BlockLink_t*>(address - kHeaderSize);
        // Only entries whose block is still allocated are counted, and the requested size is
        // summed rather than the block size.
        if ((link->xBlockSize & xBlockAllocatedBit) != 0 && link->pxNextFreeBlock == nullptr) {
          total += size;
        }
      }
    }
  }
  memmgr_heap_thread_trace_depth--;
  (void)xTaskResumeAll();
  return total;
}

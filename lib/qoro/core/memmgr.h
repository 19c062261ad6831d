/// The firmware heap: first fit over an address-ordered free list with coalescing, 8-byte
/// alignment, guarded by suspending the scheduler. Allocation never returns null (exhaustion is a
/// crash), every block is handed out zero-filled and wiped when freed. Not for interrupt context
/// ("memmgt in ISR"). The C library's malloc, free, calloc, realloc and strdup are this heap too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Allocates `size` zero-filled bytes. Crashes with "malloc(0)" for 0 and "out of memory" when
/// nothing fits.
void* pvPortMalloc(size_t size);
/// Frees a block; null is ignored. Crashes on a pointer that is not an allocated block.
void vPortFree(void* ptr);
size_t xPortGetTotalHeapSize(void);
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);

/// Memory that lives for ever: the HAL pool if it has any, else the heap.
void* memmgr_alloc_from_pool(size_t size);
/// Total size of the heap region in bytes.
size_t memmgr_get_total_heap(void);
/// Free bytes (headers of allocated blocks count as used).
size_t memmgr_get_free_heap(void);
/// Lowest free byte count ever seen.
size_t memmgr_get_minimum_free_heap(void);
/// Largest block on the free list, header included.
size_t memmgr_heap_get_max_free_block(void);
/// Prints "A %p S %lu\r\n" per free block, in address order, on standard output.
void memmgr_heap_printf_free_blocks(void);
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

/// Starts recording the allocations of `thread_id`. Crashes if already recording.
void memmgr_heap_enable_thread_trace(uint32_t thread_id);
/// Stops recording and drops the record. Crashes if not recording.
void memmgr_heap_disable_thread_trace(uint32_t thread_id);
/// Sum of the requested sizes of the thread's recorded blocks that are still allocated;
/// 0xFFFFFFFF when the thread is not being recorded.
size_t memmgr_heap_get_thread_memory(uint32_t thread_id);

#ifdef __cplusplus
}
#endif

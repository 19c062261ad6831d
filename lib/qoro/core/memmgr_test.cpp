// The heap's block arithmetic, coalescing and failure paths.
#include "qoro/core/memmgr.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "qoro/core/allocator.h"
#include "qoro/core/thread.h"
#include "sim_libc.h"
#include "tests/harness/qoro_test.h"

namespace {

// Captures the free list as memmgr_heap_printf_free_blocks prints it (header address -> block
// size). Runs on a runtime thread; call prepare() before the allocations under test, so that the
// capture itself allocates nothing afterwards.
class FreeListReader {
 public:
  void prepare() {
    qoro_thread_set_stdout_callback(
        [](const char* data, size_t size, void* context) {
          static_cast<std::string*>(context)->append(data, size);
        },
        &text_);
    // Grow the thread's line buffer first, so that printing allocates nothing more.
    qoro_thread_stdout_write(std::string(64, ' ').c_str(), 64);
    qoro_thread_stdout_flush();
  }

  std::map<uintptr_t, size_t> read() {
    text_.clear();
    memmgr_heap_printf_free_blocks();
    std::map<uintptr_t, size_t> blocks;
    const char* cursor = text_.c_str();
    unsigned long address = 0;
    unsigned long size = 0;
    int consumed = 0;
    while (sscanf(cursor, "A %lX S %lu\r\n%n", &address, &size, &consumed) == 2) {
      blocks[address] = size;
      cursor += consumed;
    }
    return blocks;
  }

 private:
  std::string text_;
};

TEST(Memmgr, RegionIsTheChipsHeapSection) {
  qoro_libc_free(qoro_libc_malloc(8));
  EXPECT_EQ(memmgr_get_total_heap(), 156616U);
  EXPECT_LE(memmgr_get_minimum_free_heap(), memmgr_get_free_heap());
}

TEST(Memmgr, BlockSizesIncludeHeaderAndAlignment) {
  struct Case {
    size_t request;
    size_t block;
  };
  constexpr Case kCases[] = {{1, 16}, {8, 16}, {9, 24}, {16, 24}, {17, 32}, {100, 112}};
  qoro_test_run([&] {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.request);
      size_t before = memmgr_get_free_heap();
      void* block = qoro_libc_malloc(c.request);
      EXPECT_EQ(before - memmgr_get_free_heap(), c.block);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0U);
      qoro_libc_free(block);
      EXPECT_EQ(memmgr_get_free_heap(), before);
    }
  });
}

TEST(Memmgr, SmallRemainderIsHandedOutWhole) {
  qoro_test_run([] {
    // A free block of exactly 4000 bytes between two fences (larger than any hole the runtime
    // leaves, so first fit lands in it).
    void* fence_a = qoro_libc_malloc(4000);
    void* hole = qoro_libc_malloc(3992);
    void* fence_b = qoro_libc_malloc(4000);
    qoro_libc_free(hole);
    size_t before = memmgr_get_free_heap();
    // 3976 + 8 = 3984: a remainder of 16 is not split off.
    void* whole = qoro_libc_malloc(3976);
    EXPECT_EQ(whole, hole);
    EXPECT_EQ(before - memmgr_get_free_heap(), 4000U);
    qoro_libc_free(whole);
    // 3968 + 8 = 3976: a remainder of 24 is split off.
    void* split = qoro_libc_malloc(3968);
    EXPECT_EQ(split, hole);
    EXPECT_EQ(before - memmgr_get_free_heap(), 3976U);
    qoro_libc_free(split);
    qoro_libc_free(fence_a);
    qoro_libc_free(fence_b);
  });
}

TEST(Memmgr, AdjacentBlocksCoalesceInAnyOrder) {
  int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  qoro_test_run([&] {
    FreeListReader reader;
    reader.prepare();
    for (auto& order : orders) {
      SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
      void* blocks[3];
      for (void*& block : blocks) {
        block = qoro_libc_malloc(4992);  // 5000-byte blocks
      }
      void* fence = qoro_libc_malloc(4992);
      auto* first = static_cast<uint8_t*>(blocks[0]);
      EXPECT_EQ(static_cast<uint8_t*>(blocks[1]), first + 5000);
      EXPECT_EQ(static_cast<uint8_t*>(blocks[2]), first + 10000);
      for (int index : order) {
        qoro_libc_free(blocks[index]);
      }
      auto list = reader.read();
      auto found = list.find(reinterpret_cast<uintptr_t>(first - 8));
      EXPECT_TRUE(found != list.end() && found->second == 15000U);
      qoro_libc_free(fence);
    }
    qoro_thread_set_stdout_callback(nullptr, nullptr);
  });
}

TEST(Memmgr, FreeBytesEqualTheFreeList) {
  qoro_test_run([] {
    FreeListReader reader;
    reader.prepare();
    std::vector<void*, QoroAllocator<void*>> live;
    live.reserve(400);
    unsigned seed = 7;
    for (int i = 0; i < 300; i++) {
      seed = seed * 1103515245 + 12345;
      if (!live.empty() && (seed >> 16) % 3 == 0) {
        size_t index = (seed >> 8) % live.size();
        qoro_libc_free(live[index]);
        live.erase(live.begin() + static_cast<long>(index));
      } else {
        live.push_back(qoro_libc_malloc(1 + (seed >> 12) % 300));
      }
    }
    size_t free_bytes = memmgr_get_free_heap();
    size_t sum = 0;
    size_t largest = 0;
    for (const auto& [address, size] : reader.read()) {
      sum += size;
      largest = std::max(largest, size);
    }
    EXPECT_EQ(sum, free_bytes);
    EXPECT_EQ(largest, memmgr_heap_get_max_free_block());
    for (void* block : live) {
      qoro_libc_free(block);
    }
    qoro_thread_set_stdout_callback(nullptr, nullptr);
  });
}

TEST(Memmgr, AllocationsAreZeroFilledAndReallocKeepsContents) {
  qoro_test_run([] {
    auto* bytes = static_cast<uint8_t*>(qoro_libc_malloc(64));
    EXPECT_TRUE(std::all_of(bytes, bytes + 64, [](uint8_t b) { return b == 0; }));
    memset(bytes, 0xAB, 64);
    qoro_libc_free(bytes);
    // The same block comes back wiped.
    auto* again = static_cast<uint8_t*>(qoro_libc_malloc(64));
    EXPECT_EQ(again, bytes);
    EXPECT_TRUE(std::all_of(again, again + 64, [](uint8_t b) { return b == 0; }));

    memcpy(again, "0123456789", 10);
    auto* grown = static_cast<uint8_t*>(qoro_libc_realloc(again, 200));
    EXPECT_EQ(memcmp(grown, "0123456789", 10), 0);
    EXPECT_TRUE(std::all_of(grown + 64, grown + 200, [](uint8_t b) { return b == 0; }));
    auto* shrunk = static_cast<uint8_t*>(qoro_libc_realloc(grown, 4));
    EXPECT_EQ(memcmp(shrunk, "0123", 4), 0);
    size_t before = memmgr_get_free_heap();
    EXPECT_EQ(qoro_libc_realloc(shrunk, 0), nullptr);
    EXPECT_EQ(memmgr_get_free_heap() - before, 16U);

    auto* zeros = static_cast<uint32_t*>(qoro_libc_calloc(4, sizeof(uint32_t)));
    EXPECT_EQ(zeros[0] | zeros[1] | zeros[2] | zeros[3], 0U);
    qoro_libc_free(zeros);
    char* copy = qoro_libc_strdup("vyxel");
    EXPECT_STREQ(copy, "vyxel");
    qoro_libc_free(copy);
  });
}

TEST(Memmgr, ThreadTraceCountsOnlyLiveBlocks) {
  qoro_test_run([] {
    auto self = reinterpret_cast<uint32_t>(qoro_thread_get_current_id());
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0xFFFFFFFFU);
    memmgr_heap_enable_thread_trace(self);
    void* a = qoro_libc_malloc(10);
    void* b = qoro_libc_malloc(30);
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 40U);
    qoro_libc_free(a);
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 30U);
    qoro_libc_free(b);
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0U);
    memmgr_heap_disable_thread_trace(self);
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0xFFFFFFFFU);
  });
}

using MemmgrDeathTest = testing::Test;

TEST(MemmgrDeathTest, FailuresCrashWithTheirMessages) {
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_libc_malloc(0); }),
                    "\\[CRASH\\]\\[Test\\] malloc\\(0\\)");
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_libc_malloc(200000); }), "\\] out of memory");
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_libc_malloc(0x80000001U); }), "\\] out of memory");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      void* block = qoro_libc_malloc(8);
                      qoro_libc_free(block);
                      qoro_libc_free(block);
                    }),
                    "\\] FreeRTOS Assert");
  EXPECT_QORO_CRASH(qoro_test_run_as_isr([] { qoro_libc_malloc(8); }),
                    "\\[CRASH\\]\\[ISR TIMER0\\] memmgt in ISR");
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_libc_calloc(0x10000, 0x10000); }), "out of memory");
}

#if defined(__SANITIZE_ADDRESS__)
#define MEMMGR_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMMGR_TEST_ASAN 1
#endif
#endif

#ifdef MEMMGR_TEST_ASAN
// The sanitizer build: the heap poisons what is not allocated, so touching a freed block, memory
// the heap has never handed out, or the header after a block is reported. Each case dies in a
// child of its own with AddressSanitizer's report.
TEST(MemmgrDeathTest, SanitizerCatchesUseOfMemoryNotAllocated) {
  EXPECT_DEATH(qoro_test_run([] {
                 auto* block = static_cast<volatile uint8_t*>(qoro_libc_malloc(16));
                 qoro_libc_free(const_cast<uint8_t*>(block));
                 (void)block[3];
               }),
               "use-after-poison");
  // The header of a freed block after its neighbour was freed too (the free list merges
  // neighbours): still poisoned.
  EXPECT_DEATH(qoro_test_run([] {
                 auto* first = static_cast<volatile uint8_t*>(qoro_libc_malloc(64));
                 auto* second = static_cast<volatile uint8_t*>(qoro_libc_malloc(64));
                 qoro_libc_free(const_cast<uint8_t*>(second));
                 qoro_libc_free(const_cast<uint8_t*>(first));
                 second[-4] = 1;  // what was the second block's header
               }),
               "use-after-poison");
  // Memory the heap has never handed out: the middle of its largest free block (the untouched
  // end of the heap section), reached through a stray pointer.
  EXPECT_DEATH(qoro_test_run([] {
                 FreeListReader reader;
                 reader.prepare();
                 const std::map<uintptr_t, size_t> free_blocks = reader.read();
                 auto largest = std::max_element(
                     free_blocks.begin(), free_blocks.end(), [](const auto& a, const auto& b) {
                       return a.second < b.second;
                     });
                 ASSERT_NE(largest, free_blocks.end());
                 ASSERT_GT(largest->second, 4096U);
                 auto* stray =
                     reinterpret_cast<volatile uint8_t*>(largest->first + largest->second / 2);
                 (void)*stray;
               }),
               "use-after-poison");
  EXPECT_DEATH(qoro_test_run([] {
                 auto* block = static_cast<volatile uint8_t*>(qoro_libc_malloc(16));
                 block[16] = 1;  // the next block's header
               }),
               "use-after-poison");
  qoro_test_run([] {
    // Allocated memory is usable to its last byte, also after a realloc.
    auto* block = static_cast<uint8_t*>(qoro_libc_malloc(13));
    block[12] = 7;
    block = static_cast<uint8_t*>(qoro_libc_realloc(block, 40));
    block[39] = block[12];
    EXPECT_EQ(block[39], 7);
    qoro_libc_free(block);
  });
}
#endif

}  // namespace

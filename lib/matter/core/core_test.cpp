// Support types of the Matter stack: error codes, spans, integer readers and writers, memory.
#include <gtest/gtest.h>

#include "matter/core/BufferReader.h"
#include "matter/core/CHIPError.h"
#include "matter/core/CHIPMem.h"
#include "matter/core/Span.h"
#include "matter/testing/matter_test_util.h"
#include "qoro/core/memmgr.h"
#include "qoro_hal/qoro_hal_random.h"

// Runs before the scheduler starts and initializes the hardware random source.
void qoro_test_before_scheduler() { qoro_hal_random_init(); }

namespace {

using namespace chip;

TEST(ChipError, CodesAreTheStacksNumbers) {
  struct Case {
    CHIP_ERROR error;
    uint32_t value;
  };
  // Each pair pins an error constant to its number, so renumbering a constant breaks the test
  // here. CHIP_ERROR_PLATFORM(7) shows the platform range: 0x05 in the top byte and 7 in the low
  // bits.
  const Case cases[] = {
      {CHIP_NO_ERROR, 0x00},
      {CHIP_ERROR_INCORRECT_STATE, 0x03},
      {CHIP_ERROR_NO_MEMORY, 0x0B},
      {CHIP_ERROR_INTEGRITY_CHECK_FAILED, 0x13},
      {CHIP_ERROR_INVALID_SIGNATURE, 0x14},
      {CHIP_ERROR_BUFFER_TOO_SMALL, 0x19},
      {CHIP_ERROR_DUPLICATE_KEY_ID, 0x1A},
      {CHIP_ERROR_WELL_UNINITIALIZED, 0x1C},
      {CHIP_ERROR_INVALID_STRING_LENGTH, 0x1E},
      {CHIP_ERROR_NOT_IMPLEMENTED, 0x2D},
      {CHIP_ERROR_INVALID_ARGUMENT, 0x2F},
      {CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE, 0x6C},
      {CHIP_ERROR_INVALID_INTEGER_VALUE, 0x8F},
      {CHIP_ERROR_PERSISTED_STORAGE_FAILED, 0x9F},
      {CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND, 0xA0},
      {CHIP_ERROR_INTERNAL, 0xAC},
      {CHIP_ERROR_WRITE_FAILED, 0xAF},
      {CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND, 0x201},
      {CHIP_ERROR_PLATFORM(7), 0x05000007},
  };
  for (const Case& c : cases) {
    // Labels any failure with the expected number, since the loop alone would not say which case
    // failed.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.error.AsInteger(), c.value);
  }
  EXPECT_STREQ(CHIP_ERROR_INTERNAL.Format(), "Internal error");
  // A code without a text formats as its hexadecimal value.
  EXPECT_STREQ(CHIP_ERROR_PLATFORM(7).Format(), "Error 0x05000007");
}

TEST(Span, SubSpanClampsAndCopyChecksRoom) {
  const uint8_t bytes[] = {1, 2, 3, 4};
  ByteSpan span(bytes);
  EXPECT_EQ(span.SubSpan(1, 2).size(), 2u);
  // Offset 3 leaves one byte, so the requested length 5 is clamped to 1. Offset 5 is past the end
  // and gives an empty span.
  EXPECT_EQ(span.SubSpan(3, 5).size(), 1u);
  EXPECT_TRUE(span.SubSpan(5).empty());
  uint8_t small[3];
  MutableByteSpan out(small);
  // Four bytes do not fit in three, so the copy is refused and out keeps its size.
  EXPECT_EQ(CopySpanToMutableSpan(span, out), CHIP_ERROR_BUFFER_TOO_SMALL);
  uint8_t room[8];
  MutableByteSpan big(room);
  EXPECT_EQ(CopySpanToMutableSpan(span, big), CHIP_NO_ERROR);
  // The copy shrank big from 8 to 4, so its length now matches span.
  EXPECT_TRUE(big.data_equal(span));
}

TEST(Encoding, ReadersStopAtTheEndAndWritersCountWhatDidNotFit) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  Encoding::LittleEndian::Reader le(bytes, sizeof(bytes));
  uint16_t a;
  uint32_t b;
  uint16_t c;
  // Reads two bytes, then four, which leaves one of the seven, so the last 16-bit read fails.
  le.Read16(&a).Read32(&b).Read16(&c);
  EXPECT_EQ(a, 0x0201);
  EXPECT_EQ(b, 0x06050403u);
  EXPECT_EQ(c, 0);  // one byte left: the read fails and yields zero
  EXPECT_EQ(le.StatusCode(), CHIP_ERROR_BUFFER_TOO_SMALL);

  Encoding::BigEndian::Reader be(bytes, sizeof(bytes));
  be.Read16(&a);
  EXPECT_EQ(a, 0x0102);
  EXPECT_TRUE(be.IsSuccess());

  uint8_t out[5] = {};
  Encoding::LittleEndian::BufferWriter writer(out, sizeof(out));
  // The 32-bit put fits in five bytes. The 16-bit put needs two more bytes, so nothing is written
  // for it, but Needed still counts it: 4 + 2 = 6.
  writer.Put32(0xAABBCCDD).Put16(0x1122);
  EXPECT_FALSE(writer.Fit());
  EXPECT_EQ(writer.Needed(), 6u);
  EXPECT_EQ(out[0], 0xDD);
  EXPECT_EQ(out[4], 0x00);  // the 16-bit value did not fit and wrote nothing
}

TEST(PlatformMemory, AllocatesOnTheFirmwareHeapAndRefusesWhatCannotFit) {
  qoro_test_run([] {
    const size_t before = xPortGetFreeHeapSize();
    void* block = Platform::MemoryAlloc(1000);
    ASSERT_NE(block, nullptr);
    // The heap may charge overhead per block, so the test checks only a lower bound on the drop.
    EXPECT_LE(xPortGetFreeHeapSize(), before - 1000);
    // The test expects a fresh block to be zero-filled and checks its last byte.
    EXPECT_EQ(static_cast<uint8_t*>(block)[999], 0);
    Platform::MemoryFree(block);
    EXPECT_EQ(xPortGetFreeHeapSize(), before);
    // A size a peer could ask for: refused, not a crash.
    EXPECT_EQ(Platform::MemoryAlloc(memmgr_get_total_heap()), nullptr);
    // The product 0x10000 × 0x10000 is 2^32, beyond any 32-bit size, so the call must return null
    // rather than a wrapped small block.
    EXPECT_EQ(Platform::MemoryCalloc(0x10000, 0x10000), nullptr);
    // A zero-byte request also yields null.
    EXPECT_EQ(Platform::MemoryAlloc(0), nullptr);
  });
}

}  // namespace

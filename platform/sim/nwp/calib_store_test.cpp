// The calibration area: records kept across reopening and in the image file, and the power-cut
// sweep: a cut at every flash step of a long sequence of writes leaves exactly the data before or
// after the interrupted write.
#include "calib_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace {

using sim_nwp::CalibData;
using sim_nwp::CalibFlash;
using sim_nwp::CalibStore;

// A different calibration for every `n`, touching every field of both targets.
CalibData sample(int n) {
  CalibData d;
  d.flash.written = 0x1F7U & static_cast<uint32_t>(n * 37 + 1);
  d.flash.evm_written = static_cast<uint32_t>(n) & 0x1F;
  for (int i = 0; i < 4; i++) {
    d.flash.gain_offset[i] = static_cast<int8_t>((n + i) % 17 - 8);
    d.efuse.gain_offset[i] = static_cast<int8_t>(i - n % 3);
  }
  d.flash.xo_ctune = static_cast<uint8_t>(n % 128);
  d.flash.freq_offset_khz = n * 3 - 100;
  for (int i = 0; i < 5; i++) {
    d.flash.evm_offset[i] = static_cast<int8_t>(n - 20 + i);
  }
  d.flash.dpd_channels = (static_cast<uint32_t>(n) << 1) & 0x7FFE;
  for (int i = 0; i < 14; i++) {
    d.flash.dpd_coefficient[i] = static_cast<int16_t>(1000 * (i % 2 == 0 ? 1 : -1) + n);
  }
  d.efuse.written = n > 10 ? 0x4 : 0;
  d.efuse.xo_ctune = 77;
  return d;
}

TEST(CalibStore, EmptyAreaReadsAsTheFactoryData) {
  CalibFlash flash;
  CalibStore store(flash);
  store.open();
  EXPECT_EQ(store.data(), CalibData{});
  EXPECT_EQ(store.sequence(), 0U);
}

TEST(CalibStore, NewestRecordSurvivesReopeningAcrossPageChanges) {
  CalibFlash flash;
  CalibStore store(flash);
  store.open();
  // Enough records to fill both pages several times over.
  for (int n = 0; n < 50; n++) {
    ASSERT_TRUE(store.write(sample(n)));
    CalibStore reopened(flash);
    reopened.open();
    ASSERT_EQ(reopened.data(), sample(n)) << "after record " << n;
  }
}

TEST(CalibStore, KeptInItsImageFile) {
  char pattern[] = "/tmp/calib_store_test.XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string image = dir + "/nwp_calib.img";
  {
    CalibFlash flash;
    ASSERT_TRUE(flash.open_file(image));
    CalibStore store(flash);
    store.open();
    ASSERT_TRUE(store.write(sample(3)));
    ASSERT_TRUE(store.write(sample(4)));
  }
  EXPECT_EQ(std::filesystem::file_size(image), CalibFlash::kSize);
  {
    CalibFlash flash;
    ASSERT_TRUE(flash.open_file(image));
    CalibStore store(flash);
    store.open();
    EXPECT_EQ(store.data(), sample(4));
  }
  // An image of another size is set aside and the area starts erased.
  std::filesystem::resize_file(image, 100);
  {
    CalibFlash flash;
    ASSERT_TRUE(flash.open_file(image));
    CalibStore store(flash);
    store.open();
    EXPECT_EQ(store.data(), CalibData{});
  }
  EXPECT_TRUE(std::filesystem::exists(image + ".bad"));
  std::filesystem::remove_all(dir);
}

TEST(CalibStore, GarbageInTheAreaIsSkippedNotTrusted) {
  CalibFlash flash;
  CalibStore store(flash);
  store.open();
  ASSERT_TRUE(store.write(sample(1)));
  ASSERT_TRUE(store.write(sample(2)));
  std::vector<uint32_t> words = flash.contents();
  // A word of the newest record's payload flips: that record fails its check, the one before
  // it is the data.
  words[34 + 5] ^= 0x00010000U;
  flash.load(words);
  CalibStore damaged(flash);
  damaged.open();
  EXPECT_EQ(damaged.data(), sample(1));
  // Random bytes in the other page change nothing either.
  for (size_t i = words.size() / 2; i < words.size(); i++) {
    words[i] = static_cast<uint32_t>(i * 2654435761U);
  }
  flash.load(words);
  CalibStore noisy(flash);
  noisy.open();
  EXPECT_EQ(noisy.data(), sample(1));
  EXPECT_TRUE(noisy.write(sample(5)));
  CalibStore after(flash);
  after.open();
  EXPECT_EQ(after.data(), sample(5));
}

// The sweep: the sequence of writes runs from an empty area with the power cut after `steps`
// flash steps, for every `steps` until the sequence needs fewer. After each cut the area is
// opened again and must hold the data before or after the interrupted write; then the rest of the
// sequence is written and the area must end with the last data.
TEST(CalibStorePowerLoss, EveryCutLeavesBeforeOrAfter) {
  constexpr int kWrites = 40;  // about three page changes
  std::vector<CalibData> sequence;
  for (int n = 0; n < kWrites; n++) {
    sequence.push_back(sample(n));
  }
  uint64_t cuts = 0;
  for (int64_t steps = 0;; steps++) {
    CalibFlash flash;
    flash.cut_power_after(steps);
    CalibStore store(flash);
    store.open();
    int interrupted = -1;
    for (int n = 0; n < kWrites; n++) {
      if (!store.write(sequence[n])) {
        interrupted = n;
        break;
      }
    }
    if (interrupted < 0) {
      ASSERT_TRUE(flash.powered());
      break;  // the sequence needs fewer steps: every step has had its cut
    }
    SCOPED_TRACE(testing::Message()
                 << "power cut after " << steps << " steps, in write " << interrupted);
    ASSERT_FALSE(flash.powered()) << "a write failed without a power cut";
    flash.restore_power();
    CalibStore reopened(flash);
    reopened.open();
    const CalibData before = interrupted == 0 ? CalibData{} : sequence[interrupted - 1];
    const CalibData& after = sequence[interrupted];
    const bool is_before = reopened.data() == before;
    ASSERT_TRUE(is_before || reopened.data() == after);
    for (int n = is_before ? interrupted : interrupted + 1; n < kWrites; n++) {
      ASSERT_TRUE(reopened.write(sequence[n]));
    }
    CalibStore last(flash);
    last.open();
    ASSERT_EQ(last.data(), sequence.back());
    cuts++;
  }
  // 40 records of 34 words and the page erases between them.
  EXPECT_GT(cuts, 1300U);
  printf("power cuts tried: %llu\n", static_cast<unsigned long long>(cuts));
}

}  // namespace

// Random numbers from the simulated hardware generator.
#include "qoro_hal/qoro_hal_random.h"

#include <mutex>
#include <vector>

#include "platform/sim/device/sim_hwrng.h"
#include "qoro/core/log.h"
#include "tests/harness/qoro_test.h"

namespace {

// Fixture whose suite set-up runs the generator's init once and keeps the log that init wrote, for
// the log test below.
class QoroHalRandom : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The once flag keeps init to a single call per process, since a second call to the init
    // crashes.
    static std::once_flag once;
    std::call_once(once, [] {
      // Drains the log first, so that init_log holds only what init writes.
      qoro_test_take_log();
      qoro_test_run([] {
        // Debug level is needed for init's debug message to be logged; Info is restored afterwards
        // so the other tests log as usual.
        qoro_log_set_level(QoroLogLevelDebug);
        qoro_hal_random_init();
        qoro_log_set_level(QoroLogLevelInfo);
      });
      init_log = qoro_test_take_log();
    });
  }
  static std::string init_log;
};

std::string QoroHalRandom::init_log;

TEST_F(QoroHalRandom, InitLogsAtDebugLevel) {
  EXPECT_NE(init_log.find("[D][RNG] \x1b[0mInitializing RNG\r\n"), std::string::npos) << init_log;
}

// Two queued words fill 7 bytes: 0x04030201 gives 1, 2, 3, 4 and 0x08070605 gives 5, 6, 7, with
// its top byte dropped. The eighth byte keeps its 0xEE sentinel.
TEST_F(QoroHalRandom, FillsWordsLittleEndianAndStopsTheGenerator) {
  const uint32_t words[] = {0x04030201, 0x08070605};
  sim_hwrng_queue_words(words, 2);
  std::vector<uint8_t> buffer(8, 0xEE);
  qoro_test_run([&] { qoro_hal_random_fill_buf(buffer.data(), 7); });
  EXPECT_EQ(buffer, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 0xEE}));
  EXPECT_FALSE(sim_hwrng_running());
}

TEST_F(QoroHalRandom, ReadsOneWordPerFourBytes) {
  struct Case {
    size_t len;
    uint32_t words;
  };
  // Pairs of length and expected word reads: 0 reads none, 1 to 4 read one, 5 to 8 read two, and 9
  // reads three.
  const Case cases[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    std::vector<uint8_t> buffer(16);
    // The read counter keeps counting across cases, so each case checks only its own difference.
    const uint32_t before = sim_hwrng_words_read();
    qoro_test_run([&] { qoro_hal_random_fill_buf(buffer.data(), c.len); });
    EXPECT_EQ(sim_hwrng_words_read() - before, c.words);
  }
}

TEST_F(QoroHalRandom, FillsFromTheTrueRandomSource) {
  std::vector<uint8_t> first(32);
  std::vector<uint8_t> second(32);
  qoro_test_run([&] {
    qoro_hal_random_fill_buf(first.data(), first.size());
    qoro_hal_random_fill_buf(second.data(), second.size());
  });
  EXPECT_NE(first, second);
  EXPECT_NE(first, std::vector<uint8_t>(32, 0));
}

TEST(QoroHalRandomDeathTest, MisuseIsFatal) {
  EXPECT_QORO_CRASH(
      {
        uint8_t byte;
        qoro_test_run([&] { qoro_hal_random_fill_buf(&byte, 1); });  // before init
      },
      "qoro_check failed");
  // This call inits first, so that the crash comes from the null buffer and not from the missing
  // clock.
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      qoro_hal_random_init();
                      qoro_hal_random_fill_buf(nullptr, 4);
                    }),
                    "qoro_check failed");
}

}  // namespace

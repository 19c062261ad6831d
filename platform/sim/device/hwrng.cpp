// The simulated hardware random number generator.
#include <sys/random.h>

#include <deque>
#include <mutex>

#include "sim_clock.h"
#include "sim_hwrng.h"

namespace {

// Simulates the random number generator's two registers under one mutex. While the peripheral
// clock bit in the clock model is off, both registers read 0 and writes are ignored. With either
// enable bit set, each random-number read is counted and returns queued words first, in FIFO
// order, then fresh host words from getrandom.
constexpr uint32_t kCtrl = 0x00;
constexpr uint32_t kRandNum = 0x04;

struct Model {
  std::mutex mutex;
  uint32_t ctrl = 0;
  std::deque<uint32_t> queued;
  uint32_t words_read = 0;
};

Model& M() {
  static Model* model = new Model;  // never destroyed: threads outlive statics
  return *model;
}

bool Clocked() { return (sim_clock_enabled_bits(0) & M4CLK_REG1_HWRNG_PCLK) != 0; }

// Loops until all four bytes are filled, so short or failed getrandom calls are simply retried.
uint32_t HostRandomWord() {
  uint32_t word = 0;
  size_t got = 0;
  while (got < sizeof(word)) {
    const ssize_t n = getrandom(reinterpret_cast<uint8_t*>(&word) + got, sizeof(word) - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    }
  }
  return word;
}

}  // namespace

HWRNG_Type sim_hwrng_registers = {
    {sim_hwrng_read, sim_hwrng_write, 0, kCtrl},
    {sim_hwrng_read, sim_hwrng_write, 0, kRandNum},
};

uint32_t sim_hwrng_read(uint32_t device, uint32_t offset) {
  (void)device;
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (!Clocked()) {
    return 0;
  }
  if (offset == kCtrl) {
    return m.ctrl;
  }
  // With both enable bits clear, random reads return 0 and are not counted in words_read.
  if (offset != kRandNum || m.ctrl == 0) {
    return 0;
  }
  m.words_read++;
  if (!m.queued.empty()) {
    const uint32_t word = m.queued.front();
    m.queued.pop_front();
    return word;
  }
  return HostRandomWord();
}

void sim_hwrng_write(uint32_t device, uint32_t offset, uint32_t value) {
  (void)device;
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (Clocked() && offset == kCtrl) {
    // Only the two enable bits are kept; any other written bits are dropped.
    m.ctrl = value & (HWRNG_TRUE_RANDOM_ENABLE | HWRNG_PSEUDO_RANDOM_ENABLE);
  }
}

bool sim_hwrng_running(void) {
  std::lock_guard<std::mutex> lock(M().mutex);
  return M().ctrl != 0;
}

void sim_hwrng_queue_words(const uint32_t* words, size_t count) {
  std::lock_guard<std::mutex> lock(M().mutex);
  M().queued.insert(M().queued.end(), words, words + count);
}

uint32_t sim_hwrng_words_read(void) {
  std::lock_guard<std::mutex> lock(M().mutex);
  return M().words_read;
}

// Cost of the NVM3 store's operations on the simulated flash, and the flash work per object
// update: words programmed and pages erased per update, and the write amplification (bytes
// programmed per byte of payload, repacking included).
#include <benchmark/benchmark.h>

#include <vector>

#include "nvm3_store.h"
#include "sim_flash.h"

namespace {

using sim_nvm3::Nvm3Store;
using sim_nvm3::SimFlash;

constexpr uint32_t kObjects = 20;

// Rewrites one of 20 objects of `size` bytes per iteration; the log wraps and repacks as it would
// in a device's life.
void BM_Nvm3Write(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  SimFlash flash;
  Nvm3Store store(flash);
  store.open();
  std::vector<uint8_t> data(size, 0x5A);
  const uint32_t objects = size > 1000 ? 4 : kObjects;
  for (uint32_t key = 0; key < objects; key++) {
    store.write_data(key, data.data(), size);
  }
  const uint64_t words = flash.word_writes();
  const uint64_t erases = flash.page_erases();
  uint32_t key = 0;
  for (auto _ : state) {
    data[0]++;
    if (store.write_data(key, data.data(), size) != ECODE_NVM3_OK) {
      state.SkipWithError("write failed");
      break;
    }
    key = (key + 1) % objects;
  }
  const double updates = static_cast<double>(state.iterations());
  const double words_per_update = static_cast<double>(flash.word_writes() - words) / updates;
  state.counters["flash_words/update"] = words_per_update;
  state.counters["erases/update"] = static_cast<double>(flash.page_erases() - erases) / updates;
  state.counters["write_amplification"] = words_per_update * 4 / static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Nvm3Write)->Arg(4)->Arg(116)->Arg(1024)->Arg(4092);

void BM_Nvm3Read(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  SimFlash flash;
  Nvm3Store store(flash);
  store.open();
  std::vector<uint8_t> data(size, 0x5A);
  for (uint32_t key = 0; key < 4; key++) {
    store.write_data(key, data.data(), size);
  }
  uint32_t key = 0;
  for (auto _ : state) {
    store.read_data(key, data.data(), size);
    benchmark::DoNotOptimize(data.data());
    key = (key + 1) % 4;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Nvm3Read)->Arg(4)->Arg(116)->Arg(1024)->Arg(4092);

// Reads of objects outside the 200-entry cache: each is found by scanning the log.
void BM_Nvm3ReadUncached(benchmark::State& state) {
  SimFlash flash;
  Nvm3Store store(flash);
  store.open();
  for (uint32_t key = 0; key < 600; key++) {
    store.write_counter(key, key);
  }
  uint32_t key = 0;
  for (auto _ : state) {
    uint32_t value;
    store.read_counter(key, &value);
    benchmark::DoNotOptimize(value);
    key = (key + 211) % 600;
  }
}
BENCHMARK(BM_Nvm3ReadUncached);

void BM_Nvm3Increment(benchmark::State& state) {
  SimFlash flash;
  Nvm3Store store(flash);
  store.open();
  store.write_counter(1, 0);
  const uint64_t words = flash.word_writes();
  for (auto _ : state) {
    uint32_t value;
    if (store.increment_counter(1, &value) != ECODE_NVM3_OK) {
      state.SkipWithError("increment failed");
      break;
    }
  }
  state.counters["flash_words/update"] =
      static_cast<double>(flash.word_writes() - words) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Nvm3Increment);

// Opening a full store after a reset: the scan that rebuilds the cache.
void BM_Nvm3Open(benchmark::State& state) {
  SimFlash flash;
  {
    Nvm3Store store(flash);
    store.open();
    std::vector<uint8_t> data(100, 1);
    for (uint32_t key = 0; key < 250; key++) {
      store.write_data(key, data.data(), data.size());
    }
  }
  for (auto _ : state) {
    Nvm3Store store(flash);
    benchmark::DoNotOptimize(store.open());
  }
}
BENCHMARK(BM_Nvm3Open);

}  // namespace

BENCHMARK_MAIN();

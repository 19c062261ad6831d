// Cost of the firmware heap's allocate/free against the host's malloc.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "qoro/core/memmgr.h"
#include "sim_libc.h"

namespace {

void BM_FirmwareHeapAllocFree(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* block = qoro_libc_malloc(size);
    benchmark::DoNotOptimize(block);
    qoro_libc_free(block);
  }
}
BENCHMARK(BM_FirmwareHeapAllocFree)->Arg(16)->Arg(256)->Arg(2048);

void BM_HostMallocFree(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* block = malloc(size);
    benchmark::DoNotOptimize(block);
    free(block);
  }
}
BENCHMARK(BM_HostMallocFree)->Arg(16)->Arg(256)->Arg(2048);

// A fragmented heap: 64 live blocks of mixed sizes, one freed and reallocated per iteration.
void BM_FirmwareHeapFragmented(benchmark::State& state) {
  void* live[64];
  for (int i = 0; i < 64; i++) {
    live[i] = qoro_libc_malloc(16 + (i * 37) % 400);
  }
  int index = 0;
  for (auto _ : state) {
    qoro_libc_free(live[index]);
    live[index] = qoro_libc_malloc(16 + (index * 53) % 400);
    index = (index + 1) % 64;
  }
  for (void* block : live) {
    qoro_libc_free(block);
  }
}
BENCHMARK(BM_FirmwareHeapFragmented);

}  // namespace

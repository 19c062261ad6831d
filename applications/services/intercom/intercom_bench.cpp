// Cost of one frame on this side: building it (copy, header, check) and validating it on
// receipt, for an empty, a small and a full payload. The CRC is table-free, three shifts per
// byte, so the full frame is the figure that matters against the wire's 1,098 frames per second.
#include <benchmark/benchmark.h>
#include <string.h>

#include "services/intercom/intercom_frame.h"

namespace {

void BM_FrameBuildCheckValidate(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  static uint8_t payload[INTERCOM_FRAME_DATA_SIZE];
  memset(payload, 0xA5, sizeof(payload));
  static IntercomFrame frame;
  for (auto _ : state) {
    intercom_frame_build(&frame, IntercomChannelWifiData, payload, size);
    bool valid = intercom_frame_is_valid(&frame);
    benchmark::DoNotOptimize(valid);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * INTERCOM_FRAME_SIZE));
}
BENCHMARK(BM_FrameBuildCheckValidate)->Arg(0)->Arg(64)->Arg(INTERCOM_FRAME_DATA_SIZE);

}  // namespace

BENCHMARK_MAIN();

// Throughput of the station's Ethernet path in the simulator: frames of the largest size the
// host may send (1019 bytes) go from the host library on channel 2 through the co-processor to
// the radio, the internal segment's echo station sends each back, and the co-processor hands it
// to the host on channel 2 again. The figure is set against the host link's own limit
// (11,250,000 baud at 10 bits per byte: 1,098 frames of 1024 bytes a second each way, 1019
// bytes of Ethernet frame in each).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/e2e/sim_process.h"
#include "vyxel/link/link.h"
#include "vyxel/link/sim_transport.h"
#include "vyxel/link/wifi.h"

namespace {

using namespace std::chrono_literals;
using vyxel::link::Frame;
using vyxel::link::Link;
using namespace vyxel::link::wifi;

constexpr double kWireFramesPerSecond = 11250000.0 / 10.0 / 1024.0;
constexpr size_t kFrameBytes = vyxel::link::kMaxPayload;
constexpr size_t kWindow = 24;  // frames in flight; the radio's receive queue holds 64

struct Bench {
  StateDir state{"vyxel-bench-wifi"};
  const std::string& state_dir = state.path();
  std::unique_ptr<SimProcess> sim;
  std::unique_ptr<Link> link;
  std::unique_ptr<WifiClient> client;
  std::array<uint8_t, 6> mac{};
  bool ready = false;
  std::mutex mutex;
  std::condition_variable returned_changed;
  size_t returned = 0;

  Bench() {
    sim = std::make_unique<SimProcess>(state_dir);
    try {
      link = std::make_unique<Link>(vyxel::link::SimTransport::connect(state_dir, 30s));
    } catch (const std::exception&) {
      return;
    }
    client = std::make_unique<WifiClient>(*link);
    link->set_channel_handler(vyxel::link::kChannelWifiData, [this](const Frame& frame) {
      if (frame.data.size() == kFrameBytes) {
        std::lock_guard<std::mutex> lock(mutex);
        returned++;
        returned_changed.notify_all();
      }
    });
    link->start();
    if (!link->wait_in_sync(30s)) {
      return;
    }
    std::optional<Response> init = client->request(RequestType::kInit, 30s);
    std::optional<Response> joined = client->request(RequestType::kConnect, 60s, "VyxelOpen");
    if (!init || !joined || joined->status != Status::kOk) {
      return;
    }
    mac = init->hw_address;
    ready = true;
  }

  ~Bench() {
    client.reset();
    link.reset();
    sim.reset();
  }
};

Bench& bench() {
  static Bench instance;
  return instance;
}

void BM_WifiEthernetEchoRoundTrip(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ready) {
    state.SkipWithError("no connected co-processor in the simulator");
    return;
  }
  const size_t batch = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> frame(kFrameBytes, 0x5A);
  const uint8_t echo[6] = {0x02, 0x56, 0x59, 0x58, 0xec, 0x00};
  std::memcpy(frame.data(), echo, 6);
  std::memcpy(frame.data() + 6, b.mac.data(), 6);
  frame[12] = 0x08;  // IPv4: the host's traffic
  frame[13] = 0x00;
  size_t frames = 0;
  size_t lost = 0;
  double seconds = 0;
  for (auto _ : state) {
    size_t base;
    {
      std::lock_guard<std::mutex> lock(b.mutex);
      base = b.returned;
    }
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < batch; i++) {
      {
        std::unique_lock<std::mutex> lock(b.mutex);
        b.returned_changed.wait_for(lock, 5s, [&] { return b.returned - base + kWindow > i; });
      }
      if (b.link->send(vyxel::link::kChannelWifiData, frame, 10s) != frame.size()) {
        state.SkipWithError("send failed");
        return;
      }
    }
    size_t got;
    {
      std::unique_lock<std::mutex> lock(b.mutex);
      b.returned_changed.wait_for(lock, 10s, [&] { return b.returned - base >= batch; });
      got = b.returned - base;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    frames += got;
    lost += batch - std::min(batch, got);
  }
  const double rate = seconds > 0 ? static_cast<double>(frames) / seconds : 0;
  state.counters["echoed_frames_per_s"] = rate;
  state.counters["ethernet_Mbit_per_s_each_way"] = rate * kFrameBytes * 8 / 1e6;
  state.counters["wire_limit_frames_per_s"] = kWireFramesPerSecond;
  state.counters["share_of_wire"] = rate / kWireFramesPerSecond;
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_WifiEthernetEchoRoundTrip)
    ->Arg(300)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Throughput of the station's Ethernet path in the simulator, set against the host link's own
// limit (11,250,000 baud at 10 bits per byte: 1,098 frames of 1024 bytes a second each way,
// 1019 bytes of Ethernet frame in each).
//
// Echo round trip: frames of the largest size the host may send (1019 bytes) go from the host
// library on channel 2 through the co-processor to the radio, the internal segment's echo
// station sends each back, and the co-processor hands it to the host on channel 2 again: both
// directions of the link at once.
// To the host: one burst request to the echo station, which sends 2,000 frames back as fast as
// the access point takes them: the co-processor -> host direction alone, bounded by the link.
// Each runs against the paced simulator (the wire's 11.25 Mbaud) and against vyxel-sim
// --unpaced-link (the UART moves bytes as fast as the simulation can): the firmware's ceiling.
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

#include "host/bench/sim_cpu.h"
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

constexpr uint8_t kEchoMac[6] = {0x02, 0x56, 0x59, 0x58, 0xec, 0x00};
constexpr uint8_t kBurstMagic[] = {'V', 'Y', 'X', 'E', 'L', '-', 'B', 'U', 'R', 'S', 'T'};

struct Bench {
  StateDir state;
  const std::string& state_dir = state.path();
  std::unique_ptr<SimProcess> sim;
  std::unique_ptr<Link> link;
  std::unique_ptr<WifiClient> client;
  std::array<uint8_t, 6> mac{};
  bool ready = false;
  std::mutex mutex;
  std::condition_variable returned_changed;
  size_t returned = 0;  // echoed frames (IPv4)
  size_t burst = 0;     // burst frames (EtherType 0x88B5)

  explicit Bench(bool unpaced) : state(unpaced ? "vyxel-bench-wifi-unpaced" : "vyxel-bench-wifi") {
    std::vector<std::string> args;
    if (unpaced) {
      args.push_back("--unpaced-link");
    }
    sim = std::make_unique<SimProcess>(state_dir, args);
    try {
      link = std::make_unique<Link>(vyxel::link::SimTransport::connect(state_dir, 30s));
    } catch (const std::exception&) {
      return;
    }
    client = std::make_unique<WifiClient>(*link);
    link->set_channel_handler(vyxel::link::kChannelWifiData, [this](const Frame& frame) {
      if (frame.data.size() == kFrameBytes) {
        std::lock_guard<std::mutex> lock(mutex);
        if (frame.data[12] == 0x88 && frame.data[13] == 0xB5) {
          burst++;
        } else {
          returned++;
        }
        returned_changed.notify_all();
      }
    });
    link->start();
    if (!link->wait_in_sync(30s)) {
      return;
    }
    // Init is repeated until the Wi-Fi service, which may still be starting, answers it.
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

  // A frame of the largest size from the station to the echo station.
  std::vector<uint8_t> frame(uint8_t type_high, uint8_t type_low) const {
    std::vector<uint8_t> f(kFrameBytes, 0x5A);
    std::memcpy(f.data(), kEchoMac, 6);
    std::memcpy(f.data() + 6, mac.data(), 6);
    f[12] = type_high;
    f[13] = type_low;
    return f;
  }
};

Bench& bench(bool unpaced) {
  if (unpaced) {
    static Bench instance(true);
    return instance;
  }
  static Bench instance(false);
  return instance;
}

void report(benchmark::State& state, double rate, size_t lost) {
  state.counters["frames_per_s"] = rate;
  state.counters["ethernet_Mbit_per_s"] = rate * kFrameBytes * 8 / 1e6;
  state.counters["wire_limit_frames_per_s"] = kWireFramesPerSecond;
  state.counters["share_of_wire"] = rate / kWireFramesPerSecond;
  state.counters["lost"] = static_cast<double>(lost);
}

void BM_WifiEthernetEchoRoundTrip(benchmark::State& state, bool unpaced) {
  Bench& b = bench(unpaced);
  if (!b.ready) {
    state.SkipWithError("no connected co-processor in the simulator");
    return;
  }
  const size_t batch = 1000;
  const std::vector<uint8_t> frame = b.frame(0x08, 0x00);  // IPv4: the host's traffic
  size_t frames = 0;
  size_t lost = 0;
  double seconds = 0;
  const SimCpuSample cpu_before = sample_sim_cpu(b.sim->pid());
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
  // Each echoed frame crossed the link once each way.
  report(state, seconds > 0 ? static_cast<double>(frames) / seconds : 0, lost);
  report_sim_cpu(state, cpu_before, sample_sim_cpu(b.sim->pid()), static_cast<double>(frames));
}
BENCHMARK_CAPTURE(BM_WifiEthernetEchoRoundTrip, paced, false)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WifiEthernetEchoRoundTrip, unpaced, true)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_WifiEthernetToHost(benchmark::State& state, bool unpaced) {
  Bench& b = bench(unpaced);
  if (!b.ready) {
    state.SkipWithError("no connected co-processor in the simulator");
    return;
  }
  const uint32_t count = 2000;
  std::vector<uint8_t> request = b.frame(0x88, 0xB5);
  std::memcpy(request.data() + 14, kBurstMagic, sizeof(kBurstMagic));
  for (size_t i = 0; i < 4; i++) {
    request[14 + sizeof(kBurstMagic) + i] = static_cast<uint8_t>(count >> (8 * i));
  }
  size_t frames = 0;
  size_t lost = 0;
  double seconds = 0;
  const SimCpuSample cpu_before = sample_sim_cpu(b.sim->pid());
  for (auto _ : state) {
    size_t base;
    {
      std::lock_guard<std::mutex> lock(b.mutex);
      base = b.burst;
    }
    const auto start = std::chrono::steady_clock::now();
    if (b.link->send(vyxel::link::kChannelWifiData, request, 10s) != request.size()) {
      state.SkipWithError("send failed");
      return;
    }
    size_t got;
    {
      std::unique_lock<std::mutex> lock(b.mutex);
      // Ends at the last frame, or once the frames stop for a second.
      size_t seen = 0;
      while (b.burst - base < count) {
        seen = b.burst - base;
        if (!b.returned_changed.wait_for(
                lock, 1s, [&] { return b.burst - base > seen || b.burst - base >= count; })) {
          break;
        }
      }
      got = b.burst - base;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    frames += got;
    lost += count - std::min<size_t>(count, got);
  }
  report(state, seconds > 0 ? static_cast<double>(frames) / seconds : 0, lost);
  report_sim_cpu(state, cpu_before, sample_sim_cpu(b.sim->pid()), static_cast<double>(frames));
}
BENCHMARK_CAPTURE(BM_WifiEthernetToHost, paced, false)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WifiEthernetToHost, unpaced, true)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Throughput of the host link in the simulator, measured through the host library against a
// running vyxel-sim: frames per second from the host to the co-processor and back, set against
// the wire's own limit (11,250,000 baud at 10 bits per byte: 1,098 frames of 1024 bytes a second).
//
// Host to co-processor: frames on channel 15 (no receiver there), closed by a well-formed frame
// for channel 16 whose warning line proves that every frame before it was taken in; against the
// paced simulator (the wire's 11.25 Mbaud) and vyxel-sim --unpaced-link (the firmware's ceiling).
// Co-processor to host through the shell's echo: a command-line session on channel 4 whose line
// editor echoes the keystrokes we type; the echo leaves in messages of at most 63 bytes, one
// frame each. The figure is bounded by the shell's echo, not by the link (wifi_ethernet_bench's
// BM_WifiEthernetToHost is the link-bound figure of that direction).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/bench/sim_cpu.h"
#include "tests/e2e/sim_process.h"
#include "vyxel/link/link.h"
#include "vyxel/link/sim_transport.h"

namespace {

using namespace std::chrono_literals;
using vyxel::link::Link;

constexpr double kWireFramesPerSecond = 11250000.0 / 10.0 / 1024.0;

struct Bench {
  StateDir state;
  const std::string& state_dir = state.path();
  std::unique_ptr<SimProcess> sim;
  std::unique_ptr<Link> link;
  bool ready = false;

  explicit Bench(bool unpaced) : state(unpaced ? "vyxel-bench-link-unpaced" : "vyxel-bench-link") {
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
    link->start();
    ready = link->wait_in_sync(30s);
  }

  ~Bench() {
    link.reset();
    sim.reset();
  }
};

Bench& bench(bool unpaced = false) {
  if (unpaced) {
    static Bench instance(true);
    return instance;
  }
  static Bench instance(false);
  return instance;
}

void report(benchmark::State& state, size_t frames, double seconds) {
  double rate = seconds > 0 ? static_cast<double>(frames) / seconds : 0;
  state.counters["frames_per_s"] = rate;
  state.counters["wire_limit_frames_per_s"] = kWireFramesPerSecond;
  state.counters["share_of_wire"] = rate / kWireFramesPerSecond;
}

void BM_LinkHostToCoprocessor(benchmark::State& state, bool unpaced) {
  Bench& b = bench(unpaced);
  if (!b.ready) {
    state.SkipWithError("no link to the simulator");
    return;
  }
  const size_t batch = 2000;
  std::vector<uint8_t> payload(vyxel::link::kMaxPayload, 0xA5);
  size_t frames = 0;
  double seconds = 0;
  uint16_t marker = 0;
  const SimCpuSample cpu_before = sample_sim_cpu(b.sim->pid());
  for (auto _ : state) {
    marker = static_cast<uint16_t>(marker % 1000 + 1);
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < batch; i++) {
      if (b.link->send(vyxel::link::kChannelDebug, payload, 10s) != payload.size()) {
        state.SkipWithError("send failed");
        return;
      }
    }
    std::vector<uint8_t> probe(marker, 0);
    if (!b.link->send_wire_frame(vyxel::link::encode_frame(16, probe), 10s)) {
      state.SkipWithError("probe failed");
      return;
    }
    std::string line = "unknown channel 16 (" + std::to_string(marker) + " bytes)";
    if (b.sim->wait_for_line(line, 30s).empty()) {
      state.SkipWithError("the co-processor did not take the frames in");
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    frames += batch + 1;
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  report(state, frames, seconds);
  report_sim_cpu(state, cpu_before, sample_sim_cpu(b.sim->pid()), static_cast<double>(frames));
}
BENCHMARK_CAPTURE(BM_LinkHostToCoprocessor, paced, false)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinkHostToCoprocessor, unpaced, true)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_LinkShellEchoToHost(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ready) {
    state.SkipWithError("no link to the simulator");
    return;
  }
  // Open a session: Spawn (status 0x00).
  const uint8_t spawn[] = {0x00};
  if (b.link->send(vyxel::link::kChannelCli, spawn, 10s) != 1) {
    state.SkipWithError("spawn failed");
    return;
  }
  // Let the greeting pass.
  while (b.link->receive(500ms)) {
  }
  const size_t keystrokes = static_cast<size_t>(state.range(0));
  size_t frames = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Keystrokes in Data messages of up to 63 bytes (status 0x80 | length); no Enter, so the
    // line only grows and each character comes back.
    size_t typed = 0;
    while (typed < keystrokes) {
      size_t n = std::min<size_t>(63, keystrokes - typed);
      std::vector<uint8_t> message(1 + n, 'x');
      message[0] = static_cast<uint8_t>(0x80 | n);
      if (b.link->send(vyxel::link::kChannelCli, message, 10s) != message.size()) {
        state.SkipWithError("send failed");
        return;
      }
      typed += n;
    }
    size_t echoed = 0;
    size_t received = 0;
    while (echoed < keystrokes) {
      std::optional<vyxel::link::Frame> frame = b.link->receive(10s);
      if (!frame) {
        state.SkipWithError("echo stopped");
        return;
      }
      if (frame->channel == vyxel::link::kChannelCli && !frame->data.empty() &&
          (frame->data[0] >> 6) == 2) {
        received++;
        echoed += std::count(frame->data.begin() + 1, frame->data.end(), 'x');
      }
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    seconds += elapsed;
    frames += received;
    state.SetIterationTime(elapsed);
    // Ctrl-C abandons the line (the editor answers "^C" and a new prompt) before the next round.
    const uint8_t erase_line[] = {0x80 | 1, 0x03};
    b.link->send(vyxel::link::kChannelCli, erase_line, 10s);
    while (b.link->receive(300ms)) {
    }
  }
  report(state, frames, seconds);
}
BENCHMARK(BM_LinkShellEchoToHost)
    ->Arg(200)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

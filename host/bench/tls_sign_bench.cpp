// ECDSA signatures over channel 7 as the host controller gets them, through the host library
// against a running vyxel-sim: requests per second for a TLS 1.3 CertificateVerify-sized message
// (130 bytes) and for the largest one (800 bytes), with the slot's key stored wrapped (slot 0: the
// accelerator unwraps it for every signature) and plain (slot 1). Each request is one frame each
// way; the co-processor reads the key from flash, hashes and signs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/sim_process.h"
#include "vyxel/link/cli_session.h"
#include "vyxel/link/link.h"
#include "vyxel/link/sim_transport.h"
#include "vyxel/link/tls_crypto.h"

namespace {

using namespace std::chrono_literals;
using vyxel::link::Link;
using vyxel::link::tls_crypto::Outcome;
using vyxel::link::tls_crypto::TlsCryptoClient;

struct Bench {
  StateDir state{"vyxel-bench-sign"};
  std::unique_ptr<SimProcess> sim;
  std::unique_ptr<Link> link;
  std::unique_ptr<TlsCryptoClient> client;
  bool ready = false;
  std::atomic<bool> stop{false};
  std::thread drain;

  Bench() {
    sim = std::make_unique<SimProcess>(state.path());
    if (!sim->wait_started()) {
      return;
    }
    // The log goes on (a line per signature): read it, or the simulator's log output would stall.
    drain = std::thread([this] {
      while (!stop) {
        sim->next_line(100ms);
      }
    });
    try {
      link = std::make_unique<Link>(vyxel::link::SimTransport::connect(state.path(), 30s));
    } catch (const std::exception&) {
      return;
    }
    link->start();
    if (!link->wait_in_sync(30s)) {
      return;
    }
    // Slot 0: a key generated on the device and stored wrapped; slot 1: a plain key.
    {
      vyxel::link::CliSession session(*link);
      if (!session.spawn(10s) || !session.wait_prompt(30s)) {
        return;
      }
      for (const char* line :
           {"crypto gen 0 8 10 1\r",
            "crypto write 0 8 11 0 32 "
            "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721\r"}) {
        session.take_output();
        if (!session.type(line, 10s) || !session.wait_for("RET: 0", 30s)) {
          return;
        }
        session.wait_prompt(10s);
      }
      session.disconnect(10s);
    }
    client = std::make_unique<TlsCryptoClient>(*link);
    ready = true;
  }

  ~Bench() {
    client.reset();
    link.reset();
    stop = true;
    if (drain.joinable()) {
      drain.join();
    }
    sim.reset();
  }
};

Bench& bench() {
  static Bench instance;
  return instance;
}

void BM_TlsSign(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ready) {
    state.SkipWithError("no provisioned simulator");
    return;
  }
  const uint8_t slot = static_cast<uint8_t>(state.range(0));
  const std::vector<uint8_t> message(static_cast<size_t>(state.range(1)), 0x20);
  for (auto _ : state) {
    if (b.client->sign(slot, message, 10s).outcome != Outcome::kOk) {
      state.SkipWithError("a signature failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["signatures_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TlsSign)
    ->ArgNames({"slot", "bytes"})
    ->Args({0, 130})
    ->Args({1, 130})
    ->Args({0, 800})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

// Cost of the key storage per record, on firmware threads over the simulated network processor:
// writing a record (the scan for its place, the CRC, the write, the read-back), averaged over
// filling the Main partition from empty, and reading one back (the scan of the headers before it,
// the CRC) behind 1 to 100 records, for a few sizes, plain and wrapped. Two flashes: in memory (the
// work of the firmware and the simulator alone) and the image file, which takes the chip's
// programming time. The counters give the flash commands per operation, the figure that costs on
// the chip.
#include <FreeRTOS.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <task.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "qoro/core/log.h"
#include "qoro/core/qoro.h"
#include "qoro/core/thread.h"
#include "qoro_hal/qoro_hal_crypto_storage.h"
#include "sim_nwp.h"

namespace {

struct Body {
  std::function<void()> fn;
  std::promise<void> done;
};

int32_t run_body(void* context) {
  auto* body = static_cast<Body*>(context);
  body->fn();
  body->done.set_value();
  return 0;
}

int32_t reaper(void*) {
  qoro_background();
  return 0;
}

// Boots the runtime (once) and runs `fn` on a firmware thread.
void on_thread(std::function<void()> fn) {
  static bool booted = false;
  if (!booted) {
    booted = true;
    qoro_init();
    qoro_thread_start(qoro_thread_alloc_ex("Init", 2048, reaper, nullptr));
    std::thread([] { qoro_run(); }).detach();
    while (xTaskGetSchedulerState() != taskSCHEDULER_RUNNING) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    on_thread([] { qoro_log_set_level(QoroLogLevelWarn); });
  }
  Body body{std::move(fn), {}};
  auto done = body.done.get_future();
  QoroThread* thread = qoro_thread_alloc_ex("KeyBench", 8192, run_body, &body);
  qoro_thread_start(thread);
  done.wait();
  while (qoro_thread_get_state(thread) != QoroThreadStateStopped) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  qoro_thread_free(thread);
}

// The flash of the run: in memory, or the image file of a temporary state directory.
void use_flash(bool file) {
  static std::string dir;
  if (file && dir.empty()) {
    char pattern[] = "/tmp/vyxel-bench-keys-XXXXXX";
    dir = mkdtemp(pattern);
  }
  sim_nwp_set_state_dir(file ? dir.c_str() : nullptr);
  sim_nwp_boot_for_test();
  sim_nwp_flash_wipe();
}

QoroHalCryptoStatus write(uint32_t id, size_t size, bool wrapped) {
  QoroHalCryptoKey* key = qoro_hal_crypto_storage_alloc(QoroHalCryptoPartitionMain);
  key->header.type = wrapped ? QoroHalCryptoKeyTypeAes256 : QoroHalCryptoKeyTypeCrtDerEcdsa256;
  key->header.id = id;
  key->header.flags = wrapped ? QoroHalCryptoKeyFlagWrap : 0;
  key->header.size = static_cast<uint16_t>(size);
  for (size_t i = 0; i < size; i++) {
    key->data[i] = static_cast<uint8_t>(i + id);
  }
  const QoroHalCryptoStatus status = qoro_hal_crypto_storage_write(key);
  qoro_hal_crypto_storage_free(key);
  return status;
}

void report(benchmark::State& state, const SimNwpFlashCounters& before) {
  SimNwpFlashCounters after;
  sim_nwp_flash_get_counters(&after);
  const double n = static_cast<double>(state.iterations());
  state.counters["flash_reads/op"] = static_cast<double>(after.reads - before.reads) / n;
  state.counters["flash_writes/op"] = static_cast<double>(after.writes - before.writes) / n;
  state.SetItemsProcessed(state.iterations());
}

// Arguments: record size, wrapped (0/1), image file (0/1).
void BM_KeyStorageWrite(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool wrapped = state.range(1) != 0;
  use_flash(state.range(2) != 0);
  SimNwpFlashCounters before{};
  bool ok = true;
  on_thread([&] {
    constexpr size_t kPartition = QORO_HAL_CRYPTO_PARTITION_MAIN_LAST + 1;
    uint32_t id = 0;
    size_t used = 0;
    sim_nwp_flash_get_counters(&before);
    const size_t record = QORO_HAL_CRYPTO_KEY_HEADER_SIZE + (size + 15) / 16 * 16;
    for (auto _ : state) {
      // A full partition is emptied between timed writes.
      if (used + record + QORO_HAL_CRYPTO_KEY_HEADER_SIZE >= kPartition) {
        state.PauseTiming();
        sim_nwp_flash_wipe();
        used = 0;
        state.ResumeTiming();
      }
      if (write(id++, size, wrapped) != QoroHalCryptoStatusOk) {
        ok = false;
        break;
      }
      used += record;
    }
  });
  if (!ok) {
    state.SkipWithError("a write failed");
    return;
  }
  report(state, before);
}
BENCHMARK(BM_KeyStorageWrite)
    ->ArgNames({"bytes", "wrapped", "file"})
    ->Args({32, 0, 0})
    ->Args({32, 1, 0})
    ->Args({500, 0, 0})
    ->Args({32, 1, 1})
    ->Args({500, 0, 1})
    ->UseRealTime();

// Reads the last of `records` records of `size` bytes.
void BM_KeyStorageRead(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint32_t records = static_cast<uint32_t>(state.range(1));
  use_flash(false);
  SimNwpFlashCounters before{};
  bool ok = true;
  on_thread([&] {
    for (uint32_t id = 0; id < records; id++) {
      write(id, size, false);
    }
    sim_nwp_flash_get_counters(&before);
    QoroHalCryptoKey* key = qoro_hal_crypto_storage_alloc(QoroHalCryptoPartitionMain);
    for (auto _ : state) {
      if (qoro_hal_crypto_storage_read(key, QoroHalCryptoKeyTypeCrtDerEcdsa256, records - 1) !=
          QoroHalCryptoStatusOk) {
        ok = false;
        break;
      }
    }
    qoro_hal_crypto_storage_free(key);
  });
  if (!ok) {
    state.SkipWithError("a read failed");
    return;
  }
  report(state, before);
}
BENCHMARK(BM_KeyStorageRead)
    ->ArgNames({"bytes", "records"})
    ->Args({32, 1})
    ->Args({500, 1})
    ->Args({100, 20})
    ->Args({100, 100})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

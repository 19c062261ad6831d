// Benchmarks of the simulated kernel: message-queue put/get and a semaphore round trip between
// two tasks. Each benchmark iteration runs a batch on the tasks; "per_op" is the time of one
// operation (one item through the queue, one round trip between the two tasks).

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "FreeRTOS.h"
#include "queue.h"
#include "semphr.h"
#include "task.h"

// Weak: when the firmware is linked in, its own hooks and crash entry take over.
extern "C" {

__attribute__((weak)) void qoro_crash_kernel_assert(void) {
  fprintf(stderr, "kernel assertion failed\n");
  abort();
}

__attribute__((weak)) void vApplicationGetIdleTaskMemory(StaticTask_t** tcb,
                                                         StackType_t** stack,
                                                         uint32_t* depth) {
  static StaticTask_t idle_tcb;
  static StackType_t idle_stack[configIDLE_TASK_STACK_DEPTH];
  *tcb = &idle_tcb;
  *stack = idle_stack;
  *depth = configIDLE_TASK_STACK_DEPTH;
}

__attribute__((weak)) void vApplicationGetTimerTaskMemory(StaticTask_t** tcb,
                                                          StackType_t** stack,
                                                          uint32_t* depth) {
  static StaticTask_t timer_tcb;
  static StackType_t timer_stack[configTIMER_TASK_STACK_DEPTH];
  *tcb = &timer_tcb;
  *stack = timer_stack;
  *depth = configTIMER_TASK_STACK_DEPTH;
}

}  // extern "C"

namespace {

constexpr uint32_t kBatch = 2000;
constexpr uint32_t kStackWords = 1024;

// Hands a batch to the driving task and waits for it (the benchmark thread is no task).
class Batch {
 public:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    requested_++;
    cv_.notify_all();
    cv_.wait(lock, [this] { return done_ == requested_; });
  }
  void AwaitRequest() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return requested_ > started_; });
    started_++;
  }
  void Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_++;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t requested_ = 0;
  uint64_t started_ = 0;
  uint64_t done_ = 0;
};

struct TaskSlot {
  StaticTask_t tcb;
  StackType_t stack[kStackWords];
};

// Queue stream: a producer task puts kBatch items, a consumer task gets them.
struct QueueStream {
  Batch batch;
  StaticQueue_t storage;
  uint32_t items[16];
  QueueHandle_t queue;
  TaskSlot producer;
  TaskSlot consumer;

  QueueStream() {
    queue = xQueueCreateStatic(16, sizeof(uint32_t), reinterpret_cast<uint8_t*>(items), &storage);
    xTaskCreateStatic(Produce, "producer", kStackWords, this, 5, producer.stack, &producer.tcb);
    xTaskCreateStatic(Consume, "consumer", kStackWords, this, 5, consumer.stack, &consumer.tcb);
  }
  static void Produce(void* arg) {
    auto* self = static_cast<QueueStream*>(arg);
    for (;;) {
      self->batch.AwaitRequest();
      for (uint32_t i = 0; i < kBatch; ++i) {
        xQueueSend(self->queue, &i, portMAX_DELAY);
      }
    }
  }
  static void Consume(void* arg) {
    auto* self = static_cast<QueueStream*>(arg);
    uint32_t item = 0;
    for (;;) {
      for (uint32_t i = 0; i < kBatch; ++i) {
        xQueueReceive(self->queue, &item, portMAX_DELAY);
      }
      self->batch.Finish();
    }
  }
};

// Ping-pong: task A gives `ping` and takes `pong`; task B takes `ping` and gives `pong`.
struct PingPong {
  Batch batch;
  StaticSemaphore_t ping_storage;
  StaticSemaphore_t pong_storage;
  SemaphoreHandle_t ping;
  SemaphoreHandle_t pong;
  TaskSlot a;
  TaskSlot b;

  PingPong() {
    ping = xSemaphoreCreateBinaryStatic(&ping_storage);
    pong = xSemaphoreCreateBinaryStatic(&pong_storage);
    xTaskCreateStatic(Serve, "ping", kStackWords, this, 5, a.stack, &a.tcb);
    xTaskCreateStatic(Echo, "pong", kStackWords, this, 5, b.stack, &b.tcb);
  }
  static void Serve(void* arg) {
    auto* self = static_cast<PingPong*>(arg);
    for (;;) {
      self->batch.AwaitRequest();
      for (uint32_t i = 0; i < kBatch; ++i) {
        xSemaphoreGive(self->ping);
        xSemaphoreTake(self->pong, portMAX_DELAY);
      }
      self->batch.Finish();
    }
  }
  static void Echo(void* arg) {
    auto* self = static_cast<PingPong*>(arg);
    for (;;) {
      xSemaphoreTake(self->ping, portMAX_DELAY);
      xSemaphoreGive(self->pong);
    }
  }
};

void SetPerOp(benchmark::State& state) {
  state.counters["per_op"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_QueuePutGetBetweenTwoTasks(benchmark::State& state) {
  static QueueStream* stream = new QueueStream;
  for (auto _ : state) {
    stream->batch.Run();
  }
  SetPerOp(state);
}
BENCHMARK(BM_QueuePutGetBetweenTwoTasks)->UseRealTime();

void BM_SemaphoreRoundTripBetweenTwoTasks(benchmark::State& state) {
  static PingPong* ping_pong = new PingPong;
  for (auto _ : state) {
    ping_pong->batch.Run();
  }
  SetPerOp(state);
}
BENCHMARK(BM_SemaphoreRoundTripBetweenTwoTasks)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::thread([] { vTaskStartScheduler(); }).detach();
  while (xTaskGetSchedulerState() != taskSCHEDULER_RUNNING) {
    std::this_thread::yield();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

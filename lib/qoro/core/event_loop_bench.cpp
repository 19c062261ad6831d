// Benchmarks of the core runtime (main of qoro_core_bench; the heap's are in memmgr_bench.cpp).
// Event-loop dispatch of a message-queue item against a thread blocked directly on the queue,
// and timer scheduling with 100 armed timers. Every measurement runs on firmware threads.
#include <FreeRTOS.h>
#include <benchmark/benchmark.h>
#include <task.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "qoro/core/event_loop.h"
#include "qoro/core/event_loop_timer.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "qoro/core/message_queue.h"
#include "qoro/core/qoro.h"
#include "qoro/core/thread.h"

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

// Runs `fn` on a new firmware thread and waits for it.
void on_thread(const char* name, std::function<void()> fn) {
  Body body{std::move(fn), {}};
  auto done = body.done.get_future();
  QoroThread* thread = qoro_thread_alloc_ex(name, 4096, run_body, &body);
  qoro_thread_start(thread);
  done.wait();
  while (qoro_thread_get_state(thread) != QoroThreadStateStopped) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  qoro_thread_free(thread);
}

int32_t reaper(void*) {
  qoro_background();
  return 0;
}

void boot() {
  static bool booted = false;
  if (booted) {
    return;
  }
  booted = true;
  qoro_init();
  qoro_thread_start(qoro_thread_alloc_ex("Init", 2048, reaper, nullptr));
  std::thread([] { qoro_run(); }).detach();
  while (xTaskGetSchedulerState() != taskSCHEDULER_RUNNING) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct Consumer {
  QoroMessageQueue* queue;
  QoroEventLoop* loop;
  std::atomic<uint32_t> received{0};
  uint32_t expected = 0;
};

int32_t producer_body(void* context) {
  auto* consumer = static_cast<Consumer*>(context);
  for (uint32_t i = 0; i < consumer->expected; i++) {
    qoro_message_queue_put(consumer->queue, &i, QoroWaitForever);
  }
  return 0;
}

// Producer thread -> queue -> consumer; the consumer dispatches through its event loop.
void BM_EventLoopQueueDispatch(benchmark::State& state) {
  boot();
  for (auto _ : state) {
    on_thread("Consumer", [&] {
      Consumer consumer;
      consumer.queue = qoro_message_queue_alloc(16, sizeof(uint32_t));
      consumer.loop = qoro_event_loop_alloc();
      consumer.expected = 10000;
      qoro_event_loop_subscribe_message_queue(
          consumer.loop,
          consumer.queue,
          QoroEventLoopEventIn,
          [](QoroEventLoopObject* object, void* context) {
            auto* c = static_cast<Consumer*>(context);
            uint32_t value;
            qoro_message_queue_get(static_cast<QoroMessageQueue*>(object), &value, 0);
            if (++c->received == c->expected) {
              qoro_event_loop_stop(c->loop);
            }
          },
          &consumer);
      QoroThread* producer = qoro_thread_alloc_ex("Producer", 2048, producer_body, &consumer);
      qoro_thread_start(producer);
      qoro_event_loop_run(consumer.loop);
      qoro_thread_join(producer);
      qoro_thread_free(producer);
      qoro_event_loop_unsubscribe(consumer.loop, consumer.queue);
      qoro_event_loop_free(consumer.loop);
      qoro_message_queue_free(consumer.queue);
    });
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_EventLoopQueueDispatch)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same stream with the consumer blocked directly on the queue.
void BM_BlockedThreadQueueGet(benchmark::State& state) {
  boot();
  for (auto _ : state) {
    on_thread("Consumer", [&] {
      Consumer consumer;
      consumer.queue = qoro_message_queue_alloc(16, sizeof(uint32_t));
      consumer.expected = 10000;
      QoroThread* producer = qoro_thread_alloc_ex("Producer", 2048, producer_body, &consumer);
      qoro_thread_start(producer);
      for (uint32_t i = 0; i < consumer.expected; i++) {
        uint32_t value;
        qoro_message_queue_get(consumer.queue, &value, QoroWaitForever);
      }
      qoro_thread_join(producer);
      qoro_thread_free(producer);
      qoro_message_queue_free(consumer.queue);
    });
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_BlockedThreadQueueGet)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Restarting one timer among 100 armed ones: the request plus its application (sorted insert).
void BM_TimerRestartAmong100(benchmark::State& state) {
  boot();
  on_thread("Timers", [&] {
    QoroEventLoop* loop = qoro_event_loop_alloc();
    QoroEventLoopTimer* timers[100];
    for (int i = 0; i < 100; i++) {
      timers[i] = qoro_event_loop_timer_alloc(
          loop, [](void*) {}, QoroEventLoopTimerTypePeriodic, nullptr);
      qoro_event_loop_timer_start(timers[i], 100000 + i * 10);
    }
    // Apply the starts: one pass of the loop, stopped by a pending callback.
    auto run_once = [loop] {
      qoro_event_loop_pend_callback(
          loop, [](void* l) { qoro_event_loop_stop(static_cast<QoroEventLoop*>(l)); }, loop);
      qoro_event_loop_run(loop);
    };
    run_once();
    int index = 0;
    for (auto _ : state) {
      qoro_event_loop_timer_start(timers[index], 100000 + (index * 37) % 1000);
      run_once();
      index = (index + 1) % 100;
    }
    for (QoroEventLoopTimer* timer : timers) {
      qoro_event_loop_timer_free(timer);
    }
    run_once();
    qoro_event_loop_free(loop);
  });
}
BENCHMARK(BM_TimerRestartAmong100);

// One loop pass with nothing to do, the baseline of the measurement above.
void BM_EventLoopEmptyPass(benchmark::State& state) {
  boot();
  on_thread("Timers", [&] {
    QoroEventLoop* loop = qoro_event_loop_alloc();
    for (auto _ : state) {
      qoro_event_loop_pend_callback(
          loop, [](void* l) { qoro_event_loop_stop(static_cast<QoroEventLoop*>(l)); }, loop);
      qoro_event_loop_run(loop);
    }
    qoro_event_loop_free(loop);
  });
}
BENCHMARK(BM_EventLoopEmptyPass);

}  // namespace

BENCHMARK_MAIN();

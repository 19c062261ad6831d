// Boots the firmware runtime for unit tests.
#include "tests/harness/qoro_test.h"

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "FreeRTOS.h"
#include "qoro/core/log.h"
#include "qoro/core/qoro.h"
#include "qoro/core/thread.h"
#include "task.h"

namespace {

// Guards log_capture, which the log handler appends to from runtime threads while
// qoro_test_take_log swaps it out on the test's thread.
std::mutex log_mutex;
std::string log_capture;

// Each log write goes to standard error unbuffered and is also kept for qoro_test_take_log; the
// stderr write is outside the lock and its result is discarded.
void log_to_stderr(const uint8_t* data, size_t size, void*) {
  (void)!write(STDERR_FILENO, data, size);
  std::lock_guard<std::mutex> lock(log_mutex);
  log_capture.append(reinterpret_cast<const char*>(data), size);
}

int32_t reaper_body(void*) {
  qoro_background();
  return 0;
}

// Lives on qoro_test_run's stack, which stays valid because that function blocks until the thread
// has stopped; `done` is fulfilled after the body returns.
struct TestBody {
  const std::function<void()>* body;
  std::promise<void> done;
};

int32_t test_body(void* context) {
  auto* test = static_cast<TestBody*>(context);
  (*test->body)();
  test->done.set_value();
  return 0;
}

void boot_runtime() {
  qoro_init();
  qoro_test_before_scheduler();
  qoro_log_add_handler(QoroLogHandler{log_to_stderr, nullptr});
  QoroThread* reaper = qoro_thread_alloc_ex("Init", 2048, reaper_body, nullptr);
  qoro_thread_start(reaper);
  // qoro_run never returns to the caller here, so it gets its own detached thread; the loop below
  // holds main back until the scheduler is running.
  std::thread([] { qoro_run(); }).detach();
  while (xTaskGetSchedulerState() != taskSCHEDULER_RUNNING) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

// Weak, so a test program's own definition of the hook replaces this empty one at link time.
void __attribute__((weak)) qoro_test_before_scheduler() {}

void qoro_test_run(const std::function<void()>& body, size_t stack_size) {
  TestBody test{&body, {}};
  std::future<void> done = test.done.get_future();
  QoroThread* thread = qoro_thread_alloc_ex("Test", stack_size, test_body, &test);
  qoro_thread_start(thread);
  // The promise is fulfilled before test_body returns, so the thread may still be running; waiting
  // for the Stopped state keeps qoro_thread_free off a live thread.
  done.wait();
  while (qoro_thread_get_state(thread) != QoroThreadStateStopped) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  qoro_thread_free(thread);
}

void qoro_test_run_as_isr(const std::function<void()>& body, uint32_t exception_number) {
  sim_core_run_as_handler(
      exception_number,
      [](void* arg) { (*static_cast<const std::function<void()>*>(arg))(); },
      const_cast<std::function<void()>*>(&body));
}

// Swapping leaves the capture empty, so each call returns only what was logged since the previous
// one.
std::string qoro_test_take_log() {
  std::lock_guard<std::mutex> lock(log_mutex);
  std::string taken;
  taken.swap(log_capture);
  return taken;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // With the "threadsafe" style gtest re-runs the binary for each death test, so the child passes
  // through boot_runtime and gets its own runtime.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  boot_runtime();
  return RUN_ALL_TESTS();
}

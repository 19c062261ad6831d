// Test harness of the simulated kernel: the scheduler runs for the whole test program (started
// by main on a host thread of its own), and test bodies run on tasks created per test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "FreeRTOS.h"
#include "task.h"
#include "tests/harness/wait_until.h"

namespace kernel_test {

constexpr auto kDeadline = kTestDeadline;
constexpr UBaseType_t kTestPriority = 10;
#if defined(__SANITIZE_ADDRESS__)
#define KERNEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KERNEL_TEST_ASAN 1
#endif
#endif
// The tasks' declared stack: 4 KiB, as a small thread on the chip. Under AddressSanitizer every
// frame carries redzones and a task's start alone takes over 2 KiB, so there the tasks declare
// twice as much and the stack figures (half unused at the start, 2 KiB of new depth) keep holding.
#ifdef KERNEL_TEST_ASAN
constexpr uint32_t kStackWords = 2048;
#else
constexpr uint32_t kStackWords = 1024;
#endif

// A host-side one-shot event (threads that are no task may not block in the kernel).
class Event {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  // Returns true if set within the generous deadline.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [this] { return set_; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Starts `body` on a new task; the task deletes itself when the body returns. Storage is never
// freed (handles stay valid for state queries).
TaskHandle_t Spawn(const char* name,
                   UBaseType_t priority,
                   std::function<void()> body,
                   uint32_t stack_words = kStackWords);
// Runs `body` on a task and waits for it to finish. Returns false on the deadline.
bool RunInTask(std::function<void()> body, UBaseType_t priority = kTestPriority);
// Waits until the task is in `state`. Returns false on the deadline.
bool WaitForState(TaskHandle_t task, eTaskState state);

}  // namespace kernel_test

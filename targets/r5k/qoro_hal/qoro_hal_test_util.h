// Helpers shared by the hardware layer's tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Returns true as soon as `condition` holds, false if it still does not after `timeout`.
inline bool qoro_hal_test_wait_until(const std::function<bool()>& condition,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

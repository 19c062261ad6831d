// The one wait-until of the tests: firmware unit tests, simulation tests and end-to-end tests
// poll a condition with it instead of sleeping for a fixed time. Header only, standard library
// only, so that every test program (32-bit or native) can use it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

// How long a test waits for something that should happen "at once": generous, because a busy
// machine may delay any thread by a good fraction of a second. A test that passes only with a
// shorter deadline is measuring the machine, not the code.
constexpr std::chrono::milliseconds kTestDeadline{10000};

// How much longer than usual the tests may wait: VYXEL_TEST_TIME_SCALE (a factor of at least 1),
// which the sanitizer build sets (`make test SANITIZE=1`), since every instrumented program runs a
// few times slower there. Deadlines grow with it; nothing is waited for that would not come.
inline double test_time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("VYXEL_TEST_TIME_SCALE");
    const double value = text != nullptr ? std::atof(text) : 1.0;
    return value > 1.0 ? value : 1.0;
  }();
  return scale;
}

// `timeout` stretched by the time scale.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds timeout) {
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(timeout.count() * test_time_scale()));
}

// Returns true as soon as `condition` holds, false if it still does not after `timeout`. The
// condition is checked once more at the deadline, so a slow poll never turns success into
// failure. `every`: the pause between checks (longer for a costly check, such as reading a
// terminal's screen through another program). The timeout is scaled (test_time_scale).
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = kTestDeadline,
                       std::chrono::microseconds every = std::chrono::microseconds(500)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return condition();
    }
    std::this_thread::sleep_for(every);
  }
  return true;
}

// The one wait-until of the tests: firmware unit tests, simulation tests and end-to-end tests
// poll a condition with it instead of sleeping for a fixed time. Header only, standard library
// only, so that every test program (32-bit or native) can use it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// How long a test waits for something that should happen "at once": generous, because a busy
// machine may delay any thread by a good fraction of a second. A test that passes only with a
// shorter deadline is measuring the machine, not the code.
constexpr std::chrono::milliseconds kTestDeadline{10000};

// Returns true as soon as `condition` holds, false if it still does not after `timeout`. The
// condition is checked once more at the deadline, so a slow poll never turns success into
// failure. `every`: the pause between checks (longer for a costly check, such as reading a
// terminal's screen through another program).
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = kTestDeadline,
                       std::chrono::microseconds every = std::chrono::microseconds(500)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return condition();
    }
    std::this_thread::sleep_for(every);
  }
  return true;
}

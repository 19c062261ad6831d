// One simulated co-processor with the host library on its link and on its board: collects the
// input events of channel 0 and the board's LED reports (with the time each arrived) for the
// controls and status light tests. Every wait has a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/e2e/sim_process.h"
#include "tests/harness/wait_until.h"
#include "vyxel/link/device_io.h"
#include "vyxel/link/link.h"
#include "vyxel/link/sim_transport.h"

namespace device_io_e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBoot = 30s;
constexpr auto kSync = 20s;
constexpr auto kDeadline = 10s;

struct LedReport {
  Clock::time_point at;
  vyxel::link::LedState led;
};

class Session {
 public:
  // Starts vyxel-sim with `board_lines` carried out before its reset and connects to its
  // sockets with a Link of `options`; the link is started by start_link().
  explicit Session(const std::vector<std::string>& board_lines = {},
                   const vyxel::link::LinkOptions& options = {}) {
    std::vector<std::string> args;
    for (const std::string& line : board_lines) {
      args.push_back("--board");
      args.push_back(line);
    }
    sim_ = std::make_unique<SimProcess>(state_.path(), args);
    connect(options);
  }

  ~Session() {
    link_.reset();
    sim_.reset();
  }

  void start_link() {
    link_->start();
    ASSERT_TRUE(link_->wait_in_sync(scaled(kSync))) << log();
  }

  // The host hangs up its connections and connects again, with a new Link of `options` (not
  // started). What referred to the old Link (clients, sessions) must be gone.
  void reconnect(const vyxel::link::LinkOptions& options = {}) {
    link_.reset();
    board_ = nullptr;
    connect(options);
  }

  vyxel::link::Link& link() { return *link_; }
  const std::string& dir() const { return state_.path(); }
  SimProcess& sim() { return *sim_; }
  void board(const std::string& line) { ASSERT_TRUE(board_->send_board_line(line)); }

  void light(const vyxel::link::LightCommand& command) {
    ASSERT_EQ(link_->send(vyxel::link::kChannelStatusLights, command, kDeadline), command.size());
  }

  // Waits until at least `count` events have arrived; returns all of them.
  std::vector<std::string> wait_events(size_t count,
                                       std::chrono::milliseconds timeout = kDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    return events_;
  }
  // Waits until no event has arrived for `quiet`; returns the events and forgets them.
  std::vector<std::string> take_events_when_quiet(std::chrono::milliseconds quiet = 400ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const size_t seen = events_.size();
      if (!changed_.wait_for(lock, quiet, [&] { return events_.size() != seen; })) {
        break;
      }
    }
    std::vector<std::string> events;
    events.swap(events_);
    return events;
  }
  // Waits until the encoder deltas so far sum to `sum`.
  bool wait_encoder_sum(long sum) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return encoder_sum_ == sum; });
  }

  // Waits for an LED report (after the `from`-th) that satisfies `match`; returns its index, or
  // -1 at the deadline.
  long wait_led(const std::function<bool(const vyxel::link::LedState&)>& match,
                size_t from = 0,
                std::chrono::milliseconds timeout = kDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    long found = -1;
    changed_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < leds_.size(); i++) {
        if (match(leds_[i].led)) {
          found = static_cast<long>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  long wait_led(const vyxel::link::LedState& led,
                size_t from = 0,
                std::chrono::milliseconds timeout = kDeadline) {
    return wait_led([&](const vyxel::link::LedState& l) { return l == led; }, from, timeout);
  }
  // As wait_led, for a report that then stays for `steady`: a colour the board showed only
  // while the firmware was between its three duty-cycle writes does not count.
  long wait_steady_led(const vyxel::link::LedState& led,
                       size_t from = 0,
                       std::chrono::milliseconds timeout = kDeadline,
                       std::chrono::milliseconds steady = 100ms) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      const long at = left.count() > 0 ? wait_led(led, from, left) : -1;
      if (at < 0) {
        return -1;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      const size_t next = static_cast<size_t>(at) + 1;
      if (!changed_.wait_until(lock, leds_[at].at + steady, [&] { return leds_.size() > next; })) {
        return at;
      }
      from = next;
    }
  }
  std::vector<LedReport> leds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return leds_;
  }
  size_t led_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return leds_.size();
  }

  // Everything the co-processor logged so far, for checks and failure messages.
  std::string log() { return sim_->log(); }

 private:
  void connect(const vyxel::link::LinkOptions& options) {
    auto transport = vyxel::link::SimTransport::connect(state_.path(), scaled(kBoot));
    board_ = transport.get();
    board_->set_board_line_handler([this](const std::string& line) {
      std::optional<vyxel::link::LedState> led = vyxel::link::parse_led_line(line);
      if (!led) {
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      leds_.push_back(LedReport{Clock::now(), *led});
      changed_.notify_all();
    });
    link_ = std::make_unique<vyxel::link::Link>(std::move(transport), options);
    link_->set_channel_handler(vyxel::link::kChannelInput, [this](const vyxel::link::Frame& f) {
      std::optional<vyxel::link::InputEvent> event = vyxel::link::decode_input_event(f.data);
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event ? vyxel::link::describe(*event) : "malformed");
      if (event && event->device == vyxel::link::InputDevice::kEncoder) {
        encoder_sum_ += event->encoder_delta;
      }
      changed_.notify_all();
    });
  }

  StateDir state_;
  std::unique_ptr<SimProcess> sim_;
  vyxel::link::SimTransport* board_ = nullptr;
  std::unique_ptr<vyxel::link::Link> link_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  long encoder_sum_ = 0;
  std::vector<LedReport> leds_;
};

inline vyxel::link::LedState lit(uint8_t r, uint8_t g, uint8_t b) {
  return vyxel::link::LedState{true, vyxel::link::Rgb{r, g, b}};
}
inline const vyxel::link::LedState kLedOff{};

// `reports` without those another report replaced within `steady`.
inline std::vector<LedReport> steady_only(const std::vector<LedReport>& reports,
                                          std::chrono::milliseconds steady = 50ms) {
  std::vector<LedReport> kept;
  for (size_t i = 0; i < reports.size(); i++) {
    if (i + 1 == reports.size() || reports[i + 1].at - reports[i].at >= steady) {
      kept.push_back(reports[i]);
    }
  }
  return kept;
}

inline long ms_between(const LedReport& a, const LedReport& b) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at).count());
}

}  // namespace device_io_e2e

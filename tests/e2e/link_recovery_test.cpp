// A dead host link comes back. For each way the co-processor stops its link: what its log shows,
// that nothing moves while it is dead, and that a host re-sync revives it with every service
// answering again and the held controls announced again. Then the host library's own recovery:
// an unanswered request and frames the co-processor no longer takes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/device_io_session.h"
#include "tests/e2e/sim_process.h"
#include "vyxel/link/cli_session.h"
#include "vyxel/link/device_io.h"
#include "vyxel/link/link.h"
#include "vyxel/link/wifi.h"

namespace {

using namespace std::chrono_literals;
using device_io_e2e::kDeadline;
using device_io_e2e::kSync;
using device_io_e2e::lit;
using device_io_e2e::Session;
using vyxel::link::Link;
using vyxel::link::WireFrame;
namespace wifi = vyxel::link::wifi;

// The repeat of the error comes 5000 ms after the first.
constexpr auto kRepeat = 20s;

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    n++;
  }
  return n;
}

// Waits until the co-processor's log holds `text` `n` times.
bool wait_count(SimProcess& sim, const std::string& text, size_t n, std::chrono::milliseconds t) {
  return wait_until(
      [&] {
        sim.output_now(0ms);
        return count(sim.all_output(), text) >= n;
      },
      t,
      std::chrono::milliseconds(20));
}

std::set<std::string> unique(const std::vector<std::string>& events) {
  return std::set<std::string>(events.begin(), events.end());
}

// Whether `parts` appear in `text` in this order.
bool in_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) {
      return false;
    }
    at += part.size();
  }
  return true;
}

WireFrame cli_frame_123() {
  return vyxel::link::encode_frame(vyxel::link::kChannelCli, std::vector<uint8_t>{1, 2, 3});
}

// One way into the dead state: how the host brings it about, and what the co-processor's log
// shows then, in this order; the last entry is the message repeated every 5000 ms.
struct WayIn {
  const char* name;
  void (*kill)(Session& session);
  std::vector<std::string> log;
};

const WayIn kWaysIn[] = {
    {"bad check",
     [](Session& session) {
       WireFrame wire = cli_frame_123();
       wire[1022] ^= 0x01;
       ASSERT_TRUE(session.link().send_wire_frame(wire, kDeadline));
     },
     // The 1019 data bytes, 32 to a row; the check is printed without a line end.
     {"chan : 4\r\n",
      "size : 3\r\n",
      "data : \r\n01 02 03 00 00",
      "\r\ncheck: 0x",
      "[E][IntercomSrv] \x1b[0mCorrupted frame received\r\n"}},
    {"data_size 1020",
     [](Session& session) {
       WireFrame wire = cli_frame_123();
       wire[1] = 1020 & 0xFF;
       wire[2] = 1020 >> 8;
       ASSERT_TRUE(session.link().send_wire_frame(wire, kDeadline));
     },
     {"chan : 4\r\n",
      "size : 1020\r\n",
      "data : \r\n01 02 03 00 00",
      "\r\ncheck: 0x",
      "[E][IntercomSrv] \x1b[0mCorrupted frame received\r\n"}},
    {"garbage on the wire",
     [](Session& session) {
       // Line noise: 100 bytes the co-processor takes for the start of a frame, so that the
       // next frame's bytes complete it.
       std::vector<uint8_t> noise(100);
       for (size_t i = 0; i < noise.size(); i++) {
         noise[i] = static_cast<uint8_t>(0x3C + 7 * i);
       }
       ASSERT_EQ(session.link().transport().write(
                     noise.data(), noise.size(), std::chrono::steady_clock::now() + kDeadline),
                 noise.size());
       const uint8_t probe[] = {0x11};
       ASSERT_EQ(session.link().send(vyxel::link::kChannelDebug, probe, kDeadline), 1U);
     },
     {"chan : 60\r\n", "\r\ncheck: 0x", "[E][IntercomSrv] \x1b[0mCorrupted frame received\r\n"}},
    {"CTS held past the watchdog",
     [](Session& session) {
       // The co-processor has frames to send (the greeting of a command-line session) and
       // cannot: after a second it gives the link up. Then the host reads again.
       session.board("cts hold");
       const uint8_t spawn[] = {0x00};
       ASSERT_EQ(session.link().send(vyxel::link::kChannelCli, spawn, kDeadline), 1U);
       ASSERT_FALSE(session.sim().wait_for_line("Other side has died", kSync).empty());
       // The frame that was on the wire when the link died leaves now; nothing after it.
       const uint64_t received = session.link().stats().frames_received;
       session.board("cts release");
       ASSERT_TRUE(wait_until([&] { return session.link().stats().frames_received > received; },
                              kDeadline));
       ASSERT_EQ(session.link().stats().frames_received, received + 1);
     },
     {"[E][IntercomSrv] \x1b[0mOther side has died\r\n"}},
    {"re-sync left unanswered",
     [](Session& session) {
       // The host asks for a re-sync but does not take the co-processor's sync bytes.
       session.board("cts hold");
       EXPECT_FALSE(session.link().resync(3s));
       ASSERT_FALSE(session.sim().wait_for_line("Externally requested sync failed", kSync).empty());
       session.board("cts release");
     },
     {"[E][IntercomSrv] \x1b[0mExternally requested sync failed\r\n"}},
};

void PrintTo(const WayIn& way_in, std::ostream* out) { *out << way_in.name; }

// The host's view of a co-processor whose every service answers: a shell command, Wi-Fi, the
// status light, and the controls held across the outage announced again.
void expect_everything_answers(Session& session) {
  Link& link = session.link();
  vyxel::link::CliSession shell(link);
  // A session the co-processor may still hold from before the outage ends first.
  ASSERT_TRUE(shell.disconnect(kDeadline));
  ASSERT_TRUE(shell.spawn(kDeadline));
  ASSERT_TRUE(shell.type("echo back from the dead\r", kDeadline));
  EXPECT_TRUE(shell.wait_for("\r\nback from the dead\r\n", kSync))
      << testing::PrintToString(shell.output()) << session.log();

  wifi::WifiClient wifi(link);
  std::optional<wifi::Response> init = wifi.request(wifi::RequestType::kInit, kSync);
  ASSERT_TRUE(init.has_value()) << session.log();
  EXPECT_EQ(init->status, wifi::Status::kOk);

  const size_t from = session.led_count();
  session.light(vyxel::link::encode_run_preset(vyxel::link::LightPreset::kStaticColor,
                                               vyxel::link::Rgb{0, 0, 255}));
  EXPECT_GE(session.wait_steady_led(lit(0, 0, 255), from), 0) << session.log();
}

class DeadLinkE2e : public ::testing::TestWithParam<WayIn> {};

TEST_P(DeadLinkE2e, LogsItsErrorAndAHostResyncRevivesIt) {
  // The test asks for every re-sync itself.
  vyxel::link::LinkOptions options;
  options.auto_resync = false;
  Session session({"button back down"}, options);
  ASSERT_NO_FATAL_FAILURE(session.start_link());
  session.wait_events(1);
  // The switch position is always announced, with what is held.
  ASSERT_EQ(unique(session.take_events_when_quiet()),
            (std::set<std::string>{"button back press", "switch off"}));

  ASSERT_NO_FATAL_FAILURE(GetParam().kill(session));
  const std::string& message = GetParam().log.back();
  ASSERT_TRUE(wait_count(session.sim(), message, 1, kSync)) << session.log();
  // Dead: the error comes again after 5000 ms, nothing reaches the host meanwhile, and a control
  // pressed meanwhile is not announced.
  const uint64_t received = session.link().stats().frames_received;
  session.board("button ok down");
  ASSERT_TRUE(wait_count(session.sim(), message, 2, kRepeat)) << session.log();
  EXPECT_TRUE(in_order(session.log(), GetParam().log)) << session.log();
  EXPECT_EQ(session.link().stats().frames_received, received);
  EXPECT_TRUE(session.take_events_when_quiet(10ms).empty());

  ASSERT_TRUE(session.link().resync(kSync)) << session.log();
  EXPECT_FALSE(
      session.sim()
          .wait_for_line("[I][IntercomSrv] \x1b[0mHost re-sync succeeded, the link is back",
                         kDeadline)
          .empty())
      << session.log();
  session.wait_events(2);
  EXPECT_EQ(unique(session.take_events_when_quiet()),
            (std::set<std::string>{"button back press", "button ok press", "switch off"}));
  ASSERT_NO_FATAL_FAILURE(expect_everything_answers(session));
  // Alive for good: no error since the revival.
  const std::string log = session.log();
  const size_t revived = log.find("Host re-sync succeeded");
  EXPECT_EQ(log.find("[E][IntercomSrv]", revived), std::string::npos) << log;
  EXPECT_EQ(log.find("[CRASH]"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(WaysIn,
                         DeadLinkE2e,
                         ::testing::ValuesIn(kWaysIn),
                         [](const ::testing::TestParamInfo<WayIn>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!isalnum(static_cast<unsigned char>(c))) {
                               c = '_';
                             }
                           }
                           return name;
                         });

// The host library alone brings a dead link back: a request that gets no answer makes it re-sync.
TEST(LinkRecoveryE2e, AnUnansweredRequestRevivesTheLink) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(session.start_link());
  WireFrame wire = cli_frame_123();
  wire[1022] ^= 0x01;
  ASSERT_TRUE(session.link().send_wire_frame(wire, kDeadline));
  ASSERT_FALSE(session.sim().wait_for_line("Corrupted frame received", kSync).empty());

  wifi::WifiClient wifi(session.link());
  EXPECT_FALSE(wifi.request(wifi::RequestType::kInit, 2s).has_value());
  ASSERT_FALSE(session.sim().wait_for_line("Host re-sync succeeded", kSync).empty())
      << session.log();
  std::optional<wifi::Response> init = wifi.request(wifi::RequestType::kInit, kSync);
  ASSERT_TRUE(init.has_value()) << session.log();
  const vyxel::link::LinkStats stats = session.link().stats();
  EXPECT_EQ(stats.unanswered, 1U);
  EXPECT_EQ(stats.dead_links, 1U);
  EXPECT_EQ(stats.auto_resyncs, 1U);
}

// Frames the co-processor no longer takes (its reception stopped after a corrupted frame) are
// cut off after a while; the host library re-syncs by itself, and the co-processor drops what
// the host wrote into the dead link before the exchange.
TEST(LinkRecoveryE2e, FramesNotTakenReviveTheLink) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(session.start_link());
  WireFrame wire = cli_frame_123();
  wire[1022] ^= 0x01;
  ASSERT_TRUE(session.link().send_wire_frame(wire, kDeadline));
  ASSERT_FALSE(session.sim().wait_for_line("Corrupted frame received", kSync).empty());

  // Debug frames (no receiver) until one is held back and cut off, which takes a while: the
  // socket to the simulator holds a lot.
  std::vector<uint8_t> payload(1019, 0x5A);
  ASSERT_TRUE(wait_until(
      [&] {
        session.link().send(vyxel::link::kChannelDebug, payload, 5s);
        return session.link().stats().write_stalls != 0;
      },
      60s));
  ASSERT_EQ(session.link().stats().write_stalls, 1U);
  ASSERT_TRUE(session.link().wait_in_sync(kSync)) << session.log();
  EXPECT_FALSE(session.sim().wait_for_line("Host re-sync succeeded", kSync).empty())
      << session.log();
  EXPECT_NE(session.log().find("bytes sent before the sync"), std::string::npos) << session.log();
  wifi::WifiClient wifi(session.link());
  EXPECT_TRUE(wifi.request(wifi::RequestType::kInit, kSync).has_value()) << session.log();
  EXPECT_GE(session.link().stats().auto_resyncs, 1U);
}

// The co-processor's free heap, as its shell's `free` shows it (with a shell session open).
long free_heap(Session& session) {
  vyxel::link::CliSession shell(session.link());
  if (!shell.disconnect(kDeadline) || !shell.spawn(kDeadline) || !shell.type("free\r", kDeadline) ||
      !shell.wait_for("Maximum pool block", kSync)) {
    return -1;
  }
  const std::string output = shell.output();
  const size_t at = output.find("Free heap size: ");
  const long figure = at == std::string::npos ? -1 : atol(output.c_str() + at + 16);
  shell.disconnect(kDeadline);
  return figure;
}

long env_or(const char* name, long fallback) {
  const char* value = getenv(name);
  return value != nullptr ? atol(value) : fallback;
}

// Link chaos: for a while (VYXEL_CHAOS_SECONDS, default 15; `make soak` runs it for minutes) the
// host sends garbage between frames, corrupts frames, asks for re-syncs, holds CTS (now and then
// past the co-processor's one second), and hangs up and connects again, at random moments, while
// traffic runs on every channel: controls on the board (channel 0), Wi-Fi requests (1), frames
// for the network (2), light commands (3), shell sessions (4), and messages no service knows on
// the channels of BLE, the key services and Matter (5 to 8). Afterwards the link syncs, every
// service answers, the heap is back to its figure before the run and the log shows no crash.
// VYXEL_CHAOS_SEED repeats a run (its seed is printed).
TEST(LinkChaosE2e, EveryServiceAnswersAfterwardsAndNothingLeaks) {
  const long seconds = env_or("VYXEL_CHAOS_SECONDS", 15);
  const unsigned seed = static_cast<unsigned>(
      env_or("VYXEL_CHAOS_SEED", static_cast<long>(std::random_device{}() & 0x7FFFFFFF)));
  printf("Chaos seed: %u\n", seed);
  fflush(stdout);
  Session session;
  ASSERT_NO_FATAL_FAILURE(session.start_link());
  // Once round every service first: what they keep for good is allocated before the figure.
  ASSERT_NO_FATAL_FAILURE(expect_everything_answers(session));
  const long heap_before = free_heap(session);
  ASSERT_GT(heap_before, 0) << session.log();

  // Traffic and disturbances use the link under `lock`; a reconnect replaces it exclusively. A
  // reconnect holds `turnstile` while it waits, so that traffic cannot keep it out.
  std::shared_mutex lock;
  std::mutex turnstile;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> answers{0};
  unsigned streams = 0;
  auto traffic = [&](std::function<void(std::mt19937&)> body) {
    return std::thread([&, body, s = seed + ++streams] {
      std::mt19937 random(s);
      while (!stop) {
        {
          { std::lock_guard<std::mutex> gate(turnstile); }
          std::shared_lock<std::shared_mutex> held(lock);
          body(random);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
      }
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(traffic([&](std::mt19937& random) {
    const char* controls[] = {"button ok", "button back", "button start"};
    const std::string control = controls[random() % 3];
    session.board(control + " down");
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    session.board(control + " up");
  }));
  threads.push_back(traffic([&](std::mt19937&) {
    wifi::WifiClient wifi(session.link());
    requests++;
    if (wifi.request(wifi::RequestType::kInit, 1s).has_value()) {
      answers++;
    }
  }));
  threads.push_back(traffic([&](std::mt19937& random) {
    std::vector<uint8_t> frame(60 + random() % 900, static_cast<uint8_t>(random()));
    session.link().send(vyxel::link::kChannelWifiData, frame, 1s);
  }));
  threads.push_back(traffic([&](std::mt19937& random) {
    const vyxel::link::LightCommand command = vyxel::link::encode_run_preset(
        vyxel::link::LightPreset::kStaticColor,
        vyxel::link::Rgb{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()), 0});
    session.link().send(vyxel::link::kChannelStatusLights, command, 1s);
  }));
  threads.push_back(traffic([&](std::mt19937&) {
    vyxel::link::CliSession shell(session.link());
    requests++;
    if (shell.spawn(1s) && shell.type("echo chaos\r", 1s) && shell.wait_for("\r\nchaos\r\n", 1s)) {
      answers++;
    }
    shell.disconnect(1s);
  }));
  threads.push_back(traffic([&](std::mt19937& random) {
    const uint8_t channel = static_cast<uint8_t>(vyxel::link::kChannelBle + random() % 4);
    const uint8_t unknown[] = {0xEE, 0xEE, static_cast<uint8_t>(random())};
    session.link().send(channel, unknown, 1s);
  }));

  // The disturbances, one every 20 to 300 ms. `total` sums the link figures of every connection.
  vyxel::link::LinkStats total;
  auto add = [&total](const vyxel::link::LinkStats& stats) {
    total.frames_sent += stats.frames_sent;
    total.frames_received += stats.frames_received;
    total.frame_errors += stats.frame_errors;
    total.syncs += stats.syncs;
    total.sync_failures += stats.sync_failures;
    total.write_stalls += stats.write_stalls;
    total.unanswered += stats.unanswered;
    total.dead_links += stats.dead_links;
    total.auto_resyncs += stats.auto_resyncs;
    total.auto_resync_failures += stats.auto_resync_failures;
    total.probes += stats.probes;
  };
  std::mt19937 random(seed);
  uint64_t done[5] = {};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 280));
    // The co-processor's log (frame dumps, errors) is read as it comes: a full pipe would stop it.
    session.sim().output_now(std::chrono::milliseconds(0));
    const unsigned kind = random() % 5;
    done[kind]++;
    if (kind == 4) {
      std::lock_guard<std::mutex> gate(turnstile);
      std::unique_lock<std::shared_mutex> held(lock);
      add(session.link().stats());
      session.reconnect();
      session.link().start();
      continue;
    }
    std::shared_lock<std::shared_mutex> held(lock);
    Link& link = session.link();
    switch (kind) {
      case 0: {
        std::vector<uint8_t> noise(1 + random() % 1500);
        for (uint8_t& byte : noise) {
          byte = static_cast<uint8_t>(random());
        }
        link.transport().write(noise.data(), noise.size(), std::chrono::steady_clock::now() + 1s);
        break;
      }
      case 1: {
        std::vector<uint8_t> payload(random() % 1020);
        WireFrame wire = vyxel::link::encode_frame(static_cast<uint8_t>(random() % 16), payload);
        wire[random() % wire.size()] ^= static_cast<uint8_t>(1 + random() % 255);
        link.send_wire_frame(wire, 1s);
        break;
      }
      case 2:
        link.resync(2s);
        break;
      case 3:
        session.board("cts hold");
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
        session.board("cts release");
        break;
    }
  }
  stop = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  add(session.link().stats());

  // Calm again: the link syncs, every service answers, nothing leaked, nothing crashed.
  session.board("cts release");
  ASSERT_TRUE(wait_until([&] { return session.link().resync(kDeadline); }, 60s)) << session.log();
  session.take_events_when_quiet();
  ASSERT_NO_FATAL_FAILURE(expect_everything_answers(session));
  const long heap_after = free_heap(session);
  printf(
      "Chaos: %ld s (seed %u), disturbances: garbage %llu, corrupted frames %llu, re-syncs %llu, "
      "CTS holds %llu, reconnects %llu; requests answered %llu of %llu; heap before %ld, after "
      "%ld\n",
      seconds,
      seed,
      static_cast<unsigned long long>(done[0]),
      static_cast<unsigned long long>(done[1]),
      static_cast<unsigned long long>(done[2]),
      static_cast<unsigned long long>(done[3]),
      static_cast<unsigned long long>(done[4]),
      static_cast<unsigned long long>(answers.load()),
      static_cast<unsigned long long>(requests.load()),
      heap_before,
      heap_after);
  printf("Chaos link, every connection: %s\n", vyxel::link::describe(total).c_str());
  // The figure is not exact even without a leak: the heap hands out a free block whole when
  // splitting it would leave 16 bytes or less, so the same allocations take 8 or 16 bytes more or
  // less depending on the holes they land in (seen in one run: a block of the reading session's
  // event loop took 32 bytes before and 40 after, one of its pipe 56 before and 48 after; 16
  // bytes either way between runs). A leak over the run takes far more.
  EXPECT_LE(heap_before - heap_after, 64) << session.log();
  EXPECT_TRUE(session.sim().running());
  const std::string log = session.log();
  EXPECT_EQ(log.find("[CRASH]"), std::string::npos) << log;
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

}  // namespace

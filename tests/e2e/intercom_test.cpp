// The host link end to end: vyxel-sim's intercom against the host library (and vyxel-host) over
// the simulated board's connectors. Every wait has a deadline; every simulator, vyxel-host and
// state directory is gone when its test ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/sim_process.h"
#include "vyxel/link/link.h"
#include "vyxel/link/sim_transport.h"

namespace {

using namespace std::chrono_literals;
using vyxel::link::Link;
using vyxel::link::LinkEvent;
using vyxel::link::SimTransport;
using vyxel::link::WireFrame;

constexpr auto kBoot = 30s;
constexpr auto kSync = 20s;

// Runs `body` over and over on its own thread until destroyed, also when a failed assertion
// leaves the test early.
class Repeat {
 public:
  explicit Repeat(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          while (!stop_) {
            body();
          }
        }) {}
  ~Repeat() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One simulated co-processor and the host library connected to it.
class LinkE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<SimProcess>(state_.path());
    // The start-up hooks may still log once a host is there; a frame dump must not meet their
    // lines.
    ASSERT_TRUE(sim_->wait_started()) << sim_log();
  }

  void TearDown() override {
    link_.reset();
    sim_.reset();
  }

  // Connects the host library; the co-processor's next sync attempt brings the link up.
  void connect() {
    auto transport = SimTransport::connect(state_.path(), kBoot);
    board_ = transport.get();
    link_ = std::make_unique<Link>(std::move(transport));
    link_->set_event_handler([this](const LinkEvent& event) {
      if (event.type == LinkEvent::Type::kInSync) {
        syncs_++;
      }
    });
    link_->start();
  }

  void connect_and_sync() {
    connect();
    ASSERT_TRUE(link_->wait_in_sync(kSync)) << sim_log();
  }

  // Everything the co-processor logged so far, for failure messages.
  std::string sim_log() { return sim_->log(); }

  // Proves that the co-processor counts frames where we do: a well-formed frame for channel 16
  // is refused with a warning naming it.
  void expect_frames_aligned(uint8_t marker_size) {
    std::vector<uint8_t> payload(marker_size, 0x55);
    WireFrame probe = vyxel::link::encode_frame(16, payload);
    ASSERT_TRUE(link_->send_wire_frame(probe, kSync));
    std::string line =
        "Dropped frame for unknown channel 16 (" + std::to_string(marker_size) + " bytes)";
    EXPECT_FALSE(sim_->wait_for_line(line, kSync).empty()) << sim_->all_output();
  }

  void expect_no_link_error() {
    std::string all = sim_->all_output();
    EXPECT_EQ(all.find("Corrupted frame received"), std::string::npos) << all;
    EXPECT_EQ(all.find("Externally requested sync failed"), std::string::npos) << all;
    EXPECT_EQ(all.find("Other side has died"), std::string::npos) << all;
    EXPECT_EQ(all.find("[CRASH]"), std::string::npos) << all;
  }

  StateDir state_;
  std::unique_ptr<SimProcess> sim_;
  SimTransport* board_ = nullptr;
  std::unique_ptr<Link> link_;
  std::atomic<int> syncs_{0};
};

TEST_F(LinkE2e, FirstSyncAtBoot) {
  connect_and_sync();
  EXPECT_EQ(link_->state(), vyxel::link::LinkState::kInSync);
  expect_frames_aligned(1);
  expect_no_link_error();
}

TEST_F(LinkE2e, HostResyncWhileIdle) {
  connect_and_sync();
  for (uint8_t round = 1; round <= 3; round++) {
    SCOPED_TRACE(static_cast<int>(round));
    ASSERT_TRUE(link_->resync(kSync)) << sim_->all_output();
    expect_frames_aligned(round);
  }
  EXPECT_EQ(syncs_.load(), 4);
  expect_no_link_error();
}

// Frames keep going to the co-processor (channel 15: no receiver there) while we ask for
// re-syncs: no frame is cut, and the co-processor counts frames where we do afterwards.
TEST_F(LinkE2e, HostResyncWhileTrafficFlows) {
  connect_and_sync();
  std::atomic<uint64_t> sent{0};
  std::vector<uint8_t> payload(1019);
  for (size_t i = 0; i < payload.size(); i++) {
    payload[i] = static_cast<uint8_t>(0x55 ^ i);
  }
  auto sender = std::make_unique<Repeat>([&] {
    if (link_->send(vyxel::link::kChannelDebug, payload, 1s) == payload.size()) {
      sent++;
    }
  });
  for (uint8_t round = 1; round <= 3; round++) {
    SCOPED_TRACE(static_cast<int>(round));
    uint64_t before = sent;
    // Traffic flows before each request.
    for (int i = 0; i < 2000 && sent < before + 5; i++) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(sent.load(), before + 5);
    EXPECT_TRUE(link_->resync(kSync)) << sim_log();
  }
  sender.reset();
  expect_frames_aligned(7);
  expect_no_link_error();
}

// Frames come from the co-processor too (a command-line session echoing keystrokes) while we ask
// for re-syncs: a request that finds a frame on the wire waits for it, so neither end ever sees a
// cut frame.
TEST_F(LinkE2e, HostResyncWhileTheCoprocessorSends) {
  connect_and_sync();
  std::atomic<uint64_t> echoes{0};
  link_->set_channel_handler(vyxel::link::kChannelCli,
                             [&](const vyxel::link::Frame&) { echoes++; });
  const uint8_t spawn[] = {0x00};
  ASSERT_EQ(link_->send(vyxel::link::kChannelCli, spawn, kSync), 1U);
  // One keystroke per Data message (status 0x80 | 1); each comes back as its echo.
  const uint8_t key[] = {0x81, 'x'};
  auto typist = std::make_unique<Repeat>([&] { link_->send(vyxel::link::kChannelCli, key, 1s); });
  for (int round = 1; round <= 3; round++) {
    SCOPED_TRACE(round);
    uint64_t before = echoes;
    for (int i = 0; i < 2000 && echoes < before + 5; i++) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(echoes.load(), before + 5) << sim_->all_output();
    EXPECT_TRUE(link_->resync(kSync)) << sim_log();
  }
  typist.reset();
  EXPECT_EQ(link_->stats().frame_errors, 0U);
  expect_frames_aligned(9);
  expect_no_link_error();
}

TEST_F(LinkE2e, NoHostKeepsRetryingAndAHostArrivingLaterGetsTheLink) {
  const std::string retry = "[E][IntercomSrv] \x1b[0mInitial sync failed, retrying in 500 ms\r\n";
  EXPECT_FALSE(sim_->wait_for_line(retry, kBoot).empty()) << sim_->all_output();
  EXPECT_FALSE(sim_->wait_for_line(retry, kSync).empty()) << sim_->all_output();
  connect_and_sync();
  expect_frames_aligned(2);
  expect_no_link_error();
}

TEST_F(LinkE2e, VyxelHostMonitorsAndResyncs) {
  {
    HostProcess monitor({"--sim", state_.path(), "monitor"});
    EXPECT_FALSE(monitor.wait_for_line("event in-sync", kSync).empty())
        << monitor.all_output() << sim_->all_output();
    EXPECT_EQ(monitor.stop(SIGTERM, kSync), 0);
  }
  // A new client takes the link over; it does not know where frames begin until it re-syncs.
  HostProcess resync({"--sim", state_.path(), "resync"});
  EXPECT_EQ(resync.wait_exit(kSync), 0) << resync.all_output() << sim_->all_output();
  EXPECT_NE(resync.all_output().find("resync: in sync"), std::string::npos) << resync.all_output();
  expect_no_link_error();
}

// vyxel-host monitor checks an idle link with a re-sync (--probe). The host stops reading, so the
// co-processor gives its link up (a frame it cannot send, or a probe's exchange it cannot
// finish): monitor shows the library noticing the dead link and re-syncing by itself until the
// host reads again, and counts it in the statistics it prints at the end.
TEST_F(LinkE2e, VyxelHostMonitorShowsTheLinkComingBack) {
  HostProcess monitor({"--sim", state_.path(), "monitor", "--probe", "1"});
  ASSERT_FALSE(monitor.wait_for_line("event in-sync").empty())
      << monitor.all_output() << sim_->all_output();
  BoardClient board(state_.path());
  ASSERT_TRUE(board.connected());
  board.send_line("cts hold");
  EXPECT_FALSE(sim_->wait_for_line("[E][IntercomSrv]", kSync).empty()) << sim_->all_output();
  EXPECT_NE(monitor.wait_for_line("event link-dead").find("event link-dead: re-sync unanswered"),
            std::string::npos)
      << monitor.all_output();
  EXPECT_NE(monitor.wait_for_line("event auto-resync").find("event auto-resync: attempt 1"),
            std::string::npos)
      << monitor.all_output();
  board.send_line("cts release");
  EXPECT_FALSE(monitor.wait_for_line("event in-sync", 30s).empty())
      << monitor.all_output() << sim_->all_output();
  EXPECT_FALSE(sim_->wait_for_line("Host re-sync succeeded, the link is back", kSync).empty())
      << sim_->all_output();
  EXPECT_EQ(monitor.stop(SIGTERM), 0);
  const std::string stats = monitor.wait_for_line("stats:");
  EXPECT_NE(stats.find(" dead-links 1 auto-resyncs "), std::string::npos) << monitor.all_output();
  EXPECT_EQ(stats.find(" auto-resyncs 0 "), std::string::npos) << stats;
}

}  // namespace

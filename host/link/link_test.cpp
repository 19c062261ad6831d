// The Link against a scripted co-processor on the other end of a socket pair: the sync exchange
// from either side, frames both ways, the boundary rules for the leader byte, and errors.
#include "vyxel/link/link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "vyxel/link/wifi.h"

namespace vyxel::link {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 10s;

// The host's end of the socket pair; our sync pulses are reported to the peer.
class SocketTransport : public Transport {
 public:
  SocketTransport(int fd, std::function<void()> on_pulse) : fd_(fd), on_pulse_(on_pulse) {}
  ~SocketTransport() override { ::close(fd_); }

  size_t write(const uint8_t* data, size_t size, Clock::time_point deadline) override {
    size_t written = 0;
    while (written < size) {
      ssize_t n = send(fd_, data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        written += static_cast<size_t>(n);
        continue;
      }
      if ((n < 0 && errno != EAGAIN) || Clock::now() >= deadline) {
        break;
      }
      pollfd pfd{fd_, POLLOUT, 0};
      poll(&pfd, 1, 10);
    }
    return written;
  }
  long read(uint8_t* data, size_t size, std::chrono::milliseconds timeout) override {
    pollfd pfd{fd_, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) {
      return ready;
    }
    ssize_t n = recv(fd_, data, size, 0);
    return n > 0 ? n : -1;
  }
  void drain() override {}
  void pulse_sync_line() override { on_pulse_(); }
  void set_sync_request_handler(std::function<void()> handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  bool hold_peer(bool) override { return false; }
  void close() override { shutdown(fd_, SHUT_RDWR); }

  // The co-processor pulls the sync line.
  void peer_pulse() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handler_) {
      handler_();
    }
  }

 private:
  int fd_;
  std::function<void()> on_pulse_;
  std::mutex mutex_;
  std::function<void()> handler_;
};

// The co-processor's end: its sync exchange and raw frames.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { ::close(fd_); }

  void write(const uint8_t* data, size_t size) {
    ASSERT_EQ(send(fd_, data, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
  }
  void write_frame(const WireFrame& wire) { write(wire.data(), wire.size()); }

  // Returns the next byte, or nullopt after `timeout`.
  std::optional<uint8_t> read_byte(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) {
      return std::nullopt;
    }
    uint8_t byte;
    if (recv(fd_, &byte, 1, 0) != 1) {
      return std::nullopt;
    }
    return byte;
  }

  WireFrame read_frame() {
    WireFrame wire{};
    size_t got = 0;
    while (got < wire.size()) {
      std::optional<uint8_t> byte = read_byte(std::chrono::milliseconds(5000));
      if (!byte) {
        ADD_FAILURE() << "frame cut after " << got << " bytes";
        return wire;
      }
      wire[got++] = *byte;
    }
    return wire;
  }

  // The co-processor's two steps: 0x55 every 5 ms until a 0x55 comes back, then one 0xAA and
  // wait for 0xAA, each within a second.
  bool sync() { return step(0x55, 5ms, true) && step(0xAA, 1ms, false); }

 private:
  bool step(uint8_t leader, std::chrono::milliseconds interval, bool repeat) {
    auto deadline = Clock::now() + 1s;
    bool send_leader = true;
    while (Clock::now() < deadline) {
      if (send_leader) {
        write(&leader, 1);
        send_leader = repeat;
      }
      std::optional<uint8_t> byte = read_byte(interval);
      if (byte && *byte == leader) {
        return true;
      }
    }
    return false;
  }

  int fd_;
};

class Events {
 public:
  void push(const LinkEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Waits for the next event of `type`, dropping others; returns it, or nullopt on time-out.
  std::optional<LinkEvent> wait(LinkEvent::Type type) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto deadline = Clock::now() + kDeadline;
    for (;;) {
      while (!events_.empty()) {
        LinkEvent event = events_.front();
        events_.pop_front();
        if (event.type == type) {
          return event;
        }
      }
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        return std::nullopt;
      }
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<LinkEvent> events_;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { make_link(LinkOptions{}); }

  // A fresh Link (with `options`) and co-processor end.
  void make_link(const LinkOptions& options) {
    link_.reset();
    peer_.reset();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = std::make_unique<Peer>(fds[1]);
    auto transport = std::make_unique<SocketTransport>(fds[0], [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      pulses_++;
      pulse_times_.push_back(Clock::now());
      pulsed_.notify_all();
    });
    transport_ = transport.get();
    link_ = std::make_unique<Link>(std::move(transport), options);
    link_->set_event_handler([this](const LinkEvent& event) { events_.push(event); });
    link_->start();
  }

  // Plays the co-processor's start-up: its request pulse, then its exchange.
  void boot_sync() {
    transport_->peer_pulse();
    ASSERT_TRUE(peer_->sync());
    ASSERT_TRUE(events_.wait(LinkEvent::Type::kInSync));
    ASSERT_TRUE(link_->wait_in_sync(kDeadline));
  }

  // Waits until our pulses number `count` in all.
  bool wait_for_pulse(int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return pulsed_.wait_for(lock, kDeadline, [&] { return pulses_ >= count; });
  }
  bool wait_for_pulse_within(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return pulsed_.wait_for(lock, timeout, [&] { return pulses_ >= 1; });
  }
  std::vector<Clock::time_point> pulse_times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pulse_times_;
  }

  std::unique_ptr<Peer> peer_;
  SocketTransport* transport_ = nullptr;
  std::unique_ptr<Link> link_;
  Events events_;
  std::mutex mutex_;
  std::condition_variable pulsed_;
  int pulses_ = 0;
  std::vector<Clock::time_point> pulse_times_;
};

std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; i++) {
    data[i] = static_cast<uint8_t>(0x55 + i);  // starts with the leader bytes 0x55 ...
  }
  return data;
}

TEST_F(LinkTest, PeerSyncThenFramesBothWays) {
  EXPECT_EQ(link_->state(), LinkState::kOutOfSync);
  boot_sync();

  // Leader bytes inside a frame are payload.
  std::vector<uint8_t> payload = {0x55, 0xAA, 0x55, 0x01};
  peer_->write_frame(encode_frame(kChannelCli, payload));
  std::optional<Frame> frame = link_->receive(kDeadline);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->channel, kChannelCli);
  EXPECT_EQ(frame->data, payload);

  std::vector<uint8_t> data = pattern(1020);
  EXPECT_EQ(link_->send(kChannelWifiData, data, kDeadline), 1020U);
  DecodeResult first = decode_frame(peer_->read_frame());
  DecodeResult second = decode_frame(peer_->read_frame());
  ASSERT_EQ(first.status, DecodeStatus::kOk);
  ASSERT_EQ(second.status, DecodeStatus::kOk);
  EXPECT_EQ(first.frame.data.size(), 1019U);
  EXPECT_EQ(second.frame.data, std::vector<uint8_t>(data.begin() + 1019, data.end()));
  EXPECT_EQ(link_->stats().frames_sent, 2U);
}

TEST_F(LinkTest, ChannelHandlerTakesItsFrames) {
  boot_sync();
  std::promise<Frame> cli;
  link_->set_channel_handler(kChannelCli, [&](const Frame& frame) { cli.set_value(frame); });
  peer_->write_frame(encode_frame(kChannelInput, std::vector<uint8_t>{1, 2, 3, 4}));
  peer_->write_frame(encode_frame(kChannelCli, std::vector<uint8_t>{0x80}));
  std::future<Frame> cli_frame = cli.get_future();
  ASSERT_EQ(cli_frame.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(cli_frame.get().data, std::vector<uint8_t>{0x80});
  std::optional<Frame> other = link_->receive(kDeadline);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->channel, kChannelInput);
}

// Our request while the co-processor has a frame on the wire: the frame arrives whole, then
// its leader at the next frame boundary starts the exchange.
TEST_F(LinkTest, ResyncAfterTheFrameInFlight) {
  boot_sync();
  std::future<bool> resynced =
      std::async(std::launch::async, [&] { return link_->resync(kDeadline); });
  ASSERT_TRUE(wait_for_pulse());
  std::vector<uint8_t> in_flight = pattern(600);
  peer_->write_frame(encode_frame(kChannelWifiData, in_flight));
  ASSERT_TRUE(peer_->sync());
  EXPECT_TRUE(resynced.get());
  std::optional<Frame> frame = link_->receive(kDeadline);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data, in_flight);
  EXPECT_EQ(link_->stats().syncs, 2U);

  // Frames flow again from the new boundary.
  EXPECT_EQ(link_->send(kChannelCli, std::vector<uint8_t>{0x42}, kDeadline), 1U);
  DecodeResult sent = decode_frame(peer_->read_frame());
  EXPECT_EQ(sent.status, DecodeStatus::kOk);
  EXPECT_EQ(sent.frame.data, std::vector<uint8_t>{0x42});
}

TEST_F(LinkTest, ReportsBrokenFramesAndStaysAligned) {
  boot_sync();
  WireFrame bad_check = encode_frame(kChannelCli, std::vector<uint8_t>{1, 2, 3});
  bad_check[1022] ^= 0xFF;
  WireFrame too_large = encode_frame(kChannelCli, {});
  too_large[1] = 1020 & 0xFF;
  too_large[2] = 1020 >> 8;
  peer_->write_frame(bad_check);
  peer_->write_frame(too_large);
  peer_->write_frame(encode_frame(16, std::vector<uint8_t>{9}));
  peer_->write_frame(encode_frame(kChannelInput, std::vector<uint8_t>{7}));

  std::optional<LinkEvent> first = events_.wait(LinkEvent::Type::kFrameError);
  ASSERT_TRUE(first);
  EXPECT_NE(first->message.find("bad check"), std::string::npos) << first->message;
  std::optional<LinkEvent> second = events_.wait(LinkEvent::Type::kFrameError);
  ASSERT_TRUE(second);
  EXPECT_NE(second->message.find("size 1020"), std::string::npos) << second->message;
  std::optional<LinkEvent> unknown = events_.wait(LinkEvent::Type::kUnknownChannel);
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->message.find("channel 16"), std::string::npos);
  std::optional<Frame> good = link_->receive(kDeadline);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->data, std::vector<uint8_t>{7});
  EXPECT_EQ(link_->stats().frame_errors, 2U);
  EXPECT_EQ(link_->state(), LinkState::kInSync);
}

TEST_F(LinkTest, FailedExchangeRecoversOnTheNextOne) {
  transport_->peer_pulse();
  // A leader, then nothing: our answer gets no 0xAA.
  const uint8_t leader = 0x55;
  peer_->write(&leader, 1);
  ASSERT_TRUE(events_.wait(LinkEvent::Type::kSyncFailed));
  EXPECT_EQ(link_->state(), LinkState::kOutOfSync);
  // Our answer was exactly one 0x55 and one 0xAA.
  EXPECT_EQ(peer_->read_byte(1000ms), 0x55);
  EXPECT_EQ(peer_->read_byte(1000ms), 0xAA);
  boot_sync();
}

// Before the first sync a 0x55 counts only when silence follows it; one amid other bytes (a
// frame of an earlier session) gets no answer.
TEST_F(LinkTest, UnalignedLeaderNeedsSilence) {
  const uint8_t noise[] = {0x55, 0x01, 0x02, 0x03};
  peer_->write(noise, sizeof(noise));
  EXPECT_EQ(peer_->read_byte(200ms), std::nullopt);
  ASSERT_TRUE(peer_->sync());
  EXPECT_TRUE(link_->wait_in_sync(kDeadline));
}

TEST_F(LinkTest, SendWaitsForTheLink) {
  EXPECT_EQ(link_->send(kChannelCli, std::vector<uint8_t>{1}, 50ms), 0U);
  std::future<size_t> sent = std::async(std::launch::async, [&] {
    return link_->send(kChannelCli, std::vector<uint8_t>{2}, kDeadline);
  });
  boot_sync();
  EXPECT_EQ(sent.get(), 1U);
  EXPECT_EQ(decode_frame(peer_->read_frame()).frame.data, std::vector<uint8_t>{2});
}

// The co-processor's reception is dead (it stopped after a corrupted frame) and holds the line:
// a frame that cannot leave is cut off after the stall limit instead of blocking the sender, and
// the Link asks for the re-sync that brings the link back by itself.
TEST_F(LinkTest, AFrameHeldBackIsCutOffAndTheLinkResyncsByItself) {
  boot_sync();
  const std::vector<uint8_t> zeros(1019, 0);
  const auto start = Clock::now();
  size_t frames = 0;
  while (link_->send(kChannelWifiData, zeros, kDeadline) == zeros.size() && frames < 10000) {
    frames++;  // until the socket's buffers are full
  }
  EXPECT_LT(Clock::now() - start, kDeadline);
  EXPECT_EQ(link_->stats().write_stalls, 1U);
  std::optional<LinkEvent> dead = events_.wait(LinkEvent::Type::kLinkDead);
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->message, "a frame held back for 2000 ms");

  while (peer_->read_byte(200ms)) {
    // the co-processor throws away what it finds on a dead link
  }
  ASSERT_TRUE(wait_for_pulse());
  std::optional<LinkEvent> auto_resync = events_.wait(LinkEvent::Type::kAutoResync);
  ASSERT_TRUE(auto_resync);
  EXPECT_EQ(auto_resync->message, "attempt 1 (a frame held back for 2000 ms)");
  ASSERT_TRUE(peer_->sync());
  EXPECT_TRUE(link_->wait_in_sync(kDeadline));
  EXPECT_EQ(link_->send(kChannelCli, std::vector<uint8_t>{7}, kDeadline), 1U);
  EXPECT_EQ(decode_frame(peer_->read_frame()).frame.data, std::vector<uint8_t>{7});
  const LinkStats stats = link_->stats();
  EXPECT_EQ(stats.dead_links, 1U);
  EXPECT_EQ(stats.auto_resyncs, 1U);
  EXPECT_EQ(stats.auto_resync_failures, 0U);
}

// A client's request went unanswered: the Link re-syncs; while nobody answers, it tries again
// with a growing pause, and stops once the co-processor answers.
TEST_F(LinkTest, UnansweredRequestResyncsWithBackOff) {
  LinkOptions options;
  options.resync_timeout = 200ms;
  options.backoff_min = 100ms;
  options.backoff_max = 400ms;
  make_link(options);
  boot_sync();
  link_->note_unanswered("wifi request 0");
  std::optional<LinkEvent> dead = events_.wait(LinkEvent::Type::kLinkDead);
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->message, "request unanswered: wifi request 0");

  // Nobody answers five requests. Pauses before them: 0, 100, 200, 400, 400 ms.
  ASSERT_TRUE(wait_for_pulse(5));
  const std::vector<Clock::time_point> at = pulse_times();
  auto gap = [&](size_t i) { return at[i] - at[i - 1]; };
  // Each gap is at least the unanswered wait plus the pause; a busy machine only adds to it.
  EXPECT_GE(gap(1), 280ms);
  EXPECT_GE(gap(3), 580ms);
  EXPECT_GE(gap(4), 580ms);

  ASSERT_TRUE(peer_->sync());
  EXPECT_TRUE(link_->wait_in_sync(kDeadline));
  const LinkStats stats = link_->stats();
  EXPECT_EQ(stats.unanswered, 1U);
  EXPECT_EQ(stats.dead_links, 1U);
  EXPECT_GE(stats.auto_resyncs, 5U);
  EXPECT_EQ(stats.auto_resync_failures, stats.auto_resyncs - 1);
  EXPECT_NE(describe(stats).find("unanswered 1 dead-links 1 auto-resyncs "), std::string::npos)
      << describe(stats);
}

TEST_F(LinkTest, WithoutAutoResyncADeadLinkWaitsForTheUser) {
  LinkOptions options;
  options.auto_resync = false;
  make_link(options);
  boot_sync();
  link_->note_unanswered("test");
  ASSERT_TRUE(events_.wait(LinkEvent::Type::kLinkDead));
  EXPECT_FALSE(wait_for_pulse_within(300ms));
  EXPECT_EQ(link_->stats().auto_resyncs, 0U);
}

// A link that only listens checks itself with a re-sync after a quiet spell.
TEST_F(LinkTest, IdleProbeResyncs) {
  boot_sync();
  link_->set_idle_probe(200ms);
  ASSERT_TRUE(wait_for_pulse());
  ASSERT_TRUE(peer_->sync());
  EXPECT_TRUE(link_->wait_in_sync(kDeadline));
  const LinkStats stats = link_->stats();
  EXPECT_GE(stats.probes, 1U);
  EXPECT_EQ(stats.dead_links, 0U);
  EXPECT_EQ(stats.auto_resyncs, 0U);
}

// A co-processor that has just synced drops requests for a service that has not started yet.
// Init, which only asks, is sent again until it is answered; a Connect is sent once, since a
// second one would start another attempt.
TEST_F(LinkTest, WifiInitIsSentAgainUntilAnswered) {
  LinkOptions options;
  options.auto_resync = false;  // the unanswered Connect must not start a re-sync here
  make_link(options);
  boot_sync();
  wifi::WifiClient client(*link_);
  client.set_init_retry(200ms);
  auto init = std::async(std::launch::async,
                         [&] { return client.request(wifi::RequestType::kInit, kDeadline); });
  for (int i = 0; i < 2; i++) {  // the first is dropped, the second answered
    DecodeResult request = decode_frame(peer_->read_frame());
    ASSERT_EQ(request.status, DecodeStatus::kOk);
    EXPECT_EQ(request.frame.channel, kChannelWifi);
    EXPECT_EQ(request.frame.data, wifi::encode_request(wifi::RequestType::kInit));
  }
  std::vector<uint8_t> response(wifi::kResponseSize, 0);
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::copy(mac, mac + 6, response.begin() + 4);
  peer_->write_frame(encode_frame(kChannelWifi, response));
  std::optional<wifi::Response> answer = init.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, wifi::Status::kOk);
  EXPECT_EQ(wifi::mac_to_string(answer->hw_address), "02:11:22:33:44:55");
  EXPECT_GE(client.resent(), 1U);
  EXPECT_EQ(link_->stats().unanswered, 0U);

  const uint64_t resent = client.resent();
  EXPECT_FALSE(client.request(wifi::RequestType::kConnect, 1s, "VyxelOpen"));
  DecodeResult connect;
  do {  // skipping an Init repeated while our answer was on its way
    connect = decode_frame(peer_->read_frame());
    ASSERT_EQ(connect.status, DecodeStatus::kOk);
  } while (connect.frame.data[0] == static_cast<uint8_t>(wifi::RequestType::kInit));
  EXPECT_EQ(connect.frame.data[0], static_cast<uint8_t>(wifi::RequestType::kConnect));
  EXPECT_FALSE(peer_->read_byte(300ms)) << "a Connect was sent twice";
  EXPECT_EQ(client.resent(), resent);
}

}  // namespace
}  // namespace vyxel::link
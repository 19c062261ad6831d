// Unit tests of the intercom: the frame check and validity, the split of intercom_tx, the
// receive dispatch, the sync-state publication rules and the frame dump.
#include "services/intercom/intercom.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qoro/core/event_loop.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "qoro/core/pubsub.h"
#include "qoro/core/semaphore.h"
#include "qoro/core/thread.h"
#include "services/intercom/intercom_i.h"
#include "tests/harness/qoro_test.h"

namespace {

IntercomFrame make_frame(uint8_t channel, const std::string& payload) {
  IntercomFrame frame;
  memset(&frame, 0, sizeof(frame));
  intercom_frame_build(&frame, channel, payload.data(), payload.size());
  return frame;
}

// A zeroed instance with only the parts a test needs; never freed (hubs live for ever).
Intercom* bare_intercom() {
  auto* instance = static_cast<Intercom*>(calloc(1, sizeof(Intercom)));
  instance->pubsub = qoro_pubsub_alloc();
  return instance;
}

TEST(IntercomFrame, CheckValueMatchesReference) {
  EXPECT_EQ(intercom_crc16(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xEF6F);

  IntercomFrame frame = make_frame(IntercomChannelCli, "abc");
  const auto* wire = reinterpret_cast<const uint8_t*>(&frame);
  const uint8_t header[] = {0x04, 0x03, 0x00, 0x61, 0x62, 0x63};
  EXPECT_EQ(memcmp(wire, header, sizeof(header)), 0);
  EXPECT_EQ(intercom_frame_get_checksum(&frame), 0x8461);
  EXPECT_EQ(wire[1022], 0x61);
  EXPECT_EQ(wire[1023], 0x84);
}

TEST(IntercomFrame, ValidityAtTheSizeLimit) {
  struct Case {
    uint16_t data_size;
    bool check_matches;
    bool valid;
  };
  constexpr Case kCases[] = {
      {0, true, true},
      {1019, true, true},
      {1019, false, false},
      {1020, true, false},  // invalid whatever the check says
      {0xFFFF, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.data_size << " check " << c.check_matches);
    IntercomFrame frame = make_frame(1, "");
    memset(frame.data, 0x5A, sizeof(frame.data));
    frame.data_size = c.data_size;
    size_t covered = 3U + (c.data_size > 1019 ? 1019 : c.data_size);
    frame.check = intercom_crc16(reinterpret_cast<const uint8_t*>(&frame), covered);
    if (!c.check_matches) {
      frame.check ^= 0x0100;
    }
    EXPECT_EQ(intercom_frame_is_valid(&frame), c.valid);
  }
}

TEST(IntercomFrame, BytesBeyondTheSizeAreNotChecked) {
  IntercomFrame frame = make_frame(2, "hello");
  frame.data[5] = 0xEE;
  frame.data[1018] = 0xEE;
  EXPECT_TRUE(intercom_frame_is_valid(&frame));
  frame.data[4] ^= 1;
  EXPECT_FALSE(intercom_frame_is_valid(&frame));
}

// Plays the "IntercomSrv" loop for intercom_tx: each frame handed over is copied off `tx_frame`
// and, unless `hold_token` is set, the token goes back at once (as FrameSent would).
class FakeLinkLoop {
 public:
  explicit FakeLinkLoop(bool hold_token) : hold_token_(hold_token) {
    instance_ = bare_intercom();
    instance_->tx_semaphore = qoro_semaphore_alloc(1, 1);
    std::future<void> ready = ready_.get_future();
    thread_ = qoro_thread_alloc_ex("IntercomSrv", 4096, body, this);
    qoro_thread_start(thread_);
    ready.wait();
  }

  ~FakeLinkLoop() {
    qoro_event_loop_stop(instance_->event_loop);
    qoro_thread_join(thread_);
    qoro_thread_free(thread_);
    qoro_semaphore_free(instance_->tx_semaphore);
  }

  Intercom* intercom() { return instance_; }

  // The frames handed over so far.
  std::vector<IntercomFrame> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  static int32_t body(void* context) {
    auto* self = static_cast<FakeLinkLoop*>(context);
    self->instance_->event_loop = qoro_event_loop_alloc();
    qoro_event_loop_set_custom_event_callback(self->instance_->event_loop, on_event, self);
    self->ready_.set_value();
    qoro_event_loop_run(self->instance_->event_loop);
    qoro_event_loop_free(self->instance_->event_loop);
    return 0;
  }

  static void on_event(uint32_t events, void* context) {
    auto* self = static_cast<FakeLinkLoop*>(context);
    if ((events & IntercomCustomEventDataAvailable) == 0) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->frames_.push_back(self->instance_->tx_frame);
    }
    if (!self->hold_token_) {
      EXPECT_EQ(qoro_semaphore_release(self->instance_->tx_semaphore), QoroStatusOk);
    }
  }

  bool hold_token_;
  Intercom* instance_;
  QoroThread* thread_;
  std::promise<void> ready_;
  std::mutex mutex_;
  std::vector<IntercomFrame> frames_;
};

TEST(IntercomTx, SplitsIntoFramesOfAtMost1019Bytes) {
  struct Case {
    size_t size;
    std::vector<uint16_t> frame_sizes;
  };
  const Case kCases[] = {
      {1, {1}},
      {1019, {1019}},
      {1020, {1019, 1}},
      {2038, {1019, 1019}},
      {2039, {1019, 1019, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> data(c.size);
    for (size_t i = 0; i < data.size(); i++) {
      data[i] = static_cast<uint8_t>(i % 251);
    }
    size_t sent = 0;
    std::vector<IntercomFrame> frames;
    qoro_test_run([&] {
      FakeLinkLoop loop(false);
      sent = intercom_tx(
          loop.intercom(), IntercomChannelWifiData, data.data(), data.size(), QoroWaitForever);
      // The last frame may still be on its way to the loop.
      for (int i = 0; i < 5000 && (frames = loop.frames()).size() < c.frame_sizes.size(); i++) {
        qoro_delay_tick(1);
      }
    });
    EXPECT_EQ(sent, c.size);
    ASSERT_EQ(frames.size(), c.frame_sizes.size());
    size_t offset = 0;
    for (size_t i = 0; i < frames.size(); i++) {
      EXPECT_EQ(frames[i].channel, IntercomChannelWifiData);
      EXPECT_EQ(frames[i].data_size, c.frame_sizes[i]);
      EXPECT_TRUE(intercom_frame_is_valid(&frames[i]));
      EXPECT_EQ(memcmp(frames[i].data, data.data() + offset, frames[i].data_size), 0);
      offset += frames[i].data_size;
    }
  }
}

TEST(IntercomTx, ReturnsWhatWasHandedOverWhenTheTokenStaysAway) {
  std::vector<uint8_t> data(1020, 0x11);
  size_t sent = 0;
  qoro_test_run([&] {
    FakeLinkLoop loop(true);
    sent = intercom_tx(loop.intercom(), IntercomChannelCli, data.data(), data.size(), 20);
  });
  EXPECT_EQ(sent, 1019U);
}

TEST(IntercomTxDeathTest, MisuseCrashes) {
  Intercom* instance = bare_intercom();
  uint8_t byte = 0;
  EXPECT_QORO_CRASH(qoro_test_run([&] { intercom_tx(nullptr, IntercomChannelCli, &byte, 1, 0); }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(
      qoro_test_run([&] { intercom_tx(instance, IntercomChannelCli, nullptr, 1, 0); }),
      "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([&] { intercom_tx(instance, IntercomChannelCli, &byte, 0, 0); }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([&] {
                      intercom_set_rx_callback(instance, IntercomChannelMax, nullptr, nullptr);
                    }),
                    "qoro_check failed");
}

struct Received {
  std::vector<std::string> payloads;
};

void record_payload(const void* data, size_t size, void* context) {
  static_cast<Received*>(context)->payloads.emplace_back(static_cast<const char*>(data), size);
}

TEST(IntercomRx, DispatchesValidFramesByChannel) {
  Intercom* instance = bare_intercom();
  Received status_lights;
  intercom_set_rx_callback(instance, IntercomChannelStatusLights, record_payload, &status_lights);
  auto dispatch = [&](uint8_t channel, const std::string& payload) {
    instance->rx_frame = make_frame(channel, payload);
    qoro_test_take_log();
    qoro_test_run([&] { intercom_rx_dispatch(instance); });
    return qoro_test_take_log();
  };

  EXPECT_EQ(dispatch(IntercomChannelStatusLights, "light"), "");
  EXPECT_EQ(status_lights.payloads, std::vector<std::string>{"light"});

  // No callback on the channel: dropped with a warning, since a host's request is lost; the
  // debug channel has no receiver by design and drops without a word.
  EXPECT_NE(dispatch(IntercomChannelWifi, "init")
                .find("[W][IntercomSrv] \x1b[0mDropped frame for channel 1: no receiver (4 bytes)"),
            std::string::npos);
  EXPECT_EQ(dispatch(IntercomChannelDebug, "debug"), "");

  // A channel beyond the table: a warning, and the link stays up.
  EXPECT_NE(dispatch(16, "far").find(
                "[W][IntercomSrv] \x1b[0mDropped frame for unknown channel 16 (3 bytes)"),
            std::string::npos);

  // Unregistered: nothing more arrives.
  intercom_set_rx_callback(instance, IntercomChannelStatusLights, nullptr, nullptr);
  dispatch(IntercomChannelStatusLights, "late");
  EXPECT_EQ(status_lights.payloads.size(), 1U);
}

TEST(IntercomRx, CorruptedFrameWithErrorHandlingDisabledIsLoggedAndReceptionGoesOn) {
  Intercom* instance = bare_intercom();
  Received received;
  intercom_set_rx_callback(instance, IntercomChannelCli, record_payload, &received);
  instance->error_handling_disabled = true;
  instance->rx_frame = make_frame(IntercomChannelCli, "abc");
  instance->rx_frame.check ^= 1;
  qoro_test_take_log();
  bool keep_receiving = false;
  qoro_test_run([&] { keep_receiving = intercom_rx_dispatch(instance); });
  EXPECT_TRUE(keep_receiving);
  EXPECT_TRUE(received.payloads.empty());
  EXPECT_NE(qoro_test_take_log().find("Intercom error in disabled state: 1"), std::string::npos);
}

struct SyncEvents {
  std::vector<bool> published;
};

void record_sync_event(const void* message, void* context) {
  const auto* event = static_cast<const IntercomEvent*>(message);
  ASSERT_EQ(event->type, IntercomEventTypeSyncStateChanged);
  static_cast<SyncEvents*>(context)->published.push_back(event->is_in_sync);
}

TEST(IntercomSyncState, PublicationRules) {
  struct Case {
    bool in_sync_before;
    bool change_to;
    bool published;
  };
  constexpr Case kCases[] = {
      {false, false, false},  // a loss while not in sync publishes nothing
      {true, false, true},
      {false, true, true},
      {true, true, true},  // a re-sync while in sync publishes again
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.in_sync_before << " -> " << c.change_to);
    Intercom* instance = bare_intercom();
    instance->is_in_sync = c.in_sync_before;
    SyncEvents events;
    qoro_test_run([&] {
      qoro_pubsub_subscribe(instance->pubsub, record_sync_event, &events);
      intercom_publish_sync_state_change(instance, c.change_to);
    });
    if (c.published) {
      EXPECT_EQ(events.published, std::vector<bool>{c.change_to});
    } else {
      EXPECT_TRUE(events.published.empty());
    }
    EXPECT_EQ(intercom_is_in_sync(instance), c.published ? c.change_to : c.in_sync_before);
  }
}

// Subscribers see the new state published before it is stored: during the callback the old
// state still reads back.
TEST(IntercomSyncState, PublishesBeforeStoring) {
  Intercom* instance = bare_intercom();
  struct Seen {
    Intercom* instance;
    bool state_during_callback = true;
  } seen{instance};
  qoro_test_run([&] {
    qoro_pubsub_subscribe(
        instance->pubsub,
        [](const void*, void* context) {
          auto* s = static_cast<Seen*>(context);
          s->state_during_callback = intercom_is_in_sync(s->instance);
        },
        &seen);
    intercom_publish_sync_state_change(instance, true);
  });
  EXPECT_FALSE(seen.state_during_callback);
  EXPECT_TRUE(intercom_is_in_sync(instance));
}

// Another thread's log lines never land inside the dump: it is written in one piece.
TEST(IntercomDump, StaysWholeWhileOtherThreadsLog) {
  IntercomFrame frame = make_frame(IntercomChannelCli, "\x01\x02\x03");
  std::string dump;
  qoro_test_take_log();
  qoro_test_run([&] { intercom_dump_frame(&frame); });
  dump = qoro_test_take_log();
  ASSERT_EQ(dump.size(), 29U + 1019 * 3 + 31 * 2 + 15);

  std::atomic<bool> stop{false};
  auto chatter = [](void* context) -> int32_t {
    auto* stop_flag = static_cast<std::atomic<bool>*>(context);
    while (!stop_flag->load()) {
      QORO_LOG_I("Nvm", "Init OK");
    }
    return 0;
  };
  std::string log;
  qoro_test_run([&] {
    QoroThread* thread = qoro_thread_alloc_ex("Chatter", 4096, chatter, &stop);
    qoro_thread_start(thread);
    for (int i = 0; i < 20; i++) {
      intercom_dump_frame(&frame);
    }
    stop = true;
    qoro_thread_join(thread);
    qoro_thread_free(thread);
  });
  log = qoro_test_take_log();
  size_t dumps = 0;
  for (size_t at = log.find("chan : 4"); at != std::string::npos;
       at = log.find("chan : 4", at + 1)) {
    EXPECT_EQ(log.compare(at, dump.size(), dump), 0) << log.substr(at, dump.size());
    dumps++;
  }
  EXPECT_EQ(dumps, 20U);
}

TEST(IntercomDump, WritesHeaderDataAndCheck) {
  IntercomFrame frame = make_frame(7, "");
  for (size_t i = 0; i < sizeof(frame.data); i++) {
    frame.data[i] = static_cast<uint8_t>(i);
  }
  frame.data_size = 1020;
  frame.check = 0xBEEF;
  std::string expected = "chan : 7\r\nsize : 1020\r\ndata : \r\n";
  for (size_t i = 0; i < sizeof(frame.data); i++) {
    if (i != 0 && i % 32 == 0) {
      expected += "\r\n";
    }
    char byte[4];
    snprintf(byte, sizeof(byte), "%02X ", static_cast<unsigned>(i & 0xFF));
    expected += byte;
  }
  expected += "\r\ncheck: 0xBEEF";
  qoro_test_take_log();
  qoro_test_run([&] { intercom_dump_frame(&frame); });
  EXPECT_EQ(qoro_test_take_log(), expected);
}

}  // namespace

namespace {

struct LinkEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;  // "sync 0" / "error <message>"
};

void record_link_event(const void* message, void* context) {
  const auto* event = static_cast<const IntercomEvent*>(message);
  auto* events = static_cast<LinkEvents*>(context);
  std::lock_guard<std::mutex> lock(events->mutex);
  events->seen.push_back(event->type == IntercomEventTypeError
                             ? std::string("error ") + event->message
                             : std::string("sync ") + (event->is_in_sync ? "1" : "0"));
  events->changed.notify_all();
}

// Plays the "IntercomSrv" thread of a link that is in sync with the token free: its loop runs
// the intercom's own custom events and timers. Custom event kKill makes `error` the link's error
// on that thread. Nothing here may reach the UART (there is none): a frame that the dead link
// sent would crash the test.
class DeadLinkLoop {
 public:
  static constexpr uint32_t kKill = 0x100;

  DeadLinkLoop(IntercomError error, bool sender_holds_token) : error_(error) {
    instance_ = bare_intercom();
    instance_->tx_semaphore = qoro_semaphore_alloc(1, sender_holds_token ? 0 : 1);
    instance_->is_initial_sync_done = true;
    instance_->is_in_sync = true;
    instance_->is_sync_line_armed = true;  // the pin belongs to no one in this test
    instance_->rx_frame = make_frame(IntercomChannelCli, "abc");
    instance_->rx_frame.check ^= 1;
    std::future<void> ready = ready_.get_future();
    // The thread stays: the dead link's timer repeats on it for the rest of the program.
    thread_ = qoro_thread_alloc_ex("IntercomSrv", 8192, body, this);
    qoro_thread_start(thread_);
    ready.wait();
  }

  Intercom* intercom() { return instance_; }
  void kill() { qoro_event_loop_set_custom_event(instance_->event_loop, kKill); }

 private:
  static int32_t body(void* context) {
    auto* self = static_cast<DeadLinkLoop*>(context);
    Intercom* instance = self->instance_;
    instance->event_loop = qoro_event_loop_alloc();
    instance->tx_timer = qoro_event_loop_timer_alloc(
        instance->event_loop, [](void*) {}, QoroEventLoopTimerTypeOnce, nullptr);
    instance->error_timer = qoro_event_loop_timer_alloc(
        instance->event_loop,
        [](void* context) {
          // The same as the intercom's own repeat, without waiting 5000 ms for it.
          (void)context;
        },
        QoroEventLoopTimerTypePeriodic,
        nullptr);
    qoro_event_loop_set_custom_event_callback(instance->event_loop, on_event, self);
    self->ready_.set_value();
    qoro_event_loop_run(instance->event_loop);
    return 0;
  }

  static void on_event(uint32_t events, void* context) {
    auto* self = static_cast<DeadLinkLoop*>(context);
    if ((events & kKill) != 0) {
      intercom_error_handler(self->error_, self->instance_);
    }
    intercom_custom_event_callback(events & ~kKill, self->instance_);
  }

  IntercomError error_;
  Intercom* instance_;
  QoroThread* thread_;
  std::promise<void> ready_;
};

// Waits for `count` hub events and returns them.
std::vector<std::string> wait_events(LinkEvents* events, size_t count) {
  std::unique_lock<std::mutex> lock(events->mutex);
  events->changed.wait_for(
      lock, std::chrono::seconds(10), [&] { return events->seen.size() >= count; });
  return events->seen;
}

// Waits until the log holds `text`; returns the whole log read so far.
std::string wait_log(const std::string& text) {
  std::string log;
  for (int i = 0; i < 1000 && log.find(text) == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log += qoro_test_take_log();
  }
  return log;
}

TEST(IntercomError, DeadLinkPublishesLossOfSyncThenItsErrorAndKeepsTheToken) {
  struct Case {
    IntercomError error;
    const char* message;
  };
  const Case kCases[] = {
      {IntercomErrorSync, "Externally requested sync failed"},
      {IntercomErrorFraming, "Corrupted frame received"},
      {IntercomErrorTransmit, "Other side has died"},
      {static_cast<IntercomError>(7), "Unknown error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    auto* loop = new DeadLinkLoop(c.error, false);  // outlives the test: the link stays dead
    Intercom* instance = loop->intercom();
    auto* events = new LinkEvents;
    qoro_test_run([&] { qoro_pubsub_subscribe(instance->pubsub, record_link_event, events); });
    qoro_test_take_log();
    loop->kill();
    std::vector<std::string> seen = wait_events(events, 2);
    ASSERT_GE(seen.size(), 2U);
    EXPECT_EQ(seen[0], "sync 0");
    EXPECT_EQ(seen[1], std::string("error ") + c.message);
    EXPECT_FALSE(intercom_is_in_sync(instance));
    std::string log = wait_log(c.message);
    EXPECT_NE(log.find(std::string("[E][IntercomSrv] \x1b[0m") + c.message + "\r\n"),
              std::string::npos)
        << log;
    // Nothing leaves a dead link: senders find no token.
    EXPECT_EQ(qoro_semaphore_get_count(instance->tx_semaphore), 0U);
  }
}

// A sender took the token just before the link died: its frame is dropped, not sent, and the
// token stays with the dead link.
TEST(IntercomError, AFrameBuiltAsTheLinkDiesIsDropped) {
  auto* loop = new DeadLinkLoop(IntercomErrorTransmit, true);
  Intercom* instance = loop->intercom();
  qoro_test_take_log();
  loop->kill();
  wait_log("Other side has died");
  instance->tx_frame = make_frame(IntercomChannelWifi, "late");
  qoro_event_loop_set_custom_event(instance->event_loop, IntercomCustomEventDataAvailable);
  std::string log = wait_log("Dropped frame for channel 1: the link is dead");
  EXPECT_NE(log.find("[W][IntercomSrv] \x1b[0mDropped frame for channel 1: the link is dead"),
            std::string::npos)
      << log;
  EXPECT_EQ(qoro_semaphore_get_count(instance->tx_semaphore), 0U);
}

// The transmit interrupt handed the token to the senders (the link was healthy when it looked)
// just as the link died: the FrameSent that follows takes it back, so nothing more is sent.
TEST(IntercomError, ATokenHandedOffAsTheLinkDiesComesBack) {
  auto* loop = new DeadLinkLoop(IntercomErrorTransmit, true);
  Intercom* instance = loop->intercom();
  instance->is_tx_in_flight = true;  // the frame holding the token is on the wire
  instance->tx_started = 1;
  qoro_test_take_log();
  loop->kill();
  wait_log("Other side has died");
  EXPECT_EQ(qoro_semaphore_get_count(instance->tx_semaphore), 0U);
  qoro_test_run([&] {
    // What the interrupt does when it completes the frame with hand-off allowed.
    __atomic_add_fetch(&instance->tx_completed, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&instance->is_token_handed_off, true, __ATOMIC_SEQ_CST);
    EXPECT_EQ(qoro_semaphore_release(instance->tx_semaphore), QoroStatusOk);
    qoro_event_loop_set_custom_event(instance->event_loop, IntercomCustomEventFrameSent);
  });
  for (int i = 0; i < 1000 && qoro_semaphore_get_count(instance->tx_semaphore) != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(qoro_semaphore_get_count(instance->tx_semaphore), 0U);
}

// The receive thread dumps a corrupted frame, keeps reception off, and the link dies of it on
// the "IntercomSrv" thread: dump first, then the message.
TEST(IntercomError, CorruptedFrameIsDumpedAndKillsTheLink) {
  auto* loop = new DeadLinkLoop(IntercomErrorFraming, false);
  Intercom* instance = loop->intercom();
  auto* events = new LinkEvents;
  qoro_test_run([&] { qoro_pubsub_subscribe(instance->pubsub, record_link_event, events); });
  qoro_test_take_log();
  bool keep_receiving = true;
  qoro_test_run([&] { keep_receiving = intercom_rx_dispatch(instance); });
  EXPECT_FALSE(keep_receiving);
  std::vector<std::string> seen = wait_events(events, 2);
  ASSERT_GE(seen.size(), 2U);
  EXPECT_EQ(seen[1], "error Corrupted frame received");
  std::string log = wait_log("Corrupted frame received");
  size_t dump = log.find("chan : 4\r\nsize : 3\r\n");
  ASSERT_NE(dump, std::string::npos) << log;
  EXPECT_LT(dump, log.find("Corrupted frame received"));
}

}  // namespace
// The host controller's end of the VYXEL host link: answers the co-processor's sync exchange
// (on its request pulse, or after our own request), counts 1024-byte frames from the last sync,
// delivers received frames per channel, sends data split into frames, and reports link state and
// errors.
//
// The host side only ever answers the sync exchange: it waits for the co-processor's first 0x55
// and then sends one 0x55 and one 0xAA. So none of its sync bytes can land inside a frame the
// co-processor is still receiving. A 0x55 where a frame would begin marks the co-processor's sync
// (a frame starts with its channel, which is below 16); while the frame boundary is unknown
// (before the first sync, after the co-processor restarted), a 0x55 followed by a short silence
// does.
//
// A dead co-processor link (the co-processor stopped after a corrupted frame, a frame it could not
// send for a second, or a failed re-sync) answers nothing until the host re-syncs it. The Link
// notices that by itself: a frame the co-processor holds back for `write_stall`, a re-sync of
// ours left unanswered, or a request a client reports unanswered (note_unanswered()). It then
// asks for re-syncs on its own, at once and then with a growing pause while they fail, and
// counts them (`LinkStats::auto_resyncs`).
//
// Ownership: the Link owns its transport. Threads: one receive thread, started by start(), runs
// every handler (frame and event handlers must not call resync() or wait for the link); a
// recovery thread, also started by start(), asks for the automatic re-syncs; send(), resync(),
// receive(), note_unanswered() and the queries may be called from any other thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "vyxel/link/frame.h"
#include "vyxel/link/transport.h"

namespace vyxel::link {

enum class LinkState {
  kOutOfSync,  // no frame moves
  kSyncing,    // a sync was requested or is being exchanged; senders wait
  kInSync,
};

const char* to_string(LinkState state);

struct LinkEvent {
  enum class Type {
    kPeerSyncRequest,  // the co-processor pulled the sync line (it restarted)
    kSyncStarted,      // the co-processor's leader arrived; the exchange runs
    kInSync,           // both ends count frames from here
    kSyncFailed,       // the exchange did not complete within a second
    kFrameError,       // a received frame failed its size or check: `message` says which
    kUnknownChannel,   // a valid frame for a channel of 16 or above: dropped
    kWireClosed,       // the transport is gone; the receive thread has ended
    kLinkDead,         // the co-processor seems to have stopped the link: `message` says why
    kAutoResync,       // the Link asks for a re-sync by itself: `message` says which attempt
  };
  Type type;
  std::string message;
};

const char* to_string(LinkEvent::Type type);

struct LinkOptions {
  // Longest time the co-processor's 0xAA may take after our answer.
  std::chrono::milliseconds step_timeout{1000};
  // Pause after a sync before our first frame, so the co-processor has restarted reception.
  std::chrono::milliseconds settle{100};
  // While the frame boundary is unknown: the silence after a 0x55 that marks it a leader.
  std::chrono::milliseconds leader_silence{3};
  // Pause between our last written byte leaving and our request pulse.
  std::chrono::milliseconds pulse_guard{5};
  // A frame the co-processor holds back this long (its reception is dead, say after a corrupted
  // frame) is cut off: the link is out of sync until the next re-sync.
  std::chrono::milliseconds write_stall{2000};
  // Re-sync by ourselves when the link looks dead. The first attempt goes at once; while they
  // fail, or when the link dies again soon after, the pause before the next one doubles from
  // `backoff_min` up to `backoff_max`. A link that stayed up for `backoff_reset` starts afresh.
  bool auto_resync = true;
  std::chrono::milliseconds resync_timeout{3000};
  std::chrono::milliseconds backoff_min{250};
  std::chrono::milliseconds backoff_max{8000};
  std::chrono::milliseconds backoff_reset{30000};
  // With nothing received for this long, check the link with a re-sync (0: never). A link that
  // only listens (a monitor) learns this way that the co-processor is gone.
  std::chrono::milliseconds idle_probe{0};
};

struct LinkStats {
  uint64_t frames_sent = 0;
  uint64_t frames_received = 0;
  uint64_t frame_errors = 0;
  uint64_t syncs = 0;
  uint64_t sync_failures = 0;
  uint64_t write_stalls = 0;  // frames cut off because the co-processor held them back
  uint64_t unanswered = 0;    // requests that clients reported unanswered
  uint64_t dead_links = 0;    // times the link looked dead (stall, unanswered request or re-sync)
  uint64_t auto_resyncs = 0;  // re-syncs the Link asked for by itself to revive a dead link
  uint64_t auto_resync_failures = 0;
  uint64_t probes = 0;  // re-syncs that checked an idle link (LinkOptions::idle_probe)
};

// "sent 12 received 30 frame-errors 0 syncs 3 sync-failures 0 write-stalls 0 unanswered 1
// dead-links 1 auto-resyncs 1 auto-resync-failures 0 probes 0"
std::string describe(const LinkStats& stats);

class Link {
 public:
  using FrameHandler = std::function<void(const Frame& frame)>;
  using EventHandler = std::function<void(const LinkEvent& event)>;

  explicit Link(std::unique_ptr<Transport> transport, LinkOptions options = {});
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Handlers run on the receive thread. A frame goes to its channel's handler, else to the frame
  // handler, else into the queue that receive() reads. Setting a handler from another thread
  // waits until no handler runs any more, so the old one is never called after this returns and
  // what it uses may go.
  void set_channel_handler(uint8_t channel, FrameHandler handler);
  void set_frame_handler(FrameHandler handler);
  void set_event_handler(EventHandler handler);

  // Starts the receive thread (once).
  void start();

  // Returns true once the link is in sync (and the post-sync pause is over), false on time-out.
  bool wait_in_sync(std::chrono::milliseconds timeout);

  // Asks the co-processor for a re-sync (waiting for our frame in progress to leave first) and
  // waits for the exchange. Returns true when the link is in sync again within `timeout`.
  bool resync(std::chrono::milliseconds timeout);

  // Sends `data` on `channel` in frames of at most 1019 bytes (one empty frame for no data),
  // waiting for the link at most `timeout` in total. Returns the bytes handed to the wire: all of
  // them, or fewer on time-out or a closed wire. A frame that has begun to leave is finished
  // whatever `timeout` says, unless the co-processor holds it back for `write_stall`: then it is
  // cut off and the link is out of sync until a re-sync.
  size_t send(uint8_t channel, std::span<const uint8_t> data, std::chrono::milliseconds timeout);

  // Sends one ready-made wire frame as it is (also broken ones, for tests). Returns false on
  // time-out or a closed wire.
  bool send_wire_frame(const WireFrame& wire, std::chrono::milliseconds timeout);

  // A client's request got no answer within its time-out (`what` names it, for the event): the
  // co-processor may have stopped the link, so the Link re-syncs (see LinkOptions::auto_resync).
  void note_unanswered(const std::string& what);

  // Sets LinkOptions::idle_probe (0: no probes); may be called at any time.
  void set_idle_probe(std::chrono::milliseconds idle_probe);

  // Returns the oldest frame that no handler took, waiting at most `timeout`.
  std::optional<Frame> receive(std::chrono::milliseconds timeout);

  LinkState state() const;
  LinkStats stats() const;
  Transport& transport() { return *transport_; }

 private:
  class Reader;

  void receive_loop();
  void recovery_loop();
  // With mutex_ held: the link looks dead for `why`; the recovery thread takes it from here.
  void looks_dead_locked(std::string why);
  // With mutex_ held: an event for the receive thread to hand to the event handler.
  void post_event_locked(LinkEvent::Type type, std::string message);
  void emit_posted_events();
  bool exchange(Reader& reader);
  void deliver(const WireFrame& wire);
  void emit(LinkEvent::Type type, std::string message = {});
  std::unique_lock<std::mutex> handlers_quiet();
  bool wait_sendable(std::unique_lock<std::mutex>& lock,
                     std::chrono::steady_clock::time_point deadline);
  bool write_frame(const uint8_t* wire, std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<Transport> transport_;
  LinkOptions options_;
  std::thread thread_;
  std::thread recovery_thread_;
  bool started_ = false;

  mutable std::mutex mutex_;  // state, handlers, queue, stats
  std::condition_variable changed_;
  LinkState state_ = LinkState::kOutOfSync;
  std::chrono::steady_clock::time_point sendable_at_{};
  uint64_t generation_ = 0;  // completed exchanges (successful or not)
  bool last_sync_ok_ = false;
  bool stop_ = false;
  bool closed_ = false;
  bool peer_request_ = false;
  bool lose_alignment_ = false;
  FrameHandler channel_handlers_[kChannelCount];
  FrameHandler frame_handler_;
  EventHandler event_handler_;
  std::deque<Frame> inbox_;
  LinkStats stats_;
  bool recovery_wanted_ = false;
  std::string dead_reason_;
  bool recovering_ = false;  // dead until a sync succeeds
  std::deque<LinkEvent> posted_events_;
  std::chrono::steady_clock::time_point last_heard_{};  // last frame or sync

  std::mutex handler_mutex_;  // held while a handler runs
  std::mutex write_mutex_;    // one writer on the wire at a time
  std::mutex resync_mutex_;   // one resync at a time
};

}  // namespace vyxel::link

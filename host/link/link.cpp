/*
 * Runs the host side of the framed UART link over a Transport. A receive thread finds where frames
 * begin, answers the co-processor's lone 0x55 with 0x55 0xAA, and hands each decoded frame to its
 * channel's handler, else the catch-all frame handler, else the inbox read by receive(). A
 * recovery thread re-syncs when something has called the link dead, or probes it after an idle
 * spell. Senders go through write_frame, which waits for kInSync and the settle time and then
 * writes one whole frame under write_mutex_; resync drains, pulses the sync line and waits for the
 * receive thread's exchange to bump generation_. mutex_ guards the shared state, and
 * handler_mutex_ is held while a handler runs; events raised under mutex_ are queued and emitted
 * later without it.
 */
#include "vyxel/link/link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vyxel::link {

namespace {

// The sync bytes: a lone 0x55 from the co-processor opens an exchange, the host answers 0x55 0xAA,
// and the exchange succeeds when an 0xAA comes back.
constexpr uint8_t kLeaderStep1 = 0x55;
constexpr uint8_t kLeaderStep2 = 0xAA;
// The receive thread's longest read wait, so stop_, peer requests and queued events are noticed
// within about 50 ms even on a silent wire.
constexpr std::chrono::milliseconds kPoll{50};

using Clock = std::chrono::steady_clock;

// Clamped at zero so a passed deadline gives a zero wait rather than a negative one.
std::chrono::milliseconds until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

const char* to_string(LinkState state) {
  switch (state) {
    case LinkState::kOutOfSync:
      return "out of sync";
    case LinkState::kSyncing:
      return "syncing";
    case LinkState::kInSync:
      return "in sync";
  }
  return "?";
}

const char* to_string(LinkEvent::Type type) {
  switch (type) {
    case LinkEvent::Type::kPeerSyncRequest:
      return "peer-sync-request";
    case LinkEvent::Type::kSyncStarted:
      return "sync-started";
    case LinkEvent::Type::kInSync:
      return "in-sync";
    case LinkEvent::Type::kSyncFailed:
      return "sync-failed";
    case LinkEvent::Type::kFrameError:
      return "frame-error";
    case LinkEvent::Type::kUnknownChannel:
      return "unknown-channel";
    case LinkEvent::Type::kWireClosed:
      return "wire-closed";
    case LinkEvent::Type::kLinkDead:
      return "link-dead";
    case LinkEvent::Type::kAutoResync:
      return "auto-resync";
  }
  return "?";
}

std::string describe(const LinkStats& stats) {
  return "sent " + std::to_string(stats.frames_sent) + " received " +
         std::to_string(stats.frames_received) + " frame-errors " +
         std::to_string(stats.frame_errors) + " syncs " + std::to_string(stats.syncs) +
         " sync-failures " + std::to_string(stats.sync_failures) + " write-stalls " +
         std::to_string(stats.write_stalls) + " unanswered " + std::to_string(stats.unanswered) +
         " dead-links " + std::to_string(stats.dead_links) + " auto-resyncs " +
         std::to_string(stats.auto_resyncs) + " auto-resync-failures " +
         std::to_string(stats.auto_resync_failures) + " probes " + std::to_string(stats.probes);
}

// Buffered bytes from the transport, for the receive thread.
class Link::Reader {
 public:
  // Holds up to 4096 bytes from one transport read, so a single read may hold several frames, or a
  // frame and the start of the next.
  explicit Reader(Transport& transport) : transport_(transport) {}

  // Makes at least one byte available, waiting at most `timeout`. Returns 1 when a byte is
  // there, 0 on time-out, -1 when the wire is closed.
  int fill(std::chrono::milliseconds timeout) {
    // Unread bytes count as available without touching the transport, so fill never discards them.
    if (start_ < end_) {
      return 1;
    }
    long n = transport_.read(buffer_, sizeof(buffer_), timeout);
    if (n < 0) {
      return -1;
    }
    start_ = 0;
    end_ = static_cast<size_t>(n);
    return n > 0 ? 1 : 0;
  }

  size_t buffered() const { return end_ - start_; }
  // Only valid after fill returned 1 or buffered() is above zero.
  uint8_t take() { return buffer_[start_++]; }

  // Moves up to `size` buffered bytes to `out`; returns the count.
  size_t take(uint8_t* out, size_t size) {
    size_t n = std::min(size, buffered());
    std::memcpy(out, buffer_ + start_, n);
    start_ += n;
    return n;
  }

 private:
  Transport& transport_;
  uint8_t buffer_[4096];
  size_t start_ = 0;
  size_t end_ = 0;
};

Link::Link(std::unique_ptr<Transport> transport, LinkOptions options)
    : transport_(std::move(transport)), options_(options) {
  // The transport's handler must return quickly, so it only sets a flag; the receive thread acts
  // on it on its next pass.
  transport_->set_sync_request_handler([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    peer_request_ = true;
  });
}

// stop_ first so both loops exit. The handler is cleared before close so a late pulse no longer
// reaches this object, and close makes the blocked read return -1, ending receive_loop before the
// joins.
Link::~Link() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  transport_->set_sync_request_handler(nullptr);
  transport_->close();
  if (thread_.joinable()) {
    thread_.join();
  }
  if (recovery_thread_.joinable()) {
    recovery_thread_.join();
  }
}

// Waits until no handler runs (unless called by a handler, on the receive thread).
std::unique_lock<std::mutex> Link::handlers_quiet() {
  // A handler that replaces handlers runs on the receive thread with handler_mutex_ already held;
  // locking it again would deadlock, so it gets an empty lock. Lock order everywhere is
  // handler_mutex_, then mutex_.
  if (std::this_thread::get_id() == thread_.get_id()) {
    return {};
  }
  return std::unique_lock<std::mutex>(handler_mutex_);
}

void Link::set_channel_handler(uint8_t channel, FrameHandler handler) {
  std::unique_lock<std::mutex> quiet = handlers_quiet();
  std::lock_guard<std::mutex> lock(mutex_);
  // The modulo keeps an out-of-range channel inside the table, wrapping around instead of writing
  // past it.
  channel_handlers_[channel % kChannelCount] = std::move(handler);
}

void Link::set_frame_handler(FrameHandler handler) {
  std::unique_lock<std::mutex> quiet = handlers_quiet();
  std::lock_guard<std::mutex> lock(mutex_);
  frame_handler_ = std::move(handler);
}

void Link::set_event_handler(EventHandler handler) {
  std::unique_lock<std::mutex> quiet = handlers_quiet();
  std::lock_guard<std::mutex> lock(mutex_);
  event_handler_ = std::move(handler);
}

void Link::start() {
  if (started_) {
    return;
  }
  started_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The idle probe counts from start, not from the clock's epoch.
    last_heard_ = Clock::now();
  }
  thread_ = std::thread([this] { receive_loop(); });
  recovery_thread_ = std::thread([this] { recovery_loop(); });
}

void Link::post_event_locked(LinkEvent::Type type, std::string message) {
  // Callers hold mutex_, and emit takes handler_mutex_ before mutex_, so events raised here are
  // queued and sent later by the receive thread.
  posted_events_.push_back(LinkEvent{type, std::move(message)});
}

// Each event is popped under mutex_ and emitted with it released, so a handler may call Link
// methods that lock mutex_.
void Link::emit_posted_events() {
  for (;;) {
    LinkEvent event;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (posted_events_.empty()) {
        return;
      }
      event = std::move(posted_events_.front());
      posted_events_.pop_front();
    }
    emit(event.type, std::move(event.message));
  }
}

void Link::looks_dead_locked(std::string why) {
  // Only the first report of a dead spell is counted and posts kLinkDead; recovering_ is cleared
  // by a successful exchange. Later reports still update the reason and re-arm recovery.
  if (!recovering_) {
    recovering_ = true;
    stats_.dead_links++;
    post_event_locked(LinkEvent::Type::kLinkDead, why);
  }
  dead_reason_ = std::move(why);
  recovery_wanted_ = options_.auto_resync;
  changed_.notify_all();
}

void Link::note_unanswered(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  stats_.unanswered++;
  looks_dead_locked("request unanswered: " + what);
}

void Link::set_idle_probe(std::chrono::milliseconds idle_probe) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.idle_probe = idle_probe;
  changed_.notify_all();
}

void Link::recovery_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::chrono::milliseconds pause{0};
  Clock::time_point last_attempt{};
  unsigned attempt = 0;
  for (;;) {
    bool probe = false;
    while (!recovery_wanted_) {
      if (stop_ || closed_) {
        return;
      }
      // Probing only while in sync; each received frame moves last_heard_, and so the due time,
      // forward.
      if (options_.idle_probe.count() > 0 && state_ == LinkState::kInSync) {
        const Clock::time_point due = last_heard_ + options_.idle_probe;
        if (Clock::now() >= due) {
          probe = true;
          break;
        }
        changed_.wait_until(lock, due);
        continue;
      }
      changed_.wait(lock);
    }
    if (stop_ || closed_) {
      return;
    }
    // A probe is a plain resync: no back-off pause, no attempt number and no auto-resync count.
    if (probe) {
      stats_.probes++;
    } else {
      if (last_attempt != Clock::time_point{} &&
          Clock::now() - last_attempt >= options_.backoff_reset) {
        pause = std::chrono::milliseconds(0);
      }
      if (pause.count() > 0 &&
          changed_.wait_for(lock, pause, [this] { return stop_ || closed_; })) {
        return;
      }
      recovery_wanted_ = false;
      attempt++;
      stats_.auto_resyncs++;
      post_event_locked(LinkEvent::Type::kAutoResync,
                        "attempt " + std::to_string(attempt) + " (" + dead_reason_ + ")");
    }
    // resync waits for the receive thread's exchange, which needs mutex_, so the lock is released
    // around it.
    lock.unlock();
    const bool ok = resync(options_.resync_timeout);
    lock.lock();
    if (probe) {
      // An unanswered probe made the link look dead (resync() saw to that).
      last_heard_ = Clock::now();
      continue;
    }
    last_attempt = Clock::now();
    // Pauses go 0, backoff_min, then doubling up to backoff_max; with 100 ms and 800 ms: 0, 100,
    // 200, 400, 800, 800. Success resets the attempt number but not the pause.
    pause = pause.count() == 0 ? options_.backoff_min : std::min(pause * 2, options_.backoff_max);
    if (ok) {
      attempt = 0;
    } else {
      stats_.auto_resync_failures++;
    }
  }
}

LinkState Link::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

LinkStats Link::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

// The handler is copied under mutex_ and called outside it, with handler_mutex_ held so a setter
// waits until it returns.
void Link::emit(LinkEvent::Type type, std::string message) {
  std::lock_guard<std::mutex> running(handler_mutex_);
  EventHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = event_handler_;
  }
  if (handler) {
    handler(LinkEvent{type, std::move(message)});
  }
}

// True only when in sync and the settle time after the sync has passed; false when closed,
// stopping, or at the deadline. When out of sync it waits for any change; a wake at the deadline
// with the state already kInSync loops once more to check the settle time.
bool Link::wait_sendable(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  for (;;) {
    if (closed_ || stop_) {
      return false;
    }
    if (state_ == LinkState::kInSync) {
      auto now = Clock::now();
      if (now >= sendable_at_) {
        return true;
      }
      if (now >= deadline) {
        return false;
      }
      // Wakes at whichever comes first, the caller's deadline or the end of the settle time.
      changed_.wait_until(lock, std::min(deadline, sendable_at_));
      continue;
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
        state_ != LinkState::kInSync) {
      return false;
    }
  }
}

bool Link::wait_in_sync(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return wait_sendable(lock, Clock::now() + timeout);
}

bool Link::write_frame(const uint8_t* wire, Clock::time_point deadline) {
  // The write lock first, then the state: a resync that changed the state before we got the
  // lock keeps this frame back; one that changes it later waits for this frame to leave.
  std::unique_lock<std::mutex> write_lock(write_mutex_, std::defer_lock);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!wait_sendable(lock, deadline)) {
        return false;
      }
    }
    write_lock.lock();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Rechecked under the write lock: a resync may have changed the state between the wait and
      // taking the lock.
      if (state_ == LinkState::kInSync && Clock::now() >= sendable_at_) {
        break;
      }
    }
    write_lock.unlock();
  }
  // The stall limit is separate from the caller's deadline, so even a caller with a long timeout
  // sees a stalled wire after write_stall.
  const Clock::time_point stall_deadline = Clock::now() + options_.write_stall;
  const size_t written = transport_->write(wire, kFrameSize, stall_deadline);
  std::lock_guard<std::mutex> lock(mutex_);
  if (written == kFrameSize) {
    stats_.frames_sent++;
    return true;
  }
  // Zero bytes written before the stall limit means the wire is closed or broken; nothing partial
  // went out, so the alignment is kept.
  if (written > 0 || Clock::now() >= stall_deadline) {
    // The co-processor counts a partial frame: where frames begin is lost on both sides, and
    // senders wait for the re-sync that realigns them.
    stats_.write_stalls++;
    state_ = LinkState::kOutOfSync;
    lose_alignment_ = true;
    changed_.notify_all();
    looks_dead_locked("a frame held back for " + std::to_string(options_.write_stall.count()) +
                      " ms");
  }
  return false;
}

size_t Link::send(uint8_t channel,
                  std::span<const uint8_t> data,
                  std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  size_t sent = 0;
  do {
    // Data is split into frames of at most kMaxPayload bytes; empty data still sends one empty
    // frame, because the loop body runs once. The result counts only bytes of frames fully
    // written.
    size_t chunk = std::min(data.size() - sent, kMaxPayload);
    WireFrame wire = encode_frame(channel, data.subspan(sent, chunk));
    if (!write_frame(wire.data(), deadline)) {
      return sent;
    }
    sent += chunk;
  } while (sent < data.size());
  return sent;
}

bool Link::send_wire_frame(const WireFrame& wire, std::chrono::milliseconds timeout) {
  return write_frame(wire.data(), Clock::now() + timeout);
}

std::optional<Frame> Link::receive(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The inbox only holds frames with no handler. A close wakes the wait, and an empty inbox then
  // gives nullopt.
  if (!changed_.wait_for(lock, timeout, [this] { return !inbox_.empty() || closed_; }) ||
      inbox_.empty()) {
    return std::nullopt;
  }
  Frame frame = std::move(inbox_.front());
  inbox_.pop_front();
  return frame;
}

bool Link::resync(std::chrono::milliseconds timeout) {
  // One resync at a time; a second caller waits for the first to finish.
  std::lock_guard<std::mutex> resync_lock(resync_mutex_);
  Clock::time_point deadline = Clock::now() + timeout;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      return false;
    }
    generation = generation_;
    // kSyncing makes wait_sendable hold new frames back from here on.
    state_ = LinkState::kSyncing;
  }
  {
    // Our frame in progress leaves completely before the request.
    std::lock_guard<std::mutex> write_lock(write_mutex_);
    transport_->drain();
  }
  // The pulse_guard pause after the drain separates the last frame from the pulse on the wire.
  std::this_thread::sleep_for(options_.pulse_guard);
  transport_->pulse_sync_line();
  std::unique_lock<std::mutex> lock(mutex_);
  bool done =
      changed_.wait_until(lock, deadline, [&] { return generation_ != generation || closed_; });
  if (done && !closed_) {
    if (!last_sync_ok_) {
      looks_dead_locked("re-sync failed");
    }
    return last_sync_ok_;
  }
  // The generation check keeps a sync that finished at the deadline from being reported as lost.
  if (state_ == LinkState::kSyncing && generation_ == generation) {
    // No answer: where frames begin is unknown from here on.
    state_ = LinkState::kOutOfSync;
    lose_alignment_ = true;
    changed_.notify_all();
  }
  if (!closed_) {
    looks_dead_locked("re-sync unanswered");
  }
  return false;
}

// Runs on the receive thread after a leader byte. The answer is written under write_mutex_ so it
// cannot land inside a frame being sent; then bytes are read until an 0xAA or until step_timeout
// passes.
bool Link::exchange(Reader& reader) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = LinkState::kSyncing;
  }
  emit(LinkEvent::Type::kSyncStarted);
  bool written;
  {
    std::lock_guard<std::mutex> write_lock(write_mutex_);
    const uint8_t answer[] = {kLeaderStep1, kLeaderStep2};
    written = transport_->write(answer, sizeof(answer), Clock::now() + options_.step_timeout) ==
              sizeof(answer);
  }
  bool ok = false;
  Clock::time_point deadline = Clock::now() + options_.step_timeout;
  while (written && !ok) {
    int r = reader.fill(until(deadline));
    if (r <= 0) {
      break;
    }
    // Other bytes (the co-processor's 0x55 still on their way) are dropped.
    ok = reader.take() == kLeaderStep2;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation_++;
    last_sync_ok_ = ok;
    if (ok) {
      state_ = LinkState::kInSync;
      // Senders wait settle more after the sync before their first frame.
      sendable_at_ = Clock::now() + options_.settle;
      stats_.syncs++;
      // A request pulse seen before or during this exchange is answered by it.
      peer_request_ = false;
      lose_alignment_ = false;
      recovering_ = false;
      last_heard_ = Clock::now();
    } else {
      state_ = LinkState::kOutOfSync;
      stats_.sync_failures++;
    }
    changed_.notify_all();
  }
  emit(ok ? LinkEvent::Type::kInSync : LinkEvent::Type::kSyncFailed);
  return ok;
}

void Link::deliver(const WireFrame& wire) {
  DecodeResult result = decode_frame(wire);
  if (result.status != DecodeStatus::kOk) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stats_.frame_errors++;
    }
    // snprintf truncates at 96 bytes rather than overflowing.
    char message[96];
    snprintf(message,
             sizeof(message),
             "%s: channel %u, size %u, check 0x%04X",
             result.status == DecodeStatus::kSizeTooLarge ? "size too large" : "bad check",
             result.frame.channel,
             result.data_size,
             result.check);
    emit(LinkEvent::Type::kFrameError, message);
    return;
  }
  if (result.frame.channel >= kChannelCount) {
    emit(LinkEvent::Type::kUnknownChannel,
         "channel " + std::to_string(result.frame.channel) + ", size " +
             std::to_string(result.data_size));
    return;
  }
  // From choosing the handler until it returns: a handler being replaced is not running.
  std::lock_guard<std::mutex> running(handler_mutex_);
  FrameHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.frames_received++;
    last_heard_ = Clock::now();
    handler = channel_handlers_[result.frame.channel];
    // Order of choice: the channel's handler, then the catch-all frame handler, then the inbox.
    if (!handler) {
      handler = frame_handler_;
    }
    if (!handler) {
      inbox_.push_back(std::move(result.frame));
      changed_.notify_all();
      return;
    }
  }
  handler(result.frame);
}

void Link::receive_loop() {
  Reader reader(*transport_);
  WireFrame wire{};
  size_t position = 0;
  bool aligned = false;
  for (;;) {
    bool peer_request;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) {
        break;
      }
      peer_request = peer_request_;
      peer_request_ = false;
      // A peer request or lost alignment drops any partial frame and goes back to hunting for a
      // leader; leaving kInSync makes senders wait.
      if (peer_request || lose_alignment_) {
        lose_alignment_ = false;
        aligned = false;
        position = 0;
        if (state_ == LinkState::kInSync) {
          state_ = LinkState::kOutOfSync;
          changed_.notify_all();
        }
      }
    }
    if (peer_request) {
      emit(LinkEvent::Type::kPeerSyncRequest);
    }
    emit_posted_events();
    int r = reader.fill(kPoll);
    if (r < 0) {
      break;
    }
    if (r == 0) {
      continue;
    }
    // Inside a frame the rest is copied in bulk; the frame is delivered once 284 bytes are in.
    if (aligned && position > 0) {
      position += reader.take(wire.data() + position, kFrameSize - position);
      if (position == kFrameSize) {
        position = 0;
        deliver(wire);
      }
      continue;
    }
    uint8_t byte = reader.take();
    if (aligned) {
      // At a frame boundary a 0x55 is taken as the leader of a new sync, not as a frame's first
      // byte.
      if (byte == kLeaderStep1) {
        aligned = exchange(reader);
        continue;
      }
      wire[0] = byte;
      position = 1;
      continue;
    }
    // A 0x55 with bytes already buffered behind it cannot be a lone leader, so it is skipped.
    if (byte != kLeaderStep1 || reader.buffered() > 0) {
      continue;
    }
    // Boundary unknown: the 0x55 is the co-processor's leader only if silence follows.
    r = reader.fill(options_.leader_silence);
    if (r < 0) {
      break;
    }
    // Bytes after the 0x55 leave the loop unaligned; the next pass looks at them.
    if (r == 0) {
      aligned = exchange(reader);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Waiters wake to a closed link; a destructor stop returns without kWireClosed.
    closed_ = true;
    state_ = LinkState::kOutOfSync;
    changed_.notify_all();
    if (stop_) {
      return;
    }
  }
  emit(LinkEvent::Type::kWireClosed);
}

}  // namespace vyxel::link

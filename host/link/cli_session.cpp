/*
 * Runs a remote command-line session over the link's CLI channel: the constructor registers
 * on_frame for that channel and the destructor removes it. Every message starts with one byte
 * whose top two bits give the type (spawn, disconnect, data); for outgoing data its low six bits
 * give the key count. Incoming data is appended to output_ and disconnects are counted, both under
 * mutex_, and changed_ wakes the wait_ methods, whose predicates re-read that state. Optional
 * handlers receive each piece of output and each disconnect as it arrives.
 */
#include "vyxel/link/cli_session.h"

#include <algorithm>
#include <vector>

namespace vyxel::link {

namespace {

constexpr uint8_t kTypeSpawn = 0;
constexpr uint8_t kTypeDisconnect = 1;
constexpr uint8_t kTypeData = 2;
// The low six bits of the first byte hold the key count, so one data message carries at most 63
// keys.
constexpr size_t kMaxMessagePayload = 63;

}  // namespace

CliSession::CliSession(Link& link) : link_(link) {
  // The lambda captures this, so the session must outlive its registration; the destructor's reset
  // to nullptr ends it.
  link_.set_channel_handler(kChannelCli, [this](const Frame& frame) { on_frame(frame); });
}

CliSession::~CliSession() { link_.set_channel_handler(kChannelCli, nullptr); }

void CliSession::set_output_handler(OutputHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  output_handler_ = std::move(handler);
}

void CliSession::set_disconnect_handler(DisconnectHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  disconnect_handler_ = std::move(handler);
}

bool CliSession::spawn(std::chrono::milliseconds timeout) {
  // Spawn is type 0 with nothing else, so the message is the single byte 0, and success means
  // exactly that one byte went out.
  const uint8_t message[] = {kTypeSpawn << 6};
  return link_.send(kChannelCli, message, timeout) == sizeof(message);
}

bool CliSession::disconnect(std::chrono::milliseconds timeout) {
  // Type 1 shifted into the top bits gives the single byte 0x40.
  const uint8_t message[] = {kTypeDisconnect << 6};
  return link_.send(kChannelCli, message, timeout) == sizeof(message);
}

bool CliSession::type(std::string_view keys,
                      std::chrono::milliseconds timeout,
                      size_t per_message) {
  // A value of 0 becomes 1 and a value of 100 becomes 63, so each chunk fits the six-bit count.
  per_message = std::clamp<size_t>(per_message, 1, kMaxMessagePayload);
  // One deadline covers all chunks, so timeout bounds the whole call rather than each message.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (size_t at = 0; at < keys.size(); at += per_message) {
    const size_t n = std::min(per_message, keys.size() - at);
    std::vector<uint8_t> message;
    // Example: 100 keys at 63 per message give chunks of 63 and 37 keys, with header bytes 0x80|63
    // = 0xBF and 0x80|37 = 0xA5.
    message.push_back(static_cast<uint8_t>((kTypeData << 6) | n));
    message.insert(message.end(), keys.begin() + at, keys.begin() + at + n);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed or a send comes up short, the remaining keys are not sent;
    // chunks already sent stay sent.
    if (left.count() <= 0 || link_.send(kChannelCli, message, left) != message.size()) {
      return false;
    }
  }
  return true;
}

void CliSession::on_frame(const Frame& frame) {
  if (frame.data.empty()) {
    return;
  }
  // For incoming data the payload is every byte after the first, and the low six bits are not
  // read.
  const uint8_t type = frame.data[0] >> 6;
  OutputHandler output_handler;
  DisconnectHandler disconnect_handler;
  std::string_view payload;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (type == kTypeDisconnect) {
      disconnects_++;
      // Handlers are copied under the lock and called after it is released, so a handler may call
      // output() or other locking methods without deadlocking on the non-recursive mutex_.
      disconnect_handler = disconnect_handler_;
    } else if (type == kTypeData) {
      payload = std::string_view(reinterpret_cast<const char*>(frame.data.data()) + 1,
                                 frame.data.size() - 1);
      output_.append(payload);
      output_handler = output_handler_;
    }
  }
  // Waiters are woken for every non-empty frame, including other types; their predicates simply
  // recheck.
  changed_.notify_all();
  // A data message with no bytes after its header adds nothing and is not forwarded.
  if (output_handler && !payload.empty()) {
    output_handler(payload);
  }
  if (disconnect_handler) {
    disconnect_handler();
  }
}

bool CliSession::wait_for(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before any waiting, so text already in output_ returns true at once;
  // text removed by take_output no longer counts.
  return changed_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos; });
}

// Caller must hold mutex_. The prompt test passes when the output ends with ">: " and contains a
// "\r\n" somewhere.
bool CliSession::at_prompt_locked() const {
  return output_.size() >= 3 && output_.compare(output_.size() - 3, 3, ">: ") == 0 &&
         output_.rfind("\r\n") != std::string::npos;
}

bool CliSession::at_prompt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return at_prompt_locked();
}

bool CliSession::wait_prompt(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return at_prompt_locked(); });
}

bool CliSession::wait_disconnects(unsigned count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // disconnects_ counts every disconnect since construction, so count is a running total, not an
  // increment.
  return changed_.wait_for(lock, timeout, [&] { return disconnects_ >= count; });
}

std::string CliSession::output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

std::string CliSession::take_output() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string taken;
  // The swap leaves output_ empty, so later waits see only new output.
  taken.swap(output_);
  return taken;
}

unsigned CliSession::disconnects() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return disconnects_;
}

std::string terminal_to_lines(std::string_view text) {
  std::string lines;
  for (size_t i = 0; i < text.size(); i++) {
    // Only a \r directly before \n is dropped: "a\r\nb\r" becomes "a\nb\r".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    }
    lines += text[i];
  }
  return lines;
}

}  // namespace vyxel::link

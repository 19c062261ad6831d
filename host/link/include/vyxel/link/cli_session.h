// A command-line session on the co-processor's shell (channel 4). Each frame carries one message:
// a status byte (bits 7..6 the type: 0 Spawn, 1 Disconnect, 2 Data; bits 5..0 the payload length)
// and up to 63 terminal bytes. The host opens a session with Spawn, types with Data and may end
// it with Disconnect; the co-processor answers with Data (the shell's output) and sends Disconnect
// when the shell ends on its own.
//
// CliSession takes channel 4 of a Link (its handler) for as long as it lives: end one session
// object before making the next. It keeps everything
// the shell printed since the last take_output(), and the number of Disconnects received. An
// output handler, if set, sees each Data payload as it arrives (on the link's receive thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "vyxel/link/link.h"

namespace vyxel::link {

class CliSession {
 public:
  using OutputHandler = std::function<void(std::string_view bytes)>;
  using DisconnectHandler = std::function<void()>;

  explicit CliSession(Link& link);
  ~CliSession();
  CliSession(const CliSession&) = delete;
  CliSession& operator=(const CliSession&) = delete;

  // Handlers run on the link's receive thread; set them before spawn().
  void set_output_handler(OutputHandler handler);
  void set_disconnect_handler(DisconnectHandler handler);

  // Each returns false when the link did not take the whole message within `timeout`.
  bool spawn(std::chrono::milliseconds timeout);
  bool disconnect(std::chrono::milliseconds timeout);
  // Sends `keys` as Data messages of at most `per_message` (1..63) bytes each.
  bool type(std::string_view keys, std::chrono::milliseconds timeout, size_t per_message = 63);

  // Waits until the output kept so far contains `text`; false on time-out.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout);
  // Waits until the output ends in a prompt: text ending in ">: " after a line end.
  bool wait_prompt(std::chrono::milliseconds timeout);
  // Waits until `count` Disconnects have arrived in all.
  bool wait_disconnects(unsigned count, std::chrono::milliseconds timeout);

  std::string output() const;    // kept output
  std::string take_output();     // kept output, then forgets it
  unsigned disconnects() const;  // Disconnects received so far
  bool at_prompt() const;

 private:
  void on_frame(const Frame& frame);
  bool at_prompt_locked() const;

  Link& link_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  unsigned disconnects_ = 0;
  OutputHandler output_handler_;
  DisconnectHandler disconnect_handler_;
};

// Turns a terminal's "\r\n" line ends into "\n".
std::string terminal_to_lines(std::string_view text);

}  // namespace vyxel::link

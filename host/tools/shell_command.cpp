// vyxel-host shell: command-line sessions on the co-processor's shell (channel 4).
//   shell -c LINE [-c LINE ...]  run command lines in a session, print what they print
//   (no -c, standard input not a terminal: the lines of standard input, the same way)
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_tool.h"

namespace {

using vyxel::host::Context;
using vyxel::link::Frame;
using vyxel::link::Link;

// A command-line session on channel 4, driven line by line for scripts.
class ScriptSession {
 public:
  explicit ScriptSession(Link& link) : link_(link) {
    link_.set_channel_handler(kChannelCli, [this](const Frame& frame) { on_frame(frame); });
  }

  bool open(std::chrono::milliseconds timeout) {
    const uint8_t spawn[] = {0x00};
    return link_.send(kChannelCli, spawn, timeout) == 1 && wait_prompt(timeout);
  }

  // Types `line`, waits for the next prompt and returns what the command printed (without the
  // echo of the line and without the prompt), or nullopt on a time-out or a closed session.
  std::optional<std::string> run(const std::string& line, std::chrono::milliseconds timeout) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      output_.clear();
    }
    std::string typed = line + "\r";
    for (size_t at = 0; at < typed.size(); at += 63) {
      std::vector<uint8_t> message;
      size_t n = std::min<size_t>(63, typed.size() - at);
      message.push_back(static_cast<uint8_t>(0x80 | n));
      message.insert(message.end(), typed.begin() + at, typed.begin() + at + n);
      if (link_.send(kChannelCli, message, timeout) != message.size()) {
        return std::nullopt;
      }
    }
    if (!wait_prompt(timeout)) {
      return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text = output_;
    // The echo of the typed line and its line end come first; "\r\n" + prompt come last.
    size_t start = text.find("\r\n");
    start = start == std::string::npos ? 0 : start + 2;
    size_t end = text.rfind("\r\n");
    if (end == std::string::npos || end < start) {
      end = start;
    }
    std::string printed = text.substr(start, end - start);
    if (printed.size() >= 2 && printed.compare(printed.size() - 2, 2, "\r\n") == 0) {
      printed.resize(printed.size() - 2);
    }
    // Terminal line ends become the script's.
    std::string lines;
    for (size_t i = 0; i < printed.size(); i++) {
      if (printed[i] == '\r' && i + 1 < printed.size() && printed[i + 1] == '\n') {
        continue;
      }
      lines += printed[i];
    }
    return lines;
  }

  void close(std::chrono::milliseconds timeout) {
    const uint8_t disconnect[] = {0x40};
    link_.send(kChannelCli, disconnect, timeout);
  }

  bool closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

 private:
  static constexpr uint8_t kChannelCli = 4;

  void on_frame(const Frame& frame) {
    if (frame.data.empty()) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const uint8_t status = frame.data[0];
    if ((status >> 6) == 1) {
      closed_ = true;
    } else if ((status >> 6) == 2) {
      output_.append(frame.data.begin() + 1, frame.data.end());
    }
    changed_.notify_all();
  }

  // A prompt: a line start followed by text ending in ">: " and nothing after it.
  bool at_prompt() const {
    size_t line = output_.rfind("\r\n");
    return output_.size() >= 3 && output_.compare(output_.size() - 3, 3, ">: ") == 0 &&
           line != std::string::npos;
  }

  bool wait_prompt(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return closed_ || at_prompt(); }) &&
           !closed_;
  }

  Link& link_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool closed_ = false;
};


struct ShellOptions {
  std::vector<std::string> lines;
  double command_timeout = 30;
  double sync_timeout = 10;
};

int run_script(Context& context, ShellOptions& options) {
  using vyxel::host::seconds;
  std::vector<std::string>& lines = options.lines;
  if (lines.empty()) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), stdin) != nullptr) {
      std::string line = buffer;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
      }
      lines.push_back(line);
    }
  }
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  ScriptSession session(context.link);
  if (!session.open(seconds(options.command_timeout))) {
    std::fprintf(stderr, "vyxel-host: the session did not open\n");
    return 1;
  }
  for (const std::string& line : lines) {
    std::optional<std::string> printed = session.run(line, seconds(options.command_timeout));
    if (!printed) {
      std::fprintf(stderr, "vyxel-host: no prompt after '%s'\n", line.c_str());
      return 1;
    }
    std::fwrite(printed->data(), 1, printed->size(), stdout);
    if (!printed->empty()) {
      std::fputs("\n", stdout);
    }
    std::fflush(stdout);
  }
  session.close(seconds(options.command_timeout));
  return 0;
}

void add_shell_commands(CLI::App& app, std::vector<vyxel::host::Command>& commands) {
  static ShellOptions options;
  CLI::App* shell =
      app.add_subcommand("shell", "run command lines in a session (-c, or standard input)");
  shell->add_option("-c", options.lines, "a command line; repeat for more");
  shell->add_option("--timeout", options.command_timeout, "seconds to wait for each command")
      ->capture_default_str();
  shell->add_option("--sync-timeout", options.sync_timeout, "seconds to wait for the sync")
      ->capture_default_str();
  commands.push_back({shell, [](Context& context) { return run_script(context, options); }});
}

}  // namespace

VYXEL_HOST_COMMANDS(add_shell_commands);

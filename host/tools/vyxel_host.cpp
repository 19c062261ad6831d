// vyxel-host: plays the host controller against a VYXEL co-processor, simulated (--sim DIR) or
// real (--serial DEVICE --sync-line CHIP:OFFSET).
//   monitor  sync, then print every frame and link event, one line each, until interrupted
//   resync   ask the co-processor for a re-sync and report the result
//   shell -c LINE [-c LINE ...]  run command lines in a session, print what they print
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <vector>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vyxel/link/link.h"
#include "vyxel/link/serial_transport.h"
#include "vyxel/link/sim_transport.h"

namespace {

using vyxel::link::Frame;
using vyxel::link::Link;
using vyxel::link::LinkEvent;

std::mutex print_mutex;

// SIGINT and SIGTERM are blocked in every thread and taken here, synchronously.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Returns true once a stop signal is pending, waiting at most `timeout`.
bool stop_requested(std::chrono::milliseconds timeout) {
  sigset_t set = stop_signals();
  timespec wait{static_cast<time_t>(timeout.count() / 1000),
                static_cast<long>(timeout.count() % 1000) * 1000000L};
  return sigtimedwait(&set, nullptr, &wait) > 0;
}

void print_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(print_mutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// "frame channel 4 size 3: 61 62 63 |abc|", the preview cut after 16 bytes.
std::string describe(const Frame& frame) {
  constexpr size_t kPreview = 16;
  std::string hex;
  std::string text;
  size_t shown = std::min(frame.data.size(), kPreview);
  for (size_t i = 0; i < shown; i++) {
    char byte[4];
    std::snprintf(byte, sizeof(byte), "%02x ", frame.data[i]);
    hex += byte;
    uint8_t c = frame.data[i];
    text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
  }
  std::string line = "frame channel " + std::to_string(frame.channel) + " size " +
                     std::to_string(frame.data.size());
  if (shown == 0) {
    return line;
  }
  hex.pop_back();
  return line + ": " + hex + (frame.data.size() > kPreview ? " ..." : "") + " |" + text + "|";
}

std::string describe(const LinkEvent& event) {
  std::string line = std::string("event ") + vyxel::link::to_string(event.type);
  return event.message.empty() ? line : line + ": " + event.message;
}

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

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  CLI::App app{"Host controller end of the VYXEL co-processor link"};
  app.require_subcommand(1);
  std::string sim_dir;
  std::string serial_device;
  unsigned baud = 11250000;
  std::string sync_line;
  double connect_timeout = 10;
  auto* sim_option = app.add_option("--sim", sim_dir, "state directory of a running vyxel-sim");
  auto* serial_option = app.add_option("--serial", serial_device, "serial port of the link");
  app.add_option("--baud", baud, "baud rate of the serial port")->capture_default_str();
  app.add_option("--sync-line", sync_line, "GPIO of the sync line, CHIP:OFFSET");
  app.add_option("--connect-timeout", connect_timeout, "seconds to wait for the simulator")
      ->capture_default_str();
  sim_option->excludes(serial_option);
  serial_option->needs(app.get_option("--sync-line"));

  double sync_timeout = 10;
  auto* monitor = app.add_subcommand("monitor", "sync, then print every frame and link event");
  monitor->add_option("--sync-timeout", sync_timeout, "seconds to wait for the first sync")
      ->capture_default_str();
  double resync_timeout = 5;
  auto* resync = app.add_subcommand("resync", "ask for a re-sync and report the result");
  resync->add_option("--timeout", resync_timeout, "seconds to wait for the re-sync")
      ->capture_default_str();
  std::vector<std::string> lines;
  double command_timeout = 30;
  auto* shell = app.add_subcommand("shell", "run command lines in a session (-c, or standard input)");
  shell->add_option("-c", lines, "a command line; repeat for more");
  shell->add_option("--timeout", command_timeout, "seconds to wait for each command")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  if (sim_dir.empty() && serial_device.empty()) {
    std::fprintf(stderr, "vyxel-host: give --sim DIR or --serial DEVICE --sync-line LINE\n");
    return 2;
  }
  auto seconds = [](double s) {
    return std::chrono::milliseconds(static_cast<long long>(s * 1000));
  };

  std::unique_ptr<vyxel::link::Transport> transport;
  try {
    if (!sim_dir.empty()) {
      transport = vyxel::link::SimTransport::connect(sim_dir, seconds(connect_timeout));
    } else {
      transport = std::make_unique<vyxel::link::SerialTransport>(
          serial_device, baud, std::make_unique<vyxel::link::GpioSyncLine>(sync_line));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vyxel-host: %s\n", error.what());
    return 1;
  }

  Link link(std::move(transport));

  if (monitor->parsed()) {
    link.set_event_handler([](const LinkEvent& event) { print_line(describe(event)); });
    link.set_frame_handler([](const Frame& frame) { print_line(describe(frame)); });
    link.start();
    auto deadline = std::chrono::steady_clock::now() + seconds(sync_timeout);
    while (!link.wait_in_sync(std::chrono::milliseconds(50))) {
      if (stop_requested(std::chrono::milliseconds(50))) {
        return 0;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr, "vyxel-host: no sync within %.1f s\n", sync_timeout);
        return 1;
      }
    }
    // From here every frame and event is printed by the receive thread, also across re-syncs.
    while (!stop_requested(std::chrono::milliseconds(500))) {
    }
    return 0;
  }

  if (shell->parsed()) {
    if (lines.empty()) {
      std::string line;
      char buffer[4096];
      while (std::fgets(buffer, sizeof(buffer), stdin) != nullptr) {
        line = buffer;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
          line.pop_back();
        }
        lines.push_back(line);
      }
    }
    link.start();
    // A co-processor that synced with an earlier host waits for a request: ask for a re-sync.
    if (!link.wait_in_sync(std::chrono::milliseconds(300)) &&
        !link.resync(seconds(sync_timeout))) {
      std::fprintf(stderr, "vyxel-host: no sync within %.1f s\n", sync_timeout);
      return 1;
    }
    ScriptSession session(link);
    if (!session.open(seconds(command_timeout))) {
      std::fprintf(stderr, "vyxel-host: the session did not open\n");
      return 1;
    }
    for (const std::string& line : lines) {
      std::optional<std::string> printed = session.run(line, seconds(command_timeout));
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
    session.close(seconds(command_timeout));
    return 0;
  }

  link.start();
  bool ok = link.resync(seconds(resync_timeout));
  print_line(ok ? "resync: in sync" : "resync: failed");
  return ok ? 0 : 1;
}

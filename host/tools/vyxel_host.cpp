// vyxel-host: plays the host controller against a VYXEL co-processor, simulated (--sim DIR) or
// real (--serial DEVICE --sync-line CHIP:OFFSET).
//   monitor  sync, then print every frame and link event, one line each, until interrupted
//   resync   ask the co-processor for a re-sync and report the result
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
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

  link.start();
  bool ok = link.resync(seconds(resync_timeout));
  print_line(ok ? "resync: in sync" : "resync: failed");
  return ok ? 0 : 1;
}

// vyxel-host: plays the host controller against a VYXEL co-processor, simulated (--sim DIR) or
// real (--serial DEVICE --sync-line CHIP:OFFSET). The link's own subcommands live here:
//   monitor  sync, then print every frame and link event, one line each, until interrupted;
//            the link's statistics at the end (with --probe, an idle link is checked too)
//   resync   ask the co-processor for a re-sync and report the result
// Every other file of host/tools adds its service's subcommands (VYXEL_HOST_COMMANDS).
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host_tool.h"
#include "vyxel/link/link.h"
#include "vyxel/link/serial_transport.h"
#include "vyxel/link/sim_transport.h"

namespace {

using vyxel::host::Command;
using vyxel::host::Context;
using vyxel::host::print_line;
using vyxel::host::seconds;
using vyxel::host::stop_requested;
using vyxel::link::Frame;
using vyxel::link::LinkEvent;

// "frame channel 4 size 3: 61 62 63 |abc|", the preview cut after 16 bytes.
std::string describe(const Frame& frame) {
  // At most 16 bytes are previewed. The hex part and the text part cover the same bytes, and "
  // ..." marks a longer payload.
  constexpr size_t kPreview = 16;
  std::string hex;
  std::string text;
  size_t shown = std::min(frame.data.size(), kPreview);
  for (size_t i = 0; i < shown; i++) {
    char byte[4];
    // Each byte takes "xx " plus the terminator, hence 4 characters. The trailing space of the
    // last byte is dropped below.
    std::snprintf(byte, sizeof(byte), "%02x ", frame.data[i]);
    hex += byte;
    uint8_t c = frame.data[i];
    // Printable ASCII 0x20 to 0x7E shows as itself and anything else as '.', so a payload of 0x00
    // 0x41 reads |.A|.
    text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
  }
  std::string line = "frame channel " + std::to_string(frame.channel) + " size " +
                     std::to_string(frame.data.size());
  // An empty frame stops after its size. This also keeps pop_back from running on an empty hex
  // string.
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

// Installs the printing handlers and the idle probe before start(), then polls for the first sync.
// A stop request during that wait exits 0, and passing the deadline exits 1. After sync the main
// thread only waits for a stop request while the handlers print, then prints the statistics.
int run_monitor(Context& context, double sync_timeout, double probe) {
  vyxel::link::Link& link = context.link;
  // The handlers are set before start(), so frames and events from the very start are printed too.
  link.set_event_handler([](const LinkEvent& event) { print_line(describe(event)); });
  link.set_frame_handler([](const Frame& frame) { print_line(describe(frame)); });
  link.set_idle_probe(seconds(probe));
  link.start();
  auto deadline = std::chrono::steady_clock::now() + seconds(sync_timeout);
  // Each round waits up to 50 ms for sync and up to 50 ms for a stop, so the deadline is checked
  // about every 100 ms and can be overshot by that much.
  while (!link.wait_in_sync(std::chrono::milliseconds(50))) {
    if (stop_requested(std::chrono::milliseconds(50))) {
      return 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "vyxel-host: no sync within %.1f s\n", sync_timeout);
      return 1;
    }
  }
  // From here every frame and event is printed by the receive thread, also across re-syncs and
  // the Link's own recovery of a dead link.
  while (!stop_requested(std::chrono::milliseconds(500))) {
  }
  // Reached only on a stop request after sync; the earlier returns print no statistics.
  print_line("stats: " + vyxel::link::describe(link.stats()));
  return 0;
}

// The option values are function statics because the lambdas stored in commands run after this
// function has returned, and they read these values then, after parsing.
void add_link_commands(CLI::App& app, std::vector<Command>& commands) {
  static double sync_timeout = 10;
  static double resync_timeout = 5;
  static double probe = 0;
  CLI::App* monitor = vyxel::host::add_command(
      app,
      "monitor",
      "sync, then print every frame and link event",
      "vyxel-host --sim run monitor --probe 5\n"
      "event sync-started\n"
      "event in-sync        (then a line per frame or event, until Ctrl+C; then the statistics)");
  monitor->add_option("--sync-timeout", sync_timeout, "seconds to wait for the first sync")
      ->capture_default_str();
  monitor
      ->add_option("--probe",
                   probe,
                   "check the link with a re-sync after this many seconds without a frame "
                   "(0: never); a dead link is then revived")
      ->capture_default_str();
  // The lambda reads sync_timeout and probe when the command runs, so the parsed values are used,
  // not the defaults at registration.
  commands.push_back(
      {monitor, [](Context& context) { return run_monitor(context, sync_timeout, probe); }});
  CLI::App* resync = vyxel::host::add_command(app,
                                              "resync",
                                              "ask for a re-sync and report the result",
                                              "vyxel-host --sim run resync\n"
                                              "resync: in sync");
  resync->add_option("--timeout", resync_timeout, "seconds to wait for the re-sync")
      ->capture_default_str();
  // Starts the link and asks for one re-sync. The exit status is 0 only when it comes back in
  // sync.
  commands.push_back({resync, [](Context& context) {
                        context.link.start();
                        bool ok = context.link.resync(seconds(resync_timeout));
                        print_line(ok ? "resync: in sync" : "resync: failed");
                        return ok ? 0 : 1;
                      }});
}

}  // namespace

VYXEL_HOST_COMMANDS(add_link_commands);

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked here, SIGINT and SIGTERM are not delivered asynchronously to this thread or any thread
  // created later, which inherits the mask. They stay pending until taken up explicitly.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  CLI::App app{"Host controller end of the VYXEL co-processor link"};
  app.footer(
      "Examples:\n"
      "  vyxel-host --sim run shell                 a terminal on the simulated co-processor\n"
      "  vyxel-host --serial /dev/ttyUSB0 --sync-line gpiochip0:17 wifi scan\n"
      "                                             the same against a real board\n"
      "Every subcommand's --help has an example: vyxel-host wifi connect --help");
  // Exactly one top-level subcommand must be given.
  app.require_subcommand(1);
  std::string sim_dir;
  std::string serial_device;
  // Used only with --serial.
  unsigned baud = 11250000;
  std::string sync_line;
  double connect_timeout = 10;
  auto* sim_option = app.add_option("--sim", sim_dir, "state directory of a running vyxel-sim");
  auto* serial_option = app.add_option("--serial", serial_device, "serial port of the link");
  app.add_option("--baud", baud, "baud rate of the serial port")->capture_default_str();
  app.add_option("--sync-line", sync_line, "GPIO of the sync line, CHIP:OFFSET");
  app.add_option("--connect-timeout", connect_timeout, "seconds to wait for the simulator")
      ->capture_default_str();
  // --sim and --serial cannot both be given, and --serial needs --sync-line. Giving neither is not
  // an error to CLI11 and is caught after parsing.
  sim_option->excludes(serial_option);
  serial_option->needs(app.get_option("--sync-line"));

  std::vector<Command> commands;
  // Every registered factory adds its subcommands and their run functions before parsing, so CLI11
  // knows all of them when it reads argv.
  for (vyxel::host::CommandFactory factory : vyxel::host::command_factories()) {
    factory(app, commands);
  }
  // Returns from main with CLI11's exit code on a parse error or --help.
  CLI11_PARSE(app, argc, argv);

  if (sim_dir.empty() && serial_device.empty()) {
    std::fprintf(stderr, "vyxel-host: give --sim DIR or --serial DEVICE --sync-line LINE\n");
    return 2;
  }
  // The transport is built only after parsing, so --help and bad arguments never touch the
  // simulator or the serial port. An exception from either constructor becomes exit 1.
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
  // Link takes over the transport. context hands every run function this same link and the
  // simulator directory, which is empty with --serial.
  vyxel::link::Link link(std::move(transport));
  Context context{link, sim_dir};
  // The first parsed subcommand paired with a run function decides the exit status. Group commands
  // such as tls or wifi are not in commands, so the subcommand under them is the one that runs.
  for (Command& command : commands) {
    if (command.app->parsed()) {
      return command.run(context);
    }
  }
  return 2;
}

// The frame of vyxel-host: what every subcommand shares (signals, printing, bringing the link in
// sync) and the registry through which each file of host/tools adds its subcommands.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "vyxel/link/link.h"

namespace vyxel::host {

/// What a subcommand runs with: the link (not started yet) and where it leads.
struct Context {
  vyxel::link::Link& link;
  std::string sim_dir;  // state directory of the simulator, empty for a serial port
};

/// A subcommand: once CLI11 has parsed `app`, `run` is called with the link and its result is
/// the program's exit status.
struct Command {
  CLI::App* app;
  std::function<int(Context&)> run;
};

/// Adds one file's subcommands to `app` and describes them in `commands`.
using CommandFactory = void (*)(CLI::App& app, std::vector<Command>& commands);

/// Adds the subcommand `name` to `parent` (the program, or a group such as "wifi") with its
/// one-line `description` and `example`: one or more command lines (with what they print, where
/// that helps), shown under "Example:" by its --help. Every subcommand is added through this, so
/// that each --help shows how to use it.
CLI::App* add_command(CLI::App& parent,
                      const std::string& name,
                      const std::string& description,
                      const std::string& example);

/// For VYXEL_HOST_COMMANDS; the factories run in main, in the order of registration.
bool register_commands(CommandFactory factory);
const std::vector<CommandFactory>& command_factories();

/// Registers a file's factory at start-up: `VYXEL_HOST_COMMANDS(add_wifi_commands);`
#define VYXEL_HOST_COMMANDS(factory)                        \
  [[maybe_unused]] static const bool factory##_registered = \
      ::vyxel::host::register_commands(factory)

/// Clears every handler of the link when it goes out of scope, waiting for a running one to
/// return. Declare it after the locals the handlers use, so that they are never called once those
/// are gone.
class HandlersScope {
 public:
  explicit HandlersScope(vyxel::link::Link& link) : link_(link) {}
  ~HandlersScope() {
    for (uint8_t channel = 0; channel < vyxel::link::kChannelCount; channel++) {
      link_.set_channel_handler(channel, nullptr);
    }
    link_.set_frame_handler(nullptr);
    link_.set_event_handler(nullptr);
  }
  HandlersScope(const HandlersScope&) = delete;
  HandlersScope& operator=(const HandlersScope&) = delete;

 private:
  vyxel::link::Link& link_;
};

/// SIGINT and SIGTERM are blocked in every thread; returns true once one is pending, waiting at
/// most `timeout`.
bool stop_requested(std::chrono::milliseconds timeout);

/// Prints one line on standard output, whole, whichever thread calls it.
void print_line(const std::string& line);

std::chrono::milliseconds seconds(double s);

/// Starts the link and waits until it is in sync, asking for a re-sync when the co-processor
/// already synced with an earlier host. Prints the reason on stderr and returns false on failure.
bool bring_in_sync(vyxel::link::Link& link, std::chrono::milliseconds timeout);

}  // namespace vyxel::host

#include "host_tool.h"

#include <signal.h>
#include <time.h>

#include <cstdio>
#include <mutex>
#include <thread>

namespace vyxel::host {

namespace {

std::vector<CommandFactory>& factories() {
  static std::vector<CommandFactory> list;
  return list;
}

std::mutex print_mutex;

}  // namespace

bool register_commands(CommandFactory factory) {
  factories().push_back(factory);
  return true;
}

const std::vector<CommandFactory>& command_factories() { return factories(); }

CLI::App* add_command(CLI::App& parent,
                      const std::string& name,
                      const std::string& description,
                      const std::string& example) {
  CLI::App* command = parent.add_subcommand(name, description);
  std::string footer = "Example:";
  size_t start = 0;
  while (start < example.size()) {
    size_t end = example.find('\n', start);
    if (end == std::string::npos) {
      end = example.size();
    }
    footer += "\n  " + example.substr(start, end - start);
    start = end + 1;
  }
  command->footer(footer);
  return command;
}

bool stop_requested(std::chrono::milliseconds timeout) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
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

std::chrono::milliseconds seconds(double s) {
  return std::chrono::milliseconds(static_cast<long long>(s * 1000));
}

bool bring_in_sync(vyxel::link::Link& link, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  link.start();
  if (link.wait_in_sync(std::chrono::milliseconds(300))) {
    return true;
  }
  // An exchange can fail without anything being wrong: one that began on the last leader bytes
  // of a co-processor attempt that was just giving up (it retries every 1.5 s until a host
  // answers) gets no 0xAA. So try again until the time is up.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      break;
    }
    if (link.resync(left)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a closed wire fails at once
  }
  std::fprintf(stderr, "vyxel-host: no sync within %.1f s\n", timeout.count() / 1000.0);
  return false;
}

}  // namespace vyxel::host

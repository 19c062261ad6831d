// vyxel-host shell: command-line sessions on the co-processor's shell (channel 4).
//   shell                        an interactive terminal (standard input a terminal): keys go to
//                                the shell as typed; Ctrl+] leaves and ends the session
//   shell -c LINE [-c LINE ...]  run command lines in a session, print what they print
//   (no -c, standard input not a terminal: the lines of standard input, the same way)
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "host_tool.h"
#include "vyxel/link/cli_session.h"

namespace {

using vyxel::host::Context;
using vyxel::host::seconds;
using vyxel::link::CliSession;

constexpr char kLeaveKey = 0x1D;  // Ctrl+]

struct ShellOptions {
  std::vector<std::string> lines;
  double command_timeout = 30;
  double sync_timeout = 10;
};

// What a command printed: the output after the echo of the typed line, without the closing
// line end and prompt, with the script's line ends.
std::string printed_by_command(const std::string& text) {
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
  return vyxel::link::terminal_to_lines(printed);
}

int run_script(Context& context, ShellOptions& options) {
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
  const auto timeout = seconds(options.command_timeout);
  CliSession session(context.link);
  if (!session.spawn(timeout) || !session.wait_prompt(timeout) || session.disconnects() > 0) {
    std::fprintf(stderr, "vyxel-host: the session did not open\n");
    return 1;
  }
  for (const std::string& line : lines) {
    session.take_output();
    // The prompt may be any text ending in ">: " (the tools' nested shells have their own).
    if (!session.type(line + "\r", timeout) || !session.wait_prompt(timeout) ||
        session.disconnects() > 0) {
      std::fprintf(stderr, "vyxel-host: no prompt after '%s'\n", line.c_str());
      return 1;
    }
    const std::string printed = printed_by_command(session.take_output());
    std::fwrite(printed.data(), 1, printed.size(), stdout);
    if (!printed.empty()) {
      std::fputs("\n", stdout);
    }
    std::fflush(stdout);
  }
  session.disconnect(timeout);
  return 0;
}

// The terminal in raw mode for as long as it lives: every key reaches the shell, the shell's
// own line ends and escape sequences reach the screen unchanged.
class RawTerminal {
 public:
  RawTerminal() {
    if (tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios raw = saved_;
      cfmakeraw(&raw);
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
    }
  }
  ~RawTerminal() {
    if (active_) {
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
  }

 private:
  termios saved_{};
  bool active_ = false;
};

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) {
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

int run_interactive(Context& context, ShellOptions& options) {
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  const auto timeout = seconds(options.command_timeout);
  const int ended = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> wire_closed{false};
  auto wake = [ended] {
    const uint64_t one = 1;
    (void)!write(ended, &one, sizeof(one));
  };
  vyxel::host::HandlersScope handlers(context.link);
  context.link.set_event_handler([&](const vyxel::link::LinkEvent& event) {
    if (event.type == vyxel::link::LinkEvent::Type::kWireClosed) {
      wire_closed = true;
      wake();
    }
  });
  CliSession session(context.link);
  session.set_output_handler(
      [](std::string_view bytes) { write_all(STDOUT_FILENO, bytes.data(), bytes.size()); });
  session.set_disconnect_handler(wake);

  std::fprintf(stderr, "Connected to the co-processor's shell. Ctrl+] leaves.\n");
  RawTerminal terminal;
  if (!session.spawn(timeout)) {
    std::fprintf(stderr, "vyxel-host: the session did not open\r\n");
    return 1;
  }
  // SIGINT and SIGTERM are blocked; in raw mode Ctrl+C is a key, so only a kill arrives here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int signals = signalfd(-1, &stop, SFD_CLOEXEC);

  int status = 0;
  bool leave = false;
  while (!leave) {
    pollfd fds[] = {{STDIN_FILENO, POLLIN, 0}, {ended, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      continue;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      // The shell ended the session (exit, Ctrl+D) or the wire is gone.
      if (wire_closed) {
        std::fprintf(stderr, "\r\nvyxel-host: the link closed\r\n");
        status = 1;
      }
      break;
    }
    if ((fds[2].revents & POLLIN) != 0) {
      session.disconnect(timeout);
      break;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      char keys[256];
      const ssize_t n = read(STDIN_FILENO, keys, sizeof(keys));
      std::string_view typed(keys, n > 0 ? static_cast<size_t>(n) : 0);
      const size_t at_leave = typed.find(kLeaveKey);
      leave = n <= 0 || at_leave != std::string_view::npos;
      if (at_leave != std::string_view::npos) {
        typed = typed.substr(0, at_leave);
      }
      if (!typed.empty() && !session.type(typed, timeout)) {
        std::fprintf(stderr, "\r\nvyxel-host: the link does not take keys\r\n");
        status = 1;
        break;
      }
      if (leave) {
        session.disconnect(timeout);
      }
    }
  }
  write_all(STDOUT_FILENO, "\r\n", 2);
  close(signals);
  return status;
}

void add_shell_commands(CLI::App& app, std::vector<vyxel::host::Command>& commands) {
  static ShellOptions options;
  CLI::App* shell = vyxel::host::add_command(
      app,
      "shell",
      "an interactive terminal on the shell, or run command lines (-c, standard input)",
      "vyxel-host --sim run shell            (interactive; Ctrl+] leaves)\n"
      "vyxel-host --sim run shell -c 'echo hello'\n"
      "hello");
  shell->add_option("-c", options.lines, "a command line; repeat for more");
  shell->add_option("--timeout", options.command_timeout, "seconds to wait for each command")
      ->capture_default_str();
  shell->add_option("--sync-timeout", options.sync_timeout, "seconds to wait for the sync")
      ->capture_default_str();
  commands.push_back({shell, [](Context& context) {
                        if (options.lines.empty() && isatty(STDIN_FILENO)) {
                          return run_interactive(context, options);
                        }
                        return run_script(context, options);
                      }});
}

}  // namespace

VYXEL_HOST_COMMANDS(add_shell_commands);

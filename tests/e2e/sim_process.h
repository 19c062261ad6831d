// The end-to-end tests' harness: every test that runs vyxel-sim, vyxel-host or another program
// uses these pieces instead of its own copy.
// - ChildProcess: any program as a child, its output read line by line with deadlines, stopped
//   (and reaped) when the test ends, however it ends.
// - SimProcess: vyxel-sim on a state directory, with restart (a power cut and a new start on the
//   same state).
// - StateDir (tests/harness/state_dir.h): a fresh temporary state directory, removed with
//   everything in it.
// - run_command / run_host: a shell command or vyxel-host, bounded in time, its output and status.
// - BoardClient: a plain client of the simulated board's connector (board.sock).
// - wait_until (tests/harness/wait_until.h): polls a condition up to a generous deadline.
// Deadlines are generous (the machine may be busy): a test waits for the event, not for a time.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/harness/line_reader.h"
#include "tests/harness/state_dir.h"
#include "tests/harness/wait_until.h"

// How long a simulated co-processor may take to start (its sockets, its first log lines) on a
// busy machine.
constexpr std::chrono::milliseconds kSimStartDeadline{30000};

struct ChildOptions {
  enum class Stderr { kInherit, kMerge, kDiscard };
  Stderr err = Stderr::kInherit;
  // Started inside this network namespace (a name under /var/run/netns), when not empty.
  std::string netns;
  // A process group of its own, so that stopping it also stops what it started (a shell's
  // pipeline).
  bool own_group = false;
  // Lines keep their '\n' (and CR).
  bool keep_newline = true;
  // Standard input is a pipe the test writes with write_input (else it is the test's own).
  bool input_pipe = false;
};

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {})
      : argv_(std::move(argv)), options_(std::move(options)), reader_(-1, options_.keep_newline) {
    start();
  }
  virtual ~ChildProcess() {
    kill_now();
    close_output();
    close_input();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads until a line containing `text` arrives; returns the line, or "" at the deadline or the
  // end of the output.
  std::string wait_for_line(const std::string& text,
                            std::chrono::milliseconds timeout = kTestDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    for (;;) {
      std::optional<std::string> line = next_line_until(deadline);
      if (!line) {
        return "";
      }
      if (line->find(text) != std::string::npos) {
        return *line;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return "";
      }
    }
  }

  // The next complete line, or nullopt at the deadline or the end of the output. Like every wait
  // here, the time-out is scaled (test_time_scale).
  std::optional<std::string> next_line(std::chrono::milliseconds timeout) {
    return next_line_until(std::chrono::steady_clock::now() + scaled(timeout));
  }
  std::optional<std::string> next_line_until(std::chrono::steady_clock::time_point deadline) {
    std::optional<std::string> line = reader_.next_line_until(deadline);
    if (line) {
      lines_.push_back(*line);
    }
    return line;
  }

  // Waits for the process to exit, reading its output meanwhile; returns its exit status (128 +
  // the signal for one killed by a signal), or -1 at the deadline.
  int wait_exit(std::chrono::milliseconds timeout = kTestDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    for (;;) {
      if (exited_) {
        return status_;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        set_exited(status);
        while (reader_.read_some(0)) {
        }
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return -1;
      }
      reader_.read_some(10);
    }
  }

  // Sends `signal_number` and waits for the exit; past the deadline it is killed, and -1 returned.
  int stop(int signal_number = SIGTERM, std::chrono::milliseconds timeout = kTestDeadline) {
    if (!exited_) {
      signal(signal_number);
    }
    const int status = wait_exit(timeout);
    if (status == -1) {
      kill_now();
    }
    return status;
  }

  // SIGKILL (for the simulator: a power cut) and reap.
  void kill_now() {
    if (pid_ > 0 && !exited_) {
      signal(SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      set_exited(status);
    }
  }

  void signal(int signal_number) {
    if (pid_ > 0 && !exited_) {
      ::kill(options_.own_group ? -pid_ : pid_, signal_number);
    }
  }

  bool running() {
    int status = 0;
    if (!exited_ && waitpid(pid_, &status, WNOHANG) == pid_) {
      set_exited(status);
    }
    return !exited_;
  }
  pid_t pid() const { return pid_; }
  // Writes `text` to the program's standard input (with ChildOptions::input_pipe); false when it
  // no longer reads.
  bool write_input(const std::string& text) {
    size_t done = 0;
    while (input_fd_ >= 0 && done < text.size()) {
      const ssize_t n = ::write(input_fd_, text.data() + done, text.size() - done);
      if (n <= 0) {
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return input_fd_ >= 0;
  }
  // Ends the program's standard input.
  void close_input() {
    if (input_fd_ >= 0) {
      close(input_fd_);
      input_fd_ = -1;
    }
  }
  // The lines read so far, and everything the program wrote so far.
  const std::vector<std::string>& lines() const { return lines_; }
  std::string all_output() const { return reader_.received(); }
  // As all_output, after reading what is still on its way (up to `grace`): for failure messages.
  std::string output_now(std::chrono::milliseconds grace = std::chrono::milliseconds(200)) {
    reader_.read_some(static_cast<int>(grace.count()));
    while (reader_.read_some(0)) {
    }
    return reader_.received();
  }

 protected:
  // Starts the program (again): a fresh output, nothing of the last run's kept.
  void start() {
    close_output();
    lines_.clear();
    exited_ = false;
    status_ = -1;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      abort();
    }
    close_input();
    int in[2] = {-1, -1};
    if (options_.input_pipe && pipe2(in, O_CLOEXEC) != 0) {
      abort();
    }
    pid_ = fork();
    if (pid_ == 0) {
      // Never outlives the test, even when the test is killed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (options_.own_group) {
        setpgid(0, 0);
      }
      if (!options_.netns.empty()) {
        const int ns = open(("/var/run/netns/" + options_.netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
          _exit(126);
        }
      }
      dup2(out[1], STDOUT_FILENO);
      if (options_.input_pipe) {
        dup2(in[0], STDIN_FILENO);
      }
      if (options_.err == ChildOptions::Stderr::kMerge) {
        dup2(out[1], STDERR_FILENO);
      } else if (options_.err == ChildOptions::Stderr::kDiscard) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
      }
      // A test thread may have signals blocked; the program starts with none (vyxel-host waits
      // for its signals with sigwait, which needs them blocked only where it blocks them).
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> argv;
      for (std::string& arg : argv_) {
        argv.push_back(arg.data());
      }
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (options_.own_group) {
      setpgid(pid_, pid_);  // also here: a stop right after the start reaches the whole group
    }
    close(out[1]);
    if (options_.input_pipe) {
      close(in[0]);
      input_fd_ = in[1];
    }
    output_fd_ = out[0];
    reader_.reset(output_fd_);
  }

 private:
  void set_exited(int status) {
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void close_output() {
    if (output_fd_ >= 0) {
      close(output_fd_);
      output_fd_ = -1;
    }
  }

  std::vector<std::string> argv_;
  ChildOptions options_;
  LineReader reader_;
  int output_fd_ = -1;
  int input_fd_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::vector<std::string> lines_;
};

// vyxel-sim on `state_dir`; its output is the log UART.
class SimProcess : public ChildProcess {
 public:
  explicit SimProcess(const std::string& state_dir,
                      std::vector<std::string> extra_args = {},
                      ChildOptions options = {})
      : ChildProcess(args(state_dir, std::move(extra_args)), std::move(options)) {}

  // Cuts the power (SIGKILL, if it still runs) and starts it again on the same state directory,
  // with the same options. The output starts afresh.
  void restart() {
    kill_now();
    start();
  }

  // Waits for the start-up to finish (every service started, the hooks run: the last one, the NVM
  // store's, has logged); false at the deadline. Hooks that wait for a record (the crypto backup
  // server's waits for "intercom") may still be logging after "Running 5 startup hooks".
  bool wait_started(std::chrono::milliseconds timeout = kSimStartDeadline) {
    return !wait_for_line("Running 5 startup hooks", timeout).empty() &&
           !wait_for_line("[Nvm] \x1b[0mInit OK", timeout).empty();
  }

  // Everything logged so far, after a short wait for what is still on its way: for failure
  // messages.
  std::string log() { return output_now(); }

 private:
  static std::vector<std::string> args(const std::string& state_dir,
                                       std::vector<std::string> extra) {
    std::vector<std::string> all = {VYXEL_SIM_PATH, "--state", state_dir};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
};

// vyxel-host with `args`, its output read line by line (for commands that keep running, such as
// monitor or wifi bridge; run_host is simpler for the others).
class HostProcess : public ChildProcess {
 public:
  explicit HostProcess(std::vector<std::string> args, ChildOptions options = {})
      : ChildProcess(with_path(std::move(args)), std::move(options)) {}

 private:
  static std::vector<std::string> with_path(std::vector<std::string> args) {
    args.insert(args.begin(), VYXEL_HOST_PATH);
    return args;
  }
};

struct CommandResult {
  std::string output;  // standard output (standard error too, with merge_stderr)
  int status;          // exit status; -1 if it did not finish within its time
};

// Runs a shell command line (pipes, quoting and redirections allowed) and returns its standard
// output and exit status. It and everything it started are killed after `limit`.
inline CommandResult run_command(const std::string& command,
                                 std::chrono::milliseconds limit = std::chrono::seconds(120),
                                 bool merge_stderr = false) {
  ChildOptions options;
  options.own_group = true;
  if (merge_stderr) {
    options.err = ChildOptions::Stderr::kMerge;
  }
  ChildProcess shell({"/bin/sh", "-c", command}, options);
  const int status = shell.stop(0, limit);
  return {shell.all_output(), status};
}

// Runs vyxel-host with `args` (a shell word list: quote what needs it) and returns its output
// and status.
inline CommandResult run_host(const std::string& args,
                              std::chrono::milliseconds limit = std::chrono::seconds(120),
                              bool merge_stderr = false) {
  return run_command(std::string(VYXEL_HOST_PATH) + " " + args, limit, merge_stderr);
}

// A plain client of the board connector (DIR/board.sock), for tests that drive the board while
// vyxel-host or the host library holds the link.
class BoardClient {
 public:
  // Connects, waiting up to `timeout` for the simulator to create the socket.
  explicit BoardClient(const std::string& state_dir,
                       std::chrono::milliseconds timeout = kSimStartDeadline)
      : reader_(-1, false) {
    const std::string path = state_dir + "/board.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    wait_until(
        [&] {
          fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            return true;
          }
          close(fd_);
          fd_ = -1;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return false;
        },
        timeout);
    reader_.reset(fd_);
  }
  ~BoardClient() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  BoardClient(const BoardClient&) = delete;
  BoardClient& operator=(const BoardClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send_raw(const std::string& bytes) {
    (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void send_line(const std::string& line) { send_raw(line + "\n"); }

  // The next line from the board, or nullopt at the deadline.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = kTestDeadline) {
    return reader_.next_line(timeout);
  }

  // Skips lines until one equal to `line` (with `prefix`, starting with it) arrives; returns it,
  // or "" at the deadline.
  std::string wait_for(const std::string& line,
                       bool prefix = false,
                       std::chrono::milliseconds timeout = kTestDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    for (;;) {
      std::optional<std::string> got = reader_.next_line_until(deadline);
      if (!got) {
        return "";
      }
      if (*got == line || (prefix && got->rfind(line, 0) == 0)) {
        return *got;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return "";
      }
    }
  }

 private:
  int fd_ = -1;
  LineReader reader_;
};

// `text` without its ANSI colour sequences (the log's level colours).
inline std::string without_colours(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\x1b') {
      while (i < text.size() && text[i] != 'm') {
        i++;
      }
      continue;
    }
    out += text[i];
  }
  return out;
}

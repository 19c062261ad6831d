// Reads what a file descriptor (a child's output pipe, a socket, a terminal) delivers, line by
// line, with a deadline on every wait. The tests' one copy of this loop: the end-to-end harness
// (tests/e2e/sim_process.h) and the board connector's tests use it. Header only, POSIX only.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/harness/wait_until.h"

class LineReader {
 public:
  // `keep_newline`: lines keep their '\n' (and a CR before it), as the simulator's log is
  // compared byte for byte; otherwise the '\n' is dropped.
  explicit LineReader(int fd = -1, bool keep_newline = true)
      : fd_(fd), keep_newline_(keep_newline) {}

  int fd() const { return fd_; }
  // Starts over on another descriptor (not closed here: the owner closes it).
  void reset(int fd) {
    fd_ = fd;
    pending_.clear();
    received_.clear();
    eof_ = false;
  }

  // The next complete line, or nullopt at the deadline or the end of the input. The waits of
  // this class are scaled (test_time_scale, tests/harness/wait_until.h).
  std::optional<std::string> next_line(std::chrono::milliseconds timeout) {
    return next_line_until(std::chrono::steady_clock::now() + scaled(timeout));
  }

  // The same, up to a point in time (a caller's own deadline, already scaled).
  std::optional<std::string> next_line_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, keep_newline_ ? end + 1 : end);
        pending_.erase(0, end + 1);
        return line;
      }
      if (!read_some(left(deadline))) {
        return std::nullopt;
      }
    }
  }

  // Skips lines until one containing `text` (with `whole`, equal to it) arrives; returns it, or
  // "" at the deadline or the end of the input.
  std::string wait_for(const std::string& text,
                       std::chrono::milliseconds timeout,
                       bool whole = false) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    for (;;) {
      std::optional<std::string> line = next_line_until(deadline);
      if (!line) {
        return "";
      }
      if (whole ? *line == text : line->find(text) != std::string::npos) {
        return *line;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return "";
      }
    }
  }

  // Waits until everything received so far contains `text` (a prompt, say, which ends no line).
  bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (received_.find(text) == std::string::npos) {
      if (!read_some(left(deadline))) {
        return false;
      }
    }
    return true;
  }

  // Reads what is there within `timeout_ms` (0: only what is already there); false if nothing
  // came (time-out, end of input or error).
  bool read_some(int timeout_ms) {
    if (fd_ < 0 || eof_) {
      return false;
    }
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t n = read(fd_, buffer, sizeof(buffer));
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    received_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  // Everything received so far, lines already taken included.
  const std::string& received() const { return received_; }
  bool at_end() const { return eof_; }

 private:
  static int left(std::chrono::steady_clock::time_point deadline) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
    return ms > 0 ? static_cast<int>(ms) : 0;
  }

  int fd_;
  bool keep_newline_;
  bool eof_ = false;
  std::string pending_;
  std::string received_;
};

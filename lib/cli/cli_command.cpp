// Utilities shared by command bodies.
#include "cli/cli_command.h"

#include <stdio.h>

#include "qoro/core/check.h"
#include "qoro/core/thread.h"

namespace {

constexpr char kEtx = 0x03;

}  // namespace

extern "C" bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
  if (pipe_state(pipe) == PipeStateBroken) {
    return true;
  }
  if (pipe_bytes_available(pipe) == 0) {
    return false;
  }
  char c = 0;
  // Reads one byte from the thread's standard input, not from `pipe`, without waiting. The byte is
  // consumed even when it is not ETX.
  qoro_thread_stdin_read(&c, 1, 0);
  return c == kEtx;
}

extern "C" void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
  qoro_check(cmd != nullptr && usage != nullptr && arg != nullptr);
  // No line break is printed after the usage text.
  printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
}

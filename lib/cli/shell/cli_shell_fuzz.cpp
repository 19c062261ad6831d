// Fuzz target of the shell's key decoder and line editor: the input goes byte by byte through
// the ANSI key decoder (a 0xFF byte stands for the line going quiet), then, as typed keys, into a
// shell session whose registry is empty (only the built-in help, ? and exit can run); the other
// side hangs up once everything is typed, and the session must end and free what it took. Seed
// corpus: corpus/ beside this file.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>

#include "cli/cli_ansi.h"
#include "cli/shell/cli_shell.h"
#include "qoro/core/kernel.h"
#include "qoro/core/memmgr.h"
#include "qoro/core/thread.h"

namespace {

constexpr size_t kPipeCapacity = 1024;

void motd(void*) {
  static const char kGreeting[] = "fuzz\r\n";
  qoro_thread_stdout_write(kGreeting, sizeof(kGreeting) - 1);
}

void drain(PipeSide* side) {
  uint8_t sink[256];
  size_t available;
  while ((available = pipe_bytes_available(side)) > 0) {
    (void)pipe_receive(side, sink, std::min(available, sizeof(sink)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CliAnsiParser* parser = cli_ansi_parser_alloc();
  for (size_t i = 0; i < size; i++) {
    const CliAnsiParserResult result =
        data[i] == 0xFF ? cli_ansi_parser_feed_timeout(parser)
                        : cli_ansi_parser_feed(parser, static_cast<char>(data[i]));
    (void)result;
  }
  cli_ansi_parser_free(parser);

  const size_t heap_before = memmgr_get_free_heap();
  CliRegistry* registry = cli_registry_alloc();
  PipeSideBundle pipe = pipe_alloc(kPipeCapacity, 1);
  CliShell* shell = cli_shell_alloc(motd, nullptr, pipe.bobs_side, registry, nullptr);
  cli_shell_set_prompt(shell, "fuzz");
  cli_shell_free_pipe_on_exit(shell);
  cli_shell_start(shell);
  // Type everything, reading the terminal's output as it comes so the shell never waits on us.
  size_t sent = 0;
  while (sent < size && pipe_state(pipe.alices_side) == PipeStateOpen) {
    drain(pipe.alices_side);
    const size_t space = pipe_spaces_available(pipe.alices_side);
    if (space == 0) {
      qoro_delay_tick(1);
      continue;
    }
    const size_t chunk = std::min(space, size - sent);
    sent += pipe_send(pipe.alices_side, data + sent, chunk);
  }
  drain(pipe.alices_side);
  pipe_free(pipe.alices_side);
  cli_shell_join(shell);
  cli_shell_free(shell);
  cli_registry_free(registry);
  if (memmgr_get_free_heap() != heap_before) {
    __builtin_trap();  // the session leaked
  }
  return 0;
}

/// The command-line shell: one interactive session on a pipe side. It prints a greeting and a
/// prompt, decodes the incoming bytes into keys (ANSI escape sequences included), edits the line
/// with cursor movement, history and command-name completion, and runs the typed commands
/// through a command registry, normally each on a thread of its own that owns the terminal until
/// it returns.
///
/// Ownership: the creator owns the shell and frees it after joining it. The pipe side and the
/// registry stay the creator's; with cli_shell_free_pipe_on_exit the shell frees the pipe side
/// when its session ends. Each shell keeps a second registry of its own with "help", "?" and
/// "exit".
///
/// Threads: the session runs on the shell's thread "CliShell" (4096-byte stack) with its own
/// event loop; the greeting callback and commands flagged CliCommandFlagUseShellThread run there,
/// other commands on a thread named after the command. The session ends on "exit" (or Ctrl+D), or
/// when the other side frees its pipe side, once the input already sent has been processed.
/// Other threads reach a running shell only through cli_shell_notification_print. Nothing here is
/// for interrupt context.
#pragma once

#include <stdbool.h>

#include "cli/cli_registry.h"
#include "containers/pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CliShell CliShell;

/// Prints the greeting; runs on the shell thread with the pipe as standard output.
typedef void (*CliShellMotd)(void* context);

/// Where external commands would be looked up. Carried, not acted on in this system (pass null).
typedef struct {
  const char* search_directory;
  const char* fal_prefix;
  const char* appid;
} CliCommandExternalConfig;

/// A shell on `pipe` running the commands of `registry` (searched before the built-in ones); not
/// started yet. Misuse: null motd, pipe or registry.
CliShell* cli_shell_alloc(CliShellMotd motd,
                          void* context,
                          PipeSide* pipe,
                          CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config);
/// Sets the prompt text (copied; null for none); the prompt shown is the text followed by ">: ".
/// Misuse: null shell, called after cli_shell_start.
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
/// The shell frees its pipe side when the session ends (or in cli_shell_free if it never ran).
/// Misuse: null shell, called after cli_shell_start.
void cli_shell_free_pipe_on_exit(CliShell* shell);
/// Starts the session thread. Misuse: null shell, started before.
void cli_shell_start(CliShell* shell);
/// Waits until the session has ended (returns at once if it was never started). Misuse: null
/// shell, called from the shell's own thread.
void cli_shell_join(CliShell* shell);
/// Frees the request queue, the thread and the shell. Misuse: null shell, a session still running.
void cli_shell_free(CliShell* shell);
/// The prompt text as set (null when none was set). Misuse: null shell.
const char* cli_shell_get_prompt(CliShell* shell);
/// From any thread: prints `text` above the line being edited, one tagged line per "\r\n"-separated
/// piece, then redraws the line (and the completions list if it is shown). Returns once the shell
/// has printed it, or at once if the session has already ended (nothing is printed then). While
/// a command runs, the notification waits until the command has returned. Misuse: null shell or
/// text, interrupt context, a call from the shell's thread or from the command it is running
/// (it would wait for itself).
void cli_shell_notification_print(CliShell* shell, const char* text);
/// Runs one command line on the shell's terminal: the first word names the command (the global
/// registry is searched first, then the built-in one), the rest after the first space is its
/// argument text. An unknown name prints a red "could not find command" line. Returns when the
/// command has returned. Misuse: null shell or line, a call from any thread but the running
/// shell's.
void cli_shell_execute_command(CliShell* shell, const char* line);

#ifdef __cplusplus
}
#endif

// The shell: its thread, event loop, key dispatch, built-in commands, command execution and
// notifications.
#include "cli/shell/cli_shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "cli/cli_ansi.h"
#include "cli/shell/cli_shell_completions.h"
#include "cli/shell/cli_shell_i.h"
#include "cli/shell/cli_shell_line.h"
#include "qoro/core/check.h"
#include "qoro/core/event_flag.h"
#include "qoro/core/event_loop.h"
#include "qoro/core/event_loop_timer.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "qoro/core/message_queue.h"
#include "qoro/core/string.h"
#include "qoro/core/thread.h"

namespace {

constexpr const char* kTag = "CliShell";
constexpr const char* kThreadName = "CliShell";
// Stack of the shell thread itself. Commands that run on a thread of their own get their stack
// size from the registry.
constexpr size_t kThreadStackSize = 4096;
// At most four requests wait in the queue. Further callers retry every kEndCheckPeriod until there
// is room or the session ends.
constexpr uint32_t kApiQueueLength = 4;
// Quiet time after which a lone ESC is the Esc key.
constexpr uint32_t kAnsiTimeoutMs = 10;
// How often a caller waiting on the shell looks whether the session has ended meanwhile.
constexpr QoroWait kEndCheckPeriod = 100;
// The event-flag bit that releases a waiting caller, whether its request was served or dropped.
constexpr uint32_t kApiLockDone = 0x1;
// Names printed per row in the help listing.
constexpr size_t kHelpColumns = 3;

enum CliShellApiRequestType : uint8_t {
  CliShellApiRequestTypeNotification = 0,
};

// One request to the shell thread; the caller waits on `api_lock` until flag 0x1 is set.
struct CliShellApiRequest {
  CliShellApiRequestType type;
  QoroEventFlag* api_lock;
  union {
    QoroString* notification;
  };
};

// With 4-byte pointers, the 1-byte type is padded to 4 and then followed by two 4-byte pointers: 4
// + 4 + 4 = 12.
static_assert(sizeof(void*) != 4 || sizeof(CliShellApiRequest) == 12,
              "a request is 12 bytes on the chip");

}  // namespace

struct CliShell {
  CliShellMotd motd;
  void* callback_context;
  bool free_pipe_on_exit;
  // Searched in index order when a command runs, so the first registry holding a name wins. The
  // built-in slot is filled only while the session thread runs.
  CliRegistry* registries[CliShellRegistryIdCount];
  const CliCommandExternalConfig* ext_config;
  QoroThread* thread;
  // Owned copy or null. It also serves as the tag on notifications.
  char* prompt;
  // Requests are stored by value. The event loop calls cli_shell_api_request when an item is
  // waiting.
  QoroMessageQueue* api_queue;
  QoroEventLoop* event_loop;
  CliAnsiParser* ansi_parser;
  QoroEventLoopTimer* ansi_parsing_timer;
  // Line editor and completions, indexed by component id. They are valid only while the session
  // runs.
  void* components[CliShellComponentCount];
  PipeSide* pipe;
  // When the last byte arrived: the ANSI timer's expiry only counts after that much quiet.
  uint32_t last_byte_tick;
  // Lifecycle: set by cli_shell_start; set by the shell thread once no request will ever be
  // taken from the queue again.
  bool started;
  // Read by callers on other threads without going through the queue, hence atomic.
  std::atomic<bool> ended;
  // The thread of the command running now (null when none); only compared with the caller.
  QoroThread* volatile command_thread;
};

namespace {

// Each position must match its component id, because dispatch pairs set i with components[i].
// Completions see each key before the line editor.
const CliShellKeyComboSet* const kComponentKeyComboSets[CliShellComponentCount] = {
    &cli_shell_completions_key_combo_set,
    &cli_shell_line_key_combo_set,
};

CliShellLine* shell_line(CliShell* shell) {
  return static_cast<CliShellLine*>(shell->components[CliShellComponentLine]);
}

CliShellCompletions* shell_completions(CliShell* shell) {
  return static_cast<CliShellCompletions*>(shell->components[CliShellComponentCompletions]);
}

// Built-in commands.

struct HelpListing {
  size_t printed;
};

// Each name is padded to 30 columns, and the row breaks after every third name. The count runs on
// across registries, so with two global commands the first built-in still lands in row one.
void help_print_name(const char* name, const CliRegistryCommand*, void* context) {
  auto* listing = static_cast<HelpListing*>(context);
  printf("%-30s", name);
  listing->printed++;
  if (listing->printed % kHelpColumns == 0) {
    printf("\r\n");
  }
}

void cli_shell_help(PipeSide*, QoroString*, void* context) {
  auto* shell = static_cast<CliShell*>(context);
  printf("Available commands:\r\n\033[32m");
  HelpListing listing{0};
  // Each registry is locked only for its own listing, as cli_registry_for_each requires.
  for (CliRegistry* registry : shell->registries) {
    cli_registry_lock(registry);
    cli_registry_for_each(registry, help_print_name, &listing);
    cli_registry_unlock(registry);
  }
  printf("\033[0m\r\nRead the manual: [insert docs link here]\r\n");
}

void cli_shell_exit(PipeSide*, QoroString*, void* context) {
  auto* shell = static_cast<CliShell*>(context);
  // Runs on the shell thread, so it stops that thread's own loop. The teardown in cli_shell_thread
  // follows once the loop returns.
  cli_shell_line_set_about_to_exit(shell_line(shell));
  qoro_event_loop_stop(shell->event_loop);
}

// Keys.

void cli_shell_process_parser_result(CliShell* shell, CliAnsiParserResult result) {
  // Unrecognized sequences are dropped before reaching any component.
  if (!result.is_done || result.result.key == CliKeyUnrecognized) {
    return;
  }
  for (size_t component = 0; component < CliShellComponentCount; component++) {
    const CliShellKeyComboSet* set = kComponentKeyComboSets[component];
    void* context = shell->components[component];
    for (size_t i = 0; i < set->count; i++) {
      const CliShellKeyComboRecord& record = set->records[i];
      // An action that returns false lets the key go on to later records, the fallback and the
      // next component. The first action that returns true consumes the key.
      if (cli_key_combo_equal(record.combo, result.result) &&
          record.action(result.result, context)) {
        return;
      }
    }
    if (set->fallback != nullptr && set->fallback(result.result, context)) {
      return;
    }
  }
}

void cli_shell_data_available(PipeSide*, void* context) {
  auto* shell = static_cast<CliShell*>(context);
  // Every byte restarts the one-shot timer, so the timeout fires only after kAnsiTimeoutMs with no
  // input.
  shell->last_byte_tick = qoro_get_tick();
  qoro_event_loop_timer_start(shell->ansi_parsing_timer, qoro_ms_to_ticks(kAnsiTimeoutMs));
  char byte = 0;
  // Exactly one byte is taken per callback; any other count stops at the check.
  qoro_check(qoro_thread_stdin_read(&byte, 1, QoroWaitForever) == 1);
  cli_shell_process_parser_result(shell, cli_ansi_parser_feed(shell->ansi_parser, byte));
  // Flushed after every byte so that echoed input shows at once.
  qoro_thread_stdout_flush();
}

void cli_shell_timer_expired(void* context) {
  auto* shell = static_cast<CliShell*>(context);
  // The loop may fire the period that was armed before the latest byte while that byte's restart
  // is still queued; the restarted period fires later.
  if (qoro_get_tick() - shell->last_byte_tick < qoro_ms_to_ticks(kAnsiTimeoutMs)) {
    return;
  }
  cli_shell_process_parser_result(shell, cli_ansi_parser_feed_timeout(shell->ansi_parser));
  qoro_thread_stdout_flush();
}

// The other side is gone: input it sent before is processed first.
void cli_shell_pipe_broken(PipeSide* pipe, void* context) {
  auto* shell = static_cast<CliShell*>(context);
  // While unread bytes remain the session keeps running.
  if (pipe_bytes_available(pipe) > 0) {
    return;
  }
  qoro_event_loop_stop(shell->event_loop);
}

// The pipe as the shell thread's terminal: standard input and output, and its loop's input.
void cli_shell_install_pipe(CliShell* shell) {
  // The pipe becomes stdio first, so that the motd and prompt printed later reach it.
  pipe_install_as_stdio(shell->pipe);
  pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
  pipe_set_callback_context(shell->pipe, shell);
  pipe_set_data_arrived_callback(shell->pipe, cli_shell_data_available, 0);
  pipe_set_broken_callback(shell->pipe, cli_shell_pipe_broken, 0);
}

void cli_shell_detach_pipe(CliShell* shell) {
  pipe_detach_from_event_loop(shell->pipe);
  // Clears the shell thread's standard output and input, so its printf no longer reaches the pipe
  // while a command thread owns it.
  qoro_thread_set_stdout_callback(nullptr, nullptr);
  qoro_thread_set_stdin_callback(nullptr, nullptr);
}

// Notifications.

void cli_shell_print_notification(CliShell* shell, const QoroString* text) {
  CliShellLine* line = shell_line(shell);
  // Falls back to "notification" when the prompt is null or empty.
  const char* tag =
      (shell->prompt != nullptr && shell->prompt[0] != '\0') ? shell->prompt : "notification";
  // Moving to column 1 lets each notification line overwrite the prompt row, and \033[0K clears
  // the rest of it.
  printf("\033[1G");
  QoroString* piece = qoro_string_alloc();
  const size_t size = qoro_string_size(text);
  size_t start = 0;
  while (start < size) {
    // Lines split on "\r\n". For "a\r\nb" (size 4) it prints "a", moves to index 3, then prints
    // "b". A trailing "\r\n" adds no empty line, and an empty text prints no line.
    size_t end = qoro_string_search_str(text, "\r\n", start);
    if (end == QORO_STRING_FAILURE) {
      end = size;
    }
    qoro_string_set_n(piece, text, start, end - start);
    printf("\033[96m[%s]\033[0m %s\033[0m\033[0K\r\n", tag, qoro_string_get_cstr(piece));
    start = end + 2;
  }
  qoro_string_free(piece);
  // Redraws the prompt and the edited line. It then puts the cursor at the 1-based column prompt
  // length + position + 1; for example, a prompt of 2 and position 3 give column 6.
  printf("\033[1G%s%s\033[0K\033[%zuG",
         cli_shell_line_get_prompt(line),
         qoro_string_get_cstr(cli_shell_line_get_selected(line)),
         cli_shell_line_prompt_length(line) + cli_shell_line_get_line_position(line) + 1);
  cli_shell_completions_full_rerender(shell_completions(shell));
}

void cli_shell_api_request(QoroEventLoopObject*, void* context) {
  auto* shell = static_cast<CliShell*>(context);
  CliShellApiRequest request;
  // Timeout 0, because the loop calls this only when the queue holds an item; any failure stops at
  // the check.
  qoro_check(qoro_message_queue_get(shell->api_queue, &request, 0) == QoroStatusOk);
  if (request.type == CliShellApiRequestTypeNotification) {
    cli_shell_print_notification(shell, request.notification);
    qoro_thread_stdout_flush();
  }
  // Set for every request, whatever its type, so no caller waits forever.
  qoro_event_flag_set(request.api_lock, kApiLockDone);
}

// Releases every caller whose request will never be served; after this no request is taken
// from the queue again.
void cli_shell_end_requests(CliShell* shell) {
  CliShellApiRequest request;
  // Drains the queue without waiting and releases each caller. `ended` is set only afterwards, and
  // the callers' loops stop on it.
  while (qoro_message_queue_get(shell->api_queue, &request, 0) == QoroStatusOk) {
    qoro_event_flag_set(request.api_lock, kApiLockDone);
  }
  shell->ended.store(true);
}

// Command execution on a thread of its own.

struct CommandRun {
  // A CommandRun lives on the shell thread's stack in cli_shell_execute_command. That function
  // joins the command thread before returning, so these pointers stay valid for the whole run.
  CliShell* shell;
  const CliRegistryCommand* command;
  QoroString* args;
};

int32_t cli_shell_command_thread(void* context) {
  auto* run = static_cast<CommandRun*>(context);
  // Unless the command opts out, its thread gets the pipe as standard input and output.
  if ((run->command->flags & CliCommandFlagDontAttachStdio) == 0) {
    pipe_install_as_stdio(run->shell->pipe);
  }
  run->command->execute_callback(run->shell->pipe, run->args, run->command->context);
  qoro_thread_stdout_flush();
  return 0;
}

// The session.

int32_t cli_shell_thread(void* context) {
  auto* shell = static_cast<CliShell*>(context);
  // A session whose other side has already gone ends at once, unless that side typed something
  // before it went: that input is processed first, as in a running session.
  if (pipe_state(shell->pipe) == PipeStateBroken && pipe_bytes_available(shell->pipe) == 0) {
    cli_shell_end_requests(shell);
    if (shell->free_pipe_on_exit) {
      pipe_free(shell->pipe);
    }
    return 0;
  }

  // Built-in commands live for one session and run on the shell thread, with the shell as their
  // context.
  CliRegistry* builtin = cli_registry_alloc();
  const uint8_t builtin_flags = CliCommandFlagParallelSafe | CliCommandFlagUseShellThread;
  cli_registry_add_command(builtin, "help", builtin_flags, cli_shell_help, shell);
  cli_registry_add_command(builtin, "?", builtin_flags, cli_shell_help, shell);
  cli_registry_add_command(builtin, "exit", builtin_flags, cli_shell_exit, shell);
  shell->registries[CliShellRegistryIdBuiltinCommands] = builtin;
  CliShellLine* line = cli_shell_line_alloc(shell);
  shell->components[CliShellComponentLine] = line;
  shell->components[CliShellComponentCompletions] =
      cli_shell_completions_alloc(shell->registries, shell, line);
  shell->ansi_parser = cli_ansi_parser_alloc();
  shell->event_loop = qoro_event_loop_alloc();
  shell->ansi_parsing_timer = qoro_event_loop_timer_alloc(
      shell->event_loop, cli_shell_timer_expired, QoroEventLoopTimerTypeOnce, shell);
  // Notification requests reach cli_shell_api_request through the loop, so they are served between
  // keys on the shell thread.
  qoro_event_loop_subscribe_message_queue(
      shell->event_loop, shell->api_queue, QoroEventLoopEventIn, cli_shell_api_request, shell);
  // Installed last, once the parser, loop and timer that its callbacks use exist.
  cli_shell_install_pipe(shell);

  QORO_LOG_D(kTag, "Started");
  // Runs on the shell thread with the pipe as stdio, so its output goes to the session.
  shell->motd(shell->callback_context);
  cli_shell_line_print_prompt(line);
  qoro_thread_stdout_flush();

  qoro_event_loop_run(shell->event_loop);

  QORO_LOG_D(kTag, "Stopped");
  // Unsubscribed before the final drain. The queue itself outlives the session and is freed in
  // cli_shell_free.
  qoro_event_loop_unsubscribe(shell->event_loop, shell->api_queue);
  cli_shell_end_requests(shell);
  cli_shell_completions_free(shell_completions(shell));
  cli_shell_line_free(line);
  shell->components[CliShellComponentCompletions] = nullptr;
  shell->components[CliShellComponentLine] = nullptr;
  // Components are freed before the pipe is detached, and the timer before the loop it belongs to.
  cli_shell_detach_pipe(shell);
  qoro_event_loop_timer_free(shell->ansi_parsing_timer);
  shell->ansi_parsing_timer = nullptr;
  qoro_event_loop_free(shell->event_loop);
  shell->event_loop = nullptr;
  cli_ansi_parser_free(shell->ansi_parser);
  shell->ansi_parser = nullptr;
  cli_registry_free(builtin);
  // Cleared so the freed built-in registry is never searched again.
  shell->registries[CliShellRegistryIdBuiltinCommands] = nullptr;
  if (shell->free_pipe_on_exit) {
    pipe_free(shell->pipe);
  }
  return 0;
}

}  // namespace

extern "C" {

CliShell* cli_shell_alloc(CliShellMotd motd,
                          void* context,
                          PipeSide* pipe,
                          CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config) {
  qoro_check(motd != nullptr);
  qoro_check(pipe != nullptr);
  qoro_check(registry != nullptr);
  // Value-initialisation zeroes every field, so prompt, started, ended, command_thread and the
  // built-in slot start empty.
  auto* shell = new (malloc(sizeof(CliShell))) CliShell();
  shell->motd = motd;
  shell->callback_context = context;
  shell->pipe = pipe;
  shell->registries[CliShellRegistryIdGlobal] = registry;
  shell->ext_config = ext_config;
  shell->api_queue = qoro_message_queue_alloc(kApiQueueLength, sizeof(CliShellApiRequest));
  // Created but not run; cli_shell_start starts it.
  shell->thread = qoro_thread_alloc_ex(kThreadName, kThreadStackSize, cli_shell_thread, shell);
  return shell;
}

void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
  qoro_check(shell != nullptr);
  // The prompt may change only before start, so the shell thread never reads it while it changes.
  qoro_check(!shell->started);
  free(shell->prompt);
  shell->prompt = prompt != nullptr ? strdup(prompt) : nullptr;
}

void cli_shell_free_pipe_on_exit(CliShell* shell) {
  qoro_check(shell != nullptr);
  qoro_check(!shell->started);
  shell->free_pipe_on_exit = true;
}

void cli_shell_start(CliShell* shell) {
  qoro_check(shell != nullptr);
  qoro_check(!shell->started);
  shell->started = true;
  qoro_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
  qoro_check(shell != nullptr);
  // The shell thread joining itself would never return.
  qoro_check(qoro_thread_get_current() != shell->thread);
  // A shell that was never started has no running thread to wait for.
  if (!shell->started) {
    return;
  }
  qoro_thread_join(shell->thread);
}

void cli_shell_free(CliShell* shell) {
  qoro_check(shell != nullptr);
  qoro_check(qoro_thread_get_state(shell->thread) == QoroThreadStateStopped);
  // The shell thread frees an owned pipe when it exits. If the thread never started, that falls to
  // this function.
  if (!shell->started && shell->free_pipe_on_exit) {
    pipe_free(shell->pipe);
  }
  qoro_message_queue_free(shell->api_queue);
  qoro_thread_free(shell->thread);
  free(shell->prompt);
  shell->~CliShell();
  free(shell);
}

const char* cli_shell_get_prompt(CliShell* shell) {
  qoro_check(shell != nullptr);
  return shell->prompt;
}

void cli_shell_notification_print(CliShell* shell, const char* text) {
  qoro_check(shell != nullptr);
  qoro_check(text != nullptr);
  qoro_check(!qoro_kernel_is_irq_or_masked());
  // The shell thread serves the request, so it cannot wait on it. Nor can the command thread,
  // because the shell thread stays blocked joining it and would never serve the request.
  QoroThread* current = qoro_thread_get_current();
  qoro_check(current != shell->thread);
  qoro_check(current != shell->command_thread);

  QoroEventFlag* api_lock = qoro_event_flag_alloc();
  QoroString* notification = qoro_string_alloc_set_str(text);
  CliShellApiRequest request = {};
  request.type = CliShellApiRequestTypeNotification;
  request.api_lock = api_lock;
  request.notification = notification;
  // The queue only refuses while the shell is busy; a session that has ended takes nothing.
  bool sent = false;
  // Each put waits at most kEndCheckPeriod and then rechecks `ended`, so a caller never blocks on
  // a session that has stopped taking requests.
  while (!sent && !shell->ended.load()) {
    const QoroStatus status = qoro_message_queue_put(shell->api_queue, &request, kEndCheckPeriod);
    qoro_check(status == QoroStatusOk || status == QoroStatusErrorTimeout);
    sent = status == QoroStatusOk;
  }
  // Served or released at the end of the session; once the session has ended nobody touches the
  // lock any more.
  while (sent && !shell->ended.load()) {
    // Waits in steps of kEndCheckPeriod; a timeout is the only error allowed.
    const uint32_t flags =
        qoro_event_flag_wait(api_lock, kApiLockDone, QoroFlagWaitAny, kEndCheckPeriod);
    if ((flags & QoroFlagError) == 0) {
      break;
    }
    qoro_check(flags == QoroFlagErrorTimeout);
  }
  qoro_event_flag_free(api_lock);
  qoro_string_free(notification);
}

void cli_shell_execute_command(CliShell* shell, const char* line) {
  qoro_check(shell != nullptr);
  qoro_check(line != nullptr);
  qoro_check(qoro_thread_get_current() == shell->thread);
  qoro_check(shell->event_loop != nullptr);

  QoroString* name = qoro_string_alloc_set_str(line);
  QoroString* args = qoro_string_alloc();
  // Splits at the first space only. "echo hi there" gives name "echo" and args "hi there"; with no
  // space, args stay empty. Extra spaces stay in args, so "ls  -l" gives " -l".
  const size_t space = qoro_string_search_char(name, ' ', 0);
  if (space != QORO_STRING_FAILURE) {
    qoro_string_set_n(args, name, space + 1, qoro_string_size(name) - space - 1);
    qoro_string_left(name, space);
  }

  CliRegistryCommand command = {};
  bool found = false;
  // The first registry in index order that holds the name wins.
  for (CliRegistry* registry : shell->registries) {
    if (cli_registry_get_command(registry, qoro_string_get_cstr(name), &command)) {
      found = true;
      break;
    }
  }

  if (!found) {
    printf("\033[31mcould not find command `%s`, try `help`\033[0m", qoro_string_get_cstr(name));
  } else if ((command.flags & CliCommandFlagUseShellThread) != 0) {
    // Runs inline on the shell thread; the event loop resumes only after it returns.
    command.execute_callback(shell->pipe, args, command.context);
  } else {
    // The command owns the terminal until it returns.
    qoro_thread_stdout_flush();
    cli_shell_detach_pipe(shell);
    CommandRun run{shell, &command, args};
    // The thread is named after the command and gets its registered stack depth.
    QoroThread* thread = qoro_thread_alloc_ex(
        qoro_string_get_cstr(name), command.stack_depth, cli_shell_command_thread, &run);
    // Recorded so that cli_shell_notification_print refuses callers on this thread.
    shell->command_thread = thread;
    qoro_thread_start(thread);
    // Blocks the shell thread, so its loop handles no keys or notifications until the command
    // ends.
    qoro_thread_join(thread);
    shell->command_thread = nullptr;
    qoro_thread_free(thread);
    // The pipe and its callbacks come back only after the command thread has ended.
    cli_shell_install_pipe(shell);
  }

  qoro_string_free(args);
  qoro_string_free(name);
}

}  // extern "C"

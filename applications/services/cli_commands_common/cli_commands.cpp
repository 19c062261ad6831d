// General-purpose commands.
#include "services/cli_commands_common/cli_commands.h"

#include <stdio.h>
#include <string.h>

#include "cli/args.h"
#include "cli/cli_command.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "qoro/core/memmgr.h"
#include "qoro/core/thread_list.h"

namespace {

// Log handler callback: `context` is the session's PipeSide given in the QoroLogHandler built by
// cli_command_log, so each log record's bytes go straight into that session's pipe.
void log_to_pipe(const uint8_t* data, size_t size, void* context) {
  pipe_send(static_cast<PipeSide*>(context), data, size);
}

// Printed when the argument is not a level that qoro_log_level_from_string accepts; the command
// then returns without changing the level or attaching to the log.
void print_log_level_help() {
  printf("<log> — start logging using the current level from the system settings\r\n");
  printf("<log error> — only critical errors and other important messages\r\n");
  printf("<log warn> — non-critical errors and warnings including <log error>\r\n");
  printf("<log info> — non-critical information including <log warn>\r\n");
  printf("<log default> — the default system log level (equivalent to <log info>)\r\n");
  printf(
      "<log debug> — debug information including <log info> (may impact system "
      "performance)\r\n");
  printf(
      "<log trace> — system traces including <log debug> (may impact system "
      "performance)\r\n");
}

// Each thread's worst-case stack from the chip build's call-graph analysis (make chip), by thread
// name; a command's thread has the command's name.
struct ChipStackBound {
  const char* thread;
  uint32_t bytes;
};

constexpr ChipStackBound kChipStackBounds[] = {
#include "services/cli_commands_common/chip_stack_bounds.inc"
};

// The chip bound of `thread` in bytes, 0 when the chip report has none.
uint32_t chip_stack_bound(const char* thread) {
  // Linear scan by exact name; the first matching entry wins. A thread with no entry gets 0, which
  // top prints as '-', so an entry whose bound is 0 also prints '-'.
  for (const ChipStackBound& bound : kChipStackBounds) {
    if (strcmp(bound.thread, thread) == 0) {
      return bound.bytes;
    }
  }
  return 0;
}

void print_top_help() {
  printf("top [interval_ms] - the threads, refreshed every interval (1000 ms; 0: once)\r\n");
  printf("  Stack   the thread's declared stack in bytes\r\n");
  printf(
      "  Used    the deepest the thread has gone into it since it started (high-water mark);\r\n");
  printf("          '!' when it has reached the end of the declared stack\r\n");
  printf("  Bound   the worst case the chip build computes from the call graph (make chip),\r\n");
  printf("          '-' for threads it does not know\r\n");
}

}  // namespace

extern "C" void cli_command_uptime(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  (void)context;
  // Integer division truncates to whole seconds. For example, 90061 s prints as 01d 01h 01m 01s,
  // and more than 99 days widens the day field past two digits.
  const uint32_t seconds = qoro_get_tick() / qoro_kernel_get_tick_frequency();
  printf("Uptime: %02lud %02luh %02lum %02lus",
         static_cast<unsigned long>(seconds / 86400),
         static_cast<unsigned long>((seconds / 3600) % 24),
         static_cast<unsigned long>((seconds / 60) % 60),
         static_cast<unsigned long>(seconds % 60));
}

extern "C" void cli_command_log(PipeSide* pipe, QoroString* args, void* context) {
  (void)context;
  // The level in force before the command is kept so that a level given as an argument lasts only
  // while this command runs; with no argument `restore` stays false and the level is left alone.
  const QoroLogLevel previous = qoro_log_get_level();
  bool restore = false;
  if (!qoro_string_empty(args)) {
    QoroLogLevel level;
    if (!qoro_log_level_from_string(qoro_string_get_cstr(args), &level)) {
      print_log_level_help();
      return;
    }
    qoro_log_set_level(level);
    restore = true;
  }
  // Starts as "unknown" so that something still prints if the conversion leaves `name` unchanged.
  const char* name = "unknown";
  qoro_log_level_to_string(qoro_log_get_level(), &name);
  printf("Current log level: %s\r\n", name);
  // The same handler value is passed to qoro_log_remove_handler, which detaches this pipe when the
  // command ends.
  QoroLogHandler handler = {log_to_pipe, pipe};
  qoro_log_add_handler(handler);
  printf("Use <log ?> to list available log levels\r\n");
  printf("Press CTRL+C to stop...\r\n");
  // Flushes so that the banner reaches the pipe before the loop, which itself prints nothing.
  fflush(stdout);
  // Polls every 100 ms and stops on a broken pipe or Ctrl+C; meanwhile log output arrives through
  // log_to_pipe from the threads that log.
  while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
    qoro_delay_ms(100);
  }
  qoro_log_remove_handler(handler);
  if (restore) {
    qoro_log_set_level(previous);
  }
}

extern "C" void cli_command_top(PipeSide* pipe, QoroString* args, void* context) {
  (void)context;
  // 1000 ms is the default refresh. 0 prints one frame. A negative value also prints one frame,
  // but it still homes the cursor.
  int interval = 1000;
  if (!qoro_string_empty(args) && !args_read_int_and_trim(args, &interval)) {
    print_top_help();
    return;
  }
  // One list is allocated for the whole command and refilled by qoro_thread_enumerate on each
  // frame.
  QoroThreadList* list = qoro_thread_list_alloc();
  while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
    const uint32_t tick = qoro_get_tick();
    qoro_thread_enumerate(list);
    if (interval != 0) {
      // While refreshing, each frame starts at the top-left of the screen and overwrites the
      // previous one. Each line's \033[0K and the final \033[0J erase leftovers from a longer
      // earlier frame. A single frame skips the homing and scrolls like normal output.
      printf("\033[1;1H");
    }
    const uint32_t seconds = tick / qoro_kernel_get_tick_frequency();
    printf("Threads: %zu, ISR Time: %0.2f%%, Uptime: %luh%lum%lus\033[0K\r\n",
           qoro_thread_list_size(list),
           static_cast<double>(qoro_thread_list_get_isr_time(list) * 100.0F),
           static_cast<unsigned long>(seconds / 3600),
           static_cast<unsigned long>((seconds / 60) % 60),
           static_cast<unsigned long>(seconds % 60));
    printf("Heap: total %zu, free %zu, minimum %zu, max block %zu\033[0K\r\n\033[0K\r\n",
           memmgr_get_total_heap(),
           memmgr_get_free_heap(),
           memmgr_get_minimum_free_heap(),
           memmgr_heap_get_max_free_block());
    printf("%-17s %-20s %-10s %5s %12s %6s %7s %6s %7s %5s\033[0K\r\n",
           "AppID",
           "Name",
           "State",
           "Prio",
           "Stack start",
           "Stack",
           "Used",
           "Bound",
           "Heap",
           "%CPU");
    for (size_t i = 0; i < qoro_thread_list_size(list); i++) {
      const QoroThreadListItem* item = qoro_thread_list_get_at(list, i);
      // Clamps free bytes to the stack size so that the size minus free bytes cannot wrap. For
      // example, size 2048 with min free 300 shows 1748; min free 0 shows 2048 with '!'.
      const uint32_t free_bytes =
          item->stack_min_free < item->stack_size ? item->stack_min_free : item->stack_size;
      // Twelve bytes hold any 32-bit decimal (at most 10 digits) plus the terminator.
      char bound[12] = "-";
      const uint32_t bound_bytes = chip_stack_bound(item->name);
      if (bound_bytes != 0) {
        snprintf(bound, sizeof(bound), "%lu", static_cast<unsigned long>(bound_bytes));
      }
      printf("%-17s %-20s %-10s %5d   0x%08lx %6lu %6lu%c %6s %7zu %5.1f\033[0K\r\n",
             item->app_id,
             item->name,
             item->state,
             item->priority,
             static_cast<unsigned long>(item->stack_address),
             static_cast<unsigned long>(item->stack_size),
             static_cast<unsigned long>(item->stack_size - free_bytes),
             free_bytes == 0 ? '!' : ' ',
             bound,
             item->heap,
             static_cast<double>(item->cpu));
    }
    printf("\033[0J");
    fflush(stdout);
    // A non-positive interval ends after the first frame.
    if (interval <= 0) {
      break;
    }
    qoro_delay_ms(static_cast<uint32_t>(interval));
  }
  // The list is freed only after the loop, whether it exited on Ctrl+C, a broken pipe or the
  // single-frame break.
  qoro_thread_list_free(list);
}

extern "C" void cli_command_free(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  (void)context;
  printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
  printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
  printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
  printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
  printf("Pool free: %zu\r\n", memmgr_pool_get_free());
  printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

extern "C" void cli_command_free_blocks(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  (void)context;
  memmgr_heap_printf_free_blocks();
}

extern "C" void cli_command_echo(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)context;
  // Prints the argument string as given; with no argument only the line ending is printed.
  printf("%s\r\n", qoro_string_get_cstr(args));
}

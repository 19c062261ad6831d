// ble_tool_common: what the Bluetooth LE tools share.
#include "system/ble_tool_common/ble_tool_common.h"

#include <stdarg.h>
#include <stdio.h>

#include "cli/args.h"
#include "services/wifi/wifi_radio.h"

namespace {

constexpr const char* kRed = "\033[31m";
constexpr const char* kOff = "\033[0m";
constexpr size_t kWorkerStack = 2048;

}  // namespace

bool ble_tool_borrow_radio(const char* borrower) {
  // The loan lasts until the borrower calls wifi_radio_return under the same name.
  if (wifi_radio_lend(borrower, WifiRadioLoanUntilReturned)) {
    return true;
  }
  printf("%sThe network processor is in use by another tool%s\r\n", kRed, kOff);
  return false;
}

sl_status_t ble_tool_firmware_version(QoroString* text) {
  sl_wifi_firmware_version_t v = {};
  // `v` is zeroed before the read; on failure `text` is left untouched and the status is passed
  // back to the caller.
  const sl_status_t status = sl_wifi_get_firmware_version(&v);
  if (status != SL_STATUS_OK) {
    return status;
  }
  // chip_id and rom_id are printed in hex with nothing between them; the other six fields follow
  // in decimal, separated by dots.
  qoro_string_printf(text,
                     "Firmware version is: %x%x.%d.%d.%d.%d.%d.%d",
                     v.chip_id,
                     v.rom_id,
                     v.major,
                     v.minor,
                     v.security_version,
                     v.patch_num,
                     v.customer_id,
                     v.build_num);
  return status;
}

// ---- The test shells ----

CliRegistry* ble_tool_registry_alloc(const BleToolCommand* commands, size_t count, void* context) {
  // One registry per shell, and all commands share the same context; the caller frees the registry
  // after the shell that uses it.
  CliRegistry* registry = cli_registry_alloc();
  for (size_t i = 0; i < count; i++) {
    cli_registry_add_command(
        registry, commands[i].name, CliCommandFlagDefault, commands[i].callback, context);
  }
  return registry;
}

void ble_tool_print_out_of_bounds(int min, int max) {
  printf("%sargument out of bounds; expected >= %d, <= %d\r\n%s", kRed, min, max, kOff);
}

bool ble_tool_read_parameter(
    int state, int idle_state, QoroString* args, const BleToolParameter* parameter, int* value) {
  // The checks run in order (state, then a number, then bounds), and only the first failing reason
  // is printed, followed by the usage in every refused case; `channel 40` while idle prints
  // "expected >= 0, <= 39" and then the channel usage.
  if (state != idle_state) {
    printf("%sinvalid state %d; expected to be in state %d\r\n%s", kRed, state, idle_state, kOff);
  } else if (!args_read_int_and_trim(args, value)) {
    printf("%sexpected numeric argument\r\n%s", kRed, kOff);
  } else if (*value < parameter->min || *value > parameter->max) {
    ble_tool_print_out_of_bounds(parameter->min, parameter->max);
  } else {
    return true;
  }
  printf("%s\r\n", parameter->usage);
  return false;
}

// ---- The demonstration tools ----

void ble_tool_worker_alloc(BleToolWorker* worker,
                           PipeSide* pipe,
                           CliShellMotd motd,
                           const char* prompt,
                           const char* name,
                           QoroThreadCallback body,
                           void* context) {
  // Nothing runs yet: the thread is allocated but not started, and the shell receives `context`
  // for its motd.
  worker->msg = qoro_string_alloc();
  worker->exit = false;
  worker->registry = cli_registry_alloc();
  worker->shell = cli_shell_alloc(motd, context, pipe, worker->registry, nullptr);
  cli_shell_set_prompt(worker->shell, prompt);
  worker->thread = qoro_thread_alloc_ex(name, kWorkerStack, body, context);
}

void ble_tool_worker_run(BleToolWorker* worker, uint32_t exit_flag) {
  // The shell starts before the worker, so the worker's first notifications already have a shell
  // to print above.
  cli_shell_start(worker->shell);
  qoro_thread_start(worker->thread);
  cli_shell_join(worker->shell);
  // Leaving the shell stops the worker (flag and thread flag), which shuts the radio down.
  worker->exit = true;
  qoro_thread_flags_set(qoro_thread_get_id(worker->thread), exit_flag);
  // The worker is joined before anything is freed, because it prints through the shell and `msg`
  // until it returns.
  qoro_thread_join(worker->thread);
  qoro_thread_free(worker->thread);
  cli_shell_free(worker->shell);
  cli_registry_free(worker->registry);
  qoro_string_free(worker->msg);
}

void ble_tool_notify(BleToolWorker* worker, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // `msg` holds only the latest line; each call overwrites it before the shell prints it.
  qoro_string_vprintf(worker->msg, format, args);
  va_end(args);
  cli_shell_notification_print(worker->shell, qoro_string_get_cstr(worker->msg));
}

sl_status_t ble_tool_notify_firmware_version(BleToolWorker* worker) {
  // Reuses `msg` for the version line; on failure nothing is printed and the caller reports the
  // status.
  const sl_status_t status = ble_tool_firmware_version(worker->msg);
  if (status == SL_STATUS_OK) {
    cli_shell_notification_print(worker->shell, qoro_string_get_cstr(worker->msg));
  }
  return status;
}

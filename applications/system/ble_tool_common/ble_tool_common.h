/// ble_tool_common: what the Bluetooth LE tools of the main command table (ble_test,
/// ble_per_test, ble_ibeacon, ble_usart_echo) share: the network processor's boot configuration
/// for them, borrowing the radio, the firmware version line, the command table and parameters of
/// the test shells, and the nested shell beside a worker thread of the demonstration tools.
/// Everything runs on the calling tool's threads; no state of its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cli/cli_registry.h"
#include "cli/shell/cli_shell.h"
#include "qoro/core/string.h"
#include "qoro/core/thread.h"
#include "sl_wifi.h"

/// The network processor booted for a tool: Bluetooth LE alone or beside Wi-Fi (`coex_mode`),
/// with the tool's TCP/IP and configuration feature bits; the rest is the same for every tool.
constexpr sl_wifi_device_configuration_t ble_tool_configuration(sl_si91x_coex_mode_t coex_mode,
                                                                uint32_t tcp_ip_feature_bit_map,
                                                                uint32_t config_feature_bit_map) {
  return {
      .boot_option = LOAD_NWP_FW,
      .band = SL_SI91X_WIFI_BAND_2_4GHZ,
      .region_code = US,
      .boot_config =
          {
              .oper_mode = SL_SI91X_CLIENT_MODE,
              .coex_mode = coex_mode,
              .feature_bit_map = 0xB0,
              .tcp_ip_feature_bit_map = tcp_ip_feature_bit_map,
              .custom_feature_bit_map = 0x80000000,
              .ext_custom_feature_bit_map = 0xA0480000,
              .bt_feature_bit_map = 0xC0000000,
              .ext_tcp_ip_feature_bit_map = 0x80000000,
              .ble_feature_bit_map = 0xE81E1A50,
              .ble_ext_feature_bit_map = 0x4A02,
              .config_feature_bit_map = config_feature_bit_map,
          },
      .ta_pool = {1, 1, 1},
  };
}

/// Borrows the network processor for `borrower` until it is given back (wifi_radio_return).
/// Returns false, with the red line "The network processor is in use by another tool" printed,
/// when another tool has it.
bool ble_tool_borrow_radio(const char* borrower);

/// Reads the network processor's firmware version into `text` as the line "Firmware version is:
/// ..." (no line end). Returns the status of the read (`text` unchanged unless SL_STATUS_OK).
sl_status_t ble_tool_firmware_version(QoroString* text);

// ---- The test shells (ble_test, ble_per_test) ----

/// One command of a tool's nested shell.
typedef struct {
  const char* name;
  CliCommandExecuteCallback callback;
} BleToolCommand;

/// A registry with `commands` (default flags), each called with `context`. The caller frees it.
CliRegistry* ble_tool_registry_alloc(const BleToolCommand* commands, size_t count, void* context);

/// A parameter command's bounds and the usage lines printed when its argument is refused.
typedef struct {
  int min;
  int max;
  const char* usage;
} BleToolParameter;

/// The parameters both test shells take alike.
inline constexpr BleToolParameter kBleToolChannel = {
    0, 39, "Usage: channel <0..39>\r\n  BLE channels 2402MHz to 2480MHz with 2MHz spacing"};
inline constexpr BleToolParameter kBleToolPhyRate = {
    0, 3, "Usage: phy_rate <0..3>\r\n  PHY 0: 1Mbps, 1: 2Mbps, 2: 125Kbps, 3: 500Kbps"};
inline constexpr BleToolParameter kBleToolPayloadType = {
    0,
    7,
    "Usage: payload_type <0..7>\r\n  Payload type\r\n  0: PRBS9, 1: 11110000, 2: 10101010, 3: "
    "PRBS15, 4: 11111111, 5: 00000000, 6: 00001111, 7: 01010101"};

/// Prints, in red, "argument out of bounds; expected >= `min`, <= `max`".
void ble_tool_print_out_of_bounds(int min, int max);

/// A parameter command's argument: only while the test is idle (`state` == `idle_state`), a
/// number within the parameter's bounds. Returns true with `value` set; otherwise prints why not
/// (in red) and the parameter's usage, and returns false.
bool ble_tool_read_parameter(
    int state, int idle_state, QoroString* args, const BleToolParameter* parameter, int* value);

// ---- The demonstration tools (ble_ibeacon, ble_usart_echo) ----

/// A nested shell without commands of its own beside the worker thread that runs the radio and
/// shows what happens above the prompt. The worker ends when `exit` is set or its exit flag
/// raised.
typedef struct {
  CliShell* shell;
  CliRegistry* registry;
  QoroThread* thread;
  QoroString* msg;  // the line being shown
  volatile bool exit;
} BleToolWorker;

/// Sets `worker` up: the shell on `pipe` (with `motd` and `prompt`) and the worker thread `name`
/// (stack 2048 bytes) that runs `body(context)`. Nothing starts yet.
void ble_tool_worker_alloc(BleToolWorker* worker,
                           PipeSide* pipe,
                           CliShellMotd motd,
                           const char* prompt,
                           const char* name,
                           QoroThreadCallback body,
                           void* context);

/// Starts the shell, then the worker, and waits for the shell to end; then stops the worker (sets
/// `exit`, raises `exit_flag`), joins it and frees what ble_tool_worker_alloc made.
void ble_tool_worker_run(BleToolWorker* worker, uint32_t exit_flag);

/// Shows a line above the prompt (from the worker thread).
void ble_tool_notify(BleToolWorker* worker, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/// ble_tool_firmware_version, shown above the prompt when it was read. Returns the read's status.
sl_status_t ble_tool_notify_firmware_version(BleToolWorker* worker);

// The command table of this target.
#include "services/cli_r5k/cli_commands.h"

#include <stdio.h>

#include "qoro/core/record.h"
#include "qoro_hal/qoro_hal_info.h"
#include "services/cli_commands_common/cli_commands.h"
#include "services/matter/matter_cli.h"
#include "system/ble_ibeacon/ble_ibeacon.h"
#include "system/ble_per_test/ble_per_test.h"
#include "system/ble_test/ble_test.h"
#include "system/ble_usart_echo/ble_usart_echo.h"
#include "system/crypto/crypto.h"
#include "system/crypto_test/crypto_test.h"
#include "system/nvm_test/nvm_test.h"
#include "system/wifi_calibration/wifi_calibration.h"
#include "system/wifi_cli_test/wifi_cli_test.h"
#include "system/wifi_rf_test/wifi_rf_test.h"

// Commands of the tools (Wi-Fi RF test and calibration, crypto, NVM and BLE tools) join this
// table, in their places, as those tools are built.
const VantorInternalCommandApplication VANTOR_CLI_COMMANDS[] = {
    {wifi_rf_test_app, "wifi_rf_test", 2048, CliCommandFlagDefault},
    {cli_command_log, "log", 2048, CliCommandFlagDefault},
    {wifi_calibration_app, "wifi_calibration", 2048, CliCommandFlagDefault},
    {crypto_test_command, "crypto_test", 4096, CliCommandFlagDefault},
    {nvm_test_app, "nvm_test", 2048, CliCommandFlagDefault},
    {cli_command_top, "top", 2048, CliCommandFlagDefault},
    {cli_command_free, "free", 2048, CliCommandFlagDefault},
    {ble_test_app, "ble_test", 2048, CliCommandFlagDefault},
    {ble_per_test_app, "ble_per_test", 2048, CliCommandFlagDefault},
    {crypto_command, "crypto", 4096, CliCommandFlagDefault},
    {ble_usart_echo_app, "ble_usart_echo", 2048, CliCommandFlagDefault},
    {cli_command_uptime, "uptime", 2048, CliCommandFlagDefault},
    {ble_ibeacon_app, "ble_ibeacon", 2048, CliCommandFlagDefault},
    {cli_command_free_blocks, "free_blocks", 2048, CliCommandFlagDefault},
    {wifi_cli_test, "wifi_cli_test", 2048, CliCommandFlagDefault},
    {cli_command_echo, "echo", 2048, CliCommandFlagDefault},
    {matter_cli_command, "matter", 2048, CliCommandFlagDefault},
};
// Derived from the array so that adding a row to VANTOR_CLI_COMMANDS needs no other change.
const size_t VANTOR_CLI_COMMANDS_COUNT =
    sizeof(VANTOR_CLI_COMMANDS) / sizeof(VANTOR_CLI_COMMANDS[0]);

namespace {

// Callback for qoro_hal_info_get, called once per key/value pair; it ignores whether the pair is
// the last one.
void print_property(const char* key, const char* value, bool last, void* context) {
  (void)last;
  (void)context;
  printf("%-30s: %s\r\n", key, value);
}

}  // namespace

extern "C" void cli_command_device_info(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  (void)context;
  // The network processor answers once the Wi-Fi service has booted it: record "wifi" exists.
  qoro_record_open("wifi");
  // Each pair is printed by print_property, so the output is one aligned line per property.
  qoro_hal_info_get(print_property, '_', nullptr);
  // Closes the record opened above, so the command holds "wifi" only while it queries.
  qoro_record_close("wifi");
}

extern "C" void cli_commands_init(CliRegistry* registry) {
  // "device_info" is added with plain cli_registry_add_command, which takes no stack size, and is
  // marked parallel-safe, unlike the table entries. It is registered before the table.
  cli_registry_add_command(
      registry, "device_info", CliCommandFlagParallelSafe, cli_command_device_info, nullptr);
  for (size_t i = 0; i < VANTOR_CLI_COMMANDS_COUNT; i++) {
    const VantorInternalCommandApplication& command = VANTOR_CLI_COMMANDS[i];
    // Each table row is registered in array order with its own flags and stack size, with no
    // context.
    cli_registry_add_command_ex(
        registry, command.name, command.flags, command.callback, nullptr, command.stack_size);
  }
}

extern "C" void cli_on_system_start(void) {
  CliRegistry* registry = cli_registry_alloc();
  cli_commands_init(registry);
  // The registry is published only after it is filled, so anyone who opens record "cli" sees every
  // command.
  qoro_record_create("cli", registry);
}

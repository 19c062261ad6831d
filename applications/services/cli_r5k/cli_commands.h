/// The start-up command table of this target and the start-up hook that publishes the global
/// command registry as record "cli".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cli/cli_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  CliCommandExecuteCallback callback;
  const char* name;
  size_t stack_size;
  uint8_t flags;
} VantorInternalCommandApplication;

extern const VantorInternalCommandApplication VANTOR_CLI_COMMANDS[];
extern const size_t VANTOR_CLI_COMMANDS_COUNT;

/// Registers "device_info" and the table into `registry`.
void cli_commands_init(CliRegistry* registry);
/// Start-up hook: allocates the global registry, registers the commands, creates record "cli".
void cli_on_system_start(void);
/// Prints "%-30s: %s\r\n" per device-information pair.
void cli_command_device_info(PipeSide* pipe, QoroString* args, void* context);

/// The greeting of every shell the host opens.
void cli_main_motd(void* context);

#ifdef __cplusplus
}
#endif

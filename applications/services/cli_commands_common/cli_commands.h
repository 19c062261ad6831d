/// The general-purpose commands of the global registry: uptime, log, top, free, free_blocks,
/// echo. Each runs on its own thread with the session's pipe as standard input and output.
#pragma once

#include "cli/cli_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

void cli_command_uptime(PipeSide* pipe, QoroString* args, void* context);
void cli_command_log(PipeSide* pipe, QoroString* args, void* context);
void cli_command_top(PipeSide* pipe, QoroString* args, void* context);
void cli_command_free(PipeSide* pipe, QoroString* args, void* context);
void cli_command_free_blocks(PipeSide* pipe, QoroString* args, void* context);
void cli_command_echo(PipeSide* pipe, QoroString* args, void* context);

#ifdef __cplusplus
}
#endif

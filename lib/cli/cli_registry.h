/// The command registry: named commands that shells look up by the first word of a line and run,
/// normally on a thread of their own with the command's stack size. Any thread may use a
/// registry; its mutex serialises access, and iteration happens between cli_registry_lock and
/// cli_registry_unlock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "containers/pipe.h"
#include "qoro/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  CliCommandFlagDefault = 0,
  CliCommandFlagParallelSafe = 1,
  CliCommandFlagInsomniaSafe = 2,
  CliCommandFlagDontAttachStdio = 4,  ///< the command's thread does not get the pipe as stdio
  CliCommandFlagUseShellThread = 8,   ///< run directly on the shell's thread
  CliCommandFlagExternal = 16,
} CliCommandFlag;

typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, QoroString* args, void* context);

typedef struct {
  void* context;
  CliCommandExecuteCallback execute_callback;
  uint8_t flags;       ///< CliCommandFlag bits
  size_t stack_depth;  ///< bytes
} CliRegistryCommand;

typedef struct CliRegistry CliRegistry;

/// Called for each command while iterating; `name` is valid during the call only.
typedef void (*CliRegistryVisitor)(const char* name,
                                   const CliRegistryCommand* command,
                                   void* context);

#define CLI_COMMAND_DEFAULT_STACK_SIZE 4096

CliRegistry* cli_registry_alloc(void);
void cli_registry_free(CliRegistry* registry);
/// cli_registry_add_command_ex with the default stack of 4096 bytes.
void cli_registry_add_command(CliRegistry* registry,
                              const char* name,
                              uint8_t flags,
                              CliCommandExecuteCallback callback,
                              void* context);
/// Sets the entry for `name` (replacing an existing one). Misuse: null registry, name or
/// callback; UseShellThread together with DontAttachStdio; a name containing a space.
void cli_registry_add_command_ex(CliRegistry* registry,
                                 const char* name,
                                 uint8_t flags,
                                 CliCommandExecuteCallback callback,
                                 void* context,
                                 size_t stack_size);
/// Exact, case-sensitive look-up; on success copies the entry to `out` and returns true.
bool cli_registry_get_command(CliRegistry* registry, const char* name, CliRegistryCommand* out);
void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);
/// Visits every command in name order. Call between cli_registry_lock and cli_registry_unlock.
void cli_registry_for_each(CliRegistry* registry, CliRegistryVisitor visitor, void* context);

#ifdef __cplusplus
}
#endif

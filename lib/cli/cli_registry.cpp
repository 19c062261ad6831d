// The command registry: a dictionary from name to command under a recursive mutex.
#include "cli/cli_registry.h"

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <map>
#include <new>
#include <string_view>

#include "qoro/core/allocator.h"
#include "qoro/core/check.h"
#include "qoro/core/mutex.h"

namespace {

// Names are owned copies on the firmware heap; the map orders them by name.
struct NameLess {
  // Compares by content, so a look-up with the caller's own string finds the entry and a name can
  // never be stored twice.
  bool operator()(const char* a, const char* b) const { return strcmp(a, b) < 0; }
};

using CliRegistryCommandDict =
    std::map<const char*,
             CliRegistryCommand,
             NameLess,
             QoroAllocator<std::pair<const char* const, CliRegistryCommand>>>;

}  // namespace

struct CliRegistry {
  // Keys are strdup copies owned by the registry.
  CliRegistryCommandDict commands;
  QoroMutex* mutex;
};

extern "C" CliRegistry* cli_registry_alloc(void) {
  // Placement new builds the map in malloc'd memory, so cli_registry_free must run the destructor
  // by hand before freeing it.
  auto* registry = new (malloc(sizeof(CliRegistry))) CliRegistry();
  registry->mutex = qoro_mutex_alloc(QoroMutexTypeRecursive);
  return registry;
}

extern "C" void cli_registry_free(CliRegistry* registry) {
  qoro_check(registry != nullptr);
  // Taking and releasing the mutex once waits until no other thread holds it, before the mutex is
  // freed.
  qoro_check(qoro_mutex_acquire(registry->mutex, QoroWaitForever) == QoroStatusOk);
  qoro_check(qoro_mutex_release(registry->mutex) == QoroStatusOk);
  qoro_mutex_free(registry->mutex);
  // The map does not own its keys, so each strdup copy is freed before the map itself is
  // destroyed.
  for (auto& entry : registry->commands) {
    free(const_cast<char*>(entry.first));
  }
  registry->~CliRegistry();
  free(registry);
}

extern "C" void cli_registry_add_command(CliRegistry* registry,
                                         const char* name,
                                         uint8_t flags,
                                         CliCommandExecuteCallback callback,
                                         void* context) {
  cli_registry_add_command_ex(
      registry, name, flags, callback, context, CLI_COMMAND_DEFAULT_STACK_SIZE);
}

extern "C" void cli_registry_add_command_ex(CliRegistry* registry,
                                            const char* name,
                                            uint8_t flags,
                                            CliCommandExecuteCallback callback,
                                            void* context,
                                            size_t stack_size) {
  qoro_check(registry != nullptr);
  qoro_check(name != nullptr);
  qoro_check(callback != nullptr);
  qoro_check(!((flags & CliCommandFlagUseShellThread) != 0 &&
               (flags & CliCommandFlagDontAttachStdio) != 0));
  // All misuse checks run before the lock is taken.
  qoro_check(strchr(name, ' ') == nullptr);
  CliRegistryCommand command = {context, callback, flags, stack_size};
  cli_registry_lock(registry);
  auto found = registry->commands.find(name);
  if (found != registry->commands.end()) {
    // Replacing keeps the key already stored, so no second copy of the name is made.
    found->second = command;
  } else {
    // The stored key is a copy, so the caller may free or reuse its buffer after the call.
    registry->commands.emplace(strdup(name), command);
  }
  cli_registry_unlock(registry);
}

extern "C" bool cli_registry_get_command(CliRegistry* registry,
                                         const char* name,
                                         CliRegistryCommand* out) {
  qoro_check(registry != nullptr);
  qoro_check(name != nullptr);
  cli_registry_lock(registry);
  auto found = registry->commands.find(name);
  bool hit = found != registry->commands.end();
  // `out` may be null to test only whether the name exists.
  if (hit && out != nullptr) {
    *out = found->second;
  }
  cli_registry_unlock(registry);
  return hit;
}

extern "C" void cli_registry_lock(CliRegistry* registry) {
  qoro_check(registry != nullptr);
  qoro_check(qoro_mutex_acquire(registry->mutex, QoroWaitForever) == QoroStatusOk);
}

extern "C" void cli_registry_unlock(CliRegistry* registry) {
  qoro_check(registry != nullptr);
  qoro_check(qoro_mutex_release(registry->mutex) == QoroStatusOk);
}

extern "C" void cli_registry_for_each(CliRegistry* registry,
                                      CliRegistryVisitor visitor,
                                      void* context) {
  qoro_check(registry != nullptr);
  qoro_check(visitor != nullptr);
  // Takes no lock itself. The mutex is recursive, so a visitor may call cli_registry_get_command
  // on the same registry while the caller holds the lock.
  for (const auto& [name, command] : registry->commands) {
    visitor(name, &command, context);
  }
}

// Private to the shell's files: key dispatch between the shell's components (the completions
// pop-up sees every key before the line editor) and the indices of the shell's two registries.
#pragma once

#include <stddef.h>

#include "cli/cli_ansi.h"

// An action bound to a key; returns true when it handled the key (dispatch ends there).
typedef bool (*CliShellKeyComboAction)(CliKeyCombo combo, void* context);

typedef struct {
  CliKeyCombo combo;
  CliShellKeyComboAction action;
} CliShellKeyComboRecord;

// The keys of one component. Records match on modifiers and key exactly; the fallback (may be
// null) sees every key that no record handled.
typedef struct {
  CliShellKeyComboAction fallback;
  size_t count;
  const CliShellKeyComboRecord* records;
} CliShellKeyComboSet;

// Components in dispatch order.
typedef enum {
  CliShellComponentCompletions = 0,
  CliShellComponentLine = 1,
  CliShellComponentCount = 2,
} CliShellComponent;

typedef enum {
  CliShellRegistryIdGlobal = 0,           // the registry given at allocation
  CliShellRegistryIdBuiltinCommands = 1,  // the shell's own "help", "?", "exit"
  CliShellRegistryIdCount = 2,
} CliShellRegistryId;

inline bool cli_key_combo_equal(CliKeyCombo a, CliKeyCombo b) {
  return a.modifiers == b.modifiers && a.key == b.key;
}

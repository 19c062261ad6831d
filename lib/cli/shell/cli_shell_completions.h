/// The shell's completions pop-up: Tab offers the command names that begin with the word typed
/// so far, in a list below the input line of three columns of 30 characters; the arrow keys and
/// Tab move a highlighted selection, Enter inserts it, Esc or any other key closes the list (that
/// key then goes on to the line editor). A single match is inserted at once. Only the command
/// word is completed: once a space follows it there is nothing to offer.
///
/// Owned by its shell and used only on the shell's thread; reads the registries under their
/// locks. All terminal output is written to the calling thread's standard output. Not for
/// interrupt context.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "cli/cli_registry.h"
#include "cli/shell/cli_shell.h"
#include "cli/shell/cli_shell_i.h"
#include "cli/shell/cli_shell_line.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CliShellCompletions CliShellCompletions;

typedef enum : uint8_t {
  CliShellCompletionsActionOpen = 0,
  CliShellCompletionsActionClose = 1,
  CliShellCompletionsActionUp = 2,
  CliShellCompletionsActionDown = 3,
  CliShellCompletionsActionLeft = 4,
  CliShellCompletionsActionRight = 5,
  CliShellCompletionsActionSelect = 6,
  CliShellCompletionsActionSelectNoClose = 7,
  CliShellCompletionsActionFullRerender = 8,
} CliShellCompletionsAction;

typedef enum : uint8_t {
  CliShellCompletionSegmentTypeCommand = 0,
  CliShellCompletionSegmentTypeArguments = 1,
} CliShellCompletionSegmentType;

/// The part of the editing line that completion replaces.
typedef struct {
  CliShellCompletionSegmentType type;
  size_t start;
  size_t length;
} CliShellCompletionSegment;

/// Consulted before the line editor's keys; its fallback closes an open list and lets the key
/// go on.
extern const CliShellKeyComboSet cli_shell_completions_key_combo_set;

/// Completions over `registries` (global first, then built-in; the array must outlive the
/// component) for the line editor `line`. Misuse: a null argument.
CliShellCompletions* cli_shell_completions_alloc(CliRegistry* const* registries,
                                                 CliShell* shell,
                                                 CliShellLine* line);
/// Misuse: null.
void cli_shell_completions_free(CliShellCompletions* completions);
/// Redraws the list if it is shown (after something was printed over it).
void cli_shell_completions_full_rerender(CliShellCompletions* completions);
/// Performs `action`. Misuse: Open while the list is shown, Close while it is not.
void cli_shell_completions_render(CliShellCompletions* completions,
                                  CliShellCompletionsAction action);
/// The segment of the editing line up to the cursor: the command word being typed, or
/// Arguments {0, 0} once a space follows it.
CliShellCompletionSegment cli_shell_completions_segment(CliShellCompletions* completions);
/// True while the list is on screen.
bool cli_shell_completions_is_displaying(CliShellCompletions* completions);
/// The selection after moving from `selected` in a list of `size` names laid out three to a
/// row (Up, Down, Left or Right; wraps around the ends). Misuse: `size` 0, `selected` not below
/// `size`, another action.
size_t cli_shell_completions_next_index(size_t selected,
                                        size_t size,
                                        CliShellCompletionsAction action);

#ifdef __cplusplus
}
#endif

/// The shell's line editor: the line being edited, the cursor, and a history of the 9 most recent
/// commands without duplicates; its key table (cursor movement, history, deletion, Ctrl+C,
/// Ctrl+D, Enter) and printable input. All terminal output is written to the calling thread's
/// standard output.
///
/// Owned by its shell and used only on the shell's thread. Not for interrupt context.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "cli/shell/cli_shell.h"
#include "cli/shell/cli_shell_i.h"
#include "qoro/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Entries: the line being edited plus 9 earlier commands.
#define CLI_SHELL_LINE_HISTORY_SIZE 10
/// The longest line the editor accepts; further printable keys ring the bell. Enough for the
/// longest argument text of the command set (a key of 996 bytes in hexadecimal).
#define CLI_SHELL_LINE_MAX_LENGTH 2048

typedef struct CliShellLine CliShellLine;

/// Character classes for word-wise movement.
typedef enum : uint8_t {
  CliCharClassWord = 0,   ///< letters, digits, underscore
  CliCharClassSpace = 1,  ///< space
  CliCharClassOther = 2,
} CliCharClass;

typedef enum : uint8_t {
  CliSkipDirectionLeft = 0,
  CliSkipDirectionRight = 1,
} CliSkipDirection;

/// The editor's keys; its fallback inserts printable characters.
extern const CliShellKeyComboSet cli_shell_line_key_combo_set;

/// An editor with one empty editing line, for `shell` (whose prompt is read now). Misuse: null.
CliShellLine* cli_shell_line_alloc(CliShell* shell);
/// Misuse: null.
void cli_shell_line_free(CliShellLine* line);

/// The entry shown: the editing line or an earlier command recalled with Up.
QoroString* cli_shell_line_get_selected(CliShellLine* line);
/// The editing line (history entry 0).
QoroString* cli_shell_line_get_editing(CliShellLine* line);
/// The cursor index in the shown entry.
size_t cli_shell_line_get_line_position(CliShellLine* line);
/// Moves the cursor index (no output). Misuse: beyond the end of the shown entry.
void cli_shell_line_set_line_position(CliShellLine* line, size_t position);
/// The formatted prompt, "%s>: " with the shell's prompt text (empty if none).
const char* cli_shell_line_get_prompt(CliShellLine* line);
/// The length of the formatted prompt.
size_t cli_shell_line_prompt_length(CliShellLine* line);
/// Prints "\r\n" and the formatted prompt.
void cli_shell_line_print_prompt(CliShellLine* line);
/// If an earlier command is shown, copies it into the editing line and shows the editing line
/// (no output: the text on screen is the same).
void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line);
/// After this, a submitted command is not followed by a prompt.
void cli_shell_line_set_about_to_exit(CliShellLine* line);

/// The class of `character`.
CliCharClass cli_shell_line_char_class(char character);
/// The cursor index after moving from `position` over one run of characters of one class: to
/// the start of the run that ends at the cursor (left) or to the end of the run that starts at
/// it (right). Nothing moves on an empty string, at the start going left or at the end going
/// right. Misuse: `position` beyond the end.
size_t cli_shell_line_skip_run(const QoroString* string,
                               size_t position,
                               CliSkipDirection direction);

#ifdef __cplusplus
}
#endif

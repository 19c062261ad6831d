// The line editor: history entry 0 is the line being edited, entries 1.. are earlier commands,
// most recent first. Up and Down change which entry is shown; editing a shown earlier command
// first copies it into the editing line, so the history itself never changes under the cursor.
#include "cli/shell/cli_shell_line.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/thread.h"

// Editor state for one shell. Entries from 0 to history_entries - 1 are allocated strings, and the
// slots after them stay null. history_position is always below history_entries. line_position
// never passes the size of the shown entry.
struct CliShellLine {
  size_t history_position;  // the entry shown; 0 = the editing line
  size_t line_position;     // the cursor index in the shown entry
  QoroString* history[CLI_SHELL_LINE_HISTORY_SIZE];
  size_t history_entries;  // 1 .. CLI_SHELL_LINE_HISTORY_SIZE
  CliShell* shell;
  bool about_to_exit;
  QoroString* prompt;  // formatted
};

namespace {

// Characters stripped from a submitted entry before the empty check, so a line of only spaces or
// tabs counts as empty and is not stored.
constexpr const char* kTrimmed = "  \n\r\t";
// Rung instead of editing when Backspace is pressed at the start of the line or when a printable
// key arrives on a full line.
constexpr char kBell = 0x07;

// The context of every action in the key table is the CliShellLine passed along with
// cli_shell_line_key_combo_set.
CliShellLine* as_line(void* context) {
  qoro_assert(context != nullptr);
  return static_cast<CliShellLine*>(context);
}

// The cursor column (1-based) for cursor index `position`.
size_t column_of(CliShellLine* line, size_t position) {
  // Terminal columns are 1-based and come after the formatted prompt. With the prompt "sh>: "
  // (size 5), cursor index 0 is column 6 and index 3 is column 9.
  return qoro_string_size(line->prompt) + position + 1;
}

// Puts the cursor at the end of the entry. It redraws from column 1, and the trailing
// erase-to-end-of-line removes what is left of a longer entry shown before.
void show_entry(CliShellLine* line, size_t position) {
  line->history_position = position;
  QoroString* shown = line->history[position];
  line->line_position = qoro_string_size(shown);
  printf("\033[1G%s%s\033[0K", qoro_string_get_cstr(line->prompt), qoro_string_get_cstr(shown));
}

// Only the editing line is cleared; recalled entries in the history stay as they are. Showing
// entry 0 again means a recalled command is dropped from view, and nothing is added to the
// history.
bool input_ctrl_c(CliKeyCombo, void* context) {
  CliShellLine* line = as_line(context);
  qoro_string_reset(line->history[0]);
  line->history_position = 0;
  line->line_position = 0;
  printf("^C");
  cli_shell_line_print_prompt(line);
  return true;
}

// The typed text is neither submitted nor stored. Setting about_to_exit first means a later
// input_cr run will not print another prompt.
bool input_ctrl_d(CliKeyCombo, void* context) {
  CliShellLine* line = as_line(context);
  line->about_to_exit = true;
  printf("^D");
  cli_shell_execute_command(line->shell, "exit");
  return true;
}

// Submit: the shown entry becomes the most recent command (moved there if it was in the
// history already) and is executed.
bool input_cr(CliKeyCombo, void* context) {
  // The trim works in place on the shown entry. A recalled entry was already trimmed when it was
  // stored, so trimming it changes nothing.
  CliShellLine* line = as_line(context);
  QoroString* shown = line->history[line->history_position];
  qoro_string_trim(shown, kTrimmed);
  // An empty submission only reprints the prompt and leaves the history as it is. The test "a line
  // of spaces only reprints the prompt" relies on this.
  if (qoro_string_empty(shown)) {
    line->line_position = 0;
    cli_shell_line_print_prompt(line);
    return true;
  }

  // The text is copied because the slot pointers are rearranged below and entry 0 is replaced by a
  // new empty string before the command runs.
  QoroString* command = qoro_string_alloc_set(shown);
  // A freshly typed line that equals a stored entry is handled as if that entry had been recalled,
  // so it moves to the front instead of being stored twice.
  if (line->history_position == 0) {
    for (size_t i = 1; i < line->history_entries; i++) {
      if (qoro_string_equal(line->history[i], shown)) {
        line->history_position = i;
        break;
      }
    }
  }
  // The chosen text ends up in slot 0, and the gap at `from` is closed by shifting the older
  // entries down. Example: typing "free" with ["free", "uptime", "free"] gives from = 2. The count
  // drops to 2, and the shift below gives ["", "free", "uptime"].
  if (line->history_position > 0) {
    const size_t from = line->history_position;
    qoro_string_move(line->history[0], line->history[from]);
    for (size_t i = from; i + 1 < line->history_entries; i++) {
      line->history[i] = line->history[i + 1];
    }
    line->history_entries--;
    line->history[line->history_entries] = nullptr;
  }
  // With all 10 slots used, the oldest entry (the last slot) is freed so that the shift below
  // stays inside the array. This keeps nine earlier commands.
  if (line->history_entries == CLI_SHELL_LINE_HISTORY_SIZE) {
    line->history_entries--;
    qoro_string_free(line->history[line->history_entries]);
    line->history[line->history_entries] = nullptr;
  }
  // Every entry moves one slot older, so the submitted text in slot 0 becomes entry 1. A new empty
  // editing line then takes slot 0.
  for (size_t i = line->history_entries; i > 0; i--) {
    line->history[i] = line->history[i - 1];
  }
  line->history[0] = qoro_string_alloc();
  line->history_entries++;
  line->history_position = 0;
  line->line_position = 0;

  // Ends the echoed line so the command's output starts on a line of its own.
  printf("\r\n");
  cli_shell_execute_command(line->shell, qoro_string_get_cstr(command));
  qoro_string_free(command);
  // When the session is ending (Ctrl+D, or the flag set through cli_shell_line_set_about_to_exit),
  // no prompt follows the command.
  if (!line->about_to_exit) {
    cli_shell_line_print_prompt(line);
  }
  return true;
}

// Moves to an older entry and stops at the oldest without output. It returns true even when
// nothing moves, so the key goes no further.
bool input_up(CliKeyCombo, void* context) {
  CliShellLine* line = as_line(context);
  if (line->history_position + 1 < line->history_entries) {
    show_entry(line, line->history_position + 1);
  }
  return true;
}

// Moves toward the editing line (entry 0) and stops there without output.
bool input_down(CliKeyCombo, void* context) {
  CliShellLine* line = as_line(context);
  if (line->history_position > 0) {
    show_entry(line, line->history_position - 1);
  }
  return true;
}

// At index 0 nothing is printed; the test "left at column 0 and right at the end are silent"
// checks this.
bool input_left(CliKeyCombo, void* context) {
  CliShellLine* line = as_line(context);
  if (line->line_position > 0) {
    line->line_position--;
    printf("\033[1D");
  }
  return true;
}

// The bound is the size of the shown entry, which may be a recalled command rather than the
// editing line.
bool input_right(CliKeyCombo, void* context) {
  CliShellLine* line = as_line(context);
  if (line->line_position < qoro_string_size(line->history[line->history_position])) {
    line->line_position++;
    printf("\033[1C");
  }
  return true;
}

// Uses an absolute column rather than relative moves. With "sh>: " this prints column 6.
bool input_home(CliKeyCombo, void* context) {
  CliShellLine* line = as_line(context);
  line->line_position = 0;
  printf("\033[%zuG", column_of(line, 0));
  return true;
}

// Example: "abc" after "sh>: " puts the cursor at index 3, column 9.
bool input_end(CliKeyCombo, void* context) {
  CliShellLine* line = as_line(context);
  line->line_position = qoro_string_size(line->history[line->history_position]);
  printf("\033[%zuG", column_of(line, line->line_position));
  return true;
}

// The copy happens before the bell check, so even a bell at index 0 switches a recalled entry over
// to an edited copy. Example: "abcd" with the cursor at 2 removes 'b'. It prints one step left,
// then "cd" and an erase, then moves 2 left, which leaves "acd" with the cursor at 1.
bool input_backspace(CliKeyCombo, void* context) {
  CliShellLine* line = as_line(context);
  cli_shell_line_ensure_not_overwriting_history(line);
  if (line->line_position == 0) {
    putchar(kBell);
    return true;
  }
  QoroString* editing = line->history[0];
  line->line_position--;
  qoro_string_replace_at(editing, line->line_position, 1, "");
  const char* rest = qoro_string_get_cstr(editing) + line->line_position;
  printf("\033[1D%s\033[0K", rest);
  const size_t after = qoro_string_size(editing) - line->line_position;
  if (after > 0) {
    printf("\033[%zuD", after);
  }
  return true;
}

// Clears the screen and scrollback, then redraws the prompt and the shown entry at the top left
// and restores the cursor column. The shell tests use it to read the editor's line and cursor.
bool input_ctrl_l(CliKeyCombo, void* context) {
  CliShellLine* line = as_line(context);
  printf("\033[2J\033[3J\033[1;1H%s%s\033[%zuG",
         qoro_string_get_cstr(line->prompt),
         qoro_string_get_cstr(line->history[line->history_position]),
         column_of(line, line->line_position));
  return true;
}

// Moving the cursor edits nothing, so unlike the editing actions this does not copy a recalled
// entry.
void skip_word(CliShellLine* line, CliSkipDirection direction) {
  line->line_position = cli_shell_line_skip_run(
      line->history[line->history_position], line->line_position, direction);
  printf("\033[%zuG", column_of(line, line->line_position));
}

bool input_ctrl_left(CliKeyCombo, void* context) {
  skip_word(as_line(context), CliSkipDirectionLeft);
  return true;
}

bool input_ctrl_right(CliKeyCombo, void* context) {
  skip_word(as_line(context), CliSkipDirectionRight);
  return true;
}

// Removes the run before the cursor, which may be a word, spaces or punctuation. Example: "foo
// bar" with the cursor at 7 gives start 4 and deletes 3 bytes. The result is "foo " with the
// cursor at 4, and the output is column 10, an empty rest, an erase and column 10 again. At index
// 0 nothing is removed.
bool input_ctrl_w(CliKeyCombo, void* context) {
  CliShellLine* line = as_line(context);
  cli_shell_line_ensure_not_overwriting_history(line);
  QoroString* editing = line->history[0];
  const size_t start = cli_shell_line_skip_run(editing, line->line_position, CliSkipDirectionLeft);
  qoro_string_replace_at(editing, start, line->line_position - start, "");
  line->line_position = start;
  const size_t column = column_of(line, start);
  printf("\033[%zuG%s\033[0K\033[%zuG", column, qoro_string_get_cstr(editing) + start, column);
  return true;
}

// Printable characters without modifiers; everything else is left to others.
bool input_normal(CliKeyCombo combo, void* context) {
  // Being the fallback, this sees every key that no record matched. Returning false for modified
  // or non-printable keys means they insert nothing, for example Alt+x or Ctrl+Up.
  CliShellLine* line = as_line(context);
  if (combo.modifiers != CliModKeyNo || combo.key < 0x20 || combo.key > 0x7E) {
    return false;
  }
  cli_shell_line_ensure_not_overwriting_history(line);
  QoroString* editing = line->history[0];
  // The limit is checked against the editing line after the copy. Example: the 2048th 'a' is
  // accepted, and the next key only rings the bell.
  if (qoro_string_size(editing) >= CLI_SHELL_LINE_MAX_LENGTH) {
    putchar(kBell);
    return true;
  }
  const char character = static_cast<char>(combo.key);
  // At the end, a character is appended and echoed. In the middle, the terminal's insert mode
  // (ESC[4h ... ESC[4l) shifts the rest of the line right, so the tail does not have to be
  // redrawn.
  if (line->line_position == qoro_string_size(editing)) {
    qoro_string_push_back(editing, character);
    putchar(character);
  } else {
    const char text[2] = {character, '\0'};
    qoro_string_replace_at(editing, line->line_position, 0, text);
    printf("\033[4h%c\033[4l", character);
  }
  line->line_position++;
  return true;
}

// Builds the exact modifiers-and-key pair that cli_key_combo_equal compares.
constexpr CliKeyCombo combo(uint8_t modifiers, uint8_t key) { return CliKeyCombo{modifiers, key}; }

// Both Backspace and DEL delete backwards, because terminals send either one. Every record
// requires no modifier, except the two Ctrl arrows.
constexpr CliShellKeyComboRecord kLineRecords[] = {
    {combo(CliModKeyNo, CliKeyETX), input_ctrl_c},
    {combo(CliModKeyNo, CliKeyEOT), input_ctrl_d},
    {combo(CliModKeyNo, CliKeyCR), input_cr},
    {combo(CliModKeyNo, CliKeyUp), input_up},
    {combo(CliModKeyNo, CliKeyDown), input_down},
    {combo(CliModKeyNo, CliKeyLeft), input_left},
    {combo(CliModKeyNo, CliKeyRight), input_right},
    {combo(CliModKeyNo, CliKeyHome), input_home},
    {combo(CliModKeyNo, CliKeyEnd), input_end},
    {combo(CliModKeyNo, CliKeyBackspace), input_backspace},
    {combo(CliModKeyNo, CliKeyDEL), input_backspace},
    {combo(CliModKeyNo, CliKeyFF), input_ctrl_l},
    {combo(CliModKeyCtrl, CliKeyLeft), input_ctrl_left},
    {combo(CliModKeyCtrl, CliKeyRight), input_ctrl_right},
    {combo(CliModKeyNo, CliKeyETB), input_ctrl_w},
};

}  // namespace

extern "C" {

// Records are matched first; input_normal is the fallback for any key left over.
const CliShellKeyComboSet cli_shell_line_key_combo_set = {
    input_normal,
    sizeof(kLineRecords) / sizeof(kLineRecords[0]),
    kLineRecords,
};

// The prompt is read and formatted once here, so a prompt set later is not seen by this editor.
// The shell tests expect a crash when the prompt is set after start.
CliShellLine* cli_shell_line_alloc(CliShell* shell) {
  qoro_check(shell != nullptr);
  auto* line = static_cast<CliShellLine*>(malloc(sizeof(CliShellLine)));
  line->history_position = 0;
  line->line_position = 0;
  for (QoroString*& entry : line->history) {
    entry = nullptr;
  }
  // Only slot 0 is allocated. The null slots after it are what cli_shell_line_free and the shifts
  // in input_cr rely on.
  line->history[0] = qoro_string_alloc();
  line->history_entries = 1;
  line->shell = shell;
  line->about_to_exit = false;
  const char* prompt = cli_shell_get_prompt(shell);
  line->prompt = qoro_string_alloc();
  // A shell without a prompt gets ">: ", as in the "ended" session of the notification test.
  qoro_string_printf(line->prompt, "%s>: ", prompt != nullptr ? prompt : "");
  return line;
}

void cli_shell_line_free(CliShellLine* line) {
  qoro_check(line != nullptr);
  // Only the first history_entries slots hold strings; the rest are null.
  for (size_t i = 0; i < line->history_entries; i++) {
    qoro_string_free(line->history[i]);
  }
  qoro_string_free(line->prompt);
  free(line);
}

QoroString* cli_shell_line_get_selected(CliShellLine* line) {
  qoro_check(line != nullptr);
  return line->history[line->history_position];
}

QoroString* cli_shell_line_get_editing(CliShellLine* line) {
  qoro_check(line != nullptr);
  return line->history[0];
}

size_t cli_shell_line_get_line_position(CliShellLine* line) {
  qoro_check(line != nullptr);
  return line->line_position;
}

void cli_shell_line_set_line_position(CliShellLine* line, size_t position) {
  qoro_check(line != nullptr);
  // The bound is the shown entry, not the editing line. These two differ while a command is
  // recalled.
  qoro_check(position <= qoro_string_size(line->history[line->history_position]));
  line->line_position = position;
}

const char* cli_shell_line_get_prompt(CliShellLine* line) {
  qoro_check(line != nullptr);
  return qoro_string_get_cstr(line->prompt);
}

size_t cli_shell_line_prompt_length(CliShellLine* line) {
  qoro_check(line != nullptr);
  return qoro_string_size(line->prompt);
}

void cli_shell_line_print_prompt(CliShellLine* line) {
  qoro_check(line != nullptr);
  printf("\r\n%s", qoro_string_get_cstr(line->prompt));
}

// Copies the recalled text over entry 0, so later edits change the copy. Example: recall "free",
// type "x" and submit, and both "freex" and "free" stay in the history.
void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line) {
  qoro_check(line != nullptr);
  if (line->history_position == 0) {
    return;
  }
  qoro_string_set(line->history[0], line->history[line->history_position]);
  line->history_position = 0;
}

void cli_shell_line_set_about_to_exit(CliShellLine* line) {
  qoro_check(line != nullptr);
  line->about_to_exit = true;
}

// ASCII only. Tabs and all other bytes fall into CliCharClassOther, so a tab is not a space run.
CliCharClass cli_shell_line_char_class(char character) {
  if ((character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
      (character >= '0' && character <= '9') || character == '_') {
    return CliCharClassWord;
  }
  if (character == ' ') {
    return CliCharClassSpace;
  }
  return CliCharClassOther;
}

// The run's class is taken from the character next to the cursor on the side it moves toward.
// Example: "a+=b_2" from 6 going left passes '2', '_' and 'b' (all word characters) and stops
// before '=', returning 3.
size_t cli_shell_line_skip_run(const QoroString* string,
                               size_t position,
                               CliSkipDirection direction) {
  qoro_check(string != nullptr);
  const size_t size = qoro_string_size(string);
  qoro_check(position <= size);
  const char* text = qoro_string_get_cstr(string);
  if (direction == CliSkipDirectionLeft) {
    if (position == 0) {
      return position;
    }
    const CliCharClass run = cli_shell_line_char_class(text[position - 1]);
    while (position > 0 && cli_shell_line_char_class(text[position - 1]) == run) {
      position--;
    }
    return position;
  }
  if (position == size) {
    return position;
  }
  const CliCharClass run = cli_shell_line_char_class(text[position]);
  while (position < size && cli_shell_line_char_class(text[position]) == run) {
    position++;
  }
  return position;
}

}  // extern "C"

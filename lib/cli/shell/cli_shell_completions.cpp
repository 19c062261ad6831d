// The completions pop-up. Variant i of the list sits in column i mod 3 and row i / 3 below the
// input line; the list is drawn relative to the input line and the cursor always returns there.
#include "cli/shell/cli_shell_completions.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

#include "qoro/core/allocator.h"
#include "qoro/core/check.h"
#include "qoro/core/string.h"

namespace {

// Cell width in characters; it must match the 30 in every "%-30s" format below, which pads a
// shorter name with spaces but prints a longer one whole.
constexpr size_t kColumns = 3;
constexpr size_t kColumnWidth = 30;

using VariantList = std::vector<QoroString*, QoroAllocator<QoroString*>>;

}  // namespace

// State of one completions pop-up. The variants are rebuilt on each Open; selected indexes into
// them and is meaningful only while they are non-empty; is_displaying records whether the list is
// currently on screen, which decides how keys are handled.
struct CliShellCompletions {
  // Array indexed by CliShellRegistryId; both entries are checked non-null at alloc. The array is
  // read, not owned.
  CliRegistry* const* registries;
  CliShell* shell;
  CliShellLine* line;
  // Owns each QoroString it holds; clear_variants frees them.
  VariantList variants;
  size_t selected;
  bool is_displaying;
};

namespace {

CliShellCompletions* as_completions(void* context) {
  qoro_assert(context != nullptr);
  return static_cast<CliShellCompletions*>(context);
}

// Frees every string before emptying the vector, so a refill or the final free leaks nothing.
void clear_variants(CliShellCompletions* completions) {
  for (QoroString* variant : completions->variants) {
    qoro_string_free(variant);
  }
  completions->variants.clear();
}

// prefix points into the editing line at the segment start and is not terminated at length, so
// comparisons must be bounded by length.
struct FillContext {
  CliShellCompletions* completions;
  const char* prefix;
  size_t length;
};

// Bounded by the typed length: prefix "he" with length 2 matches "help" but not "exit". A length
// of 0 matches every name.
void add_if_matching(const char* name, const CliRegistryCommand*, void* context) {
  auto* fill = static_cast<FillContext*>(context);
  if (strncmp(name, fill->prefix, fill->length) == 0) {
    fill->completions->variants.push_back(qoro_string_alloc_set_str(name));
  }
}

// Collects the names from both registries in registry-id order, holding each registry's lock only
// while iterating it. Nothing removes duplicates, so a name present in both registries appears
// twice. On the arguments segment the list stays empty.
void fill_variants(CliShellCompletions* completions) {
  clear_variants(completions);
  const CliShellCompletionSegment segment = cli_shell_completions_segment(completions);
  if (segment.type == CliShellCompletionSegmentTypeArguments) {
    return;
  }
  QoroString* editing = cli_shell_line_get_editing(completions->line);
  FillContext fill{completions, qoro_string_get_cstr(editing) + segment.start, segment.length};
  for (size_t id = 0; id < CliShellRegistryIdCount; id++) {
    CliRegistry* registry = completions->registries[id];
    cli_registry_lock(registry);
    cli_registry_for_each(registry, add_if_matching, &fill);
    cli_registry_unlock(registry);
  }
}

const char* variant_name(CliShellCompletions* completions, size_t index) {
  return qoro_string_get_cstr(completions->variants[index]);
}

size_t prompt_length(CliShellCompletions* completions) {
  return cli_shell_line_prompt_length(completions->line);
}

// Length of the line as shown, which can differ from the cursor position.
size_t shown_length(CliShellCompletions* completions) {
  return qoro_string_size(cli_shell_line_get_selected(completions->line));
}

size_t cursor(CliShellCompletions* completions) {
  return cli_shell_line_get_line_position(completions->line);
}

// Draws the list starting on the row below the input line, with a line break after every third
// name. It then clears everything below and climbs count / 3 + 1 rows. With 5 names, one break
// leaves the cursor on list row 2, and 5 / 3 + 1 = 2 rows up returns it to the input line.
void full_rerender(CliShellCompletions* completions) {
  printf("\n\r");
  const size_t count = completions->variants.size();
  for (size_t i = 0; i < count; i++) {
    if (i == completions->selected) {
      printf("\033[7m%-30s\033[0m", variant_name(completions, i));
    } else {
      printf("%-30s", variant_name(completions, i));
    }
    if ((i + 1) % kColumns == 0) {
      printf("\r\n");
    }
  }
  // An empty list still counts as displayed, so the next key closes this message.
  if (count == 0) {
    printf("\033[31mno completions\033[0m");
  }
  // Terminal columns are 1-based: with a 4-character prompt and the cursor at 2, the cursor goes
  // to column 7.
  printf("\033[0J\033[%zuA\033[%zuG",
         count / kColumns + 1,
         prompt_length(completions) + cursor(completions) + 1);
  completions->is_displaying = true;
}

// Clears from just past the shown text to the end of the screen, which wipes the list, then puts
// the cursor back at the editing position.
void close_list(CliShellCompletions* completions) {
  printf("\033[%zuG\033[0J\033[%zuG",
         prompt_length(completions) + shown_length(completions) + 1,
         prompt_length(completions) + cursor(completions) + 1);
  completions->is_displaying = false;
}

// Redraws the old cell plainly and the new one highlighted; the cursor goes back to the input
// line.
void move_selection(CliShellCompletions* completions, CliShellCompletionsAction action) {
  // No selection exists in an empty list.
  if (completions->variants.empty()) {
    return;
  }
  const size_t old_index = completions->selected;
  const size_t new_index =
      cli_shell_completions_next_index(old_index, completions->variants.size(), action);
  if (new_index == old_index) {
    return;
  }
  // Moves to the first list row. A move of zero rows would be read by the terminal as one, which
  // is why the down and up moves are skipped for row 0.
  printf("\n\r");
  if (old_index >= kColumns) {
    printf("\033[%zuB", old_index / kColumns);
  }
  // Index 4 lies in column 1, so it is drawn at terminal column 31.
  printf("\033[%zuG", (old_index % kColumns) * kColumnWidth + 1);
  printf("%-30s", variant_name(completions, old_index));
  if (old_index >= kColumns) {
    printf("\033[%zuA", old_index / kColumns);
  }
  // Returns to the start of the first list row before moving down to the new cell's row.
  printf("\033[1G");
  if (new_index >= kColumns) {
    printf("\033[%zuB", new_index / kColumns);
  }
  printf("\033[%zuG", (new_index % kColumns) * kColumnWidth + 1);
  printf("\033[7m%-30s\033[0m", variant_name(completions, new_index));
  // Climbs the new cell's row count plus one to reach the input line, landing just past the shown
  // text.
  printf("\033[%zuA\033[%zuG",
         new_index / kColumns + 1,
         prompt_length(completions) + shown_length(completions) + 1);
  completions->selected = new_index;
}

// Replaces the command segment of the shown line with the selected name and redraws the whole
// line. Example: "he" with the cursor at 2 gives segment {0, 2}; choosing "help" makes the line
// "help" and the cursor 2 + 4 - 2 = 4.
void select_no_close(CliShellCompletions* completions) {
  if (completions->variants.empty()) {
    return;
  }
  const CliShellCompletionSegment segment = cli_shell_completions_segment(completions);
  QoroString* shown = cli_shell_line_get_selected(completions->line);
  const char* name = variant_name(completions, completions->selected);
  const size_t name_length = strlen(name);
  qoro_string_replace_at(shown, segment.start, segment.length, name);
  printf("\033[%zuG%s\033[0K", prompt_length(completions) + 1, qoro_string_get_cstr(shown));
  // The name begins with the segment, so the cursor never moves left.
  const size_t position = cursor(completions) + name_length - segment.length;
  cli_shell_line_set_line_position(completions->line, position);
  // When the cursor is at the end of the line, printing the line already left the terminal there.
  if (position != qoro_string_size(shown)) {
    // The whole line was printed: bring the terminal's cursor back to the editor's.
    printf("\033[%zuG", prompt_length(completions) + position + 1);
  }
}

// A single match is inserted without showing the list, so is_displaying stays false. No matches
// shows the "no completions" list.
void open_list(CliShellCompletions* completions) {
  // Completion edits the line: a recalled command becomes the editing line first, so that the
  // segment and the replaced text are the same line.
  cli_shell_line_ensure_not_overwriting_history(completions->line);
  fill_variants(completions);
  completions->selected = 0;
  if (completions->variants.size() == 1) {
    select_no_close(completions);
    return;
  }
  full_rerender(completions);
}

// Returning false lets Enter reach the line editor, which then runs the line when no list is
// shown.
bool key_enter(CliKeyCombo, void* context) {
  CliShellCompletions* completions = as_completions(context);
  if (!completions->is_displaying) {
    return false;
  }
  cli_shell_completions_render(completions, CliShellCompletionsActionSelect);
  return true;
}

bool move_if_displaying(void* context, CliShellCompletionsAction action) {
  CliShellCompletions* completions = as_completions(context);
  if (!completions->is_displaying) {
    return false;
  }
  cli_shell_completions_render(completions, action);
  return true;
}

bool key_up(CliKeyCombo, void* context) {
  return move_if_displaying(context, CliShellCompletionsActionUp);
}

bool key_down(CliKeyCombo, void* context) {
  return move_if_displaying(context, CliShellCompletionsActionDown);
}

bool key_left(CliKeyCombo, void* context) {
  return move_if_displaying(context, CliShellCompletionsActionLeft);
}

bool key_right(CliKeyCombo, void* context) {
  return move_if_displaying(context, CliShellCompletionsActionRight);
}

// Always consumed: Tab opens the list, or advances the selection with wraparound while it is
// shown.
bool key_tab(CliKeyCombo, void* context) {
  CliShellCompletions* completions = as_completions(context);
  cli_shell_completions_render(
      completions,
      completions->is_displaying ? CliShellCompletionsActionRight : CliShellCompletionsActionOpen);
  return true;
}

bool key_esc(CliKeyCombo, void* context) {
  CliShellCompletions* completions = as_completions(context);
  if (!completions->is_displaying) {
    return false;
  }
  cli_shell_completions_render(completions, CliShellCompletionsActionClose);
  return true;
}

// Fallback for keys with no record here: it closes an open list and returns false, so the key is
// still handled by the line editor.
bool hide_if_open_and_continue_handling(CliKeyCombo, void* context) {
  CliShellCompletions* completions = as_completions(context);
  if (completions->is_displaying) {
    cli_shell_completions_render(completions, CliShellCompletionsActionClose);
  }
  return false;
}

// Only unmodified keys are matched; a modified arrow or Tab does not reach these handlers.
constexpr CliKeyCombo combo(uint8_t key) { return CliKeyCombo{CliModKeyNo, key}; }

constexpr CliShellKeyComboRecord kCompletionsRecords[] = {
    {combo(CliKeyCR), key_enter},
    {combo(CliKeyUp), key_up},
    {combo(CliKeyDown), key_down},
    {combo(CliKeyLeft), key_left},
    {combo(CliKeyRight), key_right},
    {combo(CliKeyTab), key_tab},
    {combo(CliKeyEsc), key_esc},
};

}  // namespace

extern "C" {

// The record count is derived from the table, so adding a record needs no other change.
const CliShellKeyComboSet cli_shell_completions_key_combo_set = {
    hide_if_open_and_continue_handling,
    sizeof(kCompletionsRecords) / sizeof(kCompletionsRecords[0]),
    kCompletionsRecords,
};

// The struct holds a std::vector, so it is constructed in place in malloc'd memory;
// cli_shell_completions_free must therefore run the destructor before calling free.
CliShellCompletions* cli_shell_completions_alloc(CliRegistry* const* registries,
                                                 CliShell* shell,
                                                 CliShellLine* line) {
  qoro_check(registries != nullptr && shell != nullptr && line != nullptr);
  qoro_check(registries[CliShellRegistryIdGlobal] != nullptr);
  qoro_check(registries[CliShellRegistryIdBuiltinCommands] != nullptr);
  void* memory = malloc(sizeof(CliShellCompletions));
  return new (memory) CliShellCompletions{registries, shell, line, VariantList(), 0, false};
}

// Frees the strings first, then the vector's own storage via the destructor, then the block
// itself.
void cli_shell_completions_free(CliShellCompletions* completions) {
  qoro_check(completions != nullptr);
  clear_variants(completions);
  completions->~CliShellCompletions();
  free(completions);
}

void cli_shell_completions_full_rerender(CliShellCompletions* completions) {
  qoro_check(completions != nullptr);
  if (completions->is_displaying) {
    cli_shell_completions_render(completions, CliShellCompletionsActionFullRerender);
  }
}

bool cli_shell_completions_is_displaying(CliShellCompletions* completions) {
  qoro_check(completions != nullptr);
  return completions->is_displaying;
}

// Select inserts the name before closing, so the close clears from past the now longer line.
void cli_shell_completions_render(CliShellCompletions* completions,
                                  CliShellCompletionsAction action) {
  qoro_check(completions != nullptr);
  switch (action) {
    case CliShellCompletionsActionOpen:
      qoro_check(!completions->is_displaying);
      open_list(completions);
      return;
    case CliShellCompletionsActionClose:
      qoro_check(completions->is_displaying);
      close_list(completions);
      return;
    case CliShellCompletionsActionUp:
    case CliShellCompletionsActionDown:
    case CliShellCompletionsActionLeft:
    case CliShellCompletionsActionRight:
      move_selection(completions, action);
      return;
    case CliShellCompletionsActionSelect:
      select_no_close(completions);
      close_list(completions);
      return;
    case CliShellCompletionsActionSelectNoClose:
      select_no_close(completions);
      return;
    case CliShellCompletionsActionFullRerender:
      full_rerender(completions);
      return;
  }
  // Reached only for a value outside the enum.
  qoro_check(false);
}

// Skips leading spaces, then treats any further space before the cursor as the start of arguments.
// Example: "  he" with the cursor at 4 gives Command {2, 2}, while "run x" with the cursor at 5
// gives Arguments. Text after the cursor is never part of the segment.
CliShellCompletionSegment cli_shell_completions_segment(CliShellCompletions* completions) {
  qoro_check(completions != nullptr);
  const char* text = qoro_string_get_cstr(cli_shell_line_get_editing(completions->line));
  const size_t end = cursor(completions);
  size_t start = 0;
  while (start < end && text[start] == ' ') {
    start++;
  }
  for (size_t i = start; i < end; i++) {
    if (text[i] == ' ') {
      return CliShellCompletionSegment{CliShellCompletionSegmentTypeArguments, 0, 0};
    }
  }
  return CliShellCompletionSegment{CliShellCompletionSegmentTypeCommand, start, end - start};
}

size_t cli_shell_completions_next_index(size_t selected,
                                        size_t size,
                                        CliShellCompletionsAction action) {
  qoro_check(size > 0 && selected < size);
  // Fewer than three names fill only that many columns.
  const size_t columns = size < kColumns ? size : kColumns;
  // Column heights for a ragged last row: with 5 names, column 0 holds 5 / 3 + 1 = 2 rows and
  // column 2 holds 1.
  auto rows_of = [size](size_t column) {
    return size / kColumns + (column < size % kColumns ? 1 : 0);
  };
  const size_t x = selected % kColumns;
  const size_t y = selected / kColumns;
  // Left and Right wrap around the ends; Up and Down always land on a cell of the grid.
  switch (action) {
    case CliShellCompletionsActionLeft:
      return selected == 0 ? size - 1 : selected - 1;
    case CliShellCompletionsActionRight:
      return selected + 1 == size ? 0 : selected + 1;
    case CliShellCompletionsActionUp: {
      if (y > 0) {
        return (y - 1) * kColumns + x;
      }
      // From the top row: the bottom of the previous column (the last one from the first).
      size_t column = x == 0 ? columns - 1 : x - 1;
      if (column >= columns) {
        column = 0;
      }
      return (rows_of(column) - 1) * kColumns + column;
    }
    case CliShellCompletionsActionDown: {
      // With 5 names, Down from 3 finds no row 2 in column 0, so it moves to the top of column 1,
      // which is index 1.
      if (y + 1 < rows_of(x)) {
        return (y + 1) * kColumns + x;
      }
      // From the bottom of a column: the top of the next one (the first after the last).
      const size_t column = x + 1;
      return column >= columns ? 0 : column;
    }
    default:
      qoro_check(false);
      return selected;
  }
}

}  // extern "C"

/// Utilities that command bodies share.
#pragma once

#include <stdbool.h>

#include "containers/pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

/// True if the pipe is broken; otherwise, if bytes wait, reads one byte from standard input and
/// returns whether it is ETX (Ctrl+C); false when nothing waits. Long-running commands poll it.
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);
/// Prints "%s: illegal option -- %s\r\nusage: %s %s". Misuse: a null argument.
void cli_print_usage(const char* cmd, const char* usage, const char* arg);

#ifdef __cplusplus
}
#endif

// The greeting of the shells the host opens.
#include <stdio.h>

#include "services/cli_r5k/cli_commands.h"
#include "version/version.h"

// Prints the banner, then the firmware version line; the context argument is ignored.
extern "C" void cli_main_motd(void* context) {
  (void)context;
  // ANSI escape sequences color the banner, and the trailing reset restores the default attributes
  // for the output that follows.
  printf(
      "\033[38;2;255;130;0m\r\n\033[97mWelcome to VYXEL \033[93m917\033[97m Command Line "
      "Interface!\r\nRead the manual: [insert docs link here]\r\nRun `help` or `?` to list "
      "available commands\r\n\r\n\033[0m");
  const Version* version = version_get();
  // Without version data only the banner is printed.
  if (version == nullptr) {
    return;
  }
  // A dirty build appends "-dirty" to the hash, so hash abc123 prints as "abc123-dirty".
  printf("Firmware version: %s %s (%s%s built on %s)\r\n",
         version_get_gitbranch(version),
         version_get_version(version),
         version_get_githash(version),
         version_get_dirty_flag(version) ? "-dirty" : "",
         version_get_builddate(version));
}

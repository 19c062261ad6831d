// wifi_cli_test: the subcommand dispatch and the usage.
#include "system/wifi_cli_test/wifi_cli_test.h"

#include <stdio.h>
#include <string.h>

#include "cli/args.h"
#include "qoro/core/string.h"

namespace {

// One row of the dispatch table: the subcommand's name as typed and the function that gets the
// arguments left after that name.
struct Subcommand {
  const char* name;
  void (*run)(QoroString* args);
};

constexpr Subcommand kSubcommands[] = {
    {"wifi_init", wifi_cli_wifi_init},
    {"wifi_deinit", wifi_cli_wifi_deinit},
    {"wifi_scan", wifi_cli_wifi_scan},
};

}  // namespace

extern "C" void wifi_cli_test_usage(void) {
  puts("Usage:\r");
  puts("wifi_cli_test <cmd> <args>\r");
  puts("Cmd list:\r");
  puts(
      "\twifi_init Init Wi-Fi interface \"ap-1\", \"apsta-2\", \"ble_coex\", \"client-0\", "
      "\"client_ipv6\", \"eap-3\", \"transmit_test-6\"\r");
  puts("\twifi_deinit Deinit Wi-Fi interface\r");
  puts("\twifi_scan Start Wi-Fi scanning\r");
}

// A missing word, or a word that matches no entry, prints the usage and runs nothing.
extern "C" void wifi_cli_test(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)context;
  QoroString* command = qoro_string_alloc();
  const Subcommand* found = nullptr;
  if (args_read_string_and_trim(args, command)) {
    // The loop does not stop at the first match, so if two entries shared a name the later one
    // would run.
    for (const Subcommand& subcommand : kSubcommands) {
      if (strcmp(qoro_string_get_cstr(command), subcommand.name) == 0) {
        found = &subcommand;
      }
    }
  }
  // The word is freed before dispatch because the subcommand only reads `args`, which by then
  // holds what follows the name.
  qoro_string_free(command);
  if (found == nullptr) {
    wifi_cli_test_usage();
    return;
  }
  found->run(args);
}

/// wifi_cli_test: a command of the main command table that drives the Wi-Fi part of the network
/// processor directly, one subcommand per call (no nested shell):
///   wifi_cli_test wifi_init [mode]   boot it in a mode: 0 client, 1 access point, 2 client and
///                                    access point (the default), 3 enterprise client, 6 transmit
///                                    test
///   wifi_cli_test wifi_scan          scan the 2.4 GHz band with the booted mode
///   wifi_cli_test wifi_deinit        shut it down
/// wifi_init borrows the network processor from the Wi-Fi service (wifi_radio.h) and keeps it
/// between calls; wifi_deinit gives it back, and so does the host's next Wi-Fi request (so a
/// session that goes away with the radio in a test mode leaves nothing stuck). Runs on its command
/// thread with the session's pipe as standard I/O.
#pragma once

#include <stdint.h>

#include "cli/cli_registry.h"
#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The status of a wifi_init mode the tool does not support.
#define WIFI_CLI_TEST_STATUS_MODE_NOT_SUPPORTED ((sl_status_t)2870)

/// The command body (stack 2048 bytes).
void wifi_cli_test(PipeSide* pipe, QoroString* args, void* context);

/// The subcommands (wifi_cli_wifi_commands.cpp); `args` holds what follows the subcommand.
void wifi_cli_wifi_init(QoroString* args);
void wifi_cli_wifi_deinit(QoroString* args);
void wifi_cli_wifi_scan(QoroString* args);

/// Prints the usage lines.
void wifi_cli_test_usage(void);

#ifdef __cplusplus
}
#endif

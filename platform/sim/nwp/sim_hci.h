/// The HCI controller of vyxel-sim (`--hci PATH`): a second kind of central on the simulated
/// Bluetooth LE air, for a real host stack. It speaks the Bluetooth HCI UART transport (H4) on a
/// pseudo-terminal; PATH is a symbolic link to the terminal's device, which a host opens as its
/// serial port (any baud rate: the terminal carries bytes as they come). The controller keeps
/// nothing across runs. Closing the port resets it (its connections end); a host that opens it
/// again starts afresh. The firmware never includes this header.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The board line of the HCI controller, as `vyxel-sim --help` shows it.
#define SIM_HCI_BOARD_HELP                                                                   \
  "  hci                             the HCI controller of --hci: hci scanning=on|off\n"     \
  "                                  initiating=on|off connections=N commands=N unknown=N\n" \
  "                                  refused=N acl_in=N acl_dropped=N acl_out=N garbage=N\n" \
  "                                  reports=N resets=N (since the start)\n"

/// Creates the pseudo-terminal, the link `link_path` to it (replacing an older link, never
/// another kind of file) and the controller's thread. Once per process. Returns false, with the
/// reason in `error`, when it cannot.
bool sim_hci_start(const char* link_path, char* error, size_t error_size);

/// The controller's status line (the answer to the "hci" board line) in `line`; false without a
/// controller (no --hci).
bool sim_hci_status(char* line, size_t size);

#ifdef __cplusplus
}
#endif

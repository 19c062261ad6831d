/// Simulation controls of the simulated network processor, for the board program and tests (the
/// firmware never includes this header). Callable from any host thread.
///
/// The simulated network processor keeps a per-device identity: the Wi-Fi station MAC, the
/// Bluetooth device address and the version of its firmware. With a state directory the identity
/// lives in DIR/nwp.json: created with random locally administered addresses on the first start,
/// read back on every later one. Without a state directory (unit tests) it is a fixed built-in
/// identity.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "sl_status.h"
#include "sl_wifi_device.h"
#include "sl_wifi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The file in the state directory that holds the identity.
#define SIM_NWP_IDENTITY_FILE "nwp.json"

typedef struct {
  /// As sl_wifi_get_mac_address returns it for the client interface.
  sl_mac_address_t wifi_mac;
  /// As rsi_bt_get_local_device_address returns it: least significant octet first.
  uint8_t ble_address[6];
  /// As sl_wifi_get_firmware_version returns it.
  sl_wifi_firmware_version_t firmware_version;
} SimNwpIdentity;

/// Uses `dir` (null: none) as the state directory and loads the identity from it, creating
/// DIR/nwp.json when it is absent. A file that cannot be read as an identity is renamed to
/// nwp.json.bad (kept, never deleted) and replaced by a fresh identity. Problems are reported on
/// standard error; when the file cannot be written the fresh identity lasts for this run only.
/// The board program calls it once before the firmware starts.
void sim_nwp_set_state_dir(const char* dir);

/// Replaces the identity for this run (not written to the state directory).
void sim_nwp_set_identity(const SimNwpIdentity* identity);
/// Copies the current identity to `identity`.
void sim_nwp_get_identity(SimNwpIdentity* identity);

/// While `answering` is false the network processor answers no command: every SDK call fails
/// with SL_STATUS_TIMEOUT. True at start.
void sim_nwp_set_answering(bool answering);

/// True while the network processor is booted.
bool sim_nwp_is_booted(void);
/// Copies the configuration of the current boot into `configuration` and returns true; returns
/// false when the network processor is not booted.
bool sim_nwp_get_boot_configuration(sl_wifi_device_configuration_t* configuration);
/// The number of successful boots since start or the last sim_nwp_reset.
uint32_t sim_nwp_boot_count(void);

/// Power cycle for tests: not booted, answering, counters cleared, the identity reloaded from the
/// state directory (or the built-in one).
void sim_nwp_reset(void);

#ifdef __cplusplus
}
#endif

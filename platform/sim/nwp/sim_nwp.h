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
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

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
/// The radio world (below) is read from the same directory. The board program calls it once
/// before the firmware starts.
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

/// Boots the network processor as the Wi-Fi service does (a client beside BLE) unless it is booted
/// already: for tests of firmware parts that need it up without the Wi-Fi service. Returns the
/// boot's status (SL_STATUS_OK when it was up already).
sl_status_t sim_nwp_boot_for_test(void);

/// Power cycle for tests: not booted, answering, counters cleared, no association, stored
/// profiles and credentials forgotten, the identity and the radio world reloaded from the state
/// directory (or the built-in ones).
void sim_nwp_reset(void);

// ---- The radio world and the station (Wi-Fi) ----
//
// The station hears the access points of a radio world kept in DIR/world.json:
//   {"access_points": [{"ssid": "VyxelWpa2", "bssid": "02:41:50:00:00:03", "channel": 11,
//                       "security": "wpa2", "passphrase": "...", "rssi": -41}, ...]}
// security: open, wpa, wpa2, wep, wpa-enterprise, wpa2-enterprise, wpa-wpa2, wpa3,
// wpa3-transition, wpa3-enterprise, wpa3-transition-enterprise. Without the file the default
// world is used: 36 networks, one of every security mode named Vyxel<Mode> close by and 25
// weaker neighbours. sim_nwp_set_state_dir loads it; a file that cannot be used is reported on
// standard error and the default world is used instead (the file is kept).
//
// The world changes while running through board lines (sim_nwp_world_board_command):
//   world add SSID SECURITY [PASSPHRASE] [channel=N] [rssi=N] [bssid=MAC]   appear / replace
//   world remove SSID                 the access point disappears (the station notices after
//                                     its beacon time-out, then keeps trying to rejoin)
//   world passphrase SSID PASSPHRASE  the access point restarts with a new passphrase and drops
//                                     its stations
//   world rssi SSID DBM               the signal changes
// Changes live in memory for this run.
//
// The access point bridges the station's frames to a LAN: a TAP interface
// (sim_nwp_lan_open_tap), or else the internal segment, where the echo station
// SIM_NWP_LAN_ECHO_MAC sends every frame addressed to it back with the addresses swapped, from
// its own thread. A frame to it with EtherType 0x88B5 whose payload starts with
// SIM_NWP_LAN_BURST_MAGIC and a 32-bit little-endian count N is a burst request instead: the echo
// station sends the same frame back N times, as fast as the access point takes them (a source of
// traffic towards the host for benchmarks); a new request replaces a burst still running.
// Group-addressed frames of the station come back to it too, as an access point repeats them.

/// The file in the state directory that holds the radio world.
#define SIM_NWP_WORLD_FILE "world.json"
/// The echo station of the internal segment: 02:56:59:58:ec:00.
#define SIM_NWP_LAN_ECHO_MAC \
  { 0x02, 0x56, 0x59, 0x58, 0xec, 0x00 }

/// The text a burst request's payload starts with.
#define SIM_NWP_LAN_BURST_MAGIC \
  { 'V', 'Y', 'X', 'E', 'L', '-', 'B', 'U', 'R', 'S', 'T' }

/// Writes the current radio world, passphrases included, as world.json holds it to `out`.
void sim_nwp_world_print(FILE* out);

/// The handler of "world ..." board lines (sim_board_socket_add_command("world", ...)).
const char* sim_nwp_world_board_command(int argc, const char* const* argv, void* context);

/// Creates the TAP interface `name`, brings it up and bridges the access point to it (needs
/// CAP_NET_ADMIN). Returns false with the reason in `error` when it cannot.
bool sim_nwp_lan_open_tap(const char* name, char* error, size_t error_size);
/// Closes the TAP interface (the internal segment again).
void sim_nwp_lan_close(void);

/// What the station did since start or the last sim_nwp_reset.
typedef struct {
  uint32_t scans;
  uint32_t join_attempts;
  uint32_t associations;
  uint32_t module_state_reports;
  uint64_t tx_frames;       ///< frames the firmware sent through the access point
  uint64_t tx_refused;      ///< frames refused while not associated
  uint64_t lan_to_station;  ///< frames from the LAN that reached the access point
  uint64_t rx_frames;       ///< frames handed to the firmware's receive hook
  uint64_t rx_dropped;      ///< frames dropped because the receive queue (64) was full
} SimNwpStationCounters;
void sim_nwp_get_station_counters(SimNwpStationCounters* counters);

typedef struct {
  uint64_t to_lan;
  uint64_t from_lan;     ///< frames read from the TAP interface
  uint64_t echoed;       ///< frames the internal segment's echo station answered
  uint64_t bursts;       ///< burst requests it took
  uint64_t lan_dropped;  ///< frames nobody on the internal segment took, or the TAP refused
} SimNwpLanCounters;
void sim_nwp_get_lan_counters(SimNwpLanCounters* counters);

// ---- Security: the crypto accelerator, the TRNG and the common flash ----
//
// The accelerator wraps keys with a device-unique AES-256 key that the identity file holds
// ("device_key", created with the identity; added to an older file that lacks it). No interface
// returns it: not the SDK, not these controls. Without a state directory it is a fixed built-in
// key.
//
// The common flash (sl_si91x_common_flash.h) is the file DIR/nwp_flash.img (20480 bytes, created
// erased), mapped so that a killed process leaves every command's prefix of bytes written; without
// a state directory it lives in memory. The file takes the chip's time (about 4 us a programmed
// byte, 45 ms a sector erase), so that a kill can land inside a command; in memory it is instant.
// A flash step is one programmed byte or one erased sector.

/// The file in the state directory that holds the common flash.
#define SIM_NWP_FLASH_FILE "nwp_flash.img"

/// Cuts the flash's power after `steps` more flash steps: the command under way fails (an erase
/// cut short has erased the first half of its sector) and so does every later flash command
/// (SL_STATUS_TIMEOUT) until sim_nwp_flash_restore_power. Negative: never.
void sim_nwp_flash_cut_power_after(int64_t steps);
void sim_nwp_flash_restore_power(void);
bool sim_nwp_flash_powered(void);
/// Erases the whole common flash (a factory-new chip).
void sim_nwp_flash_wipe(void);
/// Reads / overwrites flash bytes directly, as a probe or damage would (no flash rules, not
/// counted). Ranges outside the area are ignored.
void sim_nwp_flash_read_raw(uint32_t offset, void* out, size_t length);
void sim_nwp_flash_write_raw(uint32_t offset, const void* data, size_t length);

typedef struct {
  uint64_t reads;             ///< read commands served
  uint64_t writes;            ///< program commands served
  uint64_t erases;            ///< erase commands served
  uint64_t bytes_programmed;  ///< flash steps of programming
  uint64_t sectors_erased;
} SimNwpFlashCounters;
void sim_nwp_flash_get_counters(SimNwpFlashCounters* counters);

/// The next `count` calls of sl_si91x_trng_get_random_num answer `status` instead of numbers
/// (SL_STATUS_TRNG_DUPLICATE_ENTROPY, say); 0 clears.
void sim_nwp_trng_fail_next(uint32_t count, sl_status_t status);
/// While true, sl_si91x_trng_entropy reports a failed health check.
void sim_nwp_trng_set_entropy_failing(bool failing);

typedef struct {
  uint64_t aes;
  uint64_t sha;
  uint64_t hmac;
  uint64_t ecdsa_signs;
  uint64_t ecdsa_verifies;
  uint64_t wraps;
  uint64_t unwraps;  ///< wrapped keys the accelerator unwrapped to use them
  uint64_t trng_calls;
} SimNwpCryptoCounters;
void sim_nwp_get_crypto_counters(SimNwpCryptoCounters* counters);

#ifdef __cplusplus
}
#endif

/// Simulation controls of Bluetooth LE in vyxel-sim: the network processor's BLE controller and
/// the scripted central on the simulated air (the firmware never includes this header). Callable
/// from any host thread.
///
/// The scripted central is driven by board lines whose first word is "ble" (see
/// sim_ble_central_help for the grammar). A line is checked at once (a malformed one is refused
/// with its usage, answered to the asking client as "error ..."), then carried out on the
/// central's own thread; what it finds, and everything that arrives from the device, is reported
/// as lines beginning with "ble " through the report function, one line per event. The central
/// keeps its identity (address, IRK) and its bond in DIR/ble_central.json, so that it is still
/// bonded after a restart of vyxel-sim.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The file of the central's identity and bond in the state directory.
#define SIM_BLE_CENTRAL_FILE "ble_central.json"

/// Where the central's lines go (the board connector's report function in vyxel-sim).
typedef void (*sim_ble_report_function)(const char* line);

/// Starts the central's thread with its state in `state_dir` (null: no file; a fresh identity
/// for this run) and its lines going to `report`. Once per process.
void sim_ble_central_start(const char* state_dir, sim_ble_report_function report);

/// The handler of "ble ..." board lines (sim_board_socket_add_command("ble", ...)). Returns NULL
/// when the line was queued for the central, or the usage to answer.
const char* sim_ble_board_command(int argc, const char* const* argv, void* context);

/// The grammar of the "ble" board lines and of the central's answers, for --help.
const char* sim_ble_central_help(void);

/// What the network processor's BLE controller did since its boot.
typedef struct {
  uint32_t advertising_starts;
  uint32_t connections;
  uint32_t att_requests;   ///< ATT PDUs received from centrals
  uint32_t att_errors;     ///< error responses sent
  uint32_t notifications;  ///< notifications sent
  uint32_t indications;    ///< indications sent
  uint32_t pairings;       ///< pairings completed
  uint32_t pairing_failures;
  uint32_t encryptions;  ///< links encrypted
} SimBleCounters;
void sim_ble_get_counters(SimBleCounters* counters);

#ifdef __cplusplus
}
#endif

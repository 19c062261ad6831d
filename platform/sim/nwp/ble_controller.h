// The network processor's Bluetooth LE controller and host stack (behind rsi_ble_apis.h), as the
// rest of the simulated network processor sees it.
#pragma once

namespace sim_nwp {

// The network processor booted in a mode with BLE: a fresh controller (no advertising, no
// connection, the built-in GATT services only, a new local IRK) on the air.
void ble_boot();
// The network processor stopped: the connection ends, the controller leaves the air.
void ble_shutdown();

}  // namespace sim_nwp

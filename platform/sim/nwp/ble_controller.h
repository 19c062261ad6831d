// The network processor's Bluetooth LE controller and host stack (behind rsi_ble_apis.h), as the
// rest of the simulated network processor sees it.
#pragma once

namespace sim_nwp {

// The network processor booted in a mode with BLE: a fresh controller (no advertising, no
// connection, the built-in GATT services only, a new local IRK) on the air.
void ble_boot();
// The network processor stopped: the connection ends, the controller leaves the air.
void ble_shutdown();

// Whether the controller advertises or holds a connection (a radio test may not start then).
bool ble_radio_busy();
// A radio test runs (the direct test mode, the packet error rate test): advertising is refused
// meanwhile.
void ble_set_test_mode(bool on);

// The radio tests' side of the boot and the shut-down (ble_rf_test.cpp): every test ends.
void ble_test_boot();
void ble_test_shutdown();

}  // namespace sim_nwp

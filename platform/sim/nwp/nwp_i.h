// Internal state of the simulated network processor, shared by its files. Every SDK entry point
// checks its arguments first (as the SDK does on the host side), then asks command_status whether
// the network processor would answer, under the state's mutex.
#pragma once

#include <array>
#include <mutex>
#include <string>

#include "sim_nwp.h"
#include "sl_status.h"
#include "sl_wifi_device.h"

namespace sim_nwp {

struct State {
  std::mutex mutex;
  bool answering = true;
  bool booted = false;
  sl_wifi_device_configuration_t configuration{};
  uint32_t boot_count = 0;
  std::string state_dir;  // empty: none
  SimNwpIdentity identity{};
};

// The one simulated network processor.
State& state();

// What a command gets from the network processor before it runs: SL_STATUS_TIMEOUT while it does
// not answer, SL_STATUS_NOT_INITIALIZED while it is not booted, SL_STATUS_OK otherwise. The caller
// holds the state's mutex.
sl_status_t command_status(const State& s);

// Whether the booted coexistence mode runs the Wi-Fi part, the Bluetooth LE part.
bool runs_wifi(const State& s);
bool runs_ble(const State& s);

// The identity of a simulated chip without a state directory.
SimNwpIdentity builtin_identity();
// The identity kept in `dir` (see sim_nwp_set_state_dir), with the chip's device key.
SimNwpIdentity load_or_create_identity(const std::string& dir, std::array<uint8_t, 32>* key);

}  // namespace sim_nwp

// The Bluetooth API of the simulated network processor common to all modes.
#include <string.h>

#include "nwp_i.h"
#include "rsi_bt_common_apis.h"

using sim_nwp::State;

// Copies RSI_DEV_ADDR_LEN bytes of the identity's BLE address into `resp` under the state lock; a
// null `resp` fails before locking, and a failing command status is returned before the BLE-mode
// check.
extern "C" int32_t rsi_bt_get_local_device_address(uint8_t* resp) {
  if (resp == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  State& s = sim_nwp::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const sl_status_t status = sim_nwp::command_status(s);
  if (status != SL_STATUS_OK) {
    return static_cast<int32_t>(status);
  }
  if (!sim_nwp::runs_ble(s)) {
    return static_cast<int32_t>(SL_STATUS_NOT_SUPPORTED);
  }
  memcpy(resp, s.identity.ble_address, RSI_DEV_ADDR_LEN);
  return RSI_SUCCESS;
}

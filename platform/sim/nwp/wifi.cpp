// The Wi-Fi API of the simulated network processor: the identity queries.
#include "nwp_i.h"
#include "sl_wifi.h"

using sim_nwp::State;

extern "C" sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version) {
  if (version == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  State& s = sim_nwp::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const sl_status_t status = sim_nwp::command_status(s);
  if (status != SL_STATUS_OK) {
    return status;
  }
  *version = s.identity.firmware_version;
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface,
                                               sl_mac_address_t* mac) {
  if (mac == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  State& s = sim_nwp::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const sl_status_t status = sim_nwp::command_status(s);
  if (status != SL_STATUS_OK) {
    return status;
  }
  // The station is the only Wi-Fi interface the simulation runs so far.
  if ((interface & SL_WIFI_CLIENT_INTERFACE) == 0 || !sim_nwp::runs_wifi(s)) {
    return SL_STATUS_NOT_SUPPORTED;
  }
  *mac = s.identity.wifi_mac;
  return SL_STATUS_OK;
}

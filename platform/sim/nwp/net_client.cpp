// The network API's profiles, credentials and interface bring-up of the simulated network
// processor. The Wi-Fi client's network layer itself (sl_net_wifi_client_up, ...) is the
// firmware's.
#include <string.h>

#include <mutex>
#include <optional>
#include <string>

#include "nwp_i.h"
#include "sl_net.h"
#include "station.h"

namespace sim_nwp {

namespace {

// A slot whose type is SL_NET_INVALID_CREDENTIAL_TYPE counts as empty; a default-constructed
// Credential is such a slot, and credential_get refuses it.
struct Credential {
  sl_net_credential_type_t type = SL_NET_INVALID_CREDENTIAL_TYPE;
  std::string secret;
};

// One mutex guards both arrays, which are indexed by the profile or credential id; an empty
// optional marks a profile id that was never set or was cleared by credentials_reset.
struct Store {
  std::mutex mutex;
  std::optional<sl_net_wifi_client_profile_t> profiles[SL_NET_PROFILE_COUNT];
  Credential credentials[SL_NET_CREDENTIAL_COUNT];
};

// Created on first use and never destroyed, so a call made while the program exits still finds the
// store.
Store& store() {
  static Store* s = new Store;
  return *s;
}

}  // namespace

// Fails for an id out of range or an empty slot, and then leaves *secret as it was; otherwise
// copies the secret out while holding the lock.
bool credential_get(uint32_t id, std::string* secret) {
  if (id >= SL_NET_CREDENTIAL_COUNT) {
    return false;
  }
  std::lock_guard<std::mutex> lock(store().mutex);
  const Credential& c = store().credentials[id];
  if (c.type == SL_NET_INVALID_CREDENTIAL_TYPE) {
    return false;
  }
  *secret = c.secret;
  return true;
}

// Every profile and every credential goes back to empty; sim_nwp_reset calls this.
void credentials_reset() {
  std::lock_guard<std::mutex> lock(store().mutex);
  for (auto& profile : store().profiles) {
    profile.reset();
  }
  for (Credential& c : store().credentials) {
    c = {};
  }
}

}  // namespace sim_nwp

extern "C" sl_status_t sl_net_set_profile(sl_net_interface_t interface,
                                          sl_net_profile_id_t profile_id,
                                          const sl_net_profile_t* profile) {
  if (profile == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  if (interface != SL_NET_WIFI_CLIENT_INTERFACE) {
    return SL_STATUS_NOT_SUPPORTED;
  }
  // An SSID length above 32 is refused, so a stored profile never claims more SSID bytes than the
  // 32 it can hold.
  if (profile_id < 0 || profile_id >= SL_NET_PROFILE_COUNT || profile->config.ssid.length > 32) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  std::lock_guard<std::mutex> lock(sim_nwp::store().mutex);
  // The whole profile is copied and replaces any profile stored under the same id.
  sim_nwp::store().profiles[profile_id] = *profile;
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_net_get_profile(sl_net_interface_t interface,
                                          sl_net_profile_id_t profile_id,
                                          sl_net_profile_t* profile) {
  if (profile == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  if (interface != SL_NET_WIFI_CLIENT_INTERFACE) {
    return SL_STATUS_NOT_SUPPORTED;
  }
  if (profile_id < 0 || profile_id >= SL_NET_PROFILE_COUNT) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  std::lock_guard<std::mutex> lock(sim_nwp::store().mutex);
  // A profile id that was never set, or was cleared by a reset, gives SL_STATUS_INVALID_STATE and
  // leaves *profile untouched.
  if (!sim_nwp::store().profiles[profile_id]) {
    return SL_STATUS_INVALID_STATE;
  }
  *profile = *sim_nwp::store().profiles[profile_id];
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_net_set_credential(sl_net_credential_id_t id,
                                             sl_net_credential_type_t type,
                                             const void* credential,
                                             uint32_t length) {
  // A null credential is accepted only with length 0, which stores an empty secret.
  if (credential == nullptr && length > 0) {
    return SL_STATUS_NULL_POINTER;
  }
  // Types past SL_NET_WIFI_WEP are refused, and so are secrets over 64 bytes: a length of 65 gives
  // SL_STATUS_INVALID_PARAMETER.
  if (id >= SL_NET_CREDENTIAL_COUNT || type == SL_NET_INVALID_CREDENTIAL_TYPE ||
      type > SL_NET_WIFI_WEP || length > 64) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  std::lock_guard<std::mutex> lock(sim_nwp::store().mutex);
  sim_nwp::store().credentials[id].type = type;
  // Exactly length bytes are copied, zero bytes included, and they replace the slot's earlier type
  // and secret.
  sim_nwp::store().credentials[id].secret.assign(static_cast<const char*>(credential), length);
  return SL_STATUS_OK;
}

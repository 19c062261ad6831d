// The simulated network processor: its boot state and its simulation controls.
#include <string.h>

#include <type_traits>

#include "ble_controller.h"
#include "nwp_crypto_i.h"
#include "nwp_i.h"
#include "rf_i.h"
#include "sim_nwp.h"
#include "sl_wifi.h"
#include "station.h"
#include "world.h"

namespace sim_nwp {

// The State is built once, on first call, with the built-in identity; static initialisation of the
// local makes that first call safe from any thread, and the State is never destroyed.
State& state() {
  static State* the_state = [] {
    auto* s = new State;
    s->identity = builtin_identity();
    return s;
  }();
  return *the_state;
}

// Not answering is checked first: with answering false and booted true the result is
// SL_STATUS_TIMEOUT, not SL_STATUS_OK.
sl_status_t command_status(const State& s) {
  if (!s.answering) {
    return SL_STATUS_TIMEOUT;
  }
  if (!s.booted) {
    return SL_STATUS_NOT_INITIALIZED;
  }
  return SL_STATUS_OK;
}

// BLE_MODE alone gives false; the Bluetooth Classic modes fall to the default, and
// check_configuration refuses them at boot anyway.
bool runs_wifi(const State& s) {
  switch (s.configuration.boot_config.coex_mode) {
    case SL_SI91X_WLAN_ONLY_MODE:
    case SL_SI91X_WLAN_MODE:
    case SL_SI91X_WLAN_BLE_MODE:
      return true;
    default:
      return false;
  }
}

// BLE runs both alone and alongside WLAN; sl_wifi_init uses this to decide whether to call
// ble_boot.
bool runs_ble(const State& s) {
  return s.configuration.boot_config.coex_mode == SL_SI91X_BLE_MODE ||
         s.configuration.boot_config.coex_mode == SL_SI91X_WLAN_BLE_MODE;
}

namespace {

// Whether the chip can run `c`: SL_STATUS_OK, or the status the network processor refuses it with.
sl_status_t check_configuration(const sl_wifi_device_configuration_t& c) {
  // Only the two boot options defined in sl_wifi_device.h are accepted.
  if (c.boot_option != LOAD_NWP_FW && c.boot_option != LOAD_DEFAULT_NWP_FW_ACTIVE_LOW) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  // The SiWx917's radio works in the 2.4 GHz band only.
  if (c.band != SL_SI91X_WIFI_BAND_2_4GHZ) {
    return SL_STATUS_NOT_SUPPORTED;
  }
  // Any number may stand in the field: it is read as the integer it is stored as, since a value
  // outside the enumeration cannot be loaded as one.
  std::underlying_type_t<sl_si91x_region_code_t> region;
  // memcpy copies the field's bytes into an integer of the enumeration's own underlying type, so
  // no conversion of the enumeration takes place.
  memcpy(&region, &c.region_code, sizeof region);
  // The codes run from 0 to 7: WORLD_DOMAIN (4) passes, while 9 gives SL_STATUS_INVALID_PARAMETER.
  if (region < DEFAULT_REGION || region > CN) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  switch (c.boot_config.oper_mode) {
    case SL_SI91X_CLIENT_MODE:
    case SL_SI91X_ENTERPRISE_CLIENT_MODE:
    case SL_SI91X_ACCESS_POINT_MODE:
    case SL_SI91X_TRANSCEIVER_MODE:
    case SL_SI91X_TRANSMIT_TEST_MODE:
    case SL_SI91X_CONCURRENT_MODE:
      break;
    default:
      return SL_STATUS_INVALID_PARAMETER;
  }
  // BLE_MODE passes here even though runs_wifi then returns false.
  switch (c.boot_config.coex_mode) {
    case SL_SI91X_WLAN_ONLY_MODE:
    case SL_SI91X_WLAN_MODE:
    case SL_SI91X_BLE_MODE:
    case SL_SI91X_WLAN_BLE_MODE:
      break;
    case SL_SI91X_BLUETOOTH_MODE:
    case SL_SI91X_WLAN_BLUETOOTH_MODE:
      return SL_STATUS_NOT_SUPPORTED;  // no Bluetooth Classic on this chip
    default:
      return SL_STATUS_INVALID_PARAMETER;
  }
  // Every part of the buffer pool needs a share.
  if (c.ta_pool.tx_ratio_in_buffer_pool == 0 || c.ta_pool.rx_ratio_in_buffer_pool == 0 ||
      c.ta_pool.global_ratio_in_buffer_pool == 0) {
    // A zero share in any part is refused; the {1, 1, 1} that sim_nwp_boot_for_test uses passes.
    return SL_STATUS_INVALID_PARAMETER;
  }
  return SL_STATUS_OK;
}

}  // namespace

}  // namespace sim_nwp

using sim_nwp::State;

extern "C" sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration,
                                    void* device_context,
                                    sl_wifi_event_handler_t event_handler) {
  (void)device_context;
  (void)event_handler;  // the Wi-Fi part of the simulation reports no events yet
  // The checks run in order: null pointer, already booted, not answering, then the configuration.
  // A booted processor therefore reports SL_STATUS_ALREADY_INITIALIZED even while it is not
  // answering.
  if (configuration == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  State& s = sim_nwp::state();
  bool ble;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.booted) {
      return SL_STATUS_ALREADY_INITIALIZED;
    }
    if (!s.answering) {
      return SL_STATUS_TIMEOUT;
    }
    const sl_status_t status = sim_nwp::check_configuration(*configuration);
    if (status != SL_STATUS_OK) {
      return status;
    }
    // The configuration is stored only after it passes, so a refused boot leaves the state, and
    // boot_count, unchanged.
    s.configuration = *configuration;
    s.booted = true;
    s.boot_count++;
    // The station and the radio boot under the state's lock, so no other state call sees booted
    // true before they have started.
    sim_nwp::station_boot();
    sim_nwp::rf_boot(s.configuration);
    // Read while still under the lock, so the decision comes from the configuration just stored.
    ble = sim_nwp::runs_ble(s);
  }
  // Outside the state's lock: the BLE controller takes its own lock first, then the state's.
  if (ble) {
    sim_nwp::ble_boot();
  }
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_wifi_deinit(void) {
  State& s = sim_nwp::state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // A processor that was never booted gives SL_STATUS_NOT_INITIALIZED, and one that is not
    // answering gives SL_STATUS_TIMEOUT; in both cases nothing is shut down.
    const sl_status_t status = sim_nwp::command_status(s);
    if (status != SL_STATUS_OK) {
      return status;
    }
    s.booted = false;
    s.configuration = {};
    sim_nwp::station_shutdown();
    sim_nwp::rf_shutdown();
  }
  // This is called after the lock is released, in the same order sl_wifi_init keeps, and whether
  // or not BLE ran.
  sim_nwp::ble_shutdown();
  return SL_STATUS_OK;
}

extern "C" void sim_nwp_set_state_dir(const char* dir) {
  // A null or empty directory selects the built-in identity and device key, with no file read or
  // written.
  std::string directory = dir != nullptr ? dir : "";
  // Reading and writing the file happens outside the lock: nothing answers from it meanwhile.
  sim_nwp::DeviceKey key = sim_nwp::builtin_device_key();
  // load_or_create_identity may replace key, which starts out as the built-in one.
  SimNwpIdentity identity = directory.empty() ? sim_nwp::builtin_identity()
                                              : sim_nwp::load_or_create_identity(directory, &key);
  sim_nwp::set_device_key(key);
  sim_nwp::flash_open(directory);
  State& s = sim_nwp::state();
  sim_nwp::load_world(directory);
  sim_nwp::rf_set_state_dir(directory);
  // The directory and the identity change together, under one lock hold, after the subsystems have
  // switched to the new directory.
  std::lock_guard<std::mutex> lock(s.mutex);
  s.state_dir = directory;
  s.identity = identity;
}

extern "C" void sim_nwp_world_print(FILE* out) {
  const std::string text = sim_nwp::world_text(sim_nwp::world().snapshot());
  fputs(text.c_str(), out);
}

extern "C" const char* sim_nwp_world_board_command(int argc,
                                                   const char* const* argv,
                                                   void* context) {
  (void)context;
  return sim_nwp::world_command(argc, argv);
}

extern "C" void sim_nwp_set_identity(const SimNwpIdentity* identity) {
  State& s = sim_nwp::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.identity = *identity;
}

extern "C" void sim_nwp_get_identity(SimNwpIdentity* identity) {
  State& s = sim_nwp::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  *identity = s.identity;
}

extern "C" void sim_nwp_set_answering(bool answering) {
  State& s = sim_nwp::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.answering = answering;
}

extern "C" bool sim_nwp_is_booted(void) {
  State& s = sim_nwp::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.booted;
}

// Returns false and leaves *configuration untouched when the processor has not booted.
extern "C" bool sim_nwp_get_boot_configuration(sl_wifi_device_configuration_t* configuration) {
  State& s = sim_nwp::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.booted) {
    return false;
  }
  *configuration = s.configuration;
  return true;
}

extern "C" uint32_t sim_nwp_boot_count(void) {
  State& s = sim_nwp::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.boot_count;
}

// Answering is restored and the boot state and count are cleared under the lock; the subsystems
// are then reset outside it.
extern "C" void sim_nwp_reset(void) {
  std::string directory;
  {
    State& s = sim_nwp::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.answering = true;
    s.booted = false;
    s.configuration = {};
    s.boot_count = 0;
    directory = s.state_dir;
  }
  sim_nwp::ble_shutdown();
  sim_nwp::station_reset();
  sim_nwp::credentials_reset();
  sim_nwp::security_reset();
  sim_nwp::rf_reset();
  // The saved directory is applied again, so the identity, the key, the flash, the world and the
  // radio are reloaded from it; an empty directory brings back the built-in ones.
  sim_nwp_set_state_dir(directory.c_str());
}

// This does nothing on a booted processor. Otherwise it boots 2.4 GHz, world domain, client, WLAN
// with BLE, pool 1:1:1, which check_configuration accepts and which also starts the BLE
// controller.
extern "C" sl_status_t sim_nwp_boot_for_test(void) {
  if (sim_nwp_is_booted()) {
    return SL_STATUS_OK;
  }
  sl_wifi_device_configuration_t configuration{};
  configuration.boot_option = LOAD_NWP_FW;
  configuration.band = SL_SI91X_WIFI_BAND_2_4GHZ;
  configuration.region_code = WORLD_DOMAIN;
  configuration.boot_config.oper_mode = SL_SI91X_CLIENT_MODE;
  configuration.boot_config.coex_mode = SL_SI91X_WLAN_BLE_MODE;
  configuration.ta_pool = {1, 1, 1};
  return sl_wifi_init(&configuration, nullptr, nullptr);
}

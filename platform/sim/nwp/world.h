// The radio world around the simulated station: the access points it can hear. Kept in
// DIR/world.json, changed while running through board.sock lines. Shared by the NWP's files.
#pragma once

#include <stdint.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sl_wifi_types.h"

namespace sim_nwp {

/// Reads "aa:bb:cc:dd:ee:ff" (exactly 17 characters) into six octets; false if it is not one.
bool parse_mac(const std::string& text, uint8_t* octets);

struct AccessPoint {
  std::string ssid;  // 1 to 32 bytes
  uint8_t bssid[6] = {};
  uint8_t channel = 1;  // 1 to 14
  sl_wifi_security_t security = SL_WIFI_OPEN;
  std::string passphrase;  // WPA/WPA2/WPA3: 8 to 63 characters; WEP: 5 or 13; open: empty
  int32_t rssi = -50;      // dBm, -100 to -1
};

class World {
 public:
  // The world of a fresh state directory: more networks than a scan response holds, with every
  // security mode at least once.
  static std::vector<AccessPoint> default_access_points();

  void set(std::vector<AccessPoint> access_points);
  std::vector<AccessPoint> snapshot() const;
  // The strongest access point named `ssid`.
  std::optional<AccessPoint> find(const std::string& ssid) const;
  // The access point with this BSSID.
  std::optional<AccessPoint> find_bssid(const uint8_t* bssid) const;
  // Adds `ap`, or replaces the access point with its SSID (its BSSID is kept when `ap` has none).
  void put(const AccessPoint& ap);
  bool remove(const std::string& ssid);
  bool set_passphrase(const std::string& ssid, const std::string& passphrase);
  bool set_rssi(const std::string& ssid, int32_t rssi);

 private:
  mutable std::mutex mutex_;
  std::vector<AccessPoint> access_points_;
  uint32_t next_bssid_ = 0x100;
};

World& world();

// The security mode's name in world.json and board lines ("wpa2", "wpa3-transition", ...), and
// back. Unknown names give nullopt.
const char* security_name(sl_wifi_security_t security);
std::optional<sl_wifi_security_t> security_from_name(const std::string& name);

// Why `ap` is not a valid access point (null when it is).
const char* check_access_point(const AccessPoint& ap);

// Reads DIR/world.json into the world, or the default world when it is absent. A file that
// cannot be used is reported on stderr and the default world is used (the file is kept).
void load_world(const std::string& dir);
// The world as world.json holds it.
std::string world_text(const std::vector<AccessPoint>& access_points);

// Runs a "world ..." board line; returns null or the reason it was refused.
const char* world_command(int argc, const char* const* argv);

// Called with the world's mutex released after every change, so the station can react.
void world_changed();

}  // namespace sim_nwp

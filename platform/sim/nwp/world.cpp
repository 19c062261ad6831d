// The radio world: access points, their file DIR/world.json and the "world" board lines.
//   {"access_points": [{"ssid": "VyxelWpa2", "bssid": "02:41:50:00:00:03", "channel": 6,
//                       "security": "wpa2", "passphrase": "...", "rssi": -42}, ...]}
#include "world.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace sim_nwp {

namespace {

using nlohmann::json;

// Pairs an SDK security mode with the name that world.json and the board lines use for it.
struct SecurityName {
  sl_wifi_security_t security;
  const char* name;
};

// security_name and security_from_name both scan this table in order and stop at the first match,
// so each mode and each name has to appear only once.
constexpr SecurityName kSecurityNames[] = {
    {SL_WIFI_OPEN, "open"},
    {SL_WIFI_WPA, "wpa"},
    {SL_WIFI_WPA2, "wpa2"},
    {SL_WIFI_WEP, "wep"},
    {SL_WIFI_WPA_ENTERPRISE, "wpa-enterprise"},
    {SL_WIFI_WPA2_ENTERPRISE, "wpa2-enterprise"},
    {SL_WIFI_WPA_WPA2_MIXED, "wpa-wpa2"},
    {SL_WIFI_WPA3, "wpa3"},
    {SL_WIFI_WPA3_TRANSITION, "wpa3-transition"},
    {SL_WIFI_WPA3_ENTERPRISE, "wpa3-enterprise"},
    {SL_WIFI_WPA3_TRANSITION_ENTERPRISE, "wpa3-transition-enterprise"},
};

// Formats six octets as lowercase "xx:xx:xx:xx:xx:xx": 17 characters plus the terminator fill the
// 18-byte buffer. This is the form that parse_mac reads back.
std::string mac_text(const uint8_t* o) {
  char text[18];
  snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", o[0], o[1], o[2], o[3], o[4], o[5]);
  return text;
}

// An all-zero BSSID means none was given. put and load_world then assign one.
bool is_zero(const uint8_t* bssid) {
  static const uint8_t zero[6] = {};
  return memcmp(bssid, zero, 6) == 0;
}

// Base-10 only, and the whole text must be consumed. "" fails because end stays at text, and "6x"
// fails on the trailing character. Out-of-range values such as "15" for a channel also fail, and
// *out is left untouched.
bool parse_int(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < min || value > max) {
    return false;
  }
  *out = value;
  return true;
}

// Built during static initialisation with the default access points, so world() already returns a
// populated world before load_world runs.
World* the_world = [] {
  auto* w = new World;
  w->set(World::default_access_points());
  return w;
}();

}  // namespace

World& world() { return *the_world; }

// Modes missing from the table give "unknown". security_from_name does not accept that name.
const char* security_name(sl_wifi_security_t security) {
  for (const SecurityName& s : kSecurityNames) {
    if (s.security == security) {
      return s.name;
    }
  }
  // "unknown" is not in kSecurityNames, so text written with it would not parse back.
  return "unknown";
}

std::optional<sl_wifi_security_t> security_from_name(const std::string& name) {
  for (const SecurityName& s : kSecurityNames) {
    if (name == s.name) {
      return s.security;
    }
  }
  return std::nullopt;
}

// The rules are checked in order and the first failure's message is returned. The default branch
// covers every WPA, WPA2, WPA3 and enterprise mode, so they share the 8 to 63 rule. Example: the
// WEP key "vyxelwepkey13" has 13 characters and passes.
const char* check_access_point(const AccessPoint& ap) {
  if (ap.ssid.empty() || ap.ssid.size() > 32) {
    return "ssid must have 1 to 32 bytes";
  }
  if (ap.channel < 1 || ap.channel > 14) {
    return "channel must be 1 to 14";
  }
  if (ap.rssi < -100 || ap.rssi > -1) {
    return "rssi must be -100 to -1 dBm";
  }
  switch (ap.security) {
    case SL_WIFI_OPEN:
      if (!ap.passphrase.empty()) {
        return "an open network has no passphrase";
      }
      break;
    case SL_WIFI_WEP:
      if (ap.passphrase.size() != 5 && ap.passphrase.size() != 13) {
        return "a WEP key has 5 or 13 characters";
      }
      break;
    default:
      if (ap.passphrase.size() < 8 || ap.passphrase.size() > 63) {
        return "a passphrase has 8 to 63 characters";
      }
      break;
  }
  return nullptr;
}

// Produces 11 named networks followed by 25 neighbours, 36 in all. Every BSSID starts with 0x02,
// which has the locally administered bit set.
std::vector<AccessPoint> World::default_access_points() {
  struct Named {
    const char* ssid;
    sl_wifi_security_t security;
    const char* passphrase;
    uint8_t channel;
    int32_t rssi;
  };
  // One network of every security mode close by, then the neighbourhood.
  const Named named[] = {
      {"VyxelOpen", SL_WIFI_OPEN, "", 1, -38},
      {"VyxelWpa", SL_WIFI_WPA, "wpa-passphrase-1", 6, -40},
      {"VyxelWpa2", SL_WIFI_WPA2, "wpa2-passphrase-1", 11, -41},
      {"VyxelWep", SL_WIFI_WEP, "vyxelwepkey13", 3, -43},
      {"VyxelWpaWpa2", SL_WIFI_WPA_WPA2_MIXED, "mixed-passphrase-1", 6, -44},
      {"VyxelWpa3", SL_WIFI_WPA3, "wpa3-passphrase-1", 1, -45},
      {"VyxelWpa3Transition", SL_WIFI_WPA3_TRANSITION, "transition-passphrase-1", 11, -46},
      {"VyxelWpaEnterprise", SL_WIFI_WPA_ENTERPRISE, "enterprise-secret-1", 2, -48},
      {"VyxelEnterprise", SL_WIFI_WPA2_ENTERPRISE, "enterprise-secret-2", 4, -49},
      {"VyxelWpa3Enterprise", SL_WIFI_WPA3_ENTERPRISE, "enterprise-secret-3", 5, -50},
      {"VyxelWpa3TransitionEnterprise",
       SL_WIFI_WPA3_TRANSITION_ENTERPRISE,
       "enterprise-secret-4",
       9,
       -51},
  };
  std::vector<AccessPoint> aps;
  // Numbers the named networks' last BSSID octet from 1, giving 02:41:50:00:00:01 to
  // 02:41:50:00:00:0b.
  uint8_t index = 1;
  for (const Named& n : named) {
    AccessPoint ap;
    ap.ssid = n.ssid;
    ap.security = n.security;
    ap.passphrase = n.passphrase;
    ap.channel = n.channel;
    ap.rssi = n.rssi;
    const uint8_t bssid[6] = {0x02, 0x41, 0x50, 0x00, 0x00, index++};
    memcpy(ap.bssid, bssid, 6);
    aps.push_back(ap);
  }
  const sl_wifi_security_t neighbour_security[] = {
      SL_WIFI_WPA2, SL_WIFI_WPA3, SL_WIFI_WPA_WPA2_MIXED, SL_WIFI_OPEN};
  // For neighbour i, the security is picked by i % 4: 1 is WPA3, 2 is mixed, 3 is open and 4 is
  // WPA2. The channel is 1 + (i*5) % 13, so i=1 gives 6, i=2 gives 11 and i=3 gives 3. The RSSI is
  // -55 - i, from -56 down to -80.
  for (int i = 1; i <= 25; i++) {
    AccessPoint ap;
    char name[33];
    snprintf(name, sizeof(name), "Neighbour-%02d", i);
    ap.ssid = name;
    ap.security = neighbour_security[i % 4];
    // Open neighbours keep an empty passphrase, as check_access_point requires.
    if (ap.security != SL_WIFI_OPEN) {
      char pass[64];
      snprintf(pass, sizeof(pass), "neighbour-passphrase-%02d", i);
      ap.passphrase = pass;
    }
    ap.channel = static_cast<uint8_t>(1 + (i * 5) % 13);
    ap.rssi = -55 - i;
    // The fifth octet 0x01 keeps neighbours apart from the named networks. The last octet runs
    // from 0x01 to 0x19.
    const uint8_t bssid[6] = {0x02, 0x41, 0x50, 0x00, 0x01, static_cast<uint8_t>(i)};
    memcpy(ap.bssid, bssid, 6);
    aps.push_back(ap);
  }
  return aps;
}

// Replaces the whole list. next_bssid_ is not reset, so BSSIDs handed out by put stay unique
// across loads.
void World::set(std::vector<AccessPoint> access_points) {
  std::lock_guard<std::mutex> lock(mutex_);
  access_points_ = std::move(access_points);
}

// Returns a copy taken under the lock, so callers can iterate it without holding the world's
// mutex.
std::vector<AccessPoint> World::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return access_points_;
}

// When several access points share the SSID, the highest RSSI wins. Example: -60 and -45 give the
// -45 one. On a tie the earlier entry stays, because the comparison is strict.
std::optional<AccessPoint> World::find(const std::string& ssid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<AccessPoint> best;
  for (const AccessPoint& ap : access_points_) {
    if (ap.ssid == ssid && (!best || ap.rssi > best->rssi)) {
      best = ap;
    }
  }
  return best;
}

// Returns the first entry with these six octets.
std::optional<AccessPoint> World::find_bssid(const uint8_t* bssid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const AccessPoint& ap : access_points_) {
    if (memcmp(ap.bssid, bssid, 6) == 0) {
      return ap;
    }
  }
  return std::nullopt;
}

// Does not validate `ap`. world_command runs check_access_point before calling it. Only the first
// entry with the SSID is replaced.
void World::put(const AccessPoint& ap) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (AccessPoint& existing : access_points_) {
    if (existing.ssid == ap.ssid) {
      AccessPoint updated = ap;
      if (is_zero(updated.bssid)) {
        memcpy(updated.bssid, existing.bssid, 6);
      }
      existing = updated;
      return;
    }
  }
  AccessPoint added = ap;
  if (is_zero(added.bssid)) {
    // The counter starts at 0x100, so the first access point added gets 02:41:50:01:01:00 and the
    // next 02:41:50:01:01:01.
    const uint32_t n = next_bssid_++;
    const uint8_t bssid[6] = {
        0x02, 0x41, 0x50, 0x01, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    memcpy(added.bssid, bssid, 6);
  }
  access_points_.push_back(added);
}

// Removes every entry with the SSID, using the erase-remove idiom. It is true only if at least one
// was there.
bool World::remove(const std::string& ssid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::remove_if(access_points_.begin(),
                           access_points_.end(),
                           [&](const AccessPoint& ap) { return ap.ssid == ssid; });
  const bool found = it != access_points_.end();
  access_points_.erase(it, access_points_.end());
  return found;
}

// Each candidate passphrase is checked against that entry's security on a copy, so an entry is
// never left holding one its mode rejects.
bool World::set_passphrase(const std::string& ssid, const std::string& passphrase) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool found = false;
  for (AccessPoint& ap : access_points_) {
    if (ap.ssid == ssid) {
      AccessPoint changed = ap;
      changed.passphrase = passphrase;
      if (check_access_point(changed) != nullptr) {
        return false;
      }
      ap = changed;
      found = true;
    }
  }
  return found;
}

// No range check is done here. world_command limits the value to -100 to -1 before calling.
bool World::set_rssi(const std::string& ssid, int32_t rssi) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool found = false;
  for (AccessPoint& ap : access_points_) {
    if (ap.ssid == ssid) {
      ap.rssi = rssi;
      found = true;
    }
  }
  return found;
}

// Writes the fields with the key names that parse_access_point reads, indented by two spaces, with
// a trailing newline. Loading this text gives back the same list, and the fuzz target compares
// worlds through it.
std::string world_text(const std::vector<AccessPoint>& access_points) {
  json list = json::array();
  for (const AccessPoint& ap : access_points) {
    list.push_back({
        {"ssid", ap.ssid},
        {"bssid", mac_text(ap.bssid)},
        {"channel", ap.channel},
        {"security", security_name(ap.security)},
        {"passphrase", ap.passphrase},
        {"rssi", ap.rssi},
    });
  }
  return json{{"access_points", list}}.dump(2) + "\n";
}

namespace {

// Reads one access point of world.json; returns the reason when it is not usable.
std::string parse_access_point(const json& item, AccessPoint* ap) {
  // Only "ssid" and "security" are required. Missing optional fields keep AccessPoint's defaults:
  // channel 1, RSSI -50, no passphrase and a zero BSSID.
  if (!item.is_object() || !item.contains("ssid") || !item["ssid"].is_string() ||
      !item.contains("security") || !item["security"].is_string()) {
    return "an access point needs \"ssid\" and \"security\"";
  }
  ap->ssid = item["ssid"].get<std::string>();
  std::optional<sl_wifi_security_t> security =
      security_from_name(item["security"].get<std::string>());
  if (!security) {
    return "unknown security \"" + item["security"].get<std::string>() + "\"";
  }
  ap->security = *security;
  if (item.contains("passphrase")) {
    if (!item["passphrase"].is_string()) {
      return "\"passphrase\" must be a string";
    }
    ap->passphrase = item["passphrase"].get<std::string>();
  }
  if (item.contains("bssid") &&
      (!item["bssid"].is_string() || !parse_mac(item["bssid"].get<std::string>(), ap->bssid))) {
    return "\"bssid\" must look like 02:41:50:00:00:01";
  }
  if (item.contains("channel")) {
    if (!item["channel"].is_number_integer()) {
      return "\"channel\" must be a number";
    }
    const int64_t channel = item["channel"].get<int64_t>();
    // An out-of-range channel becomes 0 rather than being narrowed. If it were narrowed, 262 would
    // turn into channel 6 and pass. As 0 it fails check_access_point with the channel message.
    ap->channel = channel >= 1 && channel <= 14 ? static_cast<uint8_t>(channel) : 0;
  }
  if (item.contains("rssi")) {
    if (!item["rssi"].is_number_integer()) {
      return "\"rssi\" must be a number";
    }
    // Clamping before the narrowing cast keeps a huge int64 from wrapping into -100..-1. The
    // clamped value is still rejected by check_access_point.
    ap->rssi = static_cast<int32_t>(std::clamp<int64_t>(item["rssi"].get<int64_t>(), -1000, 1000));
  }
  const char* problem = check_access_point(*ap);
  // An empty string means usable. Problems are prefixed with the SSID, for example "Cafe: channel
  // must be 1 to 14".
  return problem != nullptr ? ap->ssid + ": " + problem : "";
}

}  // namespace

// A missing directory name or a missing file both silently give the default world. Only a file
// that is present but unusable is reported.
void load_world(const std::string& dir) {
  const std::filesystem::path path = std::filesystem::path(dir) / "world.json";
  std::error_code error;
  if (dir.empty() || !std::filesystem::exists(path, error)) {
    world().set(World::default_access_points());
    return;
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed JSON yields a discarded value instead of throwing, and the next
  // check catches it.
  const json root = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  std::string problem;
  std::vector<AccessPoint> aps;
  if (root.is_discarded() || !root.is_object() || !root.contains("access_points") ||
      !root["access_points"].is_array()) {
    problem = "it holds no {\"access_points\": [...]}";
  } else {
    // Stops at the first unusable entry. The whole file is then replaced by the default world
    // rather than keeping the good entries. An empty array loads as an empty world.
    for (const json& item : root["access_points"]) {
      AccessPoint ap;
      problem = parse_access_point(item, &ap);
      if (!problem.empty()) {
        break;
      }
      if (is_zero(ap.bssid)) {
        // The fourth octet 0x02 sets file-assigned BSSIDs apart. The last octet is the entry's
        // index, so an entry after two others gets 02:41:50:02:00:02.
        const uint8_t bssid[6] = {0x02, 0x41, 0x50, 0x02, 0x00, static_cast<uint8_t>(aps.size())};
        memcpy(ap.bssid, bssid, 6);
      }
      aps.push_back(ap);
    }
  }
  if (!problem.empty()) {
    fprintf(stderr, "vyxel-sim: %s: %s; using the default world\n", path.c_str(), problem.c_str());
    aps = World::default_access_points();
  }
  world().set(std::move(aps));
}

// argv[0] is the word "world". Refusals are string literals, except the usage text, which lives in
// a thread_local static so that the returned pointer stays valid after return.
const char* world_command(int argc, const char* const* argv) {
  static thread_local std::string reason;
  const std::string verb = argc > 1 ? argv[1] : "";
  // The SSID and security are required, so argc must be at least 4. Example: "world add Cafe wpa2
  // secret123 channel=6" has argc 6.
  if (verb == "add" && argc >= 4) {
    // world add SSID SECURITY [PASSPHRASE] [channel=N] [rssi=N] [bssid=MAC]
    AccessPoint ap;
    ap.ssid = argv[2];
    std::optional<sl_wifi_security_t> security = security_from_name(argv[3]);
    if (!security) {
      return "unknown security mode";
    }
    ap.security = *security;
    for (int i = 4; i < argc; i++) {
      const std::string arg = argv[i];
      long value = 0;
      // Options are recognised by prefix anywhere from argv[4] on. A bare word is taken as the
      // passphrase only at position 4. A passphrase that itself begins with "channel=", "rssi=" or
      // "bssid=" is read as that option.
      if (arg.rfind("channel=", 0) == 0) {
        if (!parse_int(argv[i] + 8, 1, 14, &value)) {
          return "channel must be 1 to 14";
        }
        ap.channel = static_cast<uint8_t>(value);
      } else if (arg.rfind("rssi=", 0) == 0) {
        if (!parse_int(argv[i] + 5, -100, -1, &value)) {
          return "rssi must be -100 to -1 dBm";
        }
        ap.rssi = static_cast<int32_t>(value);
      } else if (arg.rfind("bssid=", 0) == 0) {
        if (!parse_mac(arg.substr(6), ap.bssid)) {
          return "bssid must look like 02:41:50:00:00:01";
        }
      } else if (i == 4) {
        ap.passphrase = arg;
      } else {
        return "usage: world add SSID SECURITY [PASSPHRASE] [channel=N] [rssi=N] [bssid=MAC]";
      }
    }
    // The assembled access point is validated as a whole, so an open network given a passphrase is
    // refused here.
    if (const char* problem = check_access_point(ap)) {
      return problem;
    }
    world().put(ap);
  } else if (verb == "remove" && argc == 3) {
    if (!world().remove(argv[2])) {
      return "no such access point";
    }
  } else if (verb == "passphrase" && argc == 4) {
    if (!world().set_passphrase(argv[2], argv[3])) {
      return "no such access point, or a passphrase its security does not take";
    }
  } else if (verb == "rssi" && argc == 4) {
    long value = 0;
    if (!parse_int(argv[3], -100, -1, &value)) {
      return "rssi must be -100 to -1 dBm";
    }
    if (!world().set_rssi(argv[2], static_cast<int32_t>(value))) {
      return "no such access point";
    }
  } else {
    reason =
        "usage: world add SSID SECURITY [PASSPHRASE] [channel=N] [rssi=N] [bssid=MAC] | "
        "world remove SSID | world passphrase SSID PASSPHRASE | world rssi SSID DBM";
    return reason.c_str();
  }
  // Reached only after a change succeeded. Every World method has released the mutex by now, as
  // world_changed requires.
  world_changed();
  return nullptr;
}

// The text must be exactly 17 characters and %n must report all 17 consumed, so trailing text is
// refused. %n is not counted in sscanf's return, hence the check for 6. Example:
// "02:41:50:00:00:01" gives 0x02 0x41 0x50 0x00 0x00 0x01.
bool parse_mac(const std::string& text, uint8_t* octets) {
  unsigned int parts[6];
  int consumed = 0;
  if (text.size() != 17 ||
      sscanf(text.c_str(),
             "%2x:%2x:%2x:%2x:%2x:%2x%n",
             &parts[0],
             &parts[1],
             &parts[2],
             &parts[3],
             &parts[4],
             &parts[5],
             &consumed) != 6 ||
      consumed != 17) {
    return false;
  }
  for (int i = 0; i < 6; i++) {
    octets[i] = static_cast<uint8_t>(parts[i]);
  }
  return true;
}

}  // namespace sim_nwp

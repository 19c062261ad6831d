// The simulated network processor's per-device identity and its file in the state directory:
//   {"wifi_mac": "02:..", "ble_address": "..", "firmware_version": {"chip_id": 23, ...},
//    "device_key": "64 hex digits"}
// Addresses are written in the usual notation, most significant octet first. The device key (the
// key that wraps keys) stays in this file and inside the network processor: the identity handed to
// the board and to tests does not carry it. The file is readable by its owner only.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

#include "nwp_crypto_i.h"
#include "nwp_i.h"
#include "world.h"

namespace sim_nwp {

namespace {

using nlohmann::json;

// The firmware every simulated chip ships with: 1711.2.13.3.0.0.14.
constexpr sl_wifi_firmware_version_t kFirmwareVersion = {
    .chip_id = 0x17,
    .rom_id = 0x11,
    .major = 2,
    .minor = 13,
    .security_version = 3,
    .patch_num = 0,
    .customer_id = 0,
    .build_num = 14,
};

constexpr const char* kVersionFields[] = {
    "chip_id", "rom_id", "major", "minor", "security_version", "patch_num", "customer_id"};

uint8_t* version_field(sl_wifi_firmware_version_t* v, size_t index) {
  uint8_t* fields[] = {&v->chip_id,
                       &v->rom_id,
                       &v->major,
                       &v->minor,
                       &v->security_version,
                       &v->patch_num,
                       &v->customer_id};
  return fields[index];
}

std::string address_text(const uint8_t* octets) {
  char text[18];
  snprintf(text,
           sizeof(text),
           "%02x:%02x:%02x:%02x:%02x:%02x",
           octets[0],
           octets[1],
           octets[2],
           octets[3],
           octets[4],
           octets[5]);
  return text;
}

bool parse_address(const json& value, uint8_t* octets) {
  return value.is_string() && parse_mac(value.get<std::string>(), octets);
}

bool parse_unsigned(const json& object, const char* key, uint32_t max, uint32_t* out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned() || it->get<uint64_t>() > max) {
    return false;
  }
  *out = static_cast<uint32_t>(it->get<uint64_t>());
  return true;
}

bool parse_identity(const std::string& text, SimNwpIdentity* identity) {
  const json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object() || !root.contains("wifi_mac") ||
      !root.contains("ble_address") || !root.contains("firmware_version")) {
    return false;
  }
  uint8_t ble_msb_first[6];
  if (!parse_address(root["wifi_mac"], identity->wifi_mac.octet) ||
      !parse_address(root["ble_address"], ble_msb_first)) {
    return false;
  }
  for (int i = 0; i < 6; i++) {
    identity->ble_address[i] = ble_msb_first[5 - i];
  }
  const json& version = root["firmware_version"];
  if (!version.is_object()) {
    return false;
  }
  for (size_t i = 0; i < std::size(kVersionFields); i++) {
    uint32_t value = 0;
    if (!parse_unsigned(version, kVersionFields[i], 0xFF, &value)) {
      return false;
    }
    *version_field(&identity->firmware_version, i) = static_cast<uint8_t>(value);
  }
  uint32_t build = 0;
  if (!parse_unsigned(version, "build_num", 0xFFFF, &build)) {
    return false;
  }
  identity->firmware_version.build_num = static_cast<uint16_t>(build);
  return true;
}

std::string key_text(const DeviceKey& key) {
  std::string text;
  for (uint8_t byte : key) {
    char hex[3];
    snprintf(hex, sizeof(hex), "%02x", byte);
    text += hex;
  }
  return text;
}

DeviceKey random_device_key() {
  std::random_device random;
  DeviceKey key;
  for (uint8_t& byte : key) {
    byte = static_cast<uint8_t>(random());
  }
  return key;
}

// The device key of the file: true with the key, false when the file has none; `malformed` is set
// when it has one that is no key.
bool parse_device_key(const std::string& text, DeviceKey* key, bool* malformed) {
  *malformed = false;
  const json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object() || !root.contains("device_key")) {
    return false;
  }
  const json& value = root["device_key"];
  if (!value.is_string() || value.get<std::string>().size() != 2 * key->size()) {
    *malformed = true;
    return false;
  }
  const std::string hex = value.get<std::string>();
  for (size_t i = 0; i < key->size(); i++) {
    unsigned byte = 0;
    if (sscanf(hex.c_str() + 2 * i, "%2x", &byte) != 1 || !isxdigit(hex[2 * i]) ||
        !isxdigit(hex[2 * i + 1])) {
      *malformed = true;
      return false;
    }
    (*key)[i] = static_cast<uint8_t>(byte);
  }
  return true;
}

std::string identity_text(const SimNwpIdentity& identity, const DeviceKey& key) {
  uint8_t ble_msb_first[6];
  for (int i = 0; i < 6; i++) {
    ble_msb_first[i] = identity.ble_address[5 - i];
  }
  json version = json::object();
  sl_wifi_firmware_version_t v = identity.firmware_version;
  for (size_t i = 0; i < std::size(kVersionFields); i++) {
    version[kVersionFields[i]] = *version_field(&v, i);
  }
  version["build_num"] = v.build_num;
  json root = {
      {"wifi_mac", address_text(identity.wifi_mac.octet)},
      {"ble_address", address_text(ble_msb_first)},
      {"firmware_version", version},
      {"device_key", key_text(key)},
  };
  return root.dump(2) + "\n";
}

// A unicast, locally administered address with random remaining bits; `first` is the octet that
// carries the address-kind bits.
void random_address(std::random_device& random, uint8_t* octets, size_t first) {
  for (int i = 0; i < 6; i++) {
    octets[i] = static_cast<uint8_t>(random());
  }
  octets[first] = static_cast<uint8_t>((octets[first] & 0xFC) | 0x02);
}

SimNwpIdentity random_identity() {
  std::random_device random;
  SimNwpIdentity identity{};
  random_address(random, identity.wifi_mac.octet, 0);
  random_address(random, identity.ble_address, 5);  // stored least significant octet first
  identity.firmware_version = kFirmwareVersion;
  return identity;
}

// Writes the file whole or not at all.
bool write_identity(const std::filesystem::path& path,
                    const SimNwpIdentity& identity,
                    const DeviceKey& key) {
  std::filesystem::path temporary = path;
  temporary += ".new";
  std::error_code error;
  {
    std::ofstream out(temporary, std::ios::trunc);
    std::filesystem::permissions(
        temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
    out << identity_text(identity, key);
    out.flush();
    if (!out) {
      return false;
    }
  }
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return false;
  }
  return true;
}

// Moves an unreadable identity file out of the way under a name not in use yet.
void keep_aside(const std::filesystem::path& path) {
  std::filesystem::path aside = path;
  aside += ".bad";
  for (int n = 1; std::filesystem::exists(aside); n++) {
    aside = path;
    aside += ".bad." + std::to_string(n);
  }
  std::error_code error;
  std::filesystem::rename(path, aside, error);
  fprintf(stderr,
          "vyxel-sim: %s holds no network processor identity; %s, creating a new one\n",
          path.c_str(),
          error ? ("cannot keep it aside: " + error.message()).c_str()
                : ("kept as " + aside.string()).c_str());
}

}  // namespace

SimNwpIdentity builtin_identity() {
  SimNwpIdentity identity{};
  identity.wifi_mac = {{0x02, 0x56, 0x59, 0x58, 0x00, 0x01}};
  const uint8_t ble[6] = {0x02, 0x00, 0x58, 0x59, 0x56, 0x02};  // 02:56:59:58:00:02
  memcpy(identity.ble_address, ble, sizeof(ble));
  identity.firmware_version = kFirmwareVersion;
  return identity;
}

SimNwpIdentity load_or_create_identity(const std::string& dir, DeviceKey* key) {
  const std::filesystem::path path = std::filesystem::path(dir) / SIM_NWP_IDENTITY_FILE;
  std::error_code error;
  if (std::filesystem::exists(path, error)) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
      // Present but unreadable: keep the file untouched and run with a fresh identity.
      fprintf(stderr,
              "vyxel-sim: cannot read %s: %s; using a new identity for this run\n",
              path.c_str(),
              strerror(errno));
      *key = random_device_key();
      return random_identity();
    }
    SimNwpIdentity identity{};
    bool malformed_key = false;
    if (parse_identity(text.str(), &identity)) {
      if (parse_device_key(text.str(), key, &malformed_key)) {
        return identity;
      }
      if (!malformed_key) {
        // A file from before the device key: the chip gets its key now, the rest stays.
        *key = random_device_key();
        if (!write_identity(path, identity, *key)) {
          fprintf(stderr,
                  "vyxel-sim: cannot write %s; the device key lasts for this run only\n",
                  path.c_str());
        }
        return identity;
      }
    }
    keep_aside(path);
  }
  const SimNwpIdentity identity = random_identity();
  *key = random_device_key();
  if (!write_identity(path, identity, *key)) {
    fprintf(stderr,
            "vyxel-sim: cannot write %s; the network processor identity lasts for this run only\n",
            path.c_str());
  }
  return identity;
}

}  // namespace sim_nwp

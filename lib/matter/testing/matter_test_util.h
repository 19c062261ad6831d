// Helpers shared by the Matter stack's tests: hex text to bytes and back, and a test body run on
// a firmware thread (the stack allocates from the firmware heap), the stack's storage in memory.
#pragma once

#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "matter/core/PersistentStorageDelegate.h"
#include "tests/harness/qoro_test.h"

namespace matter_test {

inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (isxdigit(static_cast<unsigned char>(c))) {
      digits.push_back(c);
    }
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(const uint8_t* data, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; i++) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

inline std::string ToHex(const std::vector<uint8_t>& data) {
  return ToHex(data.data(), data.size());
}

// The stack's persistent storage in memory; `values` is open for tests that damage a record.
class MemoryStorage : public chip::PersistentStorageDelegate {
 public:
  CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override {
    auto it = values.find(key);
    if (it == values.end()) {
      return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
    if (it->second.size() > size) {
      return CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    if (!it->second.empty()) {  // an empty value's data() may be null
      memcpy(buffer, it->second.data(), it->second.size());
    }
    size = static_cast<uint16_t>(it->second.size());
    return CHIP_NO_ERROR;
  }
  CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(value);
    values[key] = std::vector<uint8_t>(bytes, bytes + size);
    return CHIP_NO_ERROR;
  }
  CHIP_ERROR SyncDeleteKeyValue(const char* key) override {
    return values.erase(key) ? CHIP_NO_ERROR : CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
  }

  std::map<std::string, std::vector<uint8_t>> values;
};

}  // namespace matter_test

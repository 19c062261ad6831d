// Helpers shared by the Matter stack's tests: hex text to bytes and back, and a test body run on
// a firmware thread (the stack allocates from the firmware heap).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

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

}  // namespace matter_test

/*
 * Stores typed configuration values as NVM records through a lazily opened "nvm" record. Integers
 * are packed into and out of little-endian bytes. Strings are kept without a terminator, with the
 * empty string marked by a single 0 byte. Binary values can be read in slices from an offset.
 * Every read checks the key range and the record's existence before touching the data. Counters go
 * through separate NVM counter calls under the counter group.
 */
#include "matter_glue/platform/vyx/SilabsConfig.h"

#include <string.h>

#include "matter/core/CodeUtils.h"
#include "qoro/core/record.h"
#include "services/nvm/nvm.h"

namespace chip {
namespace DeviceLayer {
namespace Internal {

namespace {

// Cached service pointer. It is set on first use and never cleared.
Nvm* gNvm = nullptr;

// Opens the record on the first call, so methods called before Init still reach the service.
Nvm* NvmService() {
  if (gNvm == nullptr) {
    gNvm = static_cast<Nvm*>(qoro_record_open("nvm"));
  }
  return gNvm;
}

}  // namespace

CHIP_ERROR SilabsConfig::Init() {
  NvmService();
  return CHIP_NO_ERROR;
}

// Accepts 0x87200 through 0x876FF (factory group minimum to extended KVS maximum) and also any key
// below 0x10000.
bool SilabsConfig::ValidConfigKey(Key key) {
  return (key >= kMinConfigKey_MatterFactory && key <= kMaxConfigKey_MatterKvs) || key < 0x10000;
}

template <typename T>
CHIP_ERROR SilabsConfig::ReadInteger(Key key, T& value) {
  size_t length = 0;
  // A missing record and an out-of-range key both report config-not-found.
  VerifyOrReturnError(ValidConfigKey(key) && nvm_exists(NvmService(), key, &length),
                      CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
  // The stored size must equal the type's width exactly. For example, a bool written as 1 byte
  // fails when read as uint16_t.
  VerifyOrReturnError(length == sizeof(T), CHIP_ERROR_INVALID_ARGUMENT);
  uint8_t bytes[sizeof(T)];
  VerifyOrReturnError(nvm_read(NvmService(), key, bytes, sizeof(T)), CHIP_ERROR_INTERNAL);
  T result = 0;
  for (size_t i = 0; i < sizeof(T); i++) {
    // Byte i goes to bits 8*i, little-endian. For example, bytes {0x34, 0x12} read as uint16_t
    // give 0x1234.
    result = static_cast<T>(result | (static_cast<T>(bytes[i]) << (8 * i)));
  }
  value = result;
  return CHIP_NO_ERROR;
}

template <typename T>
CHIP_ERROR SilabsConfig::WriteInteger(Key key, T value) {
  VerifyOrReturnError(ValidConfigKey(key), CHIP_ERROR_INVALID_ARGUMENT);
  uint8_t bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); i++) {
    // The cast to uint64_t makes the shift valid for every width up to 8 bytes.
    bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  }
  VerifyOrReturnError(nvm_write(NvmService(), key, bytes, sizeof(T)), CHIP_ERROR_INTERNAL);
  return CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, bool& value) {
  uint8_t byte = 0;
  ReturnErrorOnFailure(ReadInteger(key, byte));
  // Any nonzero stored byte reads as true.
  value = byte != 0;
  return CHIP_NO_ERROR;
}
CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint16_t& value) {
  return ReadInteger(key, value);
}
CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint32_t& value) {
  return ReadInteger(key, value);
}
CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint64_t& value) {
  return ReadInteger(key, value);
}

CHIP_ERROR SilabsConfig::ReadConfigValueStr(Key key, char* buf, size_t buf_size, size_t& out_len) {
  size_t length = 0;
  VerifyOrReturnError(ValidConfigKey(key) && nvm_exists(NvmService(), key, &length),
                      CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
  // A zero-length record is rejected, because even the empty string is stored as one byte.
  VerifyOrReturnError(length != 0, CHIP_ERROR_INVALID_STRING_LENGTH);
  if (buf == nullptr) {
    // The empty string is stored as a single 0 byte.
    uint8_t first = 0;
    if (length == 1) {
      VerifyOrReturnError(nvm_read(NvmService(), key, &first, 1), CHIP_ERROR_INTERNAL);
    }
    // With a null buf only the length is reported. The empty-string marker reports 0, and any
    // other record reports its byte count.
    out_len = (length == 1 && first == 0) ? 0 : length;
    return CHIP_NO_ERROR;
  }
  // Needs one spare byte for the terminator. For example, stored "abc" (3 bytes) needs buf_size of
  // at least 4.
  VerifyOrReturnError(length < buf_size, CHIP_ERROR_BUFFER_TOO_SMALL);
  VerifyOrReturnError(nvm_read(NvmService(), key, buf, length), CHIP_ERROR_INTERNAL);
  // A single stored 0 byte becomes an empty string, and the terminator is written at buf[0].
  out_len = (length == 1 && buf[0] == '\0') ? 0 : length;
  buf[out_len] = '\0';
  return CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::ReadConfigValueBin(
    Key key, uint8_t* buf, size_t buf_size, size_t& out_len, size_t offset) {
  size_t length = 0;
  VerifyOrReturnError(ValidConfigKey(key) && nvm_exists(NvmService(), key, &length),
                      CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
  // A null buf returns success with out_len 0; it does not report the record's size.
  if (buf == nullptr) {
    out_len = 0;
    return CHIP_NO_ERROR;
  }
  // Example: a 10-byte record with offset 4 and buf_size 4 gives available 6 and to_read 4, and
  // the call returns buffer-too-small with out_len 4. With an offset at or past the end, available
  // is 0 and the call returns success with out_len 0.
  const size_t available = offset < length ? length - offset : 0;
  const size_t to_read = available < buf_size ? available : buf_size;
  if (to_read > 0) {
    VerifyOrReturnError(nvm_read_partial(NvmService(), key, buf, offset, to_read),
                        CHIP_ERROR_INTERNAL);
  }
  out_len = to_read;
  return available > buf_size ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::ReadConfigValueCounter(uint8_t counter_index, uint32_t& value) {
  // Key is 0x87400 + counter_index. For example, index 2 gives 0x87402.
  const Key key = SilabsConfigKey(kMatterCounter_KeyBase, counter_index);
  VerifyOrReturnError(nvm_exists(NvmService(), key, nullptr), CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
  VerifyOrReturnError(nvm_read_counter(NvmService(), key, &value), CHIP_ERROR_INTERNAL);
  return CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, bool value) {
  return WriteInteger(key, static_cast<uint8_t>(value ? 1 : 0));
}
CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint16_t value) {
  return WriteInteger(key, value);
}
CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint32_t value) {
  return WriteInteger(key, value);
}
CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint64_t value) {
  return WriteInteger(key, value);
}

CHIP_ERROR SilabsConfig::WriteConfigValueStr(Key key, const char* str) {
  return WriteConfigValueStr(key, str, 0);
}

CHIP_ERROR SilabsConfig::WriteConfigValueStr(Key key, const char* str, size_t len) {
  // An out-of-range key reports config-not-found here, while WriteInteger reports
  // invalid-argument.
  VerifyOrReturnError(ValidConfigKey(key), CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
  // A null string returns success without writing anything.
  if (str == nullptr) {
    return CHIP_NO_ERROR;
  }
  // A len of 0 means the length is taken from strlen. If that is also 0, the one-byte empty marker
  // is written instead.
  if (len == 0) {
    len = strlen(str);
  }
  static const char kEmpty = '\0';
  const char* data = len == 0 ? &kEmpty : str;
  VerifyOrReturnError(nvm_write(NvmService(), key, data, len == 0 ? 1 : len), CHIP_ERROR_INTERNAL);
  return CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::WriteConfigValueBin(Key key, const uint8_t* data, size_t len) {
  VerifyOrReturnError(ValidConfigKey(key), CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
  // Null data is allowed only with len 0. In that case the NVM call gets kNothing, so it still
  // receives a non-null pointer.
  VerifyOrReturnError(data != nullptr || len == 0, CHIP_ERROR_INVALID_ARGUMENT);
  static const uint8_t kNothing = 0;
  VerifyOrReturnError(nvm_write(NvmService(), key, data == nullptr ? &kNothing : data, len),
                      CHIP_ERROR_INTERNAL);
  return CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::WriteConfigValueCounter(uint8_t counter_index, uint32_t value) {
  const Key key = SilabsConfigKey(kMatterCounter_KeyBase, counter_index);
  VerifyOrReturnError(nvm_write_counter(NvmService(), key, value), CHIP_ERROR_INTERNAL);
  return CHIP_NO_ERROR;
}

// Clearing a key that does not exist counts as success.
CHIP_ERROR SilabsConfig::ClearConfigValue(Key key) {
  if (!nvm_exists(NvmService(), key, nullptr)) {
    return CHIP_NO_ERROR;
  }
  VerifyOrReturnError(nvm_delete(NvmService(), key), CHIP_ERROR_INTERNAL);
  return CHIP_NO_ERROR;
}

bool SilabsConfig::ConfigValueExists(Key key) { return nvm_exists(NvmService(), key, nullptr); }

bool SilabsConfig::ConfigValueExists(Key key, size_t& data_len) {
  return nvm_exists(NvmService(), key, &data_len);
}

// Walks 0x87300 to 0x87322, 35 keys. Missing keys succeed, so only a failed delete stops the loop
// early.
CHIP_ERROR SilabsConfig::FactoryResetConfig() {
  for (Key key = kMinConfigKey_MatterConfig; key <= kMaxConfigKey_MatterConfig; key++) {
    ReturnErrorOnFailure(ClearConfigValue(key));
  }
  return CHIP_NO_ERROR;
}

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip

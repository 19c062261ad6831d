/// The platform-independent half of the configuration manager (GenericConfigurationManagerImpl,
/// as the Matter SDK names it), over a platform's typed configuration store ConfigClass (its
/// Read/WriteConfigValue* operations and kConfigKey_* names). The platform's
/// ConfigurationManagerImpl derives from it and makes the device-specific choices.
#pragma once

#include <stdio.h>
#include <string.h>

#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/platform/ConfigurationManager.h"

namespace chip {
namespace DeviceLayer {
namespace Internal {

template <class ConfigClass>
class GenericConfigurationManagerImpl : public ConfigurationManager {
 public:
  /// A fresh device gets its rotating-id unique id here (16 upper-case hex digits).
  CHIP_ERROR Init() override {
    // Sized from kMaxUniqueIDLength, but GenerateUniqueId below refuses any buffer under 17 bytes,
    // so generation only succeeds if that length is at least 16.
    char unique_id[kMaxUniqueIDLength + 1];
    // Any failed read, not only a missing key, leads to a new id that is written over whatever is
    // stored. A failure to generate or store ends Init with that error.
    if (GetUniqueId(unique_id, sizeof(unique_id)) != CHIP_NO_ERROR) {
      ReturnErrorOnFailure(GenerateUniqueId(unique_id, sizeof(unique_id)));
      ReturnErrorOnFailure(StoreUniqueId(unique_id, strlen(unique_id)));
    }
    return CHIP_NO_ERROR;
  }

  // The length the read reports is discarded, so callers go by the contents of buf alone.
  CHIP_ERROR GetUniqueId(char* buf, size_t buf_size) override {
    size_t length = 0;
    return ConfigClass::ReadConfigValueStr(ConfigClass::kConfigKey_UniqueId, buf, buf_size, length);
  }
  CHIP_ERROR StoreUniqueId(const char* unique_id, size_t length) override {
    return ConfigClass::WriteConfigValueStr(ConfigClass::kConfigKey_UniqueId, unique_id, length);
  }
  CHIP_ERROR GenerateUniqueId(char* buf, size_t buf_size) override {
    // Sixteen hex digits plus the terminator need 17 bytes.
    VerifyOrReturnError(buf_size >= 17, CHIP_ERROR_BUFFER_TOO_SMALL);
    uint8_t random[8];
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(random, sizeof(random)));
    for (size_t i = 0; i < sizeof(random); i++) {
      // Each call writes two digits and a NUL into a 3-byte window, and the next pair overwrites
      // that NUL. For example, the bytes 0x0A, 0xFF give "0AFF".
      snprintf(buf + 2 * i, 3, "%02X", random[i]);
    }
    buf[16] = '\0';
    return CHIP_NO_ERROR;
  }

  CHIP_ERROR GetRegulatoryLocation(uint8_t& location) override {
    uint32_t value = 0;
    if (ConfigClass::ReadConfigValue(ConfigClass::kConfigKey_RegulatoryLocation, value) ==
        CHIP_NO_ERROR) {
      // A stored value too large for a byte is returned as an error. It does not cause a fall back
      // to the capability.
      VerifyOrReturnError(value <= UINT8_MAX, CHIP_ERROR_INVALID_INTEGER_VALUE);
      location = static_cast<uint8_t>(value);
      return CHIP_NO_ERROR;
    }
    // Never set: the device's capability, remembered from now on.
    ReturnErrorOnFailure(GetLocationCapability(location));
    // By now the capability is already in location, so a failed store returns an error while
    // location still holds a value.
    return StoreRegulatoryLocation(location);
  }
  CHIP_ERROR StoreRegulatoryLocation(uint8_t location) override {
    return ConfigClass::WriteConfigValue(ConfigClass::kConfigKey_RegulatoryLocation,
                                         static_cast<uint32_t>(location));
  }
  CHIP_ERROR GetCountryCode(char* buf, size_t buf_size, size_t& length) override {
    return ConfigClass::ReadConfigValueStr(
        ConfigClass::kConfigKey_CountryCode, buf, buf_size, length);
  }
  // Stored as given, with no check here of the code's length or content.
  CHIP_ERROR StoreCountryCode(const char* code, size_t length) override {
    return ConfigClass::WriteConfigValueStr(ConfigClass::kConfigKey_CountryCode, code, length);
  }

  CHIP_ERROR StoreSerialNumber(const char* serial_number, size_t length) override {
    return ConfigClass::WriteConfigValueStr(
        ConfigClass::kConfigKey_SerialNum, serial_number, length);
  }
  CHIP_ERROR StoreManufacturingDate(const char* date, size_t length) override {
    return ConfigClass::WriteConfigValueStr(
        ConfigClass::kConfigKey_ManufacturingDate, date, length);
  }
  // Widened to 32 bits, as the regulatory location is, because the numeric keys are written
  // through the uint32_t overload.
  CHIP_ERROR StoreHardwareVersion(uint16_t version) override {
    return ConfigClass::WriteConfigValue(ConfigClass::kConfigKey_HardwareVersion,
                                         static_cast<uint32_t>(version));
  }

  // Passed straight to the bool read of ConfigClass. What a flag that was never written yields
  // depends on ConfigClass.
  CHIP_ERROR GetFailSafeArmed(bool& armed) override {
    return ConfigClass::ReadConfigValue(ConfigClass::kConfigKey_FailSafeArmed, armed);
  }
  CHIP_ERROR SetFailSafeArmed(bool armed) override {
    return ConfigClass::WriteConfigValue(ConfigClass::kConfigKey_FailSafeArmed, armed);
  }

  CHIP_ERROR GetInitialPairingInstruction(char* buf, size_t buf_size) override {
    // Both pairing instructions are always the empty string, so the only requirement is room for
    // the terminator.
    VerifyOrReturnError(buf_size >= 1, CHIP_ERROR_BUFFER_TOO_SMALL);
    buf[0] = '\0';
    return CHIP_NO_ERROR;
  }
  CHIP_ERROR GetSecondaryPairingInstruction(char* buf, size_t buf_size) override {
    VerifyOrReturnError(buf_size >= 1, CHIP_ERROR_BUFFER_TOO_SMALL);
    buf[0] = '\0';
    return CHIP_NO_ERROR;
  }

  // The build time lives only in this object and never in the store of ConfigClass, so each new
  // instance starts from the default below.
  CHIP_ERROR GetFirmwareBuildChipEpochTime(System::Clock::Seconds32& build_time) override {
    build_time = mFirmwareBuildChipEpochTime;
    return CHIP_NO_ERROR;
  }
  CHIP_ERROR SetFirmwareBuildChipEpochTime(System::Clock::Seconds32 build_time) override {
    mFirmwareBuildChipEpochTime = build_time;
    return CHIP_NO_ERROR;
  }

  void LogDeviceConfig() override {
    // Both start with defined values (an empty string and zero) because the results of the reads
    // are ignored. The log line therefore prints something defined even when a read fails.
    char unique_id[kMaxUniqueIDLength + 1] = {};
    uint32_t boots = 0;
    (void)GetUniqueId(unique_id, sizeof(unique_id));
    (void)GetRebootCount(boots);
    ChipLogProgress(DeviceLayer,
                    "Device configuration: unique id %s, boot count %lu",
                    unique_id,
                    static_cast<unsigned long>(boots));
  }

 protected:
  /// 2023-10-10 16:28:52 UTC, seconds after the Matter epoch, until set at run time.
  static constexpr uint32_t kDefaultFirmwareBuildChipEpochTime = 750270532;
  System::Clock::Seconds32 mFirmwareBuildChipEpochTime{kDefaultFirmwareBuildChipEpochTime};
};

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip

/// Typed configuration values on the firmware's NVM service (SilabsConfig): every value the
/// Matter port keeps (configuration, counters, the key-value store's records) lives under a 32-bit
/// NVM key, 0x87000 + group * 256 + index. Encodings: bool 1 byte, u16 2, u32 4, u64 8 bytes,
/// little-endian; strings without terminator, the empty string as one 0 byte; binary as given.
///
/// Static operations over the record "nvm" (opened by Init). Results are CHIP errors of the
/// stack's core range: 0x201 config not found, 0x2F invalid argument, 0x19 buffer too small,
/// 0x1E invalid string length, 0xAC an NVM operation that failed. Any thread; the NVM service
/// serialises its operations.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"

namespace chip {
namespace DeviceLayer {
namespace Internal {

/// An NVM key of the Matter key space: 0x87000 + group * 256 + index.
constexpr uint32_t MatterNvmKey(uint32_t group, uint32_t index) {
  // Example: group 3, index 0x22 gives 0x87000 + 0x300 + 0x22 = 0x87322. The index is not masked,
  // so an index of 0x100 or more lands in the next group.
  return 0x87000 + (group << 8) + index;
}

// All members are static, so no object is needed. The group numbers below combine with an index
// through MatterNvmKey.
class SilabsConfig {
 public:
  using Key = uint32_t;

  // Same value as the 0x87000 literal in MatterNvmKey. MatterNvmKey does not read this constant,
  // so the two must change together.
  static constexpr Key kKeyBase = 0x87000;
  // Factory data lives at 0x87200 and above.
  static constexpr Key kMatterFactory_KeyBase = 0x02;
  // Configuration keys are 0x87300 and above; FactoryResetConfig clears 0x87300 to 0x87322.
  static constexpr Key kMatterConfig_KeyBase = 0x03;
  // Counters start at 0x87400; the counter methods add their index to this group.
  static constexpr Key kMatterCounter_KeyBase = 0x04;
  // Key-value store records are 0x87500 to 0x875FF.
  static constexpr Key kMatterKvs_KeyBase = 0x05;
  // Keys 0x87600 to 0x876FF, which fall inside kMaxConfigKey_MatterKvs and so pass ValidConfigKey.
  static constexpr Key kMatterKvs_ExtendedRange = 0x06;

  // Same result as MatterNvmKey; the counter methods build their keys with it.
  static constexpr Key SilabsConfigKey(Key group, Key index) { return MatterNvmKey(group, index); }

  // Factory data.
  static constexpr Key kConfigKey_SerialNum = MatterNvmKey(kMatterFactory_KeyBase, 0x00);
  static constexpr Key kConfigKey_MfrDeviceId = MatterNvmKey(kMatterFactory_KeyBase, 0x01);
  static constexpr Key kConfigKey_MfrDeviceCert = MatterNvmKey(kMatterFactory_KeyBase, 0x02);
  static constexpr Key kConfigKey_MfrDevicePrivateKey = MatterNvmKey(kMatterFactory_KeyBase, 0x03);
  static constexpr Key kConfigKey_ManufacturingDate = MatterNvmKey(kMatterFactory_KeyBase, 0x04);
  static constexpr Key kConfigKey_SetupPayloadBitSet = MatterNvmKey(kMatterFactory_KeyBase, 0x05);
  static constexpr Key kConfigKey_MfrDeviceICACerts = MatterNvmKey(kMatterFactory_KeyBase, 0x06);
  static constexpr Key kConfigKey_SetupDiscriminator = MatterNvmKey(kMatterFactory_KeyBase, 0x07);
  static constexpr Key kConfigKey_Spake2pIterationCount =
      MatterNvmKey(kMatterFactory_KeyBase, 0x08);
  static constexpr Key kConfigKey_Spake2pSalt = MatterNvmKey(kMatterFactory_KeyBase, 0x09);
  static constexpr Key kConfigKey_Spake2pVerifier = MatterNvmKey(kMatterFactory_KeyBase, 0x0A);
  static constexpr Key kConfigKey_ProductId = MatterNvmKey(kMatterFactory_KeyBase, 0x0B);
  static constexpr Key kConfigKey_VendorId = MatterNvmKey(kMatterFactory_KeyBase, 0x0C);
  static constexpr Key kConfigKey_VendorName = MatterNvmKey(kMatterFactory_KeyBase, 0x0D);
  static constexpr Key kConfigKey_ProductName = MatterNvmKey(kMatterFactory_KeyBase, 0x0E);
  static constexpr Key kConfigKey_HardwareVersionString =
      MatterNvmKey(kMatterFactory_KeyBase, 0x0F);
  // Index 0x10 has no name here, so ProductURL is 0x87211.
  static constexpr Key kConfigKey_ProductURL = MatterNvmKey(kMatterFactory_KeyBase, 0x11);
  static constexpr Key kConfigKey_PartNumber = MatterNvmKey(kMatterFactory_KeyBase, 0x12);
  static constexpr Key kConfigKey_CACerts = MatterNvmKey(kMatterFactory_KeyBase, 0x13);
  static constexpr Key kConfigKey_DeviceCerts = MatterNvmKey(kMatterFactory_KeyBase, 0x14);
  static constexpr Key kConfigKey_hostname = MatterNvmKey(kMatterFactory_KeyBase, 0x15);
  static constexpr Key kConfigKey_clientid = MatterNvmKey(kMatterFactory_KeyBase, 0x16);
  static constexpr Key kConfigKey_Test_Event_Trigger_Key =
      MatterNvmKey(kMatterFactory_KeyBase, 0x17);
  static constexpr Key kConfigKey_HardwareVersion = MatterNvmKey(kMatterFactory_KeyBase, 0x18);
  static constexpr Key kConfigKey_SoftwareVersionString =
      MatterNvmKey(kMatterFactory_KeyBase, 0x19);
  static constexpr Key kConfigKey_PersistentUniqueId = MatterNvmKey(kMatterFactory_KeyBase, 0x1F);
  // Keys 0x87220 to 0x87229 follow, all below kMaxConfigKey_MatterFactory (0x87230).
  static constexpr Key kConfigKey_Creds_KeyId = MatterNvmKey(kMatterFactory_KeyBase, 0x20);
  static constexpr Key kConfigKey_Creds_Base_Addr = MatterNvmKey(kMatterFactory_KeyBase, 0x21);
  static constexpr Key kConfigKey_Creds_DAC_Offset = MatterNvmKey(kMatterFactory_KeyBase, 0x22);
  static constexpr Key kConfigKey_Creds_DAC_Size = MatterNvmKey(kMatterFactory_KeyBase, 0x23);
  static constexpr Key kConfigKey_Creds_PAI_Offset = MatterNvmKey(kMatterFactory_KeyBase, 0x24);
  static constexpr Key kConfigKey_Creds_PAI_Size = MatterNvmKey(kMatterFactory_KeyBase, 0x25);
  static constexpr Key kConfigKey_Creds_CD_Offset = MatterNvmKey(kMatterFactory_KeyBase, 0x26);
  static constexpr Key kConfigKey_Creds_CD_Size = MatterNvmKey(kMatterFactory_KeyBase, 0x27);
  static constexpr Key kConfigKey_Provision_Request = MatterNvmKey(kMatterFactory_KeyBase, 0x28);
  static constexpr Key kConfigKey_Provision_Version = MatterNvmKey(kMatterFactory_KeyBase, 0x29);

  // Configuration.
  static constexpr Key kConfigKey_ServiceConfig = MatterNvmKey(kMatterConfig_KeyBase, 0x01);
  // Index 0x00 of this group has no name, but FactoryResetConfig still clears it.
  static constexpr Key kConfigKey_PairedAccountId = MatterNvmKey(kMatterConfig_KeyBase, 0x02);
  static constexpr Key kConfigKey_ServiceId = MatterNvmKey(kMatterConfig_KeyBase, 0x03);
  static constexpr Key kConfigKey_LastUsedEpochKeyId = MatterNvmKey(kMatterConfig_KeyBase, 0x05);
  static constexpr Key kConfigKey_FailSafeArmed = MatterNvmKey(kMatterConfig_KeyBase, 0x06);
  static constexpr Key kConfigKey_GroupKey = MatterNvmKey(kMatterConfig_KeyBase, 0x07);
  static constexpr Key kConfigKey_RegulatoryLocation = MatterNvmKey(kMatterConfig_KeyBase, 0x09);
  static constexpr Key kConfigKey_CountryCode = MatterNvmKey(kMatterConfig_KeyBase, 0x0A);
  static constexpr Key kConfigKey_WiFiSSID = MatterNvmKey(kMatterConfig_KeyBase, 0x0C);
  static constexpr Key kConfigKey_WiFiPSK = MatterNvmKey(kMatterConfig_KeyBase, 0x0D);
  static constexpr Key kConfigKey_WiFiSEC = MatterNvmKey(kMatterConfig_KeyBase, 0x0E);
  static constexpr Key kConfigKey_GroupKeyBase = MatterNvmKey(kMatterConfig_KeyBase, 0x0F);
  static constexpr Key kConfigKey_LockUser = MatterNvmKey(kMatterConfig_KeyBase, 0x10);
  static constexpr Key kConfigKey_Credential = MatterNvmKey(kMatterConfig_KeyBase, 0x11);
  static constexpr Key kConfigKey_LockUserName = MatterNvmKey(kMatterConfig_KeyBase, 0x12);
  static constexpr Key kConfigKey_CredentialData = MatterNvmKey(kMatterConfig_KeyBase, 0x13);
  static constexpr Key kConfigKey_UserCredentials = MatterNvmKey(kMatterConfig_KeyBase, 0x14);
  static constexpr Key kConfigKey_WeekDaySchedules = MatterNvmKey(kMatterConfig_KeyBase, 0x15);
  static constexpr Key kConfigKey_YearDaySchedules = MatterNvmKey(kMatterConfig_KeyBase, 0x16);
  static constexpr Key kConfigKey_HolidaySchedules = MatterNvmKey(kMatterConfig_KeyBase, 0x17);
  static constexpr Key kConfigKey_UniqueId = MatterNvmKey(kMatterConfig_KeyBase, 0x18);
  static constexpr Key kConfigKey_GroupKeyMax = MatterNvmKey(kMatterConfig_KeyBase, 0x1E);
  static constexpr Key kConfigKey_OpKeyMap = MatterNvmKey(kMatterConfig_KeyBase, 0x20);
  static constexpr Key kConfigKey_BootCount = MatterNvmKey(kMatterConfig_KeyBase, 0x21);
  // 0x87322 equals kMaxConfigKey_MatterConfig, so every named configuration key from 0x87301 up to
  // this one is cleared by FactoryResetConfig.
  static constexpr Key kConfigKey_TotalOperationalHours = MatterNvmKey(kMatterConfig_KeyBase, 0x22);

  // Counters.
  static constexpr Key kConfigKey_LifeTimeCounter = MatterNvmKey(kMatterCounter_KeyBase, 0x02);
  static constexpr Key kConfigKey_MigrationCounter = MatterNvmKey(kMatterCounter_KeyBase, 0x03);

  // Key-value store.
  static constexpr Key kConfigKey_KvsStringKeyMap = MatterNvmKey(kMatterKvs_KeyBase, 0x00);
  static constexpr Key kConfigKey_KvsFirstKeySlot = MatterNvmKey(kMatterKvs_KeyBase, 0x01);
  // Slots 0x87501 to 0x875FF, 255 in all.
  static constexpr Key kConfigKey_KvsLastKeySlot = MatterNvmKey(kMatterKvs_KeyBase, 0xFF);

  // Ranges.
  static constexpr Key kMinConfigKey_MatterFactory = MatterNvmKey(kMatterFactory_KeyBase, 0x00);
  // 0x87230. ValidConfigKey uses only the factory minimum and the KVS maximum, so every key from
  // 0x87200 to 0x876FF passes, counters included.
  static constexpr Key kMaxConfigKey_MatterFactory = MatterNvmKey(kMatterFactory_KeyBase, 0x30);
  static constexpr Key kMinConfigKey_MatterConfig = MatterNvmKey(kMatterConfig_KeyBase, 0x00);
  // 0x87322, the last key FactoryResetConfig clears.
  static constexpr Key kMaxConfigKey_MatterConfig = MatterNvmKey(kMatterConfig_KeyBase, 0x22);
  static constexpr Key kMinConfigKey_MatterCounter = MatterNvmKey(kMatterCounter_KeyBase, 0x00);
  // 0x8741F.
  static constexpr Key kMaxConfigKey_MatterCounter = MatterNvmKey(kMatterCounter_KeyBase, 0x1F);
  static constexpr Key kMinConfigKey_MatterKvs = MatterNvmKey(kMatterKvs_KeyBase, 0x00);
  // 0x876FF, the end of the extended group.
  static constexpr Key kMaxConfigKey_MatterKvs = MatterNvmKey(kMatterKvs_ExtendedRange, 0xFF);

  /// Opens the NVM service's record (waiting until it exists).
  static CHIP_ERROR Init();

  // Each overload needs a stored record of exactly its width; bool uses one byte.
  static CHIP_ERROR ReadConfigValue(Key key, bool& value);
  static CHIP_ERROR ReadConfigValue(Key key, uint16_t& value);
  static CHIP_ERROR ReadConfigValue(Key key, uint32_t& value);
  static CHIP_ERROR ReadConfigValue(Key key, uint64_t& value);
  // A null buf asks only for the length; otherwise buf_size must exceed the stored length so the
  // terminator fits.
  static CHIP_ERROR ReadConfigValueStr(Key key, char* buf, size_t buf_size, size_t& out_len);
  // Reads up to buf_size bytes starting at offset; out_len gives how many bytes were copied.
  static CHIP_ERROR ReadConfigValueBin(
      Key key, uint8_t* buf, size_t buf_size, size_t& out_len, size_t offset = 0);
  static CHIP_ERROR ReadConfigValueCounter(uint8_t counter_index, uint32_t& value);

  static CHIP_ERROR WriteConfigValue(Key key, bool value);
  static CHIP_ERROR WriteConfigValue(Key key, uint16_t value);
  static CHIP_ERROR WriteConfigValue(Key key, uint32_t value);
  static CHIP_ERROR WriteConfigValue(Key key, uint64_t value);
  // Delegates with len 0, so the length comes from strlen.
  static CHIP_ERROR WriteConfigValueStr(Key key, const char* str);
  static CHIP_ERROR WriteConfigValueStr(Key key, const char* str, size_t len);
  static CHIP_ERROR WriteConfigValueBin(Key key, const uint8_t* data, size_t len);
  static CHIP_ERROR WriteConfigValueCounter(uint8_t counter_index, uint32_t value);

  // Succeeds when the key is absent.
  static CHIP_ERROR ClearConfigValue(Key key);
  static bool ConfigValueExists(Key key);
  static bool ConfigValueExists(Key key, size_t& data_len);
  /// Clears the configuration keys 0x87300 .. 0x87322, stopping at the first failure.
  static CHIP_ERROR FactoryResetConfig();

  // Also true for any key below 0x10000.
  static bool ValidConfigKey(Key key);

 private:
  // Packs and unpacks integers as little-endian bytes.
  template <typename T>
  static CHIP_ERROR ReadInteger(Key key, T& value);
  template <typename T>
  static CHIP_ERROR WriteInteger(Key key, T value);
};

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip

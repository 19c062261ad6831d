/// The device layer's configuration manager, as the Matter SDK names it (ConfigurationMgr()):
/// the device's persistent configuration values (boot count, operational hours, unique id,
/// fail-safe flag, regulatory location and country code), the persisted counters, the
/// commissionable-device advertisement choices, and the factory reset. The platform implements
/// it (ConfigurationManagerImpl) over its configuration store. On the Matter thread, with the
/// stack lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/system/SystemClock.h"

namespace chip {
namespace Platform {
namespace PersistedStorage {
/// The key of a persisted counter (its low byte selects the counter).
using Key = uint32_t;
}  // namespace PersistedStorage
}  // namespace Platform

namespace DeviceLayer {

class ConfigurationManagerImpl;

class ConfigurationManager {
 public:
  static constexpr size_t kMaxSerialNumberLength = 32;
  static constexpr size_t kMaxManufacturingDateLength = 10;
  static constexpr size_t kMaxSoftwareVersionStringLength = 64;
  static constexpr size_t kMaxUniqueIDLength = 32;
  static constexpr size_t kPrimaryMACAddressLength = 6;
  static constexpr size_t kMaxPairingInstructionLength = 128;
  static constexpr size_t kMaxCountryCodeLength = 2;

  virtual ~ConfigurationManager() = default;

  virtual CHIP_ERROR Init() = 0;

  virtual CHIP_ERROR GetSoftwareVersionString(char* buf, size_t buf_size) = 0;
  virtual CHIP_ERROR GetSoftwareVersion(uint32_t& version) = 0;
  virtual CHIP_ERROR GetFirmwareBuildChipEpochTime(System::Clock::Seconds32& build_time) = 0;
  virtual CHIP_ERROR SetFirmwareBuildChipEpochTime(System::Clock::Seconds32 build_time) = 0;
  virtual CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t* buf) = 0;

  /// The rotating-id unique id: up to 32 characters.
  virtual CHIP_ERROR GetUniqueId(char* buf, size_t buf_size) = 0;
  virtual CHIP_ERROR StoreUniqueId(const char* unique_id, size_t length) = 0;
  virtual CHIP_ERROR GenerateUniqueId(char* buf, size_t buf_size) = 0;

  virtual CHIP_ERROR GetRegulatoryLocation(uint8_t& location) = 0;
  virtual CHIP_ERROR StoreRegulatoryLocation(uint8_t location) = 0;
  virtual CHIP_ERROR GetCountryCode(char* buf, size_t buf_size, size_t& length) = 0;
  virtual CHIP_ERROR StoreCountryCode(const char* code, size_t length) = 0;
  virtual CHIP_ERROR GetLocationCapability(uint8_t& location) = 0;

  virtual CHIP_ERROR StoreSerialNumber(const char* serial_number, size_t length) = 0;
  virtual CHIP_ERROR StoreManufacturingDate(const char* date, size_t length) = 0;
  virtual CHIP_ERROR StoreHardwareVersion(uint16_t version) = 0;

  virtual CHIP_ERROR GetRebootCount(uint32_t& count) = 0;
  virtual CHIP_ERROR StoreRebootCount(uint32_t count) = 0;
  virtual CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) = 0;
  virtual CHIP_ERROR StoreTotalOperationalHours(uint32_t hours) = 0;
  virtual CHIP_ERROR GetBootReason(uint32_t& reason) = 0;
  virtual CHIP_ERROR StoreBootReason(uint32_t reason) = 0;

  virtual CHIP_ERROR GetCommissionableDeviceName(char* buf, size_t buf_size) = 0;
  virtual CHIP_ERROR GetDeviceTypeId(uint32_t& device_type) = 0;
  virtual CHIP_ERROR GetInitialPairingHint(uint16_t& hint) = 0;
  virtual CHIP_ERROR GetInitialPairingInstruction(char* buf, size_t buf_size) = 0;
  virtual CHIP_ERROR GetSecondaryPairingHint(uint16_t& hint) = 0;
  virtual CHIP_ERROR GetSecondaryPairingInstruction(char* buf, size_t buf_size) = 0;
  virtual bool IsCommissionableDeviceTypeEnabled() = 0;
  virtual bool IsCommissionableDeviceNameEnabled() = 0;

  virtual CHIP_ERROR ReadPersistedStorageValue(Platform::PersistedStorage::Key key,
                                               uint32_t& value) = 0;
  virtual CHIP_ERROR WritePersistedStorageValue(Platform::PersistedStorage::Key key,
                                                uint32_t value) = 0;

  virtual CHIP_ERROR GetFailSafeArmed(bool& armed) = 0;
  virtual CHIP_ERROR SetFailSafeArmed(bool armed) = 0;

  virtual bool IsFullyProvisioned() = 0;
  /// Erases the configuration and the key-value store (on the Matter thread, later).
  virtual void InitiateFactoryReset() = 0;
  virtual bool CanFactoryReset() = 0;
  virtual void LogDeviceConfig() = 0;
};

ConfigurationManager& ConfigurationMgr();
ConfigurationManagerImpl& ConfigurationMgrImpl();

}  // namespace DeviceLayer
}  // namespace chip

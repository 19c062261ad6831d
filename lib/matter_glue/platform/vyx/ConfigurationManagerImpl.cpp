/*
 * Supplies the device layer's configuration answers. The boot count and operational hours are read
 * and written through SilabsConfig keys, while the version, name, pairing hints, device type and
 * location are constants returned directly. Init runs the generic initialisation first and then
 * bumps the boot count, so each successful start adds one. Persisted-storage counters map onto
 * SilabsConfig counter slots. A factory reset is deferred to the platform's work queue, where it
 * clears the config keys and then erases the key-value store partition.
 */
#include "matter_glue/platform/vyx/ConfigurationManagerImpl.h"

#include "matter/platform/PlatformManager.h"
#include "matter_glue/platform/vyx/KeyValueStoreManagerImpl.h"

namespace chip {
namespace DeviceLayer {

using Internal::SilabsConfig;

namespace {
constexpr const char kCommissionableDeviceName[] = "Test Kitchen";
constexpr uint16_t kInitialPairingHint = 0x21;
constexpr uint16_t kSecondaryPairingHint = 0x24;
constexpr uint32_t kDeviceTypeIdUnset = 0xFFFF;
constexpr uint8_t kLocationCapabilityIndoor = 0;
}  // namespace

// A function-local static, so the single instance is built on the first call; both accessors below
// return this same object.
ConfigurationManagerImpl& ConfigurationManagerImpl::GetDefaultInstance() {
  static ConfigurationManagerImpl instance;
  return instance;
}

ConfigurationManager& ConfigurationMgr() { return ConfigurationManagerImpl::GetDefaultInstance(); }
ConfigurationManagerImpl& ConfigurationMgrImpl() {
  return ConfigurationManagerImpl::GetDefaultInstance();
}

CHIP_ERROR ConfigurationManagerImpl::Init() {
  ReturnErrorOnFailure(GenericConfigurationManagerImpl<SilabsConfig>::Init());
  return IncreaseBootCount();
}

// A missing key counts as zero boots, so the first start stores 1. A read error on an existing key
// returns without writing, which leaves the old count in place.
CHIP_ERROR ConfigurationManagerImpl::IncreaseBootCount() {
  uint32_t count = 0;
  if (SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_BootCount)) {
    ReturnErrorOnFailure(GetRebootCount(count));
  }
  return StoreRebootCount(count + 1);
}

CHIP_ERROR ConfigurationManagerImpl::GetRebootCount(uint32_t& count) {
  return SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_BootCount, count);
}

CHIP_ERROR ConfigurationManagerImpl::StoreRebootCount(uint32_t count) {
  return SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_BootCount, count);
}

CHIP_ERROR ConfigurationManagerImpl::GetTotalOperationalHours(uint32_t& hours) {
  // An absent key means no hours have been recorded yet, and it is reported as 0 rather than as a
  // not-found error.
  if (!SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_TotalOperationalHours)) {
    hours = 0;
    return CHIP_NO_ERROR;
  }
  return SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_TotalOperationalHours, hours);
}

CHIP_ERROR ConfigurationManagerImpl::StoreTotalOperationalHours(uint32_t hours) {
  return SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_TotalOperationalHours, hours);
}

CHIP_ERROR ConfigurationManagerImpl::GetBootReason(uint32_t& reason) {
  reason = 0;  // unspecified
  return CHIP_NO_ERROR;
}

// The reason is discarded, so GetBootReason reports 0 whatever was passed here.
CHIP_ERROR ConfigurationManagerImpl::StoreBootReason(uint32_t) { return CHIP_NO_ERROR; }

CHIP_ERROR ConfigurationManagerImpl::GetSoftwareVersionString(char* buf, size_t buf_size) {
  // Two bytes hold the version text "1" plus its terminating NUL.
  VerifyOrReturnError(buf_size >= 2, CHIP_ERROR_BUFFER_TOO_SMALL);
  strcpy(buf, "1");
  return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetSoftwareVersion(uint32_t& version) {
  version = 1;
  return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetPrimaryWiFiMACAddress(uint8_t*) {
  return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR ConfigurationManagerImpl::GetCommissionableDeviceName(char* buf, size_t buf_size) {
  // sizeof on the array includes the NUL, so the buffer must hold the whole name and its
  // terminator.
  VerifyOrReturnError(buf_size >= sizeof(kCommissionableDeviceName), CHIP_ERROR_BUFFER_TOO_SMALL);
  strcpy(buf, kCommissionableDeviceName);
  return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetDeviceTypeId(uint32_t& device_type) {
  device_type = kDeviceTypeIdUnset;
  return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetInitialPairingHint(uint16_t& hint) {
  hint = kInitialPairingHint;
  return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetSecondaryPairingHint(uint16_t& hint) {
  hint = kSecondaryPairingHint;
  return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetLocationCapability(uint8_t& location) {
  location = kLocationCapabilityIndoor;
  return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::ReadPersistedStorageValue(Platform::PersistedStorage::Key key,
                                                               uint32_t& value) {
  // Only the low byte of the key picks the counter slot, so keys 0x01 and 0x101 read and write the
  // same value.
  const CHIP_ERROR err =
      SilabsConfig::ReadConfigValueCounter(static_cast<uint8_t>(key & 0xFF), value);
  // Translated so that callers of the persisted-storage API see that API's own not-found code.
  if (err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND) {
    return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
  }
  return err;
}

CHIP_ERROR ConfigurationManagerImpl::WritePersistedStorageValue(Platform::PersistedStorage::Key key,
                                                                uint32_t value) {
  return SilabsConfig::WriteConfigValueCounter(static_cast<uint8_t>(key & 0xFF), value);
}

// Runs DoFactoryReset later on the platform's work thread. The scheduling result is ignored, so a
// failed schedule produces no error.
void ConfigurationManagerImpl::InitiateFactoryReset() {
  (void)PlatformMgr().ScheduleWork(DoFactoryReset, 0);
}

void ConfigurationManagerImpl::DoFactoryReset(intptr_t) {
  ChipLogProgress(DeviceLayer, "Performing factory reset");
  const CHIP_ERROR err = SilabsConfig::FactoryResetConfig();
  if (err != CHIP_NO_ERROR) {
    ChipLogError(DeviceLayer, "Factory reset failed: %s", err.Format());
  }
  // Runs even when the config reset failed, so the key-value partition is erased in every case.
  PersistedStorage::KeyValueStoreMgrImpl().ErasePartition();
}

}  // namespace DeviceLayer
}  // namespace chip

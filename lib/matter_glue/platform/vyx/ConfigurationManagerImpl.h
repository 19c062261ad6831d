/// This firmware's configuration manager: the generic one over SilabsConfig, with the boot count,
/// the operational hours, the persisted counters, the factory reset and the device's fixed
/// answers (software version 1, commissionable name "Test Kitchen", pairing hints 0x21 / 0x24).
#pragma once

#include "matter/platform/internal/GenericConfigurationManagerImpl.h"
#include "matter_glue/platform/vyx/SilabsConfig.h"

namespace chip {
namespace DeviceLayer {

class ConfigurationManagerImpl final
    : public Internal::GenericConfigurationManagerImpl<Internal::SilabsConfig> {
 public:
  static ConfigurationManagerImpl& GetDefaultInstance();

  /// The generic part (unique id), then one more boot.
  CHIP_ERROR Init() override;
  CHIP_ERROR IncreaseBootCount();

  CHIP_ERROR GetRebootCount(uint32_t& count) override;
  CHIP_ERROR StoreRebootCount(uint32_t count) override;
  CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) override;
  CHIP_ERROR StoreTotalOperationalHours(uint32_t hours) override;
  CHIP_ERROR GetBootReason(uint32_t& reason) override;
  CHIP_ERROR StoreBootReason(uint32_t reason) override;

  CHIP_ERROR GetSoftwareVersionString(char* buf, size_t buf_size) override;
  CHIP_ERROR GetSoftwareVersion(uint32_t& version) override;
  CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t* buf) override;
  CHIP_ERROR GetCommissionableDeviceName(char* buf, size_t buf_size) override;
  CHIP_ERROR GetDeviceTypeId(uint32_t& device_type) override;
  CHIP_ERROR GetInitialPairingHint(uint16_t& hint) override;
  CHIP_ERROR GetSecondaryPairingHint(uint16_t& hint) override;
  bool IsCommissionableDeviceTypeEnabled() override { return false; }
  bool IsCommissionableDeviceNameEnabled() override { return false; }
  CHIP_ERROR GetLocationCapability(uint8_t& location) override;

  CHIP_ERROR ReadPersistedStorageValue(Platform::PersistedStorage::Key key,
                                       uint32_t& value) override;
  CHIP_ERROR WritePersistedStorageValue(Platform::PersistedStorage::Key key,
                                        uint32_t value) override;

  bool IsFullyProvisioned() override { return true; }
  void InitiateFactoryReset() override;
  bool CanFactoryReset() override { return true; }

  /// The factory reset itself (on the Matter thread): the configuration keys, then the
  /// key-value store. The device is not restarted.
  static void DoFactoryReset(intptr_t arg);
};

}  // namespace DeviceLayer
}  // namespace chip

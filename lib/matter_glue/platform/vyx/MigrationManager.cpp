/*
 * Converts the stored Matter configuration to its current layout at start-up. applyMigrations
 * reads the last applied group from the migration counter, runs each table entry with a higher
 * group in table order, and then stores the highest group that ran. The key-value map migration
 * rewrites each slot record so that it leads with its key string, and rebuilds the hash table in
 * the key-value store. The other migrations move single values between NVM keys through
 * MigrateUint16 and MigrateUint32.
 */
#include "matter_glue/platform/vyx/MigrationManager.h"

#include <string.h>

#include "matter/core/CHIPMem.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter_glue/platform/vyx/KeyValueStoreManagerImpl.h"
#include "matter_glue/platform/vyx/SilabsConfig.h"

namespace chip {
namespace DeviceLayer {
namespace Silabs {

using Internal::SilabsConfig;

namespace {

// Groups must rise in table order, since each is compared with the stored counter; a new migration
// needs a group above 4.
const MigrationManager::migrationData_t migrationTable[] = {
    {1, MigrationManager::MigrateKvsMap},
    {2, MigrationManager::MigrateDacProvider},
    {3, MigrationManager::MigrateCounterConfigs},
    {4, MigrationManager::MigrateHardwareVersion},
};

// The layout of the key-value map before the hash map: 120 key strings of 33 bytes.
constexpr size_t kOldMapEntries = 120;
constexpr size_t kOldKeyLength = 33;
constexpr size_t kOldMapBytes = kOldMapEntries * kOldKeyLength;  // 3960

}  // namespace

MigrationManager& MigrationManager::GetMigrationInstance() {
  static MigrationManager instance;
  return instance;
}

const MigrationManager::migrationData_t* MigrationManager::Table(size_t& count) {
  count = sizeof(migrationTable) / sizeof(migrationTable[0]);
  return migrationTable;
}

void MigrationManager::applyMigrations() {
  uint32_t last = 0;
  // A counter that is missing or unreadable counts as 0, so every migration runs, as on a first
  // start.
  if (SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_MigrationCounter, last) !=
      CHIP_NO_ERROR) {
    last = 0;
  }
  uint32_t completed = last;
  for (const migrationData_t& migration : migrationTable) {
    // With a stored counter of 2, groups 3 and 4 run and 4 is stored. Each migration runs whatever
    // the result of the one before it.
    if (migration.migrationGroup > last) {
      migration.migrationFunc();
      completed = migration.migrationGroup > completed ? migration.migrationGroup : completed;
    }
  }
  if (completed != last ||
      !SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_MigrationCounter)) {
    (void)SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_MigrationCounter, completed);
  }
}

// The value is written before the old key is cleared. A failed write keeps the old key, and a
// failed clear leaves the value under both keys rather than neither.
CHIP_ERROR MigrationManager::MigrateUint16(uint32_t old_key, uint32_t new_key) {
  if (!SilabsConfig::ConfigValueExists(old_key)) {
    return CHIP_NO_ERROR;
  }
  uint16_t value = 0;
  ReturnErrorOnFailure(SilabsConfig::ReadConfigValue(old_key, value));
  ReturnErrorOnFailure(SilabsConfig::WriteConfigValue(new_key, value));
  return SilabsConfig::ClearConfigValue(old_key);
}

CHIP_ERROR MigrationManager::MigrateUint32(uint32_t old_key, uint32_t new_key) {
  if (!SilabsConfig::ConfigValueExists(old_key)) {
    return CHIP_NO_ERROR;
  }
  uint32_t value = 0;
  ReturnErrorOnFailure(SilabsConfig::ReadConfigValue(old_key, value));
  ReturnErrorOnFailure(SilabsConfig::WriteConfigValue(new_key, value));
  return SilabsConfig::ClearConfigValue(old_key);
}

void MigrationManager::MigrateKvsMap() {
  auto& kvs = PersistedStorage::KeyValueStoreMgrImpl();
  Platform::ScopedMemoryBuffer<char> old_map;
  if (!old_map.Alloc(kOldMapBytes)) {
    ChipLogError(DeviceLayer,
                 "Migration failed ! Kvs Key map could not be recovered %lx",
                 static_cast<unsigned long>(CHIP_ERROR_NO_MEMORY.AsInteger()));
    return;
  }
  size_t read = 0;
  const CHIP_ERROR err = SilabsConfig::ReadConfigValueBin(SilabsConfig::kConfigKey_KvsStringKeyMap,
                                                          reinterpret_cast<uint8_t*>(old_map.Get()),
                                                          kOldMapBytes,
                                                          read);
  if (err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND) {
    return;  // nothing stored yet
  }
  if (err != CHIP_NO_ERROR) {
    ChipLogError(DeviceLayer,
                 "Migration failed ! Kvs Key map could not be recovered %lx",
                 static_cast<unsigned long>(err.AsInteger()));
    // Without the old table the old records can't be mapped, so all key-value records and the
    // table are erased.
    kvs.ErasePartition();
    return;
  }
  // The table is rebuilt from scratch, with entries set only for records that were rewritten.
  for (size_t i = 0; i < kvs.kMaxEntries; i++) {
    kvs.SetKeyMapEntry(i, 0);
  }
  Platform::ScopedMemoryBuffer<uint8_t> record;
  if (!record.Alloc(4092)) {
    return;
  }
  // Old entry i names slot kFirstSlot + i. Only entries lying wholly within the bytes read are
  // used: 100 bytes read cover entries 0 to 2, since 3 × 33 = 99.
  for (size_t i = 0; i < kOldMapEntries && (i + 1) * kOldKeyLength <= read; i++) {
    // One byte longer than an entry and zero-filled, so a 33-character key with no terminator
    // still ends in a NUL.
    char key[kOldKeyLength + 1] = {};
    memcpy(key, old_map.Get() + i * kOldKeyLength, kOldKeyLength);
    const size_t key_length = strlen(key);
    const uint32_t nvm_key = SilabsConfig::kConfigKey_KvsFirstKeySlot + i;
    size_t value_length = 0;
    // Empty entries and slots with no record are skipped. The existence check also returns the
    // value's length.
    if (key_length == 0 || !SilabsConfig::ConfigValueExists(nvm_key, value_length)) {
      continue;
    }
    // The old record held the value alone; the new one leads with the key string.
    if (key_length + value_length > 4092) {
      continue;
    }
    size_t got = 0;
    // The value is read into place after the key's bytes and the key is then copied in front of
    // it: key "abc" with a 20-byte value becomes a 23-byte record.
    if (SilabsConfig::ReadConfigValueBin(nvm_key, record.Get() + key_length, value_length, got) !=
        CHIP_NO_ERROR) {
      continue;
    }
    memcpy(record.Get(), key, key_length);
    if (SilabsConfig::WriteConfigValueBin(nvm_key, record.Get(), key_length + got) ==
        CHIP_NO_ERROR) {
      // The entry is set only after the write succeeds, so a slot that failed stays free in the
      // rebuilt table.
      kvs.SetKeyMapEntry(i, PersistedStorage::KeyValueStoreManagerImpl::HashKvsKey(key));
    }
  }
  (void)kvs.SaveKeyMap();
}

void MigrationManager::MigrateDacProvider() {
  for (uint32_t i = 0; i < 8; i++) {
    (void)MigrateUint32(SilabsConfig::kConfigKey_BootCount + i,
                        SilabsConfig::kConfigKey_Creds_KeyId + i);
  }
}

void MigrationManager::MigrateCounterConfigs() {
  (void)MigrateUint32(SilabsConfig::SilabsConfigKey(SilabsConfig::kMatterCounter_KeyBase, 0x00),
                      SilabsConfig::kConfigKey_BootCount);
  (void)MigrateUint32(SilabsConfig::SilabsConfigKey(SilabsConfig::kMatterCounter_KeyBase, 0x01),
                      SilabsConfig::kConfigKey_TotalOperationalHours);
}

void MigrationManager::MigrateHardwareVersion() {
  (void)MigrateUint16(SilabsConfig::SilabsConfigKey(SilabsConfig::kMatterConfig_KeyBase, 0x08),
                      SilabsConfig::kConfigKey_HardwareVersion);
}

}  // namespace Silabs
}  // namespace DeviceLayer
}  // namespace chip

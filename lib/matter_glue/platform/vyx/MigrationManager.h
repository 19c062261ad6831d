/// One-time upgrades of the stored layout of the Matter configuration (MigrationManager): each
/// migration of the table runs once, in order, and the last one applied is remembered at
/// kConfigKey_MigrationCounter. Runs at the start of the key-value store's initialisation.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"

namespace chip {
namespace DeviceLayer {
namespace Silabs {

class MigrationManager {
 public:
  using MigrationFunction = void (*)();
  struct migrationData_t {
    uint32_t migrationGroup;
    MigrationFunction migrationFunc;
  };

  static MigrationManager& GetMigrationInstance();
  /// Runs every migration newer than the stored counter and stores the last one's id.
  void applyMigrations();

  /// Moves a value of one NVM key to another (read with its type, written, old key deleted); a
  /// missing old key is success.
  static CHIP_ERROR MigrateUint16(uint32_t old_key, uint32_t new_key);
  static CHIP_ERROR MigrateUint32(uint32_t old_key, uint32_t new_key);

  // The migrations.
  static void MigrateKvsMap();
  static void MigrateDacProvider();
  static void MigrateCounterConfigs();
  static void MigrateHardwareVersion();

  /// The migrations in the order they are applied.
  static const migrationData_t* Table(size_t& count);
};

}  // namespace Silabs
}  // namespace DeviceLayer
}  // namespace chip

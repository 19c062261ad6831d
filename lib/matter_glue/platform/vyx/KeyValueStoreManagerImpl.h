/// This firmware's key-value store under the stack's persistent storage: string keys mapped onto
/// the 255 NVM keys 0x87501 .. 0x875FF through a table of 16-bit hashes of the key strings
/// (the map, kept whole at 0x87500 and saved 2 s after the last change). A record holds the key
/// string followed by the value, so that two keys with the same hash are told apart. A new key's
/// map entry is saved at once (a record the stored map does not name would be lost at the next
/// start); removals are saved 2 s after the last one (the start-up's clean-up covers a removal
/// the stored map still names).
///
/// On the Matter thread with the stack lock held, except the start-up's clean-up thread, which
/// reads the NVM service and takes the stack lock to save the map.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/platform/KeyValueStoreManager.h"
#include "matter/system/SystemLayer.h"

namespace chip {
namespace DeviceLayer {
namespace PersistedStorage {

class KeyValueStoreManagerImpl final : public KeyValueStoreManager {
 public:
  static constexpr size_t kMaxEntries = 255;
  static constexpr uint32_t kMapSaveDelayMs = 2000;

  /// Opens the configuration store, runs the pending migrations, loads the map and starts the
  /// clean-up thread "KvsKeyMapCleanupTask".
  CHIP_ERROR Init();

  CHIP_ERROR _Get(
      const char* key, void* value, size_t value_size, size_t* read_bytes_size, size_t offset);
  CHIP_ERROR _Put(const char* key, const void* value, size_t value_size);
  CHIP_ERROR _Delete(const char* key);

  /// Deletes every record and the map (the factory reset's second half).
  void ErasePartition();

  /// The 16-bit hash of a key string (0 only if the whole digest is zero).
  static uint16_t HashKvsKey(const char* key);

  /// Writes the map now.
  CHIP_ERROR SaveKeyMap();
  /// The map entry of slot `index` (for tests and the migration).
  uint16_t KeyMapEntry(size_t index) const { return mKvsKeyMap[index]; }
  void SetKeyMapEntry(size_t index, uint16_t hash) { mKvsKeyMap[index] = hash; }
  /// Clears map entries whose record is gone; true if any was cleared (the clean-up's work).
  bool CleanUpKeyMap();
  /// True until the clean-up thread has finished.
  bool CleanUpRunning() const;

  static KeyValueStoreManagerImpl sInstance;

 private:
  /// Finds the NVM key of `key`: its slot, or (with `slot_needed`) the first free slot.
  /// Absent: CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND; no free slot:
  /// CHIP_ERROR_PERSISTED_STORAGE_FAILED.
  CHIP_ERROR MapKvsKeyToNvm3(const char* key,
                             uint16_t hash,
                             uint32_t& nvm_key,
                             bool slot_needed) const;
  void ScheduleKeyMapSave();
  static void OnScheduledKeyMapSave(System::Layer* layer, void* context);
  static int32_t CleanUpTask(void* context);

  uint16_t mKvsKeyMap[kMaxEntries] = {};
};

}  // namespace PersistedStorage
}  // namespace DeviceLayer
}  // namespace chip

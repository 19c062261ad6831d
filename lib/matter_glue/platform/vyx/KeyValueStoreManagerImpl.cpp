/*
 * Maps the stack's string keys onto a fixed range of NVM slots through an in-memory table of
 * 16-bit key hashes, one entry per slot, where zero means the slot is free. Each record stores the
 * key string ahead of the value: a lookup confirms a hash match by comparing that prefix, and a
 * read skips it. Init opens the store, runs the migrations, loads the table and starts a one-shot
 * low-priority thread that clears entries whose record is gone. The table is shared with that
 * thread, which takes the stack lock to touch it.
 */
#include "matter_glue/platform/vyx/KeyValueStoreManagerImpl.h"

#include <string.h>

#include <atomic>

#include "matter/core/CHIPMem.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/core/PersistentStorageDelegate.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/platform/PlatformManager.h"
#include "matter_glue/platform/vyx/MigrationManager.h"
#include "matter_glue/platform/vyx/SilabsConfig.h"
#include "qoro/core/thread.h"

namespace chip {
namespace DeviceLayer {
namespace PersistedStorage {

using Internal::SilabsConfig;

KeyValueStoreManagerImpl KeyValueStoreManagerImpl::sInstance;

KeyValueStoreManager& KeyValueStoreMgr() { return KeyValueStoreManagerImpl::sInstance; }
KeyValueStoreManagerImpl& KeyValueStoreMgrImpl() { return KeyValueStoreManagerImpl::sInstance; }

namespace {

constexpr uint32_t kFirstSlot = SilabsConfig::kConfigKey_KvsFirstKeySlot;
// Two bytes per entry, so 255 entries serialise to 510 bytes.
constexpr size_t kMapBytes = KeyValueStoreManagerImpl::kMaxEntries * sizeof(uint16_t);
constexpr size_t kCleanUpStack = 2048;
// The largest record: an NVM object.
constexpr size_t kMaxRecord = 4092;

// Set before the clean-up thread starts and cleared when its work ends, so CleanUpRunning already
// reads true when Init returns.
std::atomic<bool> gCleanUpRunning{false};

// Low byte first: entry 0xAB12 becomes the bytes 0x12, 0xAB. Init reverses this.
void StoreMapBytes(const uint16_t* map, uint8_t* bytes) {
  for (size_t i = 0; i < KeyValueStoreManagerImpl::kMaxEntries; i++) {
    bytes[2 * i] = static_cast<uint8_t>(map[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(map[i] >> 8);
  }
}

// Frees the thread object once it has stopped, so no owner has to join the one-shot clean-up
// thread.
void CleanUpThreadState(QoroThread* thread, QoroThreadState state, void*) {
  if (state == QoroThreadStateStopped) {
    qoro_thread_free(thread);
  }
}

}  // namespace

// Takes the first non-zero 16-bit window of the SHA-256 digest, little-endian and sliding one byte
// at a time, because zero marks a free slot. A digest starting 0x00, 0x00, 0x34 gives 0x0000 at
// i=0 and then 0x3400 at i=1.
uint16_t KeyValueStoreManagerImpl::HashKvsKey(const char* key) {
  uint8_t digest[Crypto::kSHA256_Hash_Length];
  if (Crypto::Hash_SHA256(reinterpret_cast<const uint8_t*>(key), strlen(key), digest) !=
      CHIP_NO_ERROR) {
    return 0;
  }
  for (size_t i = 0; i + 1 < sizeof(digest); i++) {
    const uint16_t hash = static_cast<uint16_t>(digest[i] | (digest[i + 1] << 8));
    if (hash != 0) {
      return hash;
    }
  }
  return 0;
}

CHIP_ERROR KeyValueStoreManagerImpl::Init() {
  // Migrations run before the table is loaded because the map migration rewrites the stored table.
  ReturnErrorOnFailure(SilabsConfig::Init());
  Silabs::MigrationManager::GetMigrationInstance().applyMigrations();

  memset(mKvsKeyMap, 0, sizeof(mKvsKeyMap));
  uint8_t bytes[kMapBytes] = {};
  size_t read = 0;
  const CHIP_ERROR err = SilabsConfig::ReadConfigValueBin(
      SilabsConfig::kConfigKey_KvsStringKeyMap, bytes, sizeof(bytes), read);
  // A missing table means a fresh store, and every entry stays zero.
  if (err != CHIP_NO_ERROR && err != CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND) {
    return err;
  }
  // Fills only as many entries as there were byte pairs read. A shorter stored table leaves the
  // remaining entries free, and an odd trailing byte is ignored.
  for (size_t i = 0; i < read / 2; i++) {
    mKvsKeyMap[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }

  QoroThread* thread =
      qoro_thread_alloc_ex("KvsKeyMapCleanupTask", kCleanUpStack, CleanUpTask, this);
  qoro_thread_set_priority(thread, QoroThreadPriorityLowest);
  qoro_thread_set_state_callback(thread, CleanUpThreadState);
  gCleanUpRunning.store(true);
  qoro_thread_start(thread);
  return CHIP_NO_ERROR;
}

bool KeyValueStoreManagerImpl::CleanUpRunning() const { return gCleanUpRunning.load(); }

bool KeyValueStoreManagerImpl::CleanUpKeyMap() {
  bool cleared = false;
  for (size_t i = 0; i < kMaxEntries; i++) {
    // Entry by entry under the stack lock: the Matter thread may be storing keys meanwhile.
    StackLock lock;
    // An entry is stale when its slot has no record, for example after a delete whose delayed
    // table save never ran.
    if (mKvsKeyMap[i] != 0 && !SilabsConfig::ConfigValueExists(kFirstSlot + i)) {
      mKvsKeyMap[i] = 0;
      cleared = true;
    }
  }
  return cleared;
}

int32_t KeyValueStoreManagerImpl::CleanUpTask(void* context) {
  auto* self = static_cast<KeyValueStoreManagerImpl*>(context);
  // The table is written only if an entry was cleared. The write happens under the stack lock
  // because the Matter thread writes the table too.
  if (self->CleanUpKeyMap()) {
    StackLock lock;
    (void)self->SaveKeyMap();
  }
  gCleanUpRunning.store(false);
  return 0;
}

CHIP_ERROR KeyValueStoreManagerImpl::MapKvsKeyToNvm3(const char* key,
                                                     uint16_t hash,
                                                     uint32_t& nvm_key,
                                                     bool slot_needed) const {
  const size_t key_length = strlen(key);
  size_t free_slot = kMaxEntries;
  char stored[PersistentStorageDelegate::kKeyLengthMax + 1];
  // One pass both searches for the key and notes the first free slot. Several entries may share a
  // hash, so each matching slot's record is checked in turn.
  for (size_t i = 0; i < kMaxEntries; i++) {
    if (mKvsKeyMap[i] == hash) {
      size_t length = 0;
      const uint32_t candidate = kFirstSlot + i;
      // A slot with this hash but no record is skipped with a log. Otherwise only the record's
      // first key_length bytes are read. The slot matches when exactly that many bytes come back
      // and equal the key, and a CHIP_ERROR_INTERNAL from the read rules it out. A key longer than
      // kKeyLengthMax never matches.
      if (!SilabsConfig::ConfigValueExists(candidate)) {
        ChipLogError(DeviceLayer,
                     "Key Hash with no associated NVM3 entry - potential Shadow key detected");
      } else if (key_length <= PersistentStorageDelegate::kKeyLengthMax &&
                 SilabsConfig::ReadConfigValueBin(
                     candidate, reinterpret_cast<uint8_t*>(stored), key_length, length) !=
                     CHIP_ERROR_INTERNAL &&
                 length == key_length && memcmp(stored, key, key_length) == 0) {
        nvm_key = candidate;
        return CHIP_NO_ERROR;
      }
    }
    if (mKvsKeyMap[i] == 0 && free_slot == kMaxEntries) {
      free_slot = i;
    }
  }
  // Reads and deletes stop here; a write takes the first free slot found.
  if (!slot_needed) {
    return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
  }
  if (free_slot == kMaxEntries) {
    return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
  }
  nvm_key = kFirstSlot + free_slot;
  return CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Get(
    const char* key, void* value, size_t value_size, size_t* read_bytes_size, size_t offset) {
  VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  uint32_t nvm_key = 0;
  ReturnErrorOnFailure(MapKvsKeyToNvm3(key, HashKvsKey(key), nvm_key, false));
  size_t read = 0;
  // The offset counts from the start of the value, past the key prefix: key "abc" with offset 2
  // starts reading at record byte 5.
  const CHIP_ERROR err = SilabsConfig::ReadConfigValueBin(
      nvm_key, static_cast<uint8_t*>(value), value_size, read, strlen(key) + offset);
  if (read_bytes_size != nullptr) {
    *read_bytes_size = read;
  }
  if (err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND) {
    return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
  }
  return err;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Put(const char* key, const void* value, size_t value_size) {
  VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(value != nullptr || value_size == 0, CHIP_ERROR_INVALID_ARGUMENT);
  const size_t key_length = strlen(key);
  // The key prefix counts against the record limit, so a 3-byte key leaves 4089 bytes for the
  // value.
  VerifyOrReturnError(key_length + value_size <= kMaxRecord, CHIP_ERROR_INVALID_ARGUMENT);
  const uint16_t hash = HashKvsKey(key);
  uint32_t nvm_key = 0;
  ReturnErrorOnFailure(MapKvsKeyToNvm3(key, hash, nvm_key, true));

  Platform::ScopedMemoryBuffer<uint8_t> record;
  VerifyOrReturnError(record.Alloc(key_length + value_size), CHIP_ERROR_NO_MEMORY);
  memcpy(record.Get(), key, key_length);
  if (value_size > 0) {
    memcpy(record.Get() + key_length, value, value_size);
  }
  ReturnErrorOnFailure(
      SilabsConfig::WriteConfigValueBin(nvm_key, record.Get(), key_length + value_size));
  // Overwriting an existing key finds its own slot, which already holds the hash, so no table save
  // follows. Only a newly taken slot triggers a save.
  const bool new_entry = mKvsKeyMap[nvm_key - kFirstSlot] != hash;
  mKvsKeyMap[nvm_key - kFirstSlot] = hash;
  if (new_entry) {
    // A record the stored map does not name is lost at the next start: a new key's entry is
    // saved at once. (A stale entry after a delete is harmless: the clean-up clears it.)
    const CHIP_ERROR err = SaveKeyMap();
    if (err != CHIP_NO_ERROR) {
      ChipLogError(DeviceLayer, "Failed to save the key-value store map: %s", err.Format());
      ScheduleKeyMapSave();
    }
  }
  return CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Delete(const char* key) {
  VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  uint32_t nvm_key = 0;
  ReturnErrorOnFailure(MapKvsKeyToNvm3(key, HashKvsKey(key), nvm_key, false));
  ReturnErrorOnFailure(SilabsConfig::ClearConfigValue(nvm_key));
  // The table entry is cleared only after the record is gone, so if the clear fails the key can
  // still be found.
  mKvsKeyMap[nvm_key - kFirstSlot] = 0;
  ScheduleKeyMapSave();
  return CHIP_NO_ERROR;
}

void KeyValueStoreManagerImpl::ErasePartition() {
  // Clears the table's key and every slot key after it, up to the last slot, and ignores errors
  // such as keys that were never written.
  for (uint32_t key = SilabsConfig::kConfigKey_KvsStringKeyMap;
       key <= SilabsConfig::kConfigKey_KvsLastKeySlot;
       key++) {
    (void)SilabsConfig::ClearConfigValue(key);
  }
  memset(mKvsKeyMap, 0, sizeof(mKvsKeyMap));
}

CHIP_ERROR KeyValueStoreManagerImpl::SaveKeyMap() {
  uint8_t bytes[kMapBytes];
  StoreMapBytes(mKvsKeyMap, bytes);
  return SilabsConfig::WriteConfigValueBin(
      SilabsConfig::kConfigKey_KvsStringKeyMap, bytes, sizeof(bytes));
}

void KeyValueStoreManagerImpl::ScheduleKeyMapSave() {
  // The system layer replaces a pending timer that has the same callback and context, so a run of
  // deletes ends in a single write 2 s after the last one.
  const CHIP_ERROR err = SystemLayer().StartTimer(
      System::Clock::Timeout(kMapSaveDelayMs), OnScheduledKeyMapSave, this);
  if (err != CHIP_NO_ERROR) {
    // Without a timer, the map is saved now rather than lost.
    (void)SaveKeyMap();
  }
}

// Runs from the system layer's timer. A failed save here is only logged and is not retried.
void KeyValueStoreManagerImpl::OnScheduledKeyMapSave(System::Layer*, void* context) {
  const CHIP_ERROR err = static_cast<KeyValueStoreManagerImpl*>(context)->SaveKeyMap();
  if (err != CHIP_NO_ERROR) {
    ChipLogError(DeviceLayer, "Failed to save the key-value store map: %s", err.Format());
  }
}

}  // namespace PersistedStorage
}  // namespace DeviceLayer
}  // namespace chip

// The device layer's interface, forwarded to this implementation.
namespace chip {
namespace DeviceLayer {
namespace PersistedStorage {

// KeyValueStoreMgr returns sInstance, so the downcast sends the interface calls to this
// implementation.
KeyValueStoreManagerImpl* KeyValueStoreManager::Impl() {
  return static_cast<KeyValueStoreManagerImpl*>(this);
}
CHIP_ERROR KeyValueStoreManager::Get(
    const char* key, void* value, size_t value_size, size_t* read_bytes_size, size_t offset) {
  return Impl()->_Get(key, value, value_size, read_bytes_size, offset);
}
CHIP_ERROR KeyValueStoreManager::Put(const char* key, const void* value, size_t value_size) {
  return Impl()->_Put(key, value, value_size);
}
CHIP_ERROR KeyValueStoreManager::Delete(const char* key) { return Impl()->_Delete(key); }

}  // namespace PersistedStorage
}  // namespace DeviceLayer
}  // namespace chip

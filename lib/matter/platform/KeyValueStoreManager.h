/// The device layer's string-keyed key-value store, as the Matter SDK names it
/// (DeviceLayer::PersistedStorage::KeyValueStoreMgr()): the platform's storage under the stack's
/// persistent-storage delegate (KvsPersistentStorageDelegate). The methods forward to the
/// platform's KeyValueStoreManagerImpl. On the Matter thread, with the stack lock held.
#pragma once

#include <stddef.h>

#include "matter/core/CHIPError.h"

namespace chip {
namespace DeviceLayer {
namespace PersistedStorage {

class KeyValueStoreManagerImpl;

class KeyValueStoreManager {
 public:
  /// Reads up to `value_size` bytes of the value of `key`, from `offset` bytes into it;
  /// `read_bytes_size` (if given) receives how many were read. Absent:
  /// CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND; more left than fitted:
  /// CHIP_ERROR_BUFFER_TOO_SMALL (the buffer is filled).
  CHIP_ERROR Get(const char* key,
                 void* value,
                 size_t value_size,
                 size_t* read_bytes_size = nullptr,
                 size_t offset = 0);
  CHIP_ERROR Put(const char* key, const void* value, size_t value_size);
  CHIP_ERROR Delete(const char* key);

 protected:
  KeyValueStoreManager() = default;
  ~KeyValueStoreManager() = default;

 private:
  KeyValueStoreManagerImpl* Impl();
};

KeyValueStoreManager& KeyValueStoreMgr();
KeyValueStoreManagerImpl& KeyValueStoreMgrImpl();

}  // namespace PersistedStorage
}  // namespace DeviceLayer
}  // namespace chip

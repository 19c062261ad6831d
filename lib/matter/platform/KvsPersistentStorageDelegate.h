/// The stack's persistent storage over the device layer's key-value store, as the Matter SDK
/// names it: what the server is given as its storage at start-up.
#pragma once

#include "matter/core/CodeUtils.h"
#include "matter/core/PersistentStorageDelegate.h"
#include "matter/platform/KeyValueStoreManager.h"

namespace chip {

class KvsPersistentStorageDelegate : public PersistentStorageDelegate {
 public:
  CHIP_ERROR Init(DeviceLayer::PersistedStorage::KeyValueStoreManager* kvs) {
    VerifyOrReturnError(kvs != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    mKvs = kvs;
    return CHIP_NO_ERROR;
  }

  CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override {
    VerifyOrReturnError(mKvs != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(IsValidKey(key), CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(buffer != nullptr || size == 0, CHIP_ERROR_INVALID_ARGUMENT);
    size_t read = 0;
    uint8_t probe = 0;
    // A null buffer asks whether the key exists: read nothing into a byte of our own.
    const CHIP_ERROR err = mKvs->Get(key, buffer == nullptr ? &probe : buffer, size, &read);
    if (err == CHIP_ERROR_BUFFER_TOO_SMALL) {
      return err;
    }
    ReturnErrorOnFailure(err);
    size = static_cast<uint16_t>(read);
    return CHIP_NO_ERROR;
  }
  CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override {
    VerifyOrReturnError(mKvs != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(IsValidKey(key), CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(value != nullptr || size == 0, CHIP_ERROR_INVALID_ARGUMENT);
    return mKvs->Put(key, value, size);
  }
  CHIP_ERROR SyncDeleteKeyValue(const char* key) override {
    VerifyOrReturnError(mKvs != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(IsValidKey(key), CHIP_ERROR_INVALID_ARGUMENT);
    return mKvs->Delete(key);
  }

 private:
  DeviceLayer::PersistedStorage::KeyValueStoreManager* mKvs = nullptr;
};

}  // namespace chip

/// Where the data model keeps its non-volatile attributes, as the Matter SDK names it
/// (AttributePersistenceProvider): the attribute store writes each change of such an attribute
/// and reads them back at start-up. The default provider keeps them in the server's persistent
/// storage under "g/a/<endpoint>/<cluster>/<attribute>". On the Matter thread.
#pragma once

#include "matter/app/ConcreteAttributePath.h"
#include "matter/core/CHIPError.h"
#include "matter/core/DefaultStorageKeyAllocator.h"
#include "matter/core/PersistentStorageDelegate.h"
#include "matter/core/Span.h"

namespace chip {
namespace app {

class AttributePersistenceProvider {
 public:
  virtual ~AttributePersistenceProvider() = default;
  virtual CHIP_ERROR WriteValue(const ConcreteAttributePath& path, const ByteSpan& value) = 0;
  /// Reads the stored bytes into `value` and shrinks it to their length; absent:
  /// CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND.
  virtual CHIP_ERROR ReadValue(const ConcreteAttributePath& path, MutableByteSpan& value) = 0;
  virtual CHIP_ERROR DeleteValue(const ConcreteAttributePath& path) = 0;
};

class DefaultAttributePersistenceProvider : public AttributePersistenceProvider {
 public:
  CHIP_ERROR Init(PersistentStorageDelegate* storage) {
    if (storage == nullptr) {
      return CHIP_ERROR_INVALID_ARGUMENT;
    }
    mStorage = storage;
    return CHIP_NO_ERROR;
  }
  CHIP_ERROR WriteValue(const ConcreteAttributePath& path, const ByteSpan& value) override {
    if (mStorage == nullptr) {
      return CHIP_ERROR_INCORRECT_STATE;
    }
    if (value.size() > UINT16_MAX) {
      return CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    return mStorage->SyncSetKeyValue(
        Key(path).KeyName(), value.data(), static_cast<uint16_t>(value.size()));
  }
  CHIP_ERROR ReadValue(const ConcreteAttributePath& path, MutableByteSpan& value) override {
    if (mStorage == nullptr) {
      return CHIP_ERROR_INCORRECT_STATE;
    }
    uint16_t size = static_cast<uint16_t>(value.size() > UINT16_MAX ? UINT16_MAX : value.size());
    CHIP_ERROR err = mStorage->SyncGetKeyValue(Key(path).KeyName(), value.data(), size);
    if (err == CHIP_NO_ERROR) {
      value.reduce_size(size);
    }
    return err;
  }
  CHIP_ERROR DeleteValue(const ConcreteAttributePath& path) override {
    if (mStorage == nullptr) {
      return CHIP_ERROR_INCORRECT_STATE;
    }
    return mStorage->SyncDeleteKeyValue(Key(path).KeyName());
  }

 private:
  static StorageKeyName Key(const ConcreteAttributePath& path) {
    return DefaultStorageKeyAllocator::AttributeValue(
        path.mEndpointId, path.mClusterId, path.mAttributeId);
  }
  PersistentStorageDelegate* mStorage = nullptr;
};

/// The provider the attribute store uses (null: non-volatile attributes are not kept).
AttributePersistenceProvider* GetAttributePersistenceProvider();
void SetAttributePersistenceProvider(AttributePersistenceProvider* provider);

}  // namespace app
}  // namespace chip

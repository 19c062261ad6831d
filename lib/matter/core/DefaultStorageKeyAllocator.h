/// The names of everything the stack keeps in its persistent storage, as the Matter SDK names
/// them (DefaultStorageKeyAllocator). One place for the key layout: "g/..." global, "f/<fabric
/// index>/..." per fabric, numbers in lower-case hexadecimal. Value types, any thread.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include "matter/core/DataModelTypes.h"
#include "matter/core/PersistentStorageDelegate.h"

namespace chip {

/// A key name in a fixed buffer; a name that would not fit is empty (and refused by storage).
class StorageKeyName {
 public:
  static StorageKeyName Formatted(const char* format, ...) __attribute__((format(printf, 1, 2))) {
    StorageKeyName name;
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(name.mKey, sizeof(name.mKey), format, args);
    va_end(args);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(name.mKey)) {
      name.mKey[0] = '\0';
    }
    return name;
  }
  static StorageKeyName FromConst(const char* key) { return Formatted("%s", key); }

  const char* KeyName() const { return mKey; }
  bool IsInitialized() const { return mKey[0] != '\0'; }

 private:
  char mKey[PersistentStorageDelegate::kKeyLengthMax + 1] = {};
};

class DefaultStorageKeyAllocator {
 public:
  // Fabric table.
  static StorageKeyName FabricIndexInfo() { return StorageKeyName::FromConst("g/fidx"); }
  static StorageKeyName FabricNOC(FabricIndex index) { return Fabric(index, "n"); }
  static StorageKeyName FabricICAC(FabricIndex index) { return Fabric(index, "i"); }
  static StorageKeyName FabricRCAC(FabricIndex index) { return Fabric(index, "r"); }
  static StorageKeyName FabricMetadata(FabricIndex index) { return Fabric(index, "m"); }
  static StorageKeyName FabricOpKey(FabricIndex index) { return Fabric(index, "o"); }
  static StorageKeyName FailSafeCommitMarkerKey() { return StorageKeyName::FromConst("g/fs/c"); }
  static StorageKeyName LastKnownGoodTimeKey() { return StorageKeyName::FromConst("g/lkgt"); }

  // Access control.
  static StorageKeyName AccessControlAclEntry(FabricIndex index, size_t entry) {
    return StorageKeyName::Formatted("f/%x/ac/0/%x", index, static_cast<unsigned>(entry));
  }
  static StorageKeyName AccessControlExtensionEntry(FabricIndex index) {
    return Fabric(index, "ac/1");
  }

  // Groups and group keys.
  static StorageKeyName FabricGroups(FabricIndex index) { return Fabric(index, "g"); }
  static StorageKeyName GroupDataCounter() { return StorageKeyName::FromConst("g/gdc"); }
  static StorageKeyName GroupControlCounter() { return StorageKeyName::FromConst("g/gcc"); }

  // The data model's non-volatile attributes.
  static StorageKeyName AttributeValue(EndpointId endpoint,
                                       ClusterId cluster,
                                       AttributeId attribute) {
    return StorageKeyName::Formatted("g/a/%x/%lx/%lx",
                                     endpoint,
                                     static_cast<unsigned long>(cluster),
                                     static_cast<unsigned long>(attribute));
  }

  // User labels (device information provider).
  static StorageKeyName UserLabelLengthKey(EndpointId endpoint) {
    return StorageKeyName::Formatted("g/userlbl/%x", endpoint);
  }
  static StorageKeyName UserLabelIndexKey(EndpointId endpoint, uint32_t index) {
    return StorageKeyName::Formatted(
        "g/userlbl/%x/%lx", endpoint, static_cast<unsigned long>(index));
  }

 private:
  static StorageKeyName Fabric(FabricIndex index, const char* suffix) {
    return StorageKeyName::Formatted("f/%x/%s", index, suffix);
  }
};

}  // namespace chip

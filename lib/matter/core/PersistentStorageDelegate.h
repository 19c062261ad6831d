/// The stack's string-keyed persistent storage, as the Matter SDK names it: fabrics, operational
/// keys and certificates, access control, group keys and the data model's non-volatile attributes
/// all go through one delegate given to the server at start-up. Keys are short printable strings
/// (at most kKeyLengthMax characters); values are byte strings of at most kMaxValueSize bytes.
/// Used on the Matter thread, with the stack lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "matter/core/CHIPError.h"

namespace chip {

class PersistentStorageDelegate {
 public:
  static constexpr size_t kKeyLengthMax = 32;
  /// The largest value a delegate must hold (an NVM object less its key string).
  static constexpr size_t kMaxValueSize = 1024;

  virtual ~PersistentStorageDelegate() = default;

  /// Reads the value of `key` into `buffer`; `size` in: the buffer's size, out: the value's
  /// length. Absent: CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND; a value longer than the buffer:
  /// CHIP_ERROR_BUFFER_TOO_SMALL (the buffer holds its first bytes). A key longer than
  /// kKeyLengthMax: CHIP_ERROR_INVALID_ARGUMENT.
  virtual CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) = 0;
  /// Creates or replaces the value of `key`.
  virtual CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) = 0;
  /// Removes `key`; absent: CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND.
  virtual CHIP_ERROR SyncDeleteKeyValue(const char* key) = 0;
  /// True when `key` holds a value (of any length).
  virtual bool SyncDoesKeyExist(const char* key) {
    uint16_t size = 0;
    const CHIP_ERROR err = SyncGetKeyValue(key, nullptr, size);
    return err == CHIP_ERROR_BUFFER_TOO_SMALL || err == CHIP_NO_ERROR;
  }

  static bool IsValidKey(const char* key) {
    return key != nullptr && key[0] != '\0' && strlen(key) <= kKeyLengthMax;
  }
};

}  // namespace chip

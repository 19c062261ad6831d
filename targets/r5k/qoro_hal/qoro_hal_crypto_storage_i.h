// The key storage's internal steps, shared with its tests.
#pragma once

#include "qoro_hal/qoro_hal_crypto_storage.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Loads the 28-byte header at `address` into the object, then its `size` data bytes (the rest of
/// the data area zeroed). Fail on a flash read failure or a header that is no record.
QoroHalCryptoStatus qoro_hal_crypto_storage_read_address(QoroHalCryptoKey* key, uint32_t address);
/// Whether the object's record (header and `size` bytes) fits at `start` before `last` and finds
/// erased flash there: Ok, StorageFull (does not fit) or Fail (not erased, or a read failure).
QoroHalCryptoStatus qoro_hal_crypto_storage_check_key_slot_is_free(QoroHalCryptoKey* key,
                                                                   uint32_t start,
                                                                   uint32_t last);
/// Where the object's record would go: Ok with `*address`, Duplicate, StorageFull or Fail.
QoroHalCryptoStatus qoro_hal_crypto_storage_find_empty_slot(QoroHalCryptoKey* key,
                                                            uint32_t* address);

#ifdef __cplusplus
}
#endif

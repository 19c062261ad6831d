/// Access to the Matter factory records in the key storage, for the identity providers: records
/// are read from the Main partition, and the attestation key signs inside the network processor
/// (unwrapped there when its record is stored wrapped), so it never leaves it.
/// On the caller's thread (normally the Matter thread); blocks on the network processor.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"
#include "qoro_hal/qoro_hal_crypto_storage.h"

namespace chip {
namespace DeviceLayer {
namespace VYX {

/// The key storage's statuses as CHIP errors: Ok 0, Fail 0x9F, FailWrite 0xAF, StorageFull 0x0B,
/// Duplicate 0x1A, NotFound 0xA0, ErrorCrc 0x13, anything else 0xAC.
CHIP_ERROR TranslateQoroHalCryptoStatus(QoroHalCryptoStatus status);

/// Copies the data of record (type, id) of the Main partition into `out` and sets its length to
/// the record's size. A record larger than `out`: CHIP_ERROR_BUFFER_TOO_SMALL.
CHIP_ERROR LoadCryptoStorageKey(QoroHalCryptoKeyType type, uint32_t id, MutableByteSpan& out);

/// Signs SHA-256 of `message` with the P-256 private key of record (type, id): a raw 64-byte
/// signature into `out_signature`. A failed signing: CHIP_ERROR_INTERNAL (logged).
CHIP_ERROR SignWithECDSA256Key(QoroHalCryptoKeyType type,
                               uint32_t id,
                               const ByteSpan& message,
                               MutableByteSpan& out_signature);

/// A byte span over a character buffer.
inline MutableByteSpan ToMutableByteSpan(char* buf, size_t size) {
  return MutableByteSpan(reinterpret_cast<uint8_t*>(buf), size);
}

}  // namespace VYX
}  // namespace DeviceLayer
}  // namespace chip

/*
 * Reads keys from the HAL crypto storage and signs with stored P-256 keys. Each operation
 * allocates a key record through ScopedKey, reads it by type and id, and maps the HAL status to a
 * CHIP error with TranslateQoroHalCryptoStatus. The record is released when the function returns,
 * on every path.
 */
#include "matter_glue/platform/vyx/CryptoStorage.h"

#include <string.h>

#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "qoro_hal/qoro_hal_crypto.h"

namespace chip {
namespace DeviceLayer {
namespace VYX {

namespace {

constexpr size_t kP256PrivateKeyLength = 32;

// The record object, wiped and freed when it goes.
class ScopedKey {
 public:
  ScopedKey() : mKey(qoro_hal_crypto_storage_alloc(QoroHalCryptoPartitionMain)) {}
  ~ScopedKey() { qoro_hal_crypto_storage_free(mKey); }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  QoroHalCryptoKey* operator->() const { return mKey; }
  QoroHalCryptoKey* get() const { return mKey; }

 private:
  QoroHalCryptoKey* mKey;
};

}  // namespace

// Any status outside the listed cases falls through to CHIP_ERROR_INTERNAL.
CHIP_ERROR TranslateQoroHalCryptoStatus(QoroHalCryptoStatus status) {
  switch (status) {
    case QoroHalCryptoStatusOk:
      return CHIP_NO_ERROR;
    case QoroHalCryptoStatusFail:
      return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    case QoroHalCryptoStatusFailWrite:
      return CHIP_ERROR_WRITE_FAILED;
    case QoroHalCryptoStatusStorageFull:
      return CHIP_ERROR_NO_MEMORY;
    case QoroHalCryptoStatusDuplicate:
      return CHIP_ERROR_DUPLICATE_KEY_ID;
    case QoroHalCryptoStatusNotFound:
      return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    case QoroHalCryptoStatusErrorCrc:
      return CHIP_ERROR_INTEGRITY_CHECK_FAILED;
  }
  return CHIP_ERROR_INTERNAL;
}

CHIP_ERROR LoadCryptoStorageKey(QoroHalCryptoKeyType type, uint32_t id, MutableByteSpan& out) {
  ScopedKey key;
  ReturnErrorOnFailure(
      TranslateQoroHalCryptoStatus(qoro_hal_crypto_storage_read(key.get(), type, id)));
  const size_t size = key->header.size;
  // Checked before copying so that an oversized record never writes past the end of out.
  VerifyOrReturnError(size <= out.size(), CHIP_ERROR_BUFFER_TOO_SMALL);
  if (size > 0) {
    memcpy(out.data(), key->data, size);
  }
  // On success out is shrunk to the key's size. For example, a 32-byte key read into a 64-byte
  // span leaves out at 32 bytes, and a zero-size record skips memcpy and yields an empty span.
  out = MutableByteSpan(out.data(), size);
  return CHIP_NO_ERROR;
}

CHIP_ERROR SignWithECDSA256Key(QoroHalCryptoKeyType type,
                               uint32_t id,
                               const ByteSpan& message,
                               MutableByteSpan& out_signature) {
  // The HAL sign call takes a 16-bit length, so messages over 65535 bytes are refused rather than
  // truncated by the cast below.
  VerifyOrReturnError(!message.empty() && message.size() <= UINT16_MAX,
                      CHIP_ERROR_INVALID_ARGUMENT);
  ScopedKey key;
  ReturnErrorOnFailure(
      TranslateQoroHalCryptoStatus(qoro_hal_crypto_storage_read(key.get(), type, id)));
  // A record too short to hold a P-256 key cannot be signed with.
  VerifyOrReturnError(key->header.size >= kP256PrivateKeyLength, CHIP_ERROR_INTERNAL);
  // The wrap flag selects whether the HAL treats the 32 key bytes as wrapped or as a plain key.
  const bool wrapped = (key->header.flags & QoroHalCryptoKeyFlagWrap) != 0;
  if (!wrapped) {
    ChipLogDetail(Crypto, "WARNING: Using unwrapped private key");
  }
  QoroHalCryptoEcdsa* ecdsa = qoro_hal_crypto_ecdsa_sign_init(
      QoroHalCryptoEcdsaModeSha256,
      key->data,
      kP256PrivateKeyLength,
      wrapped ? QoroHalCryptoWrappingModeOn : QoroHalCryptoWrappingModeOff);
  // Sized for the longest DER signature. der_length goes in as the buffer size and comes back as
  // the number of bytes written.
  uint8_t der[Crypto::kMax_ECDSA_Signature_Length_Der] = {};
  size_t der_length = sizeof(der);
  const bool signed_ok = qoro_hal_crypto_ecdsa_sign(
      ecdsa, message.data(), static_cast<uint16_t>(message.size()), der, &der_length);
  // Released before the result is checked, so the context is freed on failure too.
  qoro_hal_crypto_ecdsa_deinit(ecdsa);
  if (!signed_ok) {
    ChipLogError(Crypto, "Failed to sign message with device private key");
    return CHIP_ERROR_INTERNAL;
  }
  // Converts the DER signature to the raw form, with r and s each padded to kP256_FE_Length bytes,
  // 64 bytes in all; out_signature must have room for that.
  return Crypto::EcdsaAsn1SignatureToRaw(
      Crypto::kP256_FE_Length, ByteSpan(der, der_length), out_signature);
}

}  // namespace VYX
}  // namespace DeviceLayer
}  // namespace chip

// The crypto engine: one vendor driver call per operation.
#include "qoro_hal/qoro_hal_crypto.h"

#include <stdlib.h>
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "sl_si91x_crypto.h"
#include "sl_si91x_crypto_config.h"

#define TAG "Crypto"

// A handle is exactly one vendor configuration record.
struct QoroHalCryptoAes {
  // The AES record copies the key bytes into key_buffer at init, so the caller's key buffer is not
  // needed after init. The message, IV and direction fields are overwritten by each encrypt or
  // decrypt call.
  sl_si91x_aes_config_t config;
};
struct QoroHalCryptoEcdsa {
  // The ECDSA record keeps only pointers to the caller's key, message and signature. Sign and
  // verify handles differ in the operation code and in which key pointer init sets.
  sl_si91x_ecdsa_config_t config;
};
struct QoroHalCryptoHmac {
  // The HMAC record points at the caller's key bytes instead of copying them, so that buffer must
  // stay valid for the handle's life.
  sl_si91x_hmac_config_t config;
};

namespace {

// AES block size. Message lengths must be multiples of it, and wrapped AES keys fill whole blocks
// of it.
constexpr size_t kBlock = 16;
// Length given to the driver for a wrapped ECDSA private key, in place of the plain 28- or 32-byte
// length.
constexpr uint8_t kEcdsaWrappedKeyLength = 32;

// Indexed by QoroHalCryptoAesMode, so the entries must keep the enum's order: index 0 is CBC, 1 is
// ECB and 2 is CTR.
const uint8_t qoro_hal_crypto_aes_mode[] = {
    SL_SI91X_AES_CBC,
    SL_SI91X_AES_ECB,
    SL_SI91X_AES_CTR,
};
// Indexed by QoroHalCryptoEcdsaMode (0 is SHA-256, 1 is SHA-384, 2 is SHA-512). Init copies the
// chosen driver code into the handle.
const uint8_t qoro_hal_crypto_ecdsa_sha_mode[] = {
    SL_SI91X_ECDSA_SHA_256,
    SL_SI91X_ECDSA_SHA_384,
    SL_SI91X_ECDSA_SHA_512,
};
// Indexed by QoroHalCryptoHmacShaMode. hmac_digest turns the stored driver code back into a
// position counted from the SHA-1 entry, so this order and the order of
// qoro_hal_crypto_hmac_length must agree.
const uint8_t qoro_hal_crypto_hmac_sha_mode[] = {
    SL_SI91X_HMAC_SHA_1,
    SL_SI91X_HMAC_SHA_256,
    SL_SI91X_HMAC_SHA_384,
    SL_SI91X_HMAC_SHA_512,
};
// Indexed by QoroHalCryptoShaMode. SHA-224 comes last at index 4, after SHA-512, as it does in the
// enum.
const uint8_t qoro_hal_crypto_sha_mode[] = {
    SL_SI91X_SHA_1,
    SL_SI91X_SHA_256,
    SL_SI91X_SHA_384,
    SL_SI91X_SHA_512,
    SL_SI91X_SHA_224,
};
// Digest bytes per QoroHalCryptoShaMode, in the same order as qoro_hal_crypto_sha_mode. SHA-224 at
// index 4 gives 28.
const size_t qoro_hal_crypto_sha_length[] = {20, 32, 48, 64, 28};
// HMAC modes name the same hashes as the first four SHA modes.
const size_t qoro_hal_crypto_hmac_length[] = {20, 32, 48, 64};

// The one wrap IV of every wrap and wrapped-key operation (16 characters, no terminator).
const uint8_t wrap_iv[SL_SI91X_IV_SIZE] = {
    SL_SI91X_WRAP_IV[0],
    SL_SI91X_WRAP_IV[1],
    SL_SI91X_WRAP_IV[2],
    SL_SI91X_WRAP_IV[3],
    SL_SI91X_WRAP_IV[4],
    SL_SI91X_WRAP_IV[5],
    SL_SI91X_WRAP_IV[6],
    SL_SI91X_WRAP_IV[7],
    SL_SI91X_WRAP_IV[8],
    SL_SI91X_WRAP_IV[9],
    SL_SI91X_WRAP_IV[10],
    SL_SI91X_WRAP_IV[11],
    SL_SI91X_WRAP_IV[12],
    SL_SI91X_WRAP_IV[13],
    SL_SI91X_WRAP_IV[14],
    SL_SI91X_WRAP_IV[15],
};
// sizeof on a string literal counts its terminator, so a 16-character IV measures 17. The table
// above copies only the first 16 characters.
static_assert(sizeof(SL_SI91X_WRAP_IV) == SL_SI91X_IV_SIZE + 1, "the wrap IV has 16 characters");

// Rounds up to whole AES blocks: 16 stays 16, 24 becomes 32, and 0 stays 0.
size_t round_up(size_t length) { return (length + kBlock - 1) / kBlock * kBlock; }

// Runs one AES operation with the handle's stored mode and key. It writes this call's direction,
// message and IV pointers into the record before calling the driver, so one handle can switch
// between encrypting and decrypting. Any driver failure is logged with its status, and the
// function returns false.
bool aes_run(QoroHalCryptoAes* aes,
             uint8_t direction,
             const uint8_t* iv,
             const uint8_t* input,
             uint16_t input_length,
             uint8_t* output) {
  qoro_check(aes != nullptr);
  qoro_check(input != nullptr);
  qoro_check(output != nullptr);
  // Lengths must be whole blocks and no more than QORO_HAL_CRYPTO_MAX_DATA_SIZE. Because 1400 is
  // not a multiple of 16, the largest accepted message is 1392 bytes (87 blocks).
  qoro_check(input_length % kBlock == 0 && input_length <= QORO_HAL_CRYPTO_MAX_DATA_SIZE);
  // ECB takes no IV, so only that mode may pass null. CBC and CTR must supply one.
  qoro_check(iv != nullptr || aes->config.aes_mode == SL_SI91X_AES_ECB);
  aes->config.encrypt_decrypt = direction;
  aes->config.msg = input;
  aes->config.msg_length = input_length;
  aes->config.iv = iv;
  // output must hold input_length bytes. The driver reads the message and IV through the pointers
  // stored just above.
  const sl_status_t status = sl_si91x_aes(&aes->config, output);
  if (status != SL_STATUS_OK) {
    if (direction == SL_SI91X_AES_ENCRYPT) {
      QORO_LOG_E(TAG, "AES encryption failed, Error Code : 0x%08lX", (unsigned long)status);
    } else {
      QORO_LOG_E(TAG, "AES decryption failed, Error Code : 0x%08lX", (unsigned long)status);
    }
    return false;
  }
  return true;
}

// The wrap configuration holds a 1400-byte key buffer: it lives on the heap for the call only.
void wrap(uint32_t key_size,
          const uint8_t* key,
          bool hmac,
          uint16_t hmac_sha_mode,
          uint8_t* wrapped_key,
          uint32_t* wrapped_key_size) {
  // Either returns normally or crashes. A driver failure, or a plain wrap whose reported size
  // changed, ends in qoro_crash, so callers never receive a half-made blob. With hmac set, the
  // network processor pads the key and the padded size goes out through wrapped_key_size;
  // otherwise wrapped_key_size is never read and may be null.
  qoro_check(key != nullptr);
  qoro_check(wrapped_key != nullptr);
  qoro_check(key_size <= QORO_HAL_CRYPTO_MAX_DATA_SIZE);
  auto* config = static_cast<sl_si91x_wrap_config_t*>(calloc(1, sizeof(sl_si91x_wrap_config_t)));
  // Key type 0 is passed for every wrap here. Padding is asked for only for HMAC keys.
  config->key_config.key_type = 0;
  config->key_config.padding = hmac ? 1 : 0;
  config->key_config.hmac_sha_mode = hmac_sha_mode;
  config->key_config.key_size = key_size;
  config->key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
  memcpy(config->key_config.wrap_iv, wrap_iv, sizeof(wrap_iv));
  memcpy(config->key_config.key_buffer, key, key_size);
  const sl_status_t status = sl_si91x_wrap(config, wrapped_key);
  // The driver writes the wrapped length back into key_size. It is read now because the record is
  // wiped and freed before the result is examined.
  const uint32_t reported = config->key_config.key_size;
  // The plain key must not stay behind in a freed block.
  memset(config->key_config.key_buffer, 0, key_size);
  free(config);
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed to wrap key: 0x%08lX", (unsigned long)status);
    qoro_crash("Failed to wrap key");
  }
  // An HMAC key's wrapped length differs from key_size by the network processor's padding, so it
  // is handed back for the caller to store as the blob length.
  if (hmac) {
    *wrapped_key_size = reported;
    return;
  }
  // A plain wrap does not change the length.
  if (reported != key_size) {
    qoro_crash("Invalid key size");
  }
}

}  // namespace

extern "C" size_t qoro_hal_crypto_sha_digest_length(QoroHalCryptoShaMode mode) {
  // Modes 0 to 4 index the length table. 5 (QoroHalCryptoShaModeMAX) and above are rejected before
  // any indexing.
  if (mode >= QoroHalCryptoShaModeMAX) {
    qoro_crash("Invalid SHA mode");
  }
  return qoro_hal_crypto_sha_length[mode];
}

extern "C" QoroHalCryptoAes* qoro_hal_crypto_aes_init(QoroHalCryptoAesMode mode,
                                                      const uint8_t* key,
                                                      size_t key_size,
                                                      QoroHalCryptoWrappingMode wrapping) {
  qoro_check(key != nullptr);
  qoro_check(mode <= QoroHalCryptoAesModeCTR);
  // Only the AES-128, AES-192 and AES-256 key lengths are accepted.
  if (key_size != 16 && key_size != 24 && key_size != 32) {
    qoro_crash("Invalid key size");
  }
  auto* aes = static_cast<QoroHalCryptoAes*>(calloc(1, sizeof(QoroHalCryptoAes)));
  if (aes == nullptr) {
    qoro_crash("Failed to allocate memory for AES handle");
  }
  sl_si91x_aes_config_t& c = aes->config;
  c.aes_mode = qoro_hal_crypto_aes_mode[mode];
  // Encrypt is only a starting value; aes_run sets the direction on every call.
  c.encrypt_decrypt = SL_SI91X_AES_ENCRYPT;
  c.key_config.key_size = static_cast<uint32_t>(key_size);
  c.key_config.key_slot = 0;
  c.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
  memcpy(c.key_config.wrap_iv, wrap_iv, sizeof(wrap_iv));
  if (wrapping == QoroHalCryptoWrappingModeOn) {
    // The wrapped blob is the key rounded up to whole blocks.
    c.key_config.key_type = SL_SI91X_WRAPPED_KEY;
    // A wrapped 24-byte key copies 32 bytes of blob, since round_up(24) = 32. The caller's buffer
    // must therefore hold the whole blob, while key_size stays the plain length.
    memcpy(c.key_config.key_buffer, key, round_up(key_size));
  } else {
    c.key_config.key_type = SL_SI91X_TRANSPARENT_KEY;
    memcpy(c.key_config.key_buffer, key, key_size);
  }
  return aes;
}

extern "C" void qoro_hal_crypto_aes_deinit(QoroHalCryptoAes* aes) {
  qoro_check(aes != nullptr);
  // Zeroing the record wipes the key bytes that aes_init copied into key_buffer before the block
  // is freed.
  memset(aes, 0, sizeof(*aes));
  free(aes);
}

extern "C" bool qoro_hal_crypto_aes_encrypt(QoroHalCryptoAes* aes,
                                            const uint8_t* iv,
                                            const uint8_t* input,
                                            uint16_t input_length,
                                            uint8_t* output) {
  return aes_run(aes, SL_SI91X_AES_ENCRYPT, iv, input, input_length, output);
}

extern "C" bool qoro_hal_crypto_aes_decrypt(QoroHalCryptoAes* aes,
                                            const uint8_t* iv,
                                            const uint8_t* input,
                                            uint16_t input_length,
                                            uint8_t* output) {
  return aes_run(aes, SL_SI91X_AES_DECRYPT, iv, input, input_length, output);
}

extern "C" QoroHalCryptoEcdsa* qoro_hal_crypto_ecdsa_sign_init(QoroHalCryptoEcdsaMode mode,
                                                               const uint8_t* key,
                                                               size_t key_mode,
                                                               QoroHalCryptoWrappingMode wrapping) {
  qoro_check(key != nullptr);
  qoro_check(mode <= QoroHalCryptoEcdsaModeSha512);
  // 28 selects secp224r1 and 32 selects secp256r1. The private key pointer is kept, not copied.
  if (key_mode != 28 && key_mode != 32) {
    qoro_crash("Invalid key size");
  }
  auto* ecdsa = static_cast<QoroHalCryptoEcdsa*>(calloc(1, sizeof(QoroHalCryptoEcdsa)));
  if (ecdsa == nullptr) {
    qoro_crash("Failed to allocate memory for ECDSA handle");
  }
  sl_si91x_ecdsa_config_t& c = ecdsa->config;
  c.ecdsa_operation = SL_SI91X_GENERATE_ECC_SIGNATURE;
  c.curve_id = key_mode == 28 ? SL_SI91X_ECC_SECP224R1 : SL_SI91X_ECC_SECP256R1;
  c.sha_mode = qoro_hal_crypto_ecdsa_sha_mode[mode];
  c.private_key = key;
  c.private_key_length = static_cast<uint8_t>(key_mode);
  if (wrapping == QoroHalCryptoWrappingModeOn) {
    // The wrapped blob is padded to 32 bytes for either curve.
    c.key_config.key_type = SL_SI91X_WRAPPED_KEY;
    // Only the length given to the driver changes. curve_id still follows key_mode, so a wrapped
    // P-224 key is still passed as 28 at init to pick its curve.
    c.private_key_length = kEcdsaWrappedKeyLength;
    c.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    memcpy(c.key_config.wrap_iv, wrap_iv, sizeof(wrap_iv));
  } else {
    c.key_config.key_type = SL_SI91X_TRANSPARENT_KEY;
  }
  return ecdsa;
}

extern "C" QoroHalCryptoEcdsa* qoro_hal_crypto_ecdsa_verify_init(QoroHalCryptoEcdsaMode mode,
                                                                 const uint8_t* key,
                                                                 size_t key_mode) {
  qoro_check(key != nullptr);
  qoro_check(mode <= QoroHalCryptoEcdsaModeSha512);
  // These are uncompressed point lengths, one prefix byte plus two coordinates: 1 + 2*28 = 57 for
  // secp224r1 and 1 + 2*32 = 65 for secp256r1.
  if (key_mode != 57 && key_mode != 65) {
    qoro_crash("Invalid key size");
  }
  auto* ecdsa = static_cast<QoroHalCryptoEcdsa*>(calloc(1, sizeof(QoroHalCryptoEcdsa)));
  if (ecdsa == nullptr) {
    qoro_crash("Failed to allocate memory for ECDSA handle");
  }
  sl_si91x_ecdsa_config_t& c = ecdsa->config;
  c.ecdsa_operation = SL_SI91X_VERIFY_ECC_SIGNATURE;
  c.curve_id = key_mode == 57 ? SL_SI91X_ECC_SECP224R1 : SL_SI91X_ECC_SECP256R1;
  c.sha_mode = qoro_hal_crypto_ecdsa_sha_mode[mode];
  c.public_key = key;
  c.public_key_length = static_cast<uint8_t>(key_mode);
  // Verification takes the public key in the clear only; this handle has no wrapped form.
  c.key_config.key_type = SL_SI91X_TRANSPARENT_KEY;
  return ecdsa;
}

extern "C" void qoro_hal_crypto_ecdsa_deinit(QoroHalCryptoEcdsa* ecdsa) {
  qoro_check(ecdsa != nullptr);
  // The ECDSA record holds only pointers, so zeroing clears the references to the caller's buffers
  // rather than key bytes.
  memset(ecdsa, 0, sizeof(*ecdsa));
  free(ecdsa);
}

extern "C" bool qoro_hal_crypto_ecdsa_sign(QoroHalCryptoEcdsa* ecdsa,
                                           const uint8_t* input,
                                           uint16_t input_length,
                                           uint8_t* output,
                                           size_t* output_length) {
  qoro_check(ecdsa != nullptr);
  qoro_check(input != nullptr);
  qoro_check(output != nullptr);
  qoro_check(output_length != nullptr);
  // A verifying handle has no private key set, so this check rejects it.
  qoro_check(ecdsa->config.private_key != nullptr && ecdsa->config.private_key_length != 0);
  sl_si91x_ecdsa_config_t& c = ecdsa->config;
  c.msg = input;
  c.msg_length = input_length;
  // The driver's length field is one byte, so only the low byte of the capacity is passed: 72
  // stays 72, but 300 becomes 44.
  c.signature_length = static_cast<uint8_t>(*output_length & 0xFF);
  // The driver writes the signature to output and its actual length back into signature_length,
  // which reaches *output_length only on success.
  const sl_status_t status = sl_si91x_ecdsa(&c, output);
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed to sign data");
    return false;
  }
  *output_length = c.signature_length;
  return true;
}

extern "C" bool qoro_hal_crypto_ecdsa_verify(QoroHalCryptoEcdsa* ecdsa,
                                             const uint8_t* input,
                                             uint16_t input_length,
                                             const uint8_t* signature,
                                             uint16_t signature_length) {
  qoro_check(ecdsa != nullptr);
  qoro_check(input != nullptr);
  qoro_check(signature != nullptr);
  qoro_check(ecdsa->config.public_key != nullptr && ecdsa->config.public_key_length != 0);
  sl_si91x_ecdsa_config_t& c = ecdsa->config;
  c.msg = input;
  c.msg_length = input_length;
  c.signature = signature;
  // As in signing, only the low byte of signature_length reaches the driver's one-byte field.
  c.signature_length = static_cast<uint8_t>(signature_length & 0xFF);
  uint8_t result = 0;
  // For verification the driver's output is a single result byte, and 1 means the signature
  // matched.
  const sl_status_t status = sl_si91x_ecdsa(&c, &result);
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed to verify data, Error Code : 0x%08lX", (unsigned long)status);
    return false;
  }
  // A completed check that found the signature wrong is an expected outcome, so it is logged at
  // debug level, unlike a driver failure.
  if (result != 1) {
    QORO_LOG_D(TAG, "Failed to verify data");
    return false;
  }
  return true;
}

extern "C" QoroHalCryptoHmac* qoro_hal_crypto_hmac_init(QoroHalCryptoHmacShaMode mode,
                                                        const uint8_t* key,
                                                        size_t key_size,
                                                        QoroHalCryptoWrappingMode wrapping) {
  qoro_check(key != nullptr);
  // key_size is not bounded here. For a wrapped key it must be the blob length that
  // qoro_hal_crypto_hmac_wrap_key reported.
  qoro_check(mode <= QoroHalCryptoHmacShaModeSha512);
  auto* hmac = static_cast<QoroHalCryptoHmac*>(calloc(1, sizeof(QoroHalCryptoHmac)));
  if (hmac == nullptr) {
    qoro_crash("Failed to allocate memory for HMAC handle");
  }
  sl_si91x_hmac_config_t& c = hmac->config;
  c.hmac_sha_mode = qoro_hal_crypto_hmac_sha_mode[mode];
  c.key_config.key_size = static_cast<uint32_t>(key_size);
  c.key_config.key = key;
  if (wrapping == QoroHalCryptoWrappingModeOn) {
    c.key_config.key_type = SL_SI91X_WRAPPED_KEY;
    c.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    memcpy(c.key_config.wrap_iv, wrap_iv, sizeof(wrap_iv));
  } else {
    c.key_config.key_type = SL_SI91X_TRANSPARENT_KEY;
  }
  return hmac;
}

extern "C" void qoro_hal_crypto_hmac_deinit(QoroHalCryptoHmac* hmac) {
  qoro_check(hmac != nullptr);
  memset(hmac, 0, sizeof(*hmac));
  free(hmac);
}

extern "C" bool qoro_hal_crypto_hmac_digest(QoroHalCryptoHmac* hmac,
                                            const uint8_t* input,
                                            uint16_t input_length,
                                            uint8_t* output,
                                            size_t output_length) {
  qoro_check(hmac != nullptr);
  qoro_check(input != nullptr);
  qoro_check(output != nullptr);
  // Turns the stored driver code back into a table position counted from the SHA-1 code, so the
  // required output length follows the handle's mode. For example, SHA-256 needs 32 bytes.
  const size_t mode_index = hmac->config.hmac_sha_mode - SL_SI91X_HMAC_SHA_1;
  qoro_check(output_length == qoro_hal_crypto_hmac_length[mode_index]);
  hmac->config.msg = input;
  hmac->config.msg_length = input_length;
  const sl_status_t status = sl_si91x_hmac(&hmac->config, output);
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed to compute HMAC");
    return false;
  }
  return true;
}

extern "C" bool qoro_hal_crypto_sha(QoroHalCryptoShaMode mode,
                                    const uint8_t* msg,
                                    uint16_t msg_length,
                                    uint8_t* digest,
                                    size_t digest_length) {
  if (mode >= QoroHalCryptoShaModeMAX) {
    qoro_crash("Invalid SHA mode");
  }
  qoro_check(msg != nullptr);
  qoro_check(digest != nullptr);
  // An empty message is rejected, not hashed.
  qoro_check(msg_length != 0);
  // The digest buffer must be exactly the mode's length: SHA-384 needs 48 bytes and SHA-224 needs
  // 28.
  qoro_check(digest_length == qoro_hal_crypto_sha_length[mode]);
  const sl_status_t status = sl_si91x_sha(qoro_hal_crypto_sha_mode[mode], msg, msg_length, digest);
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed, Error Code : 0x%08lX", (unsigned long)status);
    return false;
  }
  return true;
}

extern "C" void qoro_hal_crypto_wrap_key(uint32_t key_size,
                                         const uint8_t* key,
                                         uint8_t* wrapped_key) {
  // A plain wrap: no padding, no HMAC mode, and a null size pointer, which wrap never reads on
  // this path.
  wrap(key_size, key, false, 0, wrapped_key, nullptr);
}

extern "C" void qoro_hal_crypto_hmac_wrap_key(uint32_t key_size,
                                              const uint8_t* key,
                                              QoroHalCryptoHmacShaMode hmac_sha_mode,
                                              uint8_t* wrapped_key,
                                              uint32_t* wrapped_key_size) {
  // The enum is validated before it indexes qoro_hal_crypto_hmac_sha_mode. The size pointer must
  // exist because the padded length is always written through it.
  qoro_check(hmac_sha_mode <= QoroHalCryptoHmacShaModeSha512);
  qoro_check(wrapped_key_size != nullptr);
  wrap(key_size,
       key,
       true,
       qoro_hal_crypto_hmac_sha_mode[hmac_sha_mode],
       wrapped_key,
       wrapped_key_size);
}

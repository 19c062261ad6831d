/// The crypto engine: the application core's way to the network processor's crypto accelerator
/// (AES, ECDSA, HMAC, SHA and key wrapping). Each operation is one call into the vendor driver;
/// this layer maps its own enumerations to the driver's codes, fills the driver's configuration
/// record, enforces sizes and turns the driver's status into a boolean and an error log line
/// (tag "Crypto").
///
/// Keys are handed over transparent (the key bytes) or wrapped (a blob made by the wrap operations
/// below on this chip, which only its network processor can unwrap), chosen per handle with
/// `QoroHalCryptoWrappingMode`. Every wrap and every use of a wrapped key uses the one fixed wrap
/// IV of the firmware's configuration.
///
/// Handles are heap blocks made by `_init` and released by `_deinit`; they keep pointers to the
/// caller's key (and, during an operation, message, IV and signature) buffers, which must stay
/// valid while the handle is used. A handle belongs to one thread; different threads may use the
/// engine at once with their own handles (the driver serialises the commands). Operations block
/// until the network processor answers. Not for interrupt context.
///
/// Misuse (crash, "fatal" below): null pointers, key sizes, message and output lengths outside
/// what each function states; and any failure of the two wrap operations (a key that cannot be
/// wrapped is never stored in the clear instead).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The most bytes of one AES message, and of one key to wrap.
#define QORO_HAL_CRYPTO_MAX_DATA_SIZE 1400U
/// The longest DER signature of a P-256 key.
#define QORO_HAL_CRYPTO_ECDSA_P256_MAX_SIGNATURE 72U

typedef enum : uint8_t {
  QoroHalCryptoAesModeCBC = 0,
  QoroHalCryptoAesModeECB = 1,
  QoroHalCryptoAesModeCTR = 2,
} QoroHalCryptoAesMode;

typedef enum : uint8_t {
  QoroHalCryptoEcdsaModeSha256 = 0,
  QoroHalCryptoEcdsaModeSha384 = 1,
  QoroHalCryptoEcdsaModeSha512 = 2,
} QoroHalCryptoEcdsaMode;

typedef enum : uint8_t {
  QoroHalCryptoHmacShaModeSha1 = 0,
  QoroHalCryptoHmacShaModeSha256 = 1,
  QoroHalCryptoHmacShaModeSha384 = 2,
  QoroHalCryptoHmacShaModeSha512 = 3,
} QoroHalCryptoHmacShaMode;

typedef enum : uint8_t {
  QoroHalCryptoShaModeSha1 = 0,
  QoroHalCryptoShaModeSha256 = 1,
  QoroHalCryptoShaModeSha384 = 2,
  QoroHalCryptoShaModeSha512 = 3,
  QoroHalCryptoShaModeSha244 = 4,  ///< SHA-224
  QoroHalCryptoShaModeMAX = 5,
} QoroHalCryptoShaMode;

typedef enum : uint8_t {
  QoroHalCryptoWrappingModeOff = 0,  ///< the key bytes themselves
  QoroHalCryptoWrappingModeOn = 1,   ///< a blob wrapped by this chip's network processor
} QoroHalCryptoWrappingMode;

typedef struct QoroHalCryptoAes QoroHalCryptoAes;
typedef struct QoroHalCryptoEcdsa QoroHalCryptoEcdsa;
typedef struct QoroHalCryptoHmac QoroHalCryptoHmac;

/// The digest length in bytes of `mode` (20, 32, 48, 64, 28). Misuse: a mode above 4.
size_t qoro_hal_crypto_sha_digest_length(QoroHalCryptoShaMode mode);

// ---- AES ----

/// A handle for `mode` with the `key_size`-byte key (16, 24 or 32; fatal "Invalid key size"
/// otherwise). A wrapped key is read as its blob: 16 bytes for a 128-bit key, 32 for 192 and 256.
QoroHalCryptoAes* qoro_hal_crypto_aes_init(QoroHalCryptoAesMode mode,
                                           const uint8_t* key,
                                           size_t key_size,
                                           QoroHalCryptoWrappingMode wrapping);
/// Misuse: null handle.
void qoro_hal_crypto_aes_deinit(QoroHalCryptoAes* aes);
/// Encrypts / decrypts `input_length` bytes (a multiple of 16, at most 1400) into `output`. `iv`
/// (16 bytes) may be null in ECB mode only. True on success; a network processor failure is
/// logged and gives false.
bool qoro_hal_crypto_aes_encrypt(QoroHalCryptoAes* aes,
                                 const uint8_t* iv,
                                 const uint8_t* input,
                                 uint16_t input_length,
                                 uint8_t* output);
bool qoro_hal_crypto_aes_decrypt(QoroHalCryptoAes* aes,
                                 const uint8_t* iv,
                                 const uint8_t* input,
                                 uint16_t input_length,
                                 uint8_t* output);

// ---- ECDSA ----

/// A signing handle: `key_mode` is the private key's length, 28 (secp224r1) or 32 (secp256r1);
/// fatal "Invalid key size" otherwise. A wrapped key is read as its 32-byte blob for either curve.
QoroHalCryptoEcdsa* qoro_hal_crypto_ecdsa_sign_init(QoroHalCryptoEcdsaMode mode,
                                                    const uint8_t* key,
                                                    size_t key_mode,
                                                    QoroHalCryptoWrappingMode wrapping);
/// A verifying handle: `key_mode` is the uncompressed public key's length, 57 (secp224r1) or 65
/// (secp256r1); fatal "Invalid key size" otherwise.
QoroHalCryptoEcdsa* qoro_hal_crypto_ecdsa_verify_init(QoroHalCryptoEcdsaMode mode,
                                                      const uint8_t* key,
                                                      size_t key_mode);
/// Misuse: null handle.
void qoro_hal_crypto_ecdsa_deinit(QoroHalCryptoEcdsa* ecdsa);
/// Hashes `input` with the handle's SHA mode and signs the digest: `output` receives the DER
/// signature, `*output_length` holds its capacity on entry (its low byte is used) and the
/// signature's length on success. True on success; a failure logs "Failed to sign data". Misuse:
/// a null argument, a verifying handle.
bool qoro_hal_crypto_ecdsa_sign(QoroHalCryptoEcdsa* ecdsa,
                                const uint8_t* input,
                                uint16_t input_length,
                                uint8_t* output,
                                size_t* output_length);
/// True only when the network processor reports the DER `signature` valid for `input`. A clean
/// "invalid" is logged at debug level only. Misuse: a null argument, a signing handle.
bool qoro_hal_crypto_ecdsa_verify(QoroHalCryptoEcdsa* ecdsa,
                                  const uint8_t* input,
                                  uint16_t input_length,
                                  const uint8_t* signature,
                                  uint16_t signature_length);

// ---- HMAC ----

/// A handle with the `key_size`-byte key (a wrapped key: its blob's length, as
/// qoro_hal_crypto_hmac_wrap_key reported it).
QoroHalCryptoHmac* qoro_hal_crypto_hmac_init(QoroHalCryptoHmacShaMode mode,
                                             const uint8_t* key,
                                             size_t key_size,
                                             QoroHalCryptoWrappingMode wrapping);
/// Misuse: null handle.
void qoro_hal_crypto_hmac_deinit(QoroHalCryptoHmac* hmac);
/// Writes the HMAC of `input` to `output`; `output_length` must be the digest length of the
/// handle's hash (fatal otherwise). A failure logs "Failed to compute HMAC" and gives false.
bool qoro_hal_crypto_hmac_digest(QoroHalCryptoHmac* hmac,
                                 const uint8_t* input,
                                 uint16_t input_length,
                                 uint8_t* output,
                                 size_t output_length);

// ---- SHA ----

/// Writes the digest of `msg_length` (non-zero) bytes to `digest`; `digest_length` must be the
/// mode's digest length (fatal otherwise; a mode above 4 is fatal "Invalid SHA mode").
bool qoro_hal_crypto_sha(QoroHalCryptoShaMode mode,
                         const uint8_t* msg,
                         uint16_t msg_length,
                         uint8_t* digest,
                         size_t digest_length);

// ---- Key wrapping ----

/// Wraps `key_size` (at most 1400) bytes of a symmetric or private key into `wrapped_key`, which
/// must hold `key_size` rounded up to whole 16-byte blocks. Every failure is fatal.
void qoro_hal_crypto_wrap_key(uint32_t key_size, const uint8_t* key, uint8_t* wrapped_key);
/// Wraps an HMAC key for `hmac_sha_mode`; the network processor pads it, `*wrapped_key_size`
/// receives the wrapped length (`wrapped_key` must hold `key_size` + 18 bytes). Every failure is
/// fatal.
void qoro_hal_crypto_hmac_wrap_key(uint32_t key_size,
                                   const uint8_t* key,
                                   QoroHalCryptoHmacShaMode hmac_sha_mode,
                                   uint8_t* wrapped_key,
                                   uint32_t* wrapped_key_size);

#ifdef __cplusplus
}
#endif

/// The network processor's crypto accelerator as the SDK exposes it: AES, SHA, HMAC, ECDSA and key
/// wrapping. Each operation is one command to the network processor; the caller's thread waits for
/// the answer. The SDK serialises the commands, so any thread may call these at any time (not an
/// interrupt handler). Every operation returns SL_STATUS_OK or a failure status.
///
/// Keys are handed over transparent (the key bytes) or wrapped: a blob made earlier by
/// sl_si91x_wrap on the same chip. Wrapping encrypts the key with a key that never leaves the
/// network processor, so a wrapped blob is useless on any other chip. A wrapped key is always the
/// key's length rounded up to whole 16-byte blocks; the wrap initialisation vector given with a
/// wrapped key must be the one it was wrapped with.
#pragma once

#include <stdint.h>

#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The largest message of one AES command, and the largest key one wrap command takes.
#define SL_SI91X_MAX_DATA_SIZE_IN_BYTES 1400
#define SL_SI91X_IV_SIZE 16
/// The AES key buffer: a 256-bit key, or the wrapped blob of one.
#define SL_SI91X_AES_KEY_BUFFER_SIZE 32

/// Key forms (the `key_type` of every key configuration).
typedef enum {
  SL_SI91X_TRANSPARENT_KEY = 0,
  SL_SI91X_WRAPPED_KEY = 1,
} sl_si91x_crypto_key_type_t;

/// How wrapping uses the wrap initialisation vector.
typedef enum {
  SL_SI91X_WRAP_IV_ECB_MODE = 0,  ///< no initialisation vector
  SL_SI91X_WRAP_IV_CBC_MODE = 1,
} sl_si91x_wrap_iv_mode_t;

// ---- AES ----

typedef enum {
  SL_SI91X_AES_CBC = 1,
  SL_SI91X_AES_ECB = 2,
  SL_SI91X_AES_CTR = 3,
} sl_si91x_aes_mode_t;

typedef enum {
  SL_SI91X_AES_ENCRYPT = 1,
  SL_SI91X_AES_DECRYPT = 2,
} sl_si91x_aes_type_t;

typedef struct {
  uint32_t key_type;      ///< sl_si91x_crypto_key_type_t
  uint32_t key_size;      ///< 16, 24 or 32: the key's length (also for a wrapped key)
  uint32_t key_slot;      ///< 0: the key comes with the command
  uint32_t wrap_iv_mode;  ///< sl_si91x_wrap_iv_mode_t, for a wrapped key
  uint8_t wrap_iv[SL_SI91X_IV_SIZE];
  uint8_t key_buffer[SL_SI91X_AES_KEY_BUFFER_SIZE];  ///< the key, or its wrapped blob
} sl_si91x_aes_key_config_t;

typedef struct {
  uint8_t aes_mode;         ///< sl_si91x_aes_mode_t
  uint8_t encrypt_decrypt;  ///< sl_si91x_aes_type_t
  const uint8_t* msg;
  uint16_t msg_length;  ///< a multiple of 16, at most 1400
  const uint8_t* iv;    ///< 16 bytes; unused (may be null) in ECB mode
  sl_si91x_aes_key_config_t key_config;
} sl_si91x_aes_config_t;

/// Encrypts or decrypts `msg_length` bytes into `output`. CTR mode counts the whole 16-byte IV as
/// a big-endian counter.
sl_status_t sl_si91x_aes(sl_si91x_aes_config_t* config, uint8_t* output);

// ---- SHA ----

typedef enum {
  SL_SI91X_SHA_1 = 1,
  SL_SI91X_SHA_256 = 2,
  SL_SI91X_SHA_384 = 3,
  SL_SI91X_SHA_512 = 4,
  SL_SI91X_SHA_224 = 5,
} sl_si91x_sha_mode_t;

/// Writes the digest of `msg_length` bytes (at least one) to `digest`.
sl_status_t sl_si91x_sha(uint8_t sha_mode,
                         const uint8_t* msg,
                         uint16_t msg_length,
                         uint8_t* digest);

// ---- HMAC ----

typedef enum {
  SL_SI91X_HMAC_SHA_1 = 1,
  SL_SI91X_HMAC_SHA_256 = 2,
  SL_SI91X_HMAC_SHA_384 = 3,
  SL_SI91X_HMAC_SHA_512 = 4,
} sl_si91x_hmac_mode_t;

typedef struct {
  uint32_t key_type;  ///< sl_si91x_crypto_key_type_t
  uint32_t key_size;  ///< bytes at `key` (for a wrapped key its blob's length, as the HMAC wrap
                      ///< reported it)
  uint32_t key_slot;
  uint32_t wrap_iv_mode;
  uint8_t wrap_iv[SL_SI91X_IV_SIZE];
  const uint8_t* key;
} sl_si91x_hmac_key_config_t;

typedef struct {
  uint8_t hmac_sha_mode;  ///< sl_si91x_hmac_mode_t
  const uint8_t* msg;
  uint16_t msg_length;
  sl_si91x_hmac_key_config_t key_config;
} sl_si91x_hmac_config_t;

/// Writes the HMAC (the digest length of its hash) to `output`.
sl_status_t sl_si91x_hmac(sl_si91x_hmac_config_t* config, uint8_t* output);

// ---- ECDSA ----

typedef enum {
  SL_SI91X_GENERATE_ECC_SIGNATURE = 2,
  SL_SI91X_VERIFY_ECC_SIGNATURE = 3,
} sl_si91x_ecdsa_operation_t;

typedef enum {
  SL_SI91X_ECC_SECP256R1 = 7,
  SL_SI91X_ECC_SECP224R1 = 14,
} sl_si91x_ecdsa_curve_type_t;

typedef enum {
  SL_SI91X_ECDSA_SHA_256 = 1,
  SL_SI91X_ECDSA_SHA_384 = 2,
  SL_SI91X_ECDSA_SHA_512 = 3,
} sl_si91x_ecdsa_sha_mode_t;

typedef struct {
  uint32_t key_type;  ///< sl_si91x_crypto_key_type_t, of the private key
  uint32_t key_size;
  uint32_t key_slot;
  uint32_t wrap_iv_mode;
  uint8_t wrap_iv[SL_SI91X_IV_SIZE];
} sl_si91x_ecdsa_key_config_t;

typedef struct {
  uint8_t ecdsa_operation;  ///< sl_si91x_ecdsa_operation_t
  uint8_t curve_id;         ///< sl_si91x_ecdsa_curve_type_t
  uint8_t sha_mode;         ///< sl_si91x_ecdsa_sha_mode_t
  sl_si91x_ecdsa_key_config_t key_config;
  /// The private key's big-endian scalar (28 or 32 bytes), or its wrapped blob (32 bytes).
  const uint8_t* private_key;
  uint8_t private_key_length;
  /// The uncompressed public point (0x04, X, Y: 57 or 65 bytes).
  const uint8_t* public_key;
  uint8_t public_key_length;
  /// Verify: the DER signature. Sign: the capacity of the output on entry, the signature's
  /// length on success.
  const uint8_t* signature;
  uint8_t signature_length;
  const uint8_t* msg;
  uint16_t msg_length;
} sl_si91x_ecdsa_config_t;

/// Sign: hashes the message with `sha_mode` and writes the DER signature (SEQUENCE of INTEGER r,
/// INTEGER s) to `output`, its length to `signature_length`. Verify: writes 1 to output[0] when
/// the signature is valid for the message and the public key, 0 otherwise (both SL_STATUS_OK).
sl_status_t sl_si91x_ecdsa(sl_si91x_ecdsa_config_t* config, uint8_t* output);

// ---- Key wrapping ----

typedef struct {
  uint32_t key_type;       ///< 0
  uint16_t padding;        ///< 1: an HMAC key, padded by the network processor
  uint16_t hmac_sha_mode;  ///< sl_si91x_hmac_mode_t of an HMAC key, else 0
  uint32_t key_size;       ///< in: the key's length; out: the wrapped length for an HMAC key
  uint32_t wrap_iv_mode;   ///< sl_si91x_wrap_iv_mode_t
  uint8_t wrap_iv[SL_SI91X_IV_SIZE];
  uint8_t key_buffer[SL_SI91X_MAX_DATA_SIZE_IN_BYTES];
} sl_si91x_wrap_key_config_t;

typedef struct {
  sl_si91x_wrap_key_config_t key_config;
} sl_si91x_wrap_config_t;

/// Wraps the key in `key_buffer` into `output`. A plain wrap writes key_size rounded up to whole
/// 16-byte blocks and leaves `key_size` as it was. An HMAC wrap (padding 1) frames the key with its
/// length, so that it unwraps to exactly the key, and sets `key_size` to the wrapped length: at
/// most key_size + 18 bytes, whole blocks.
sl_status_t sl_si91x_wrap(sl_si91x_wrap_config_t* config, uint8_t* output);

#ifdef __cplusplus
}
#endif

// The network processor's crypto accelerator and TRNG, computed with Mbed TLS. Wrapped keys are
// unwrapped with the device key only inside these functions, into buffers that are wiped before
// they return.
#include <string.h>
#include <sys/random.h>

#include <mutex>

#include "mbedtls/aes.h"
#include "mbedtls/bignum.h"
#include "mbedtls/ecdsa.h"
#include "mbedtls/ecp.h"
#include "mbedtls/md.h"
#include "mbedtls/platform_util.h"
#include "nwp_crypto_i.h"
#include "nwp_i.h"
#include "sim_nwp.h"
#include "sl_si91x_crypto.h"
#include "sl_si91x_trng.h"

namespace sim_nwp {

namespace {

// Simulates the network processor's AES, SHA, HMAC, ECDSA, key-wrapping and TRNG calls by
// computing them with Mbed TLS behind the SDK's C entry points. Each accelerator entry point
// validates its arguments and checks nwp_status before it touches key material. Keyed operations
// then resolve their key through key_bytes, which either copies it or decrypts it with the device
// key through crypt_with_device_key. They run the operation and bump a counter. One lazily created
// Security record, guarded by its own mutex, holds the device key, the TRNG's programmed flag,
// injected entropy and TRNG failures, and the counters. The sim_nwp_* hooks and security_reset
// change that record from outside.
constexpr size_t kBlock = 16;
// A wrapped HMAC key: a 16-bit big-endian length, the key, zero padding to whole blocks.
constexpr size_t kHmacLengthPrefix = 2;
// The largest wrapped HMAC blob is the largest key, plus its 2-byte length prefix, plus up to one
// block of zero padding.
constexpr size_t kMaxHmacBlob = SL_SI91X_MAX_DATA_SIZE_IN_BYTES + kHmacLengthPrefix + kBlock;

// Shared simulator security state; every read or write of a field goes through mutex.
struct Security {
  std::mutex mutex;
  // Used for wrapping and unwrapping until set_device_key replaces it; security_reset leaves it
  // alone.
  DeviceKey device_key = builtin_device_key();
  bool trng_key_programmed = false;
  bool entropy_failing = false;
  // How many upcoming sl_si91x_trng_get_random_num calls still return trng_failure instead of
  // random bytes.
  uint32_t trng_failures_left = 0;
  sl_status_t trng_failure = SL_STATUS_OK;
  SimNwpCryptoCounters counters{};
};

// Created on first use and never freed, so the record and its mutex stay valid for the rest of the
// process.
Security& security() {
  static Security* the_security = new Security;
  return *the_security;
}

// Reads the processor's command status under the processor state's lock. The entry points return
// it as is when it is not SL_STATUS_OK.
sl_status_t nwp_status() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return command_status(s);
}

// Wipes a buffer holding key material when it goes out of scope.
template <size_t N>
struct SecretBuffer {
  uint8_t bytes[N] = {};
  // mbedtls_platform_zeroize is used so the wipe is not dropped as a dead store to memory about to
  // go out of scope.
  ~SecretBuffer() { mbedtls_platform_zeroize(bytes, sizeof(bytes)); }
};

// Rounds up to whole AES blocks: 0 stays 0, 22 becomes 32, 32 stays 32.
size_t round_up(size_t length) { return (length + kBlock - 1) / kBlock * kBlock; }

// Encrypts or decrypts `length` bytes with the 256-bit device key, in ECB or CBC, writing the same
// number of bytes to `out`.
bool crypt_with_device_key(bool encrypt,
                           const uint8_t* in,
                           size_t length,
                           uint32_t iv_mode,
                           const uint8_t* iv,
                           uint8_t* out) {
  // Only whole blocks are accepted. The mode must be ECB, or CBC with an IV; any other mode, or
  // CBC without an IV, returns false before any key is read.
  if (length % kBlock != 0 || (iv_mode != SL_SI91X_WRAP_IV_ECB_MODE &&
                               (iv_mode != SL_SI91X_WRAP_IV_CBC_MODE || iv == nullptr))) {
    return false;
  }
  // The key is copied under the lock so the mutex isn't held during the cipher, and a concurrent
  // set_device_key cannot change the key mid-operation.
  DeviceKey key;
  {
    std::lock_guard<std::mutex> lock(security().mutex);
    key = security().device_key;
  }
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  int error = encrypt ? mbedtls_aes_setkey_enc(&aes, key.data(), 256)
                      : mbedtls_aes_setkey_dec(&aes, key.data(), 256);
  // The local copy is wiped as soon as the key schedule exists; the schedule lives only in the
  // context until mbedtls_aes_free.
  mbedtls_platform_zeroize(key.data(), key.size());
  const int mode = encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
  if (error == 0 && iv_mode == SL_SI91X_WRAP_IV_CBC_MODE) {
    uint8_t chain[kBlock];
    // mbedtls_aes_crypt_cbc advances the IV in place, so it works on a copy and the caller's IV is
    // left unchanged.
    memcpy(chain, iv, kBlock);
    error = mbedtls_aes_crypt_cbc(&aes, mode, length, chain, in, out);
  } else {
    // When setting the key failed, error is already nonzero and this loop does nothing, so the
    // false result comes from the key error.
    for (size_t i = 0; error == 0 && i < length; i += kBlock) {
      error = mbedtls_aes_crypt_ecb(&aes, mode, in + i, out + i);
    }
  }
  mbedtls_aes_free(&aes);
  return error == 0;
}

// The key bytes of a key configuration: copied, or unwrapped from `length` blob bytes (a multiple
// of 16) into `out`. False when a wrapped blob cannot be unwrapped.
bool key_bytes(uint32_t key_type,
               const uint8_t* key,
               size_t length,
               uint32_t iv_mode,
               const uint8_t* iv,
               uint8_t* out) {
  // A transparent key is copied byte for byte; `out` must hold `length` bytes.
  if (key_type == SL_SI91X_TRANSPARENT_KEY) {
    memcpy(out, key, length);
    return true;
  }
  // Key types other than transparent and wrapped are refused, as are blobs the device key cannot
  // decrypt (for example, a length that is not a multiple of 16).
  if (key_type != SL_SI91X_WRAPPED_KEY || !unwrap_with_device_key(key, length, iv_mode, iv, out)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(security().mutex);
  // Only successful unwraps are counted; transparent keys never increment this counter.
  security().counters.unwraps++;
  return true;
}

// Maps the SDK's SHA mode to an Mbed TLS digest. An unknown mode gives nullptr, which the callers
// report as an invalid parameter.
const mbedtls_md_info_t* sha_info(uint8_t sha_mode) {
  switch (sha_mode) {
    case SL_SI91X_SHA_1:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    case SL_SI91X_SHA_256:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    case SL_SI91X_SHA_384:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA384);
    case SL_SI91X_SHA_512:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    case SL_SI91X_SHA_224:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA224);
    default:
      return nullptr;
  }
}

// HMAC offers no SHA-224. sl_si91x_wrap also uses this table to check the mode of an HMAC key it
// wraps.
const mbedtls_md_info_t* hmac_info(uint8_t hmac_mode) {
  switch (hmac_mode) {
    case SL_SI91X_HMAC_SHA_1:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    case SL_SI91X_HMAC_SHA_256:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    case SL_SI91X_HMAC_SHA_384:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA384);
    case SL_SI91X_HMAC_SHA_512:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    default:
      return nullptr;
  }
}

// ECDSA accepts SHA-256, SHA-384 and SHA-512 only.
const mbedtls_md_info_t* ecdsa_sha_info(uint8_t sha_mode) {
  switch (sha_mode) {
    case SL_SI91X_ECDSA_SHA_256:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    case SL_SI91X_ECDSA_SHA_384:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA384);
    case SL_SI91X_ECDSA_SHA_512:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    default:
      return nullptr;
  }
}

// The curve of `curve_id` and its private key length; false for another curve.
bool curve(uint8_t curve_id, mbedtls_ecp_group_id* group, size_t* key_length) {
  // Both tables must agree on the key length: ecdsa_sign_hash requires d_length to equal it, and
  // ecdsa_verify derives the public key size from it.
  switch (curve_id) {
    case SL_SI91X_ECC_SECP256R1:
      *group = MBEDTLS_ECP_DP_SECP256R1;
      *key_length = 32;
      return true;
    case SL_SI91X_ECC_SECP224R1:
      *group = MBEDTLS_ECP_DP_SECP224R1;
      *key_length = 28;
      return true;
    default:
      return false;
  }
}

// Has the Mbed TLS random-callback signature. It loops because getrandom may return fewer bytes
// than asked, and any zero or negative return is reported as a random failure.
int random_bytes(void* context, unsigned char* out, size_t length) {
  (void)context;
  while (length > 0) {
    const ssize_t n = getrandom(out, length, 0);
    if (n <= 0) {
      return MBEDTLS_ERR_ECP_RANDOM_FAILED;
    }
    out += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

// Increments one counter, chosen by member pointer, under the security lock.
void count(uint64_t SimNwpCryptoCounters::*counter) {
  std::lock_guard<std::mutex> lock(security().mutex);
  security().counters.*counter += 1;
}

// Verifies a signature over the message's hash and writes 1 (valid) or 0 to output[0]. That byte
// is written only when the public key is accepted.
sl_status_t ecdsa_verify(const sl_si91x_ecdsa_config_t& c, uint8_t* output) {
  mbedtls_ecp_group_id group_id;
  size_t key_length;
  const mbedtls_md_info_t* md = ecdsa_sha_info(c.sha_mode);
  if (!curve(c.curve_id, &group_id, &key_length) || md == nullptr || c.public_key == nullptr ||
      c.public_key_length != 2 * key_length + 1 || c.signature == nullptr || c.msg == nullptr) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  uint8_t hash[MBEDTLS_MD_MAX_SIZE];
  mbedtls_md(md, c.msg, c.msg_length, hash);
  mbedtls_ecdsa_context ecdsa;
  mbedtls_ecdsa_init(&ecdsa);
  sl_status_t status = SL_STATUS_OK;
  // A public key that fails to load or is not on the curve returns INVALID_PARAMETER and leaves
  // output untouched.
  if (mbedtls_ecp_group_load(&ecdsa.grp, group_id) != 0 ||
      mbedtls_ecp_point_read_binary(&ecdsa.grp, &ecdsa.Q, c.public_key, c.public_key_length) != 0 ||
      mbedtls_ecp_check_pubkey(&ecdsa.grp, &ecdsa.Q) != 0) {
    status = SL_STATUS_INVALID_PARAMETER;
  } else {
    // A signature that is malformed, or valid for another message or key, is a clean "no".
    output[0] = mbedtls_ecdsa_read_signature(
                    &ecdsa, hash, mbedtls_md_get_size(md), c.signature, c.signature_length) == 0
                    ? 1
                    : 0;
  }
  mbedtls_ecdsa_free(&ecdsa);
  // Counted for every call that got past the parameter checks, whether or not the public key was
  // accepted.
  count(&SimNwpCryptoCounters::ecdsa_verifies);
  return status;
}

// Signs the hash of the message with a transparent or wrapped private key and writes a DER
// signature to output. On entry c.signature_length is the space in output; on success it becomes
// the written length.
sl_status_t ecdsa_sign(sl_si91x_ecdsa_config_t& c, uint8_t* output) {
  mbedtls_ecp_group_id group_id;
  size_t key_length;
  const mbedtls_md_info_t* md = ecdsa_sha_info(c.sha_mode);
  if (!curve(c.curve_id, &group_id, &key_length) || md == nullptr || c.private_key == nullptr ||
      c.msg == nullptr) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  // A wrapped key is a whole 32-byte blob for either curve; its first bytes are the scalar.
  const bool wrapped = c.key_config.key_type == SL_SI91X_WRAPPED_KEY;
  // P-256 takes 32 bytes in either form. P-224 takes 28 transparent bytes or a 32-byte wrapped
  // blob.
  const size_t given = wrapped ? 32 : key_length;
  if (c.private_key_length != given) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  // 32 bytes hold either curve's scalar, and the buffer is wiped on every return path.
  SecretBuffer<32> d;
  if (!key_bytes(c.key_config.key_type,
                 c.private_key,
                 given,
                 c.key_config.wrap_iv_mode,
                 c.key_config.wrap_iv,
                 d.bytes)) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  uint8_t hash[MBEDTLS_MD_MAX_SIZE];
  mbedtls_md(md, c.msg, c.msg_length, hash);
  size_t length = 0;
  // Passing key_length means only the first 28 unwrapped bytes are used as a P-224 scalar; the
  // rest of the blob is ignored.
  const sl_status_t status = ecdsa_sign_hash(c.curve_id,
                                             d.bytes,
                                             key_length,
                                             hash,
                                             mbedtls_md_get_size(md),
                                             output,
                                             c.signature_length,
                                             &length);
  if (status == SL_STATUS_OK) {
    // The cast assumes the DER length fits a byte; ecdsa_sign_hash has already checked it against
    // the incoming capacity.
    c.signature_length = static_cast<uint8_t>(length);
  }
  count(&SimNwpCryptoCounters::ecdsa_signs);
  return status;
}

}  // namespace

// A fixed key computed from each byte's index, so every process starts with the same device key.
DeviceKey builtin_device_key() {
  DeviceKey key;
  for (size_t i = 0; i < key.size(); i++) {
    key[i] = static_cast<uint8_t>(0xA5 ^ (i * 29));
  }
  return key;
}

// Blobs wrapped under the previous key unwrap under the new one to different bytes.
void set_device_key(const DeviceKey& key) {
  std::lock_guard<std::mutex> lock(security().mutex);
  security().device_key = key;
}

// Zero-pads the key to whole blocks and encrypts it with the device key. `out` must hold
// round_up(length) bytes; for example, 20 bytes produce a 32-byte blob.
bool wrap_with_device_key(
    const uint8_t* key, size_t length, uint32_t iv_mode, const uint8_t* iv, uint8_t* out) {
  const size_t rounded = round_up(length);
  uint8_t padded[kMaxHmacBlob + kBlock] = {};
  // Keys too long for the padding buffer are refused before any byte is copied.
  if (rounded > sizeof(padded)) {
    return false;
  }
  memcpy(padded, key, length);
  const bool ok = crypt_with_device_key(true, padded, rounded, iv_mode, iv, out);
  mbedtls_platform_zeroize(padded, sizeof(padded));
  return ok;
}

// Decrypts a blob made by wrap_with_device_key. `length` must be a multiple of 16, and the padding
// is left in place in `out`.
bool unwrap_with_device_key(
    const uint8_t* blob, size_t length, uint32_t iv_mode, const uint8_t* iv, uint8_t* out) {
  return crypt_with_device_key(false, blob, length, iv_mode, iv, out);
}

// Signs a ready digest with scalar `d`, writing at most `capacity` DER bytes to `signature`. On
// failure, `signature` and `*signature_length` are not written.
sl_status_t ecdsa_sign_hash(uint8_t curve_id,
                            const uint8_t* d,
                            size_t d_length,
                            const uint8_t* hash,
                            size_t hash_length,
                            uint8_t* signature,
                            size_t capacity,
                            size_t* signature_length) {
  mbedtls_ecp_group_id group_id;
  size_t key_length;
  // The scalar must be exactly the curve's size: 32 bytes for P-256 and 28 for P-224.
  if (!curve(curve_id, &group_id, &key_length) || d_length != key_length) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  mbedtls_ecdsa_context ecdsa;
  mbedtls_ecdsa_init(&ecdsa);
  // The signature is built here first, so an undersized caller buffer is never written.
  uint8_t der[MBEDTLS_ECDSA_MAX_LEN];
  size_t length = 0;
  sl_status_t status = SL_STATUS_OK;
  if (mbedtls_ecp_group_load(&ecdsa.grp, group_id) != 0 ||
      mbedtls_mpi_read_binary(&ecdsa.d, d, d_length) != 0 ||
      mbedtls_ecp_check_privkey(&ecdsa.grp, &ecdsa.d) != 0) {
    // Not a private key of the curve (a blob wrapped on another chip unwraps to noise).
    status = SL_STATUS_INVALID_PARAMETER;
  } else {
    // The digest is used as it is: the signing truncates a longer one to the curve's size.
    const mbedtls_md_type_t md = hash_length == 48   ? MBEDTLS_MD_SHA384
                                 : hash_length == 64 ? MBEDTLS_MD_SHA512
                                                     : MBEDTLS_MD_SHA256;
    if (mbedtls_ecdsa_write_signature(
            &ecdsa, md, hash, hash_length, der, &length, random_bytes, nullptr) != 0) {
      status = SL_STATUS_FAIL;
    } else if (length > capacity) {
      status = SL_STATUS_INVALID_PARAMETER;
    } else {
      memcpy(signature, der, length);
      *signature_length = length;
    }
  }
  mbedtls_ecdsa_free(&ecdsa);
  return status;
}

// Clears TRNG state, injected faults and counters. The device key and the last injected failure
// status are kept.
void security_reset() {
  std::lock_guard<std::mutex> lock(security().mutex);
  security().trng_key_programmed = false;
  security().entropy_failing = false;
  security().trng_failures_left = 0;
  security().counters = {};
}

}  // namespace sim_nwp

using sim_nwp::SecretBuffer;
using sim_nwp::security;

// Runs AES-ECB, AES-CBC or AES-CTR over msg into output, which must hold msg_length bytes.
extern "C" sl_status_t sl_si91x_aes(sl_si91x_aes_config_t* config, uint8_t* output) {
  if (config == nullptr || output == nullptr || config->msg == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  const sl_si91x_aes_config_t& c = *config;
  const sl_si91x_aes_key_config_t& k = c.key_config;
  // The message must be whole blocks, from 16 bytes up to the SDK maximum. The key must be 16, 24
  // or 32 bytes. CBC and CTR need an IV.
  if (c.msg_length == 0 || c.msg_length % sim_nwp::kBlock != 0 ||
      c.msg_length > SL_SI91X_MAX_DATA_SIZE_IN_BYTES ||
      (k.key_size != 16 && k.key_size != 24 && k.key_size != 32) ||
      (c.encrypt_decrypt != SL_SI91X_AES_ENCRYPT && c.encrypt_decrypt != SL_SI91X_AES_DECRYPT) ||
      (c.aes_mode != SL_SI91X_AES_ECB && c.aes_mode != SL_SI91X_AES_CBC &&
       c.aes_mode != SL_SI91X_AES_CTR) ||
      (c.aes_mode != SL_SI91X_AES_ECB && c.iv == nullptr)) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  // The processor status is consulted only after the arguments pass.
  const sl_status_t status = sim_nwp::nwp_status();
  if (status != SL_STATUS_OK) {
    return status;
  }
  // A wrapped key arrives as whole blocks: 16 bytes for AES-128, 32 for AES-192 and AES-256.
  const size_t given =
      k.key_type == SL_SI91X_WRAPPED_KEY ? sim_nwp::round_up(k.key_size) : k.key_size;
  SecretBuffer<32> key;
  // key.bytes is 32 bytes, so a wrapped 24-byte key, which arrives as a 32-byte blob, unwraps
  // without overflow; only key_size bytes are then used.
  if (!sim_nwp::key_bytes(k.key_type, k.key_buffer, given, k.wrap_iv_mode, k.wrap_iv, key.bytes)) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  const bool encrypt = c.encrypt_decrypt == SL_SI91X_AES_ENCRYPT;
  // CTR mode encrypts the counter blocks in both directions.
  int error = encrypt || c.aes_mode == SL_SI91X_AES_CTR
                  ? mbedtls_aes_setkey_enc(&aes, key.bytes, k.key_size * 8)
                  : mbedtls_aes_setkey_dec(&aes, key.bytes, k.key_size * 8);
  const int mode = encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
  // The IV is copied so CBC and CTR chaining never changes the caller's IV; ECB leaves the copy
  // zero.
  uint8_t iv[SL_SI91X_IV_SIZE] = {};
  if (c.iv != nullptr) {
    memcpy(iv, c.iv, sizeof(iv));
  }
  if (error == 0) {
    switch (c.aes_mode) {
      case SL_SI91X_AES_ECB:
        // ECB handles one independent block at a time.
        for (size_t i = 0; error == 0 && i < c.msg_length; i += sim_nwp::kBlock) {
          error = mbedtls_aes_crypt_ecb(&aes, mode, c.msg + i, output + i);
        }
        break;
      case SL_SI91X_AES_CBC:
        error = mbedtls_aes_crypt_cbc(&aes, mode, c.msg_length, iv, c.msg, output);
        break;
      // CTR starts from offset 0 with a fresh keystream block, so no keystream carries over
      // between calls.
      default: {
        size_t offset = 0;
        uint8_t stream[SL_SI91X_IV_SIZE];
        error = mbedtls_aes_crypt_ctr(&aes, c.msg_length, &offset, iv, stream, c.msg, output);
        break;
      }
    }
  }
  mbedtls_aes_free(&aes);
  // Counted once the key was resolved, even if the cipher itself then failed.
  sim_nwp::count(&SimNwpCryptoCounters::aes);
  return error == 0 ? SL_STATUS_OK : SL_STATUS_FAIL;
}

// Hashes msg_length bytes of msg into digest, which must hold the chosen digest's size.
extern "C" sl_status_t sl_si91x_sha(uint8_t sha_mode,
                                    const uint8_t* msg,
                                    uint16_t msg_length,
                                    uint8_t* digest) {
  if (msg == nullptr || digest == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  const mbedtls_md_info_t* md = sim_nwp::sha_info(sha_mode);
  // An empty message is refused, as is an unknown SHA mode.
  if (md == nullptr || msg_length == 0) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  const sl_status_t status = sim_nwp::nwp_status();
  if (status != SL_STATUS_OK) {
    return status;
  }
  // Counted before hashing, so a failing digest still counts.
  sim_nwp::count(&SimNwpCryptoCounters::sha);
  return mbedtls_md(md, msg, msg_length, digest) == 0 ? SL_STATUS_OK : SL_STATUS_FAIL;
}

// Computes an HMAC of msg with a transparent key or a length-prefixed wrapped key.
extern "C" sl_status_t sl_si91x_hmac(sl_si91x_hmac_config_t* config, uint8_t* output) {
  if (config == nullptr || output == nullptr || config->msg == nullptr ||
      config->key_config.key == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  const sl_si91x_hmac_config_t& c = *config;
  const sl_si91x_hmac_key_config_t& k = c.key_config;
  const mbedtls_md_info_t* md = sim_nwp::hmac_info(c.hmac_sha_mode);
  const bool wrapped = k.key_type == SL_SI91X_WRAPPED_KEY;
  // A transparent key may be up to the SDK maximum. A wrapped blob must be whole blocks, no longer
  // than kMaxHmacBlob.
  if (md == nullptr || k.key_size == 0 || k.key_size > sim_nwp::kMaxHmacBlob ||
      (wrapped && k.key_size % sim_nwp::kBlock != 0) ||
      (!wrapped && k.key_size > SL_SI91X_MAX_DATA_SIZE_IN_BYTES)) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  const sl_status_t status = sim_nwp::nwp_status();
  if (status != SL_STATUS_OK) {
    return status;
  }
  // The unwrapped blob, with its prefix and padding, is held here and wiped on return.
  SecretBuffer<sim_nwp::kMaxHmacBlob> key;
  if (!sim_nwp::key_bytes(k.key_type, k.key, k.key_size, k.wrap_iv_mode, k.wrap_iv, key.bytes)) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  const uint8_t* key_start = key.bytes;
  size_t key_length = k.key_size;
  if (wrapped) {
    // A wrapped HMAC key carries its length in front of it.
    key_length = static_cast<size_t>(key.bytes[0]) << 8 | key.bytes[1];
    key_start = key.bytes + sim_nwp::kHmacLengthPrefix;
    // The prefix must name at least one byte and fit in the blob after the prefix. A blob
    // unwrapped with the wrong device key usually fails this check.
    if (key_length == 0 || key_length > k.key_size - sim_nwp::kHmacLengthPrefix) {
      return SL_STATUS_INVALID_PARAMETER;
    }
  }
  const int error = mbedtls_md_hmac(md, key_start, key_length, c.msg, c.msg_length, output);
  sim_nwp::count(&SimNwpCryptoCounters::hmac);
  return error == 0 ? SL_STATUS_OK : SL_STATUS_FAIL;
}

// Dispatches an ECDSA request to signing or verifying.
extern "C" sl_status_t sl_si91x_ecdsa(sl_si91x_ecdsa_config_t* config, uint8_t* output) {
  if (config == nullptr || output == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  // The processor status is checked here, before either path validates its own parameters.
  const sl_status_t status = sim_nwp::nwp_status();
  if (status != SL_STATUS_OK) {
    return status;
  }
  switch (config->ecdsa_operation) {
    case SL_SI91X_GENERATE_ECC_SIGNATURE:
      return sim_nwp::ecdsa_sign(*config, output);
    case SL_SI91X_VERIFY_ECC_SIGNATURE:
      return sim_nwp::ecdsa_verify(*config, output);
    default:
      return SL_STATUS_NOT_SUPPORTED;
  }
}

// Wraps a key with the device key into output. Padding 0 zero-pads the raw key; padding 1 frames
// an HMAC key with its length first.
extern "C" sl_status_t sl_si91x_wrap(sl_si91x_wrap_config_t* config, uint8_t* output) {
  if (config == nullptr || output == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  sl_si91x_wrap_key_config_t& k = config->key_config;
  // Only key_type 0 is accepted. The key must be 1 byte up to the SDK maximum, and padding 1 also
  // needs a valid HMAC mode.
  if (k.key_type != 0 || k.padding > 1 || k.key_size == 0 ||
      k.key_size > SL_SI91X_MAX_DATA_SIZE_IN_BYTES ||
      (k.padding == 1 && sim_nwp::hmac_info(static_cast<uint8_t>(k.hmac_sha_mode)) == nullptr)) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  const sl_status_t status = sim_nwp::nwp_status();
  if (status != SL_STATUS_OK) {
    return status;
  }
  // key_size keeps the raw length here; readers of such a blob, such as sl_si91x_aes, round it up
  // themselves.
  if (k.padding == 0) {
    if (!sim_nwp::wrap_with_device_key(
            k.key_buffer, k.key_size, k.wrap_iv_mode, k.wrap_iv, output)) {
      return SL_STATUS_INVALID_PARAMETER;
    }
  } else {
    // An HMAC key is wrapped with its length in front, so that it unwraps to exactly the key: a
    // key longer than its hash's block is hashed, and padding would change it.
    SecretBuffer<sim_nwp::kMaxHmacBlob> framed;
    // The length goes in front big-endian, the order sl_si91x_hmac reads it in.
    framed.bytes[0] = static_cast<uint8_t>(k.key_size >> 8);
    framed.bytes[1] = static_cast<uint8_t>(k.key_size);
    memcpy(framed.bytes + sim_nwp::kHmacLengthPrefix, k.key_buffer, k.key_size);
    const size_t framed_length = sim_nwp::kHmacLengthPrefix + k.key_size;
    if (!sim_nwp::wrap_with_device_key(
            framed.bytes, framed_length, k.wrap_iv_mode, k.wrap_iv, output)) {
      return SL_STATUS_INVALID_PARAMETER;
    }
    // The caller's key_size becomes the blob's size. For example, a 20-byte key gives 22 framed
    // bytes and a 32-byte blob, the size sl_si91x_hmac then expects.
    k.key_size = static_cast<uint32_t>(sim_nwp::round_up(framed_length));
  }
  sim_nwp::count(&SimNwpCryptoCounters::wraps);
  return SL_STATUS_OK;
}

// Succeeds unless sim_nwp_trng_set_entropy_failing turned failure on.
extern "C" sl_status_t sl_si91x_trng_entropy(void) {
  const sl_status_t status = sim_nwp::nwp_status();
  if (status != SL_STATUS_OK) {
    return status;
  }
  std::lock_guard<std::mutex> lock(security().mutex);
  return security().entropy_failing ? SL_STATUS_FAIL : SL_STATUS_OK;
}

extern "C" sl_status_t sl_si91x_trng_program_key(uint32_t* trng_key, uint16_t key_length) {
  if (trng_key == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  // Only a key length of 4 is accepted.
  if (key_length != 4) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  const sl_status_t status = sim_nwp::nwp_status();
  if (status != SL_STATUS_OK) {
    return status;
  }
  std::lock_guard<std::mutex> lock(security().mutex);
  // Only the fact of programming is recorded; the key's value is never read.
  security().trng_key_programmed = true;
  return SL_STATUS_OK;
}

// Fills `length` bytes at random_number from getrandom, after the key was programmed and any
// injected failures are used up.
extern "C" sl_status_t sl_si91x_trng_get_random_num(uint32_t* random_number, uint16_t length) {
  if (random_number == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  // Lengths from 1 to 1024 are accepted.
  if (length == 0 || length > 1024) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  const sl_status_t status = sim_nwp::nwp_status();
  if (status != SL_STATUS_OK) {
    return status;
  }
  {
    std::lock_guard<std::mutex> lock(security().mutex);
    // Counted on every call that reaches this point, including ones that fail as not initialized
    // or by injection.
    security().counters.trng_calls++;
    if (!security().trng_key_programmed) {
      return SL_STATUS_NOT_INITIALIZED;
    }
    // Injected failures are consumed only once the key is programmed. After
    // sim_nwp_trng_fail_next(2, s), the next two calls return s and the third yields random bytes.
    if (security().trng_failures_left > 0) {
      security().trng_failures_left--;
      return security().trng_failure;
    }
  }
  // The caller's buffer may be any byte buffer: filled byte-wise.
  auto* out = reinterpret_cast<uint8_t*>(random_number);
  if (sim_nwp::random_bytes(nullptr, out, length) != 0) {
    return SL_STATUS_FAIL;
  }
  return SL_STATUS_OK;
}

// Makes the next `count` random-number calls that get past the key check return `status`; a count
// of 0 cancels any pending failures.
extern "C" void sim_nwp_trng_fail_next(uint32_t count, sl_status_t status) {
  std::lock_guard<std::mutex> lock(security().mutex);
  security().trng_failures_left = count;
  security().trng_failure = status;
}

// Switches the result of sl_si91x_trng_entropy between failure and success.
extern "C" void sim_nwp_trng_set_entropy_failing(bool failing) {
  std::lock_guard<std::mutex> lock(security().mutex);
  security().entropy_failing = failing;
}

// Copies a consistent snapshot of all counters; `counters` must not be null.
extern "C" void sim_nwp_get_crypto_counters(SimNwpCryptoCounters* counters) {
  std::lock_guard<std::mutex> lock(security().mutex);
  *counters = security().counters;
}

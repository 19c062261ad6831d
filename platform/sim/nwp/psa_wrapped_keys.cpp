// The PSA Crypto front of the firmware: on the chip, the vendor's Mbed TLS carries a PSA driver for
// keys wrapped by the network processor (key location 1) and serialises PSA calls. Here the
// firmware's PSA entry points are renamed to the sim_psa_ functions below
// (cmake/firmware_platform_symbols.txt): keys of location 1 are kept and used by this driver, which
// signs through the simulated accelerator; every other call goes on to the firmware's own Mbed TLS
// (its symbols renamed vyxfw_, cmake/mbedtls.cmake) under one lock, as its PSA core is not
// thread-safe.
#include <string.h>

#include <map>
#include <mutex>

#include "mbedtls/asn1.h"
#include "mbedtls/bignum.h"
#include "mbedtls/md.h"
#include "mbedtls/platform_util.h"
#include "nwp_crypto_i.h"
#include "psa/crypto.h"
#include "sl_si91x_crypto.h"
#include "sl_si91x_crypto_config.h"

// The firmware's copy of the PSA calls this layer stands in front of.
extern "C" {
// Each declaration is the firmware's own Mbed TLS entry point under its renamed symbol. The
// sim_psa_ functions below call these only for keys that are not in the wrapped-key map, and only
// while they hold psa_lock().
psa_status_t vyxfw_psa_crypto_init(void);
psa_status_t vyxfw_psa_generate_random(uint8_t* output, size_t output_size);
psa_status_t vyxfw_psa_import_key(const psa_key_attributes_t* attributes,
                                  const uint8_t* data,
                                  size_t data_length,
                                  psa_key_id_t* key);
psa_status_t vyxfw_psa_destroy_key(psa_key_id_t key);
psa_status_t vyxfw_psa_get_key_attributes(psa_key_id_t key, psa_key_attributes_t* attributes);
psa_status_t vyxfw_psa_export_public_key(psa_key_id_t key,
                                         uint8_t* data,
                                         size_t data_size,
                                         size_t* data_length);
psa_status_t vyxfw_psa_sign_hash(psa_key_id_t key,
                                 psa_algorithm_t alg,
                                 const uint8_t* hash,
                                 size_t hash_length,
                                 uint8_t* signature,
                                 size_t signature_size,
                                 size_t* signature_length);
psa_status_t vyxfw_psa_sign_message(psa_key_id_t key,
                                    psa_algorithm_t alg,
                                    const uint8_t* input,
                                    size_t input_length,
                                    uint8_t* signature,
                                    size_t signature_size,
                                    size_t* signature_length);
psa_status_t vyxfw_psa_verify_hash(psa_key_id_t key,
                                   psa_algorithm_t alg,
                                   const uint8_t* hash,
                                   size_t hash_length,
                                   const uint8_t* signature,
                                   size_t signature_length);
psa_status_t vyxfw_psa_verify_message(psa_key_id_t key,
                                      psa_algorithm_t alg,
                                      const uint8_t* input,
                                      size_t input_length,
                                      const uint8_t* signature,
                                      size_t signature_length);
}

namespace {

// The vendor driver's key location: keys wrapped by the network processor.
constexpr psa_key_location_t kWrappedKeyLocation = 1;
// Ids of wrapped keys: a vendor range that Mbed TLS's own volatile keys never use.
constexpr psa_key_id_t kFirstWrappedKeyId = 0x7FFE0000;
// Length of a wrapped blob: import accepts exactly this many bytes, and unwrapping yields this
// many bytes of scalar. For P-224 only the first 28 of them (PSA_BITS_TO_BYTES(224)) reach the
// signer.
constexpr size_t kWrappedKeyLength = 32;

// What the driver keeps of an imported wrapped key. The attributes are stored so
// sim_psa_get_key_attributes can rebuild them, and the blob is still wrapped: the private scalar
// exists in plain form only inside sign_hash.
struct WrappedKey {
  psa_key_type_t type;
  size_t bits;
  psa_key_usage_t usage;
  psa_algorithm_t algorithm;
  psa_key_lifetime_t lifetime;
  uint8_t blob[kWrappedKeyLength];
};

// Recursive, so a call made on the same thread while the lock is held does not deadlock. It is
// created on first use and never destroyed, so it is valid for any caller up to program exit.
std::recursive_mutex& psa_lock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// Wrapped keys by the id handed out at import; created on first use and never destroyed.
std::map<psa_key_id_t, WrappedKey>& wrapped_keys() {
  static auto* keys = new std::map<psa_key_id_t, WrappedKey>;
  return *keys;
}
// Next id to hand out; it only grows, so a destroyed key's id is not given to a later import.
psa_key_id_t next_wrapped_id = kFirstWrappedKeyId;

// Null when `id` is not a wrapped key; callers take that as the cue to forward to the firmware's
// Mbed TLS.
const WrappedKey* find(psa_key_id_t id) {
  auto it = wrapped_keys().find(id);
  return it == wrapped_keys().end() ? nullptr : &it->second;
}

// Only the SHA-256/384/512 hashes of a signature algorithm are mapped; any other hash gives null,
// which sim_psa_sign_message turns into PSA_ERROR_NOT_PERMITTED.
const mbedtls_md_info_t* hash_of(psa_algorithm_t algorithm) {
  switch (PSA_ALG_SIGN_GET_HASH(algorithm)) {
    case PSA_ALG_SHA_256:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    case PSA_ALG_SHA_384:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA384);
    case PSA_ALG_SHA_512:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    default:
      return nullptr;
  }
}

// Signs `hash` with the wrapped key into PSA's raw form: r then s, each as long as the curve.
psa_status_t sign_hash(const WrappedKey& key,
                       const uint8_t* hash,
                       size_t hash_length,
                       uint8_t* signature,
                       size_t signature_size,
                       size_t* signature_length) {
  // Each half of the raw signature is the curve's byte length: 32 for P-256, so the caller must
  // supply at least 64 bytes, or 56 for P-224.
  const size_t half = PSA_BITS_TO_BYTES(key.bits);
  if (signature_size < 2 * half) {
    return PSA_ERROR_BUFFER_TOO_SMALL;
  }
  // The wrap IV is a 16-character string, and the check covers its terminating NUL.
  static_assert(sizeof(SL_SI91X_WRAP_IV) == SL_SI91X_IV_SIZE + 1, "the wrap IV has 16 characters");
  uint8_t d[kWrappedKeyLength];
  if (!sim_nwp::unwrap_with_device_key(key.blob,
                                       sizeof(key.blob),
                                       SL_SI91X_WRAP_IV_CBC_MODE,
                                       reinterpret_cast<const uint8_t*>(SL_SI91X_WRAP_IV),
                                       d)) {
    return PSA_ERROR_HARDWARE_FAILURE;
  }
  // Large enough for a P-256 DER signature: a 2-byte SEQUENCE header plus two INTEGERs of at most
  // 35 bytes each (tag, length, a 32-byte value and a possible leading zero) gives 72.
  uint8_t der[80];
  size_t der_length = 0;
  const sl_status_t status =
      sim_nwp::ecdsa_sign_hash(key.bits == 224 ? SL_SI91X_ECC_SECP224R1 : SL_SI91X_ECC_SECP256R1,
                               d,
                               half,
                               hash,
                               hash_length,
                               der,
                               sizeof(der),
                               &der_length);
  // Done before the status is checked, so the plain scalar is cleared whether or not signing
  // succeeded.
  mbedtls_platform_zeroize(d, sizeof(d));
  if (status != SL_STATUS_OK) {
    return PSA_ERROR_INVALID_ARGUMENT;
  }
  // SEQUENCE { INTEGER r, INTEGER s } to r || s.
  unsigned char* p = der;
  const unsigned char* end = der + der_length;
  size_t length = 0;
  mbedtls_mpi r;
  mbedtls_mpi s;
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&s);
  // The DER integers drop leading zeros. mbedtls_mpi_write_binary pads each one back to `half`
  // bytes, so a short r still fills its whole first half. A value longer than `half` makes the
  // write fail, and that failure is reported as a hardware failure.
  const bool ok = mbedtls_asn1_get_tag(
                      &p, end, &length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) == 0 &&
                  mbedtls_asn1_get_mpi(&p, end, &r) == 0 &&
                  mbedtls_asn1_get_mpi(&p, end, &s) == 0 &&
                  mbedtls_mpi_write_binary(&r, signature, half) == 0 &&
                  mbedtls_mpi_write_binary(&s, signature + half, half) == 0;
  mbedtls_mpi_free(&r);
  mbedtls_mpi_free(&s);
  if (!ok) {
    return PSA_ERROR_HARDWARE_FAILURE;
  }
  *signature_length = 2 * half;
  return PSA_SUCCESS;
}

}  // namespace

// Every entry point takes the same lock, so the firmware's PSA core is never entered by two
// threads at once.
extern "C" psa_status_t sim_psa_crypto_init(void) {
  std::lock_guard<std::recursive_mutex> lock(psa_lock());
  return vyxfw_psa_crypto_init();
}

extern "C" psa_status_t sim_psa_generate_random(uint8_t* output, size_t output_size) {
  std::lock_guard<std::recursive_mutex> lock(psa_lock());
  return vyxfw_psa_generate_random(output, output_size);
}

extern "C" psa_status_t sim_psa_import_key(const psa_key_attributes_t* attributes,
                                           const uint8_t* data,
                                           size_t data_length,
                                           psa_key_id_t* key) {
  std::lock_guard<std::recursive_mutex> lock(psa_lock());
  // Routing is decided by the location alone, before any argument check, so imports to other
  // locations reach the firmware unchanged.
  const psa_key_lifetime_t lifetime = psa_get_key_lifetime(attributes);
  if (PSA_KEY_LIFETIME_GET_LOCATION(lifetime) != kWrappedKeyLocation) {
    return vyxfw_psa_import_key(attributes, data, data_length, key);
  }
  // The driver takes wrapped ECC private keys of the SECP R1 curves it signs with.
  const psa_key_type_t type = psa_get_key_type(attributes);
  const size_t bits = psa_get_key_bits(attributes);
  // Only wrapped imports are checked for null here; the forwarded path above leaves this to the
  // firmware.
  if (key == nullptr || data == nullptr) {
    return PSA_ERROR_INVALID_ARGUMENT;
  }
  // Only volatile SECP R1 key pairs of 224 or 256 bits are taken. A persistent wrapped key,
  // another curve or another size gives PSA_ERROR_NOT_SUPPORTED.
  if (type != PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1) || (bits != 256 && bits != 224) ||
      !PSA_KEY_LIFETIME_IS_VOLATILE(lifetime)) {
    return PSA_ERROR_NOT_SUPPORTED;
  }
  // The data is the wrapped blob itself and is not unwrapped at import, so its length is the only
  // check made on it.
  if (data_length != kWrappedKeyLength) {
    return PSA_ERROR_INVALID_ARGUMENT;
  }
  WrappedKey wrapped{type,
                     bits,
                     psa_get_key_usage_flags(attributes),
                     psa_get_key_algorithm(attributes),
                     lifetime,
                     {}};
  memcpy(wrapped.blob, data, kWrappedKeyLength);
  *key = next_wrapped_id++;
  // Ids start at kFirstWrappedKeyId: the first import gets 0x7FFE0000, the next 0x7FFE0001.
  wrapped_keys()[*key] = wrapped;
  return PSA_SUCCESS;
}

// An id that is not in the map is passed on to the firmware, so a single destroy call serves both
// kinds of key.
extern "C" psa_status_t sim_psa_destroy_key(psa_key_id_t key) {
  std::lock_guard<std::recursive_mutex> lock(psa_lock());
  auto it = wrapped_keys().find(key);
  if (it == wrapped_keys().end()) {
    return vyxfw_psa_destroy_key(key);
  }
  // The blob is wiped before the map entry goes, so the erased node does not keep the wrapped
  // bytes.
  mbedtls_platform_zeroize(it->second.blob, sizeof(it->second.blob));
  wrapped_keys().erase(it);
  return PSA_SUCCESS;
}

// For a wrapped key the attributes are rebuilt from the fields stored at import, with the lifetime
// keeping the wrapped-key location.
extern "C" psa_status_t sim_psa_get_key_attributes(psa_key_id_t key,
                                                   psa_key_attributes_t* attributes) {
  std::lock_guard<std::recursive_mutex> lock(psa_lock());
  const WrappedKey* wrapped = find(key);
  if (wrapped == nullptr) {
    return vyxfw_psa_get_key_attributes(key, attributes);
  }
  *attributes = psa_key_attributes_init();
  psa_set_key_type(attributes, wrapped->type);
  psa_set_key_bits(attributes, wrapped->bits);
  psa_set_key_usage_flags(attributes, wrapped->usage);
  psa_set_key_algorithm(attributes, wrapped->algorithm);
  psa_set_key_lifetime(attributes, wrapped->lifetime);
  return PSA_SUCCESS;
}

extern "C" psa_status_t sim_psa_export_public_key(psa_key_id_t key,
                                                  uint8_t* data,
                                                  size_t data_size,
                                                  size_t* data_length) {
  std::lock_guard<std::recursive_mutex> lock(psa_lock());
  // The driver keeps no public half of a wrapped key, so it cannot export one.
  if (find(key) != nullptr) {
    // The driver keeps no public half of a wrapped key.
    return PSA_ERROR_NOT_SUPPORTED;
  }
  return vyxfw_psa_export_public_key(key, data, data_size, data_length);
}

extern "C" psa_status_t sim_psa_sign_hash(psa_key_id_t key,
                                          psa_algorithm_t alg,
                                          const uint8_t* hash,
                                          size_t hash_length,
                                          uint8_t* signature,
                                          size_t signature_size,
                                          size_t* signature_length) {
  std::lock_guard<std::recursive_mutex> lock(psa_lock());
  const WrappedKey* wrapped = find(key);
  if (wrapped == nullptr) {
    return vyxfw_psa_sign_hash(
        key, alg, hash, hash_length, signature, signature_size, signature_length);
  }
  // The key's usage flags must allow hash signing; sign-message permission alone is not enough
  // here.
  if ((wrapped->usage & PSA_KEY_USAGE_SIGN_HASH) == 0) {
    return PSA_ERROR_NOT_PERMITTED;
  }
  // The algorithm must be ECDSA and exactly the one stored at import, hash included.
  if (!PSA_ALG_IS_ECDSA(alg) || alg != wrapped->algorithm) {
    return PSA_ERROR_NOT_PERMITTED;
  }
  // The hash length is not checked against the algorithm; sim_nwp::ecdsa_sign_hash receives it as
  // given.
  return sign_hash(*wrapped, hash, hash_length, signature, signature_size, signature_length);
}

extern "C" psa_status_t sim_psa_sign_message(psa_key_id_t key,
                                             psa_algorithm_t alg,
                                             const uint8_t* input,
                                             size_t input_length,
                                             uint8_t* signature,
                                             size_t signature_size,
                                             size_t* signature_length) {
  std::lock_guard<std::recursive_mutex> lock(psa_lock());
  const WrappedKey* wrapped = find(key);
  if (wrapped == nullptr) {
    return vyxfw_psa_sign_message(
        key, alg, input, input_length, signature, signature_size, signature_length);
  }
  if ((wrapped->usage & PSA_KEY_USAGE_SIGN_MESSAGE) == 0) {
    return PSA_ERROR_NOT_PERMITTED;
  }
  // Looked up before the checks below so that a missing hash mapping is refused together with a
  // wrong algorithm.
  const mbedtls_md_info_t* md = hash_of(alg);
  if (!PSA_ALG_IS_ECDSA(alg) || alg != wrapped->algorithm || md == nullptr) {
    return PSA_ERROR_NOT_PERMITTED;
  }
  // MBEDTLS_MD_MAX_SIZE holds any of the three digests. Only mbedtls_md_get_size(md) bytes of it,
  // for example 32 for SHA-256, are signed.
  uint8_t hash[MBEDTLS_MD_MAX_SIZE];
  if (mbedtls_md(md, input, input_length, hash) != 0) {
    return PSA_ERROR_HARDWARE_FAILURE;
  }
  return sign_hash(
      *wrapped, hash, mbedtls_md_get_size(md), signature, signature_size, signature_length);
}

extern "C" psa_status_t sim_psa_verify_hash(psa_key_id_t key,
                                            psa_algorithm_t alg,
                                            const uint8_t* hash,
                                            size_t hash_length,
                                            const uint8_t* signature,
                                            size_t signature_length) {
  std::lock_guard<std::recursive_mutex> lock(psa_lock());
  // Verification needs a public key, which a wrapped key does not have here, so it is refused
  // rather than forwarded.
  if (find(key) != nullptr) {
    return PSA_ERROR_NOT_SUPPORTED;
  }
  return vyxfw_psa_verify_hash(key, alg, hash, hash_length, signature, signature_length);
}

// Same rule as sim_psa_verify_hash: wrapped keys are refused and every other key goes to the
// firmware.
extern "C" psa_status_t sim_psa_verify_message(psa_key_id_t key,
                                               psa_algorithm_t alg,
                                               const uint8_t* input,
                                               size_t input_length,
                                               const uint8_t* signature,
                                               size_t signature_length) {
  std::lock_guard<std::recursive_mutex> lock(psa_lock());
  if (find(key) != nullptr) {
    return PSA_ERROR_NOT_SUPPORTED;
  }
  return vyxfw_psa_verify_message(key, alg, input, input_length, signature, signature_length);
}

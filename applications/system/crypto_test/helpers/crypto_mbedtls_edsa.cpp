// crypto_test mbedtls_edsa.
#include "system/crypto_test/helpers/crypto_mbedtls_edsa.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "psa/crypto.h"
#include "qoro_hal/qoro_hal_crypto.h"
#include "system/crypto_test/helpers/crypto_common.h"

namespace {

// A P-256 private key is one 32-byte scalar, and the wrapped blob is given the same size.
constexpr size_t kPrivateKeySize = 32;
// Room for what psa_sign_message writes. For P-256 ECDSA it writes r and s side by side, 64 bytes.
constexpr size_t kSignatureBuffer = 72;
// Volatile persistence in the vendor driver's location of keys wrapped by the network processor.
constexpr psa_key_lifetime_t kWrappedKeyLifetime = 0x00000100;

// Prints a green success or red failure line for `what`. It returns true only on PSA_SUCCESS, so
// each stage can break out of the sequence on false.
bool step(const char* what, psa_status_t status) {
  if (status == PSA_SUCCESS) {
    printf("\033[32m%s success\033[0m\r\n", what);
    return true;
  }
  printf("\033[31m%s failed: %ld\033[0m\r\n", what, (long)status);
  return false;
}

// These attributes are shared by the plain and the wrapped import: a 256-bit secp256r1 key pair
// for ECDSA with SHA-256 that may sign and verify messages. Only the lifetime differs between the
// two.
psa_key_attributes_t key_pair_attributes(psa_key_lifetime_t lifetime) {
  psa_key_attributes_t attributes = psa_key_attributes_init();
  psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
  psa_set_key_bits(&attributes, 256);
  psa_set_key_algorithm(&attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
  psa_set_key_usage_flags(&attributes, PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE);
  psa_set_key_lifetime(&attributes, lifetime);
  return attributes;
}

}  // namespace

void crypto_mbedtls_edsa_test(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  (void)context;
  // Key ids start at 0, so the cleanup below destroys only the keys that were actually imported; a
  // failed psa_crypto_init leaves all three at 0.
  psa_key_id_t plain = 0;
  psa_key_id_t wrapped = 0;
  psa_key_id_t pub = 0;
  // An uncompressed P-256 point: one prefix byte followed by two 32-byte coordinates.
  uint8_t public_key[65] = {};
  size_t public_length = 0;
  // A single-pass loop: any failed step breaks straight to the cleanup after it.
  do {
    if (!step("PSA crypto init", psa_crypto_init())) {
      break;
    }
    psa_key_attributes_t attributes = key_pair_attributes(PSA_KEY_LIFETIME_VOLATILE);
    if (!step("Import private key",
              psa_import_key(&attributes, crypto_vector_p256_private, kPrivateKeySize, &plain))) {
      break;
    }
    if (!step("Export public key",
              psa_export_public_key(plain, public_key, sizeof(public_key), &public_length))) {
      break;
    }
    crypto_common_print_buffer_hex("Public Key: ", public_key, public_length);
    // A match needs both the length and the bytes of the known public key. A mismatch is passed
    // through step with an error status, so it prints and stops like any other failure.
    const bool same = public_length == sizeof(crypto_vector_p256_public) &&
                      memcmp(public_key, crypto_vector_p256_public, public_length) == 0;
    if (!step("Public key matches the expected one",
              same ? PSA_SUCCESS : PSA_ERROR_INVALID_SIGNATURE)) {
      break;
    }
    uint8_t blob[kPrivateKeySize] = {};
    // The same private key, wrapped by the HAL, is imported under the wrapped-key lifetime. The
    // signature therefore comes from the wrapped copy.
    qoro_hal_crypto_wrap_key(kPrivateKeySize, crypto_vector_p256_private, blob);
    crypto_common_print_buffer_hex("Wrapped Key: ", blob, sizeof(blob));
    attributes = key_pair_attributes(kWrappedKeyLifetime);
    if (!step("Import wrapped private key",
              psa_import_key(&attributes, blob, sizeof(blob), &wrapped))) {
      break;
    }
    uint8_t signature[kSignatureBuffer] = {};
    size_t signature_length = 0;
    if (!step("Sign message with wrapped key",
              psa_sign_message(wrapped,
                               PSA_ALG_ECDSA(PSA_ALG_SHA_256),
                               crypto_vector_message,
                               sizeof(crypto_vector_message),
                               signature,
                               sizeof(signature),
                               &signature_length))) {
      break;
    }
    crypto_common_print_buffer_hex("Signature: ", signature, signature_length);
    // Verification uses a public-only key built from the bytes exported from the plain key. A pass
    // therefore shows that the wrapped key signs as the plain one does.
    psa_key_attributes_t public_attributes = psa_key_attributes_init();
    psa_set_key_type(&public_attributes, PSA_KEY_TYPE_ECC_PUBLIC_KEY(PSA_ECC_FAMILY_SECP_R1));
    psa_set_key_bits(&public_attributes, 256);
    psa_set_key_algorithm(&public_attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
    psa_set_key_usage_flags(&public_attributes, PSA_KEY_USAGE_VERIFY_MESSAGE);
    if (!step("Import public key",
              psa_import_key(&public_attributes, public_key, public_length, &pub))) {
      break;
    }
    step("Verify signature with public key",
         psa_verify_message(pub,
                            PSA_ALG_ECDSA(PSA_ALG_SHA_256),
                            crypto_vector_message,
                            sizeof(crypto_vector_message),
                            signature,
                            signature_length));
  } while (false);
  // Reached after any break. Ids still at 0 were never imported and are skipped.
  for (psa_key_id_t key : {plain, wrapped, pub}) {
    if (key != 0) {
      psa_destroy_key(key);
    }
  }
  printf("Crypto MbedTLS ECDSA done\r\n");
}

// crypto_test ecdsa.
#include "system/crypto_test/helpers/crypto_ecdsa.h"

#include <stdio.h>
#include <string.h>

#include "qoro_hal/qoro_hal_crypto.h"
#include "system/crypto_test/helpers/crypto_common.h"

namespace {

// The buffer matches the 72-byte DER reference signature. `length` starts at this capacity.
constexpr size_t kSignatureBuffer = 72;
// The wrapped key buffer is as large as the largest private key, P-256's 32 bytes.
constexpr size_t kWrappedKeySize = 32;

struct Curve {
  const char* plain_header;
  const char* wrapped_header;
  const uint8_t* private_key;
  size_t private_size;
  const uint8_t* public_key;
  size_t public_size;
};

// The public key sizes are uncompressed points: 1 + 2 × 32 = 65 for P-256 and 1 + 2 × 28 = 57 for
// P-224.
const Curve kCurves[] = {
    {"\033[33mECDSA SECP256R1 key wrap off test\033[0m\r\n",
     "\033[33mECDSA SECP256R1 key wrap on test\033[0m\r\n",
     crypto_vector_p256_private,
     32,
     crypto_vector_p256_public,
     65},
    {"\033[33mECDSA SECP224R1 key wrap off test\033[0m\r\n",
     "\033[33mECDSA SECP224R1 key wrap on test\033[0m\r\n",
     crypto_vector_p224_private,
     28,
     crypto_vector_p224_public,
     57},
};

// Every curve and key form is signed and verified once with each of these three hashes.
const QoroHalCryptoEcdsaMode kHashes[] = {
    QoroHalCryptoEcdsaModeSha256,
    QoroHalCryptoEcdsaModeSha384,
    QoroHalCryptoEcdsaModeSha512,
};

// Uses a fresh verify context on each call. Message and signature lengths are narrowed to uint16_t
// for the HAL.
bool verify(const Curve& curve,
            QoroHalCryptoEcdsaMode mode,
            const uint8_t* message,
            size_t message_length,
            const uint8_t* signature,
            size_t signature_length) {
  QoroHalCryptoEcdsa* ecdsa =
      qoro_hal_crypto_ecdsa_verify_init(mode, curve.public_key, curve.public_size);
  const bool ok = qoro_hal_crypto_ecdsa_verify(ecdsa,
                                               message,
                                               static_cast<uint16_t>(message_length),
                                               signature,
                                               static_cast<uint16_t>(signature_length));
  qoro_hal_crypto_ecdsa_deinit(ecdsa);
  return ok;
}

// Signs the test message with `key` and verifies the signature with the curve's public key.
bool sign_and_verify(const Curve& curve,
                     QoroHalCryptoEcdsaMode mode,
                     const uint8_t* key,
                     QoroHalCryptoWrappingMode wrapping) {
  // `length` goes in as the buffer's capacity and is used afterwards as the signature's length.
  uint8_t signature[kSignatureBuffer] = {};
  size_t length = sizeof(signature);
  QoroHalCryptoEcdsa* ecdsa =
      qoro_hal_crypto_ecdsa_sign_init(mode, key, curve.private_size, wrapping);
  bool ok = qoro_hal_crypto_ecdsa_sign(
      ecdsa, crypto_vector_message, sizeof(crypto_vector_message), signature, &length);
  qoro_hal_crypto_ecdsa_deinit(ecdsa);
  // After a failed signing, the length printed is 0, so no signature bytes appear.
  crypto_common_print_buffer_hex("Signature =\t", signature, ok ? length : 0);
  // Verification runs only after signing succeeded, and always with the plain public key. A pass
  // with a wrapped key therefore shows it signed as the plain private key would.
  return ok &&
         verify(
             curve, mode, crypto_vector_message, sizeof(crypto_vector_message), signature, length);
}

// Picks one of three line forms. A plain P-256 success puts the line end before the colour reset;
// the others reset first and start with a space.
void print_verdict(bool ok, bool plain_p256) {
  if (!ok) {
    printf("\033[31m ECDSA mode failed\033[0m\r\n");
  } else if (plain_p256) {
    printf("\033[32mECDSA mode success\r\n\033[0m");
  } else {
    printf("\033[32m ECDSA mode success\033[0m\r\n");
  }
}

}  // namespace

void crypto_ecdsa_test(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  (void)context;
  // Checks the verify path alone against the published signature of "sample". strlen leaves the
  // terminating NUL out of the message.
  const bool reference = verify(kCurves[0],
                                QoroHalCryptoEcdsaModeSha256,
                                reinterpret_cast<const uint8_t*>(crypto_vector_rfc6979_message),
                                strlen(crypto_vector_rfc6979_message),
                                crypto_vector_rfc6979_p256_sha256_der,
                                sizeof(crypto_vector_rfc6979_p256_sha256_der));
  printf(reference ? "\033[32m ECDSA signature_test success\033[0m\r\n"
                   : "\033[31m ECDSA signature_test failed\033[0m\r\n");
  for (const Curve& curve : kCurves) {
    // A 32-byte private key marks P-256. It only selects the verdict line form.
    const bool p256 = curve.private_size == 32;
    printf("%s", curve.plain_header);
    for (QoroHalCryptoEcdsaMode mode : kHashes) {
      print_verdict(sign_and_verify(curve, mode, curve.private_key, QoroHalCryptoWrappingModeOff),
                    p256);
    }
    uint8_t wrapped[kWrappedKeySize] = {};
    // Wraps the private key at the curve's own size. sign_init later receives the wrapped buffer
    // with that same size.
    qoro_hal_crypto_wrap_key(static_cast<uint32_t>(curve.private_size), curve.private_key, wrapped);
    printf("%s", curve.wrapped_header);
    for (QoroHalCryptoEcdsaMode mode : kHashes) {
      print_verdict(sign_and_verify(curve, mode, wrapped, QoroHalCryptoWrappingModeOn), false);
    }
  }
  printf("Crypto ECDSA done\r\n");
}

// crypto_test aes: known answers from NIST SP 800-38A, then round trips of the test message with
// the key plain, then decryption with the key wrapped by the network processor.
#include "system/crypto_test/helpers/crypto_aes.h"

#include <stdio.h>
#include <string.h>

#include <iterator>

#include "qoro_hal/qoro_hal_crypto.h"
#include "system/crypto_test/helpers/crypto_common.h"

namespace {

struct Mode {
  QoroHalCryptoAesMode mode;
  const char* name;
  const uint8_t* iv;  // SP 800-38A's IV or initial counter; none for ECB
};

// The order ECB, CTR, CBC is also the index into KeySize::expected, so reordering this table
// breaks the known-answer checks.
const Mode kModes[] = {
    {QoroHalCryptoAesModeECB, "ECB", nullptr},
    {QoroHalCryptoAesModeCTR, "CTR", crypto_vector_sp800_38a_counter},
    {QoroHalCryptoAesModeCBC, "CBC", crypto_vector_sp800_38a_iv},
};

struct KeySize {
  size_t size;
  const char* header;
  const uint8_t* key;
  // SP 800-38A's ciphertext of the plaintext's first two blocks, per mode (ECB, CTR, CBC).
  uint8_t expected[3][32];
};

// There is one entry per key size, each with the SP 800-38A key of that size. Each `expected` row
// is indexed by the mode's position in kModes.
const KeySize kKeySizes[] = {
    {16,
     "\r\n\r\nCrypto AES 128 bit key\r\n",
     crypto_vector_sp800_38a_key128,
     {{0x3a, 0xd7, 0x7b, 0xb4, 0x0d, 0x7a, 0x36, 0x60, 0xa8, 0x9e, 0xca,
       0xf3, 0x24, 0x66, 0xef, 0x97, 0xf5, 0xd3, 0xd5, 0x85, 0x03, 0xb9,
       0x69, 0x9d, 0xe7, 0x85, 0x89, 0x5a, 0x96, 0xfd, 0xba, 0xaf},
      {0x87, 0x4d, 0x61, 0x91, 0xb6, 0x20, 0xe3, 0x26, 0x1b, 0xef, 0x68,
       0x64, 0x99, 0x0d, 0xb6, 0xce, 0x98, 0x06, 0xf6, 0x6b, 0x79, 0x70,
       0xfd, 0xff, 0x86, 0x17, 0x18, 0x7b, 0xb9, 0xff, 0xfd, 0xff},
      {0x76, 0x49, 0xab, 0xac, 0x81, 0x19, 0xb2, 0x46, 0xce, 0xe9, 0x8e,
       0x9b, 0x12, 0xe9, 0x19, 0x7d, 0x50, 0x86, 0xcb, 0x9b, 0x50, 0x72,
       0x19, 0xee, 0x95, 0xdb, 0x11, 0x3a, 0x91, 0x76, 0x78, 0xb2}}},
    {24,
     "\r\n\r\nCrypto AES 192 bit key\r\n",
     crypto_vector_sp800_38a_key192,
     {{0xbd, 0x33, 0x4f, 0x1d, 0x6e, 0x45, 0xf2, 0x5f, 0xf7, 0x12, 0xa2,
       0x14, 0x57, 0x1f, 0xa5, 0xcc, 0x97, 0x41, 0x04, 0x84, 0x6d, 0x0a,
       0xd3, 0xad, 0x77, 0x34, 0xec, 0xb3, 0xec, 0xee, 0x4e, 0xef},
      {0x1a, 0xbc, 0x93, 0x24, 0x17, 0x52, 0x1c, 0xa2, 0x4f, 0x2b, 0x04,
       0x59, 0xfe, 0x7e, 0x6e, 0x0b, 0x09, 0x03, 0x39, 0xec, 0x0a, 0xa6,
       0xfa, 0xef, 0xd5, 0xcc, 0xc2, 0xc6, 0xf4, 0xce, 0x8e, 0x94},
      {0x4f, 0x02, 0x1d, 0xb2, 0x43, 0xbc, 0x63, 0x3d, 0x71, 0x78, 0x18,
       0x3a, 0x9f, 0xa0, 0x71, 0xe8, 0xb4, 0xd9, 0xad, 0xa9, 0xad, 0x7d,
       0xed, 0xf4, 0xe5, 0xe7, 0x38, 0x76, 0x3f, 0x69, 0x14, 0x5a}}},
    {32,
     "\r\n\r\nCrypto AES 256 bit key\r\n",
     crypto_vector_sp800_38a_key256,
     {{0xf3, 0xee, 0xd1, 0xbd, 0xb5, 0xd2, 0xa0, 0x3c, 0x06, 0x4b, 0x5a,
       0x7e, 0x3d, 0xb1, 0x81, 0xf8, 0x59, 0x1c, 0xcb, 0x10, 0xd4, 0x10,
       0xed, 0x26, 0xdc, 0x5b, 0xa7, 0x4a, 0x31, 0x36, 0x28, 0x70},
      {0x60, 0x1e, 0xc3, 0x13, 0x77, 0x57, 0x89, 0xa5, 0xb7, 0xa7, 0xf5,
       0x04, 0xbb, 0xf3, 0xd2, 0x28, 0xf4, 0x43, 0xe3, 0xca, 0x4d, 0x62,
       0xb5, 0x9a, 0xca, 0x84, 0xe9, 0x90, 0xca, 0xca, 0xf5, 0xc5},
      {0xf5, 0x8c, 0x4c, 0x04, 0xd6, 0xe5, 0xf1, 0xba, 0x77, 0x9e, 0xab,
       0xfb, 0x5f, 0x7b, 0xfb, 0xd6, 0x9c, 0xfc, 0x4e, 0x96, 0x7e, 0xdb,
       0x80, 0x8d, 0x67, 0x9f, 0x77, 0x7b, 0xc6, 0x70, 0x2c, 0x7d}}},
};

// Encrypts `input` with `encrypt_key` and decrypts the result with `decrypt_key`; prints the
// message, the ciphertext and the decryption. True when the ciphertext is `expected` (if given)
// and the decryption is the message.
bool round_trip(QoroHalCryptoAes* encrypt_key,
                QoroHalCryptoAes* decrypt_key,
                const uint8_t* iv,
                const uint8_t* input,
                const uint8_t* expected) {
  // Both buffers are 32 bytes, exactly two AES blocks, so each input must be 32 bytes and ECB and
  // CBC need no padding.
  uint8_t cipher[32] = {};
  uint8_t plain[32] = {};
  const size_t n = sizeof(cipher);
  // Decryption runs only if encryption succeeded. The buffers are printed either way, so after a
  // failure they show zeros.
  bool ok = qoro_hal_crypto_aes_encrypt(encrypt_key, iv, input, n, cipher) &&
            qoro_hal_crypto_aes_decrypt(decrypt_key, iv, cipher, n, plain);
  crypto_common_print_buffer_char("msg =\t\t", input, n);
  crypto_common_print_buffer_hex("msg =\t\t", input, n);
  crypto_common_print_buffer_hex("msg ecrypt =\t", cipher, n);
  crypto_common_print_buffer_char("msg decrypt= \t", plain, n);
  // The decryption is always compared with the input. The ciphertext is compared only when a
  // published answer was given.
  ok = ok && memcmp(plain, input, n) == 0;
  return ok && (expected == nullptr || memcmp(cipher, expected, n) == 0);
}

}  // namespace

// For each key size and mode, one plain-key context serves both directions: first for the
// published vector, then for the test message. After that, each mode is repeated with a wrapped
// copy of the same key.
void crypto_aes_test(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  (void)context;
  for (const KeySize& k : kKeySizes) {
    printf("%s", k.header);
    // 48 bytes holds the longest tag, "CBC wrapped key", or "ECB SP 800-38A" with room to spare.
    char tag[48];
    for (size_t m = 0; m < std::size(kModes); m++) {
      QoroHalCryptoAes* aes =
          qoro_hal_crypto_aes_init(kModes[m].mode, k.key, k.size, QoroHalCryptoWrappingModeOff);
      snprintf(tag, sizeof(tag), "%s SP 800-38A", kModes[m].name);
      crypto_common_print_aes_verdict(
          tag,
          round_trip(aes, aes, kModes[m].iv, crypto_vector_sp800_38a_plaintext, k.expected[m]));
      crypto_common_print_aes_verdict(
          kModes[m].name, round_trip(aes, aes, kModes[m].iv, crypto_vector_message, nullptr));
      qoro_hal_crypto_aes_deinit(aes);
    }
    // The key wrapped: what it encrypted plain, it decrypts wrapped.
    uint8_t wrapped[32] = {};
    // The wrapped key is written into a 32-byte buffer and later given to aes_init with the plain
    // key's size, k.size.
    qoro_hal_crypto_wrap_key(static_cast<uint32_t>(k.size), k.key, wrapped);
    for (const Mode& mode : kModes) {
      // Encryption uses the plain key and decryption the wrapped one. The check passes only if the
      // wrapped key decrypts what the plain key encrypted.
      QoroHalCryptoAes* plain_key =
          qoro_hal_crypto_aes_init(mode.mode, k.key, k.size, QoroHalCryptoWrappingModeOff);
      QoroHalCryptoAes* wrapped_key =
          qoro_hal_crypto_aes_init(mode.mode, wrapped, k.size, QoroHalCryptoWrappingModeOn);
      snprintf(tag, sizeof(tag), "%s wrapped key", mode.name);
      crypto_common_print_aes_verdict(
          tag, round_trip(plain_key, wrapped_key, mode.iv, crypto_vector_message, nullptr));
      // Both contexts are released on every pass, so none outlive their mode.
      qoro_hal_crypto_aes_deinit(wrapped_key);
      qoro_hal_crypto_aes_deinit(plain_key);
    }
  }
  printf("Crypto AES Encryption done\r\n");
}

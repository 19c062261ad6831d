// crypto_test hmac: the "larger than block-size key" cases of RFC 2202 (SHA-1: an 80-byte key) and
// RFC 4231 (SHA-2: a 131-byte key), so the keys are hashed first, with the key plain and wrapped.
#include "system/crypto_test/helpers/crypto_hmac.h"

#include <stdio.h>
#include <string.h>

#include "qoro_hal/qoro_hal_crypto.h"
#include "system/crypto_test/helpers/crypto_common.h"

namespace {

// Every case signs this one message. kMessageLength drops the terminating zero that sizeof counts,
// so the digest covers only the text.
constexpr char kMessage[] = "Test Using Larger Than Block-Size Key - Hash Key First";
constexpr size_t kMessageLength = sizeof(kMessage) - 1;  // 54 bytes
// This is the longest key of any case. The shared key buffer is this long, and the 80-byte SHA-1
// case uses only its first 80 bytes.
constexpr size_t kLongestKey = 131;
// Every key byte has this one value, so a buffer filled once serves every key length.
constexpr uint8_t kKeyByte = 0xAA;
// Room for the network processor's framing and padding of a wrapped HMAC key.
constexpr size_t kWrappedRoom = kLongestKey + 32;

// One test vector: the HAL mode, the label printed with the verdict, how many key bytes to use,
// and the expected digest. Only the first digest_size bytes of the digest are compared.
struct Case {
  QoroHalCryptoHmacShaMode mode;
  const char* tag;
  size_t key_size;
  size_t digest_size;
  uint8_t expected[64];
};

const Case kCases[] = {
    {QoroHalCryptoHmacShaModeSha1, "HMAC_SHA1", 80, 20, {0xaa, 0x4a, 0xe5, 0xe1, 0x52, 0x72, 0xd0,
                                                         0x0e, 0x95, 0x70, 0x56, 0x37, 0xce, 0x8a,
                                                         0x3b, 0x55, 0xed, 0x40, 0x21, 0x12}},
    {QoroHalCryptoHmacShaModeSha256, "HMAC_SHA256", 131, 32, {0x60, 0xe4, 0x31, 0x59, 0x1e, 0xe0,
                                                              0xb6, 0x7f, 0x0d, 0x8a, 0x26, 0xaa,
                                                              0xcb, 0xf5, 0xb7, 0x7f, 0x8e, 0x0b,
                                                              0xc6, 0x21, 0x37, 0x28, 0xc5, 0x14,
                                                              0x05, 0x46, 0x04, 0x0f, 0x0e, 0xe3,
                                                              0x7f, 0x54}},
    {QoroHalCryptoHmacShaModeSha384,
     "HMAC_SHA384",
     131,
     48,
     {0x4e, 0xce, 0x08, 0x44, 0x85, 0x81, 0x3e, 0x90, 0x88, 0xd2, 0xc6, 0x3a,
      0x04, 0x1b, 0xc5, 0xb4, 0x4f, 0x9e, 0xf1, 0x01, 0x2a, 0x2b, 0x58, 0x8f,
      0x3c, 0xd1, 0x1f, 0x05, 0x03, 0x3a, 0xc4, 0xc6, 0x0c, 0x2e, 0xf6, 0xab,
      0x40, 0x30, 0xfe, 0x82, 0x96, 0x24, 0x8d, 0xf1, 0x63, 0xf4, 0x49, 0x52}},
    {QoroHalCryptoHmacShaModeSha512,
     "HMAC_SHA512",
     131,
     64,
     {0x80, 0xb2, 0x42, 0x63, 0xc7, 0xc1, 0xa3, 0xeb, 0xb7, 0x14, 0x93, 0xc1, 0xdd,
      0x7b, 0xe8, 0xb4, 0x9b, 0x46, 0xd1, 0xf4, 0x1b, 0x4a, 0xee, 0xc1, 0x12, 0x1b,
      0x01, 0x37, 0x83, 0xf8, 0xf3, 0x52, 0x6b, 0x56, 0xd0, 0x37, 0xe0, 0x5f, 0x25,
      0x98, 0xbd, 0x0f, 0xd2, 0x21, 0x5d, 0x6a, 0x1e, 0x52, 0x95, 0xe6, 0x4f, 0x73,
      0xf6, 0x3f, 0x0a, 0xec, 0x8b, 0x91, 0x5a, 0x98, 0x5d, 0x78, 0x65, 0x98}},
};

bool digest_and_compare(const Case& c,
                        const uint8_t* key,
                        size_t key_size,
                        QoroHalCryptoWrappingMode wrapping) {
  uint8_t digest[64] = {};
  // Each call gets a fresh context. The key is taken as plain bytes or as a wrapped blob,
  // according to `wrapping`.
  QoroHalCryptoHmac* hmac = qoro_hal_crypto_hmac_init(c.mode, key, key_size, wrapping);
  const bool ok = qoro_hal_crypto_hmac_digest(
      hmac, reinterpret_cast<const uint8_t*>(kMessage), kMessageLength, digest, c.digest_size);
  // The context is released before printing and comparing, whatever the digest call returned.
  qoro_hal_crypto_hmac_deinit(hmac);
  crypto_common_print_buffer_char(
      "Message =\t", reinterpret_cast<const uint8_t*>(kMessage), kMessageLength);
  crypto_common_print_buffer_hex("Digest =\t", digest, c.digest_size);
  crypto_common_print_buffer_hex("Expected =\t", c.expected, c.digest_size);
  // Passes only when the digest call reported success and the first digest_size bytes match. For
  // SHA-1 that is 20 bytes, though `digest` has room for 64.
  return ok && memcmp(digest, c.expected, c.digest_size) == 0;
}

}  // namespace

void crypto_hmac_test(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  (void)context;
  uint8_t key[kLongestKey];
  memset(key, kKeyByte, sizeof(key));
  // Each case runs twice, first with the plain key and then with the same key bytes wrapped by the
  // HAL. Each run prints its own verdict line.
  for (const Case& c : kCases) {
    crypto_common_print_verdict(
        c.tag, digest_and_compare(c, key, c.key_size, QoroHalCryptoWrappingModeOff));
    // Zeroed for each case. wrapped_size stays 0 unless the wrap call sets it.
    uint8_t wrapped[kWrappedRoom] = {};
    uint32_t wrapped_size = 0;
    qoro_hal_crypto_hmac_wrap_key(
        static_cast<uint32_t>(c.key_size), key, c.mode, wrapped, &wrapped_size);
    printf("Wrapped key size = %d\r\n", static_cast<int>(wrapped_size));
    // The wrapped blob and its reported size take the key's place. The expected digest is the same
    // as for the plain key.
    crypto_common_print_verdict(
        c.tag, digest_and_compare(c, wrapped, wrapped_size, QoroHalCryptoWrappingModeOn));
  }
  printf("Crypto HMAC done\r\n");
}

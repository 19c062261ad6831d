// The crypto engine over the simulated accelerator: published answers, key wrapping, the checks
// that are misuse, and failures of the network processor.
#include "qoro_hal/qoro_hal_crypto.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "qoro/core/log.h"
#include "sim_nwp.h"
#include "tests/harness/qoro_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns a hex string into bytes two digits at a time. The i + 1 bound drops a trailing odd digit,
// and std::stoul throws on any pair that is not hex.
Bytes hex(const std::string& text) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// RFC 6979 A.2.5: the P-256 key pair.
const Bytes kP256Private = hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
const Bytes kP256Public = hex(
    "0460FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB67903FE1008B8BC99A41AE9E956"
    "28BC64F2F1B20C2D7E9F5177A3C294D4462299");
// RFC 6979 A.2.4: the P-224 key pair.
const Bytes kP224Private = hex("F220266E1105BFE3083E03EC7A3A654651F45E37167E88600BF257C1");
const Bytes kP224Public = hex(
    "0400CF08DA5AD719E42707FA431292DEA11244D64FC51610D94B130D6CEEAB6F3DEBE455E3DBF85416F7030CBD94"
    "F34F2D6F232C69F3C1385A");

// Each test starts from a freshly booted simulated network processor, and it stops at once if that
// boot does not return SL_STATUS_OK.
class QoroHalCrypto : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sim_nwp_boot_for_test(), SL_STATUS_OK); }
};

// Encrypts or decrypts `input` with a handle on `key`; `key_size` is the key's length (for a
// wrapped key, the length of the key it holds).
Bytes aes(QoroHalCryptoAesMode mode,
          const Bytes& key,
          size_t key_size,
          QoroHalCryptoWrappingMode wrapping,
          const Bytes& iv,
          const Bytes& input,
          bool encrypt,
          bool* ok = nullptr) {
  // The output is sized to the input because every mode used here keeps the length. It is returned
  // even when the operation reports failure, so callers that care about failure must pass ok.
  Bytes output(input.size());
  qoro_test_run([&] {
    // key_size is passed apart from the key bytes because a wrapped blob is longer than the key it
    // holds, for example a 32-byte blob for a 24-byte key.
    QoroHalCryptoAes* handle = qoro_hal_crypto_aes_init(mode, key.data(), key_size, wrapping);
    // An empty IV becomes nullptr, which is how the ECB cases run. For CBC, a nullptr IV is one of
    // the checked crashes below.
    const uint8_t* v = iv.empty() ? nullptr : iv.data();
    const bool result =
        encrypt ? qoro_hal_crypto_aes_encrypt(handle, v, input.data(), input.size(), output.data())
                : qoro_hal_crypto_aes_decrypt(handle, v, input.data(), input.size(), output.data());
    // ok is optional, and callers that only compare the bytes leave it null.
    if (ok != nullptr) {
      *ok = result;
    }
    // The handle is released inside the same run whatever the result, so a failed operation does
    // not leak it.
    qoro_hal_crypto_aes_deinit(handle);
  });
  return output;
}

// NIST SP 800-38A, F.1.1, F.2.1, F.5.1 (AES-128) and F.2.5 (CBC-AES256): two blocks each.
TEST_F(QoroHalCrypto, AesMatchesSp800_38a) {
  const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const Bytes key128 = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes key256 = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  const Bytes counter = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  struct Case {
    const char* name;
    QoroHalCryptoAesMode mode;
    // The key is held by reference. key128 and key256 are locals of the test and outlive every use
    // of the cases array.
    const Bytes& key;
    Bytes iv;
    Bytes cipher;
  };
  const Case cases[] = {
      {"ECB-AES128",
       QoroHalCryptoAesModeECB,
       key128,
       {},
       hex("3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf")},
      {"CBC-AES128",
       QoroHalCryptoAesModeCBC,
       key128,
       iv,
       hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2")},
      {"CTR-AES128",
       QoroHalCryptoAesModeCTR,
       key128,
       counter,
       hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff")},
      {"CBC-AES256",
       QoroHalCryptoAesModeCBC,
       key256,
       iv,
       hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QoroHalCryptoWrappingMode off = QoroHalCryptoWrappingModeOff;
    // Each case is checked in both directions: encrypting the plain text must give the published
    // cipher, and decrypting that cipher must give the plain text back.
    EXPECT_EQ(aes(c.mode, c.key, c.key.size(), off, c.iv, plain, true), c.cipher);
    EXPECT_EQ(aes(c.mode, c.key, c.key.size(), off, c.iv, c.cipher, false), plain);
  }
}

TEST_F(QoroHalCrypto, WrappedKeysWorkOnlyOnTheChipThatWrappedThem) {
  const Bytes key192 = hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
  const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain(64, 0x42);
  // 32 bytes is the 24-byte key rounded up to two 16-byte blocks.
  Bytes wrapped(32);
  qoro_test_run([&] { qoro_hal_crypto_wrap_key(24, key192.data(), wrapped.data()); });
  // The blob (the key rounded up to whole blocks) hides the key.
  EXPECT_EQ(std::search(wrapped.begin(), wrapped.end(), key192.begin(), key192.begin() + 8),
            wrapped.end());
  const QoroHalCryptoWrappingMode on = QoroHalCryptoWrappingModeOn;
  // The reference cipher is made with the plain key, so the decrypt with the blob on the next line
  // shows that the blob carries the same key.
  const Bytes cipher =
      aes(QoroHalCryptoAesModeCBC, key192, 24, QoroHalCryptoWrappingModeOff, iv, plain, true);
  EXPECT_EQ(aes(QoroHalCryptoAesModeCBC, wrapped, 24, on, iv, cipher, false), plain);
  // Another chip has another device key: the same blob is of no use there.
  char dir[] = "/tmp/vyxel-crypto-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  sim_nwp_set_state_dir(dir);
  // The second boot, after the switch to the new empty directory, is what brings up the other
  // chip.
  ASSERT_EQ(sim_nwp_boot_for_test(), SL_STATUS_OK);
  EXPECT_NE(aes(QoroHalCryptoAesModeCBC, wrapped, 24, on, iv, cipher, false), plain);
  // With the state directory reset and the temporary one deleted, the first blob decrypts
  // correctly again. This shows that the default chip's key was not lost.
  sim_nwp_set_state_dir(nullptr);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(aes(QoroHalCryptoAesModeCBC, wrapped, 24, on, iv, cipher, false), plain);
}

TEST_F(QoroHalCrypto, ShaAndHmacMatchPublishedValues) {
  // FIPS 180's two-block message.
  const std::string message =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmno"
      "pq"
      "rsmnopqrstnopqrstu";
  struct ShaCase {
    QoroHalCryptoShaMode mode;
    Bytes digest;
  };
  const ShaCase sha_cases[] = {
      {QoroHalCryptoShaModeSha1, hex("a49b2446a02c645bf419f995b67091253a04a259")},
      {QoroHalCryptoShaModeSha244, hex("c97ca9a559850ce97a04a96def6d99a9e0e0e2ab14e6b8df265fc0b3")},
      {QoroHalCryptoShaModeSha256,
       hex("cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1")},
  };
  for (const ShaCase& c : sha_cases) {
    // The mode is traced by its integer value.
    SCOPED_TRACE(static_cast<int>(c.mode));
    // The buffer is exactly as long as the published digest. The death test below shows that a
    // 32-byte buffer is refused both for a mode with a shorter digest and for one with a longer
    // digest.
    Bytes digest(c.digest.size());
    bool ok = false;
    qoro_test_run([&] {
      ok = qoro_hal_crypto_sha(c.mode,
                               reinterpret_cast<const uint8_t*>(message.data()),
                               message.size(),
                               digest.data(),
                               digest.size());
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(digest, c.digest);
  }
  // RFC 4231 test case 6: a key longer than the block is hashed first; wrapped, the network
  // processor pads it and still computes the same HMAC.
  const Bytes key(131, 0xAA);
  const std::string data = "Test Using Larger Than Block-Size Key - Hash Key First";
  const Bytes expected = hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  Bytes plain_digest(32);
  Bytes wrapped_digest(32);
  uint32_t wrapped_size = 0;
  qoro_test_run([&] {
    QoroHalCryptoHmac* hmac = qoro_hal_crypto_hmac_init(
        QoroHalCryptoHmacShaModeSha256, key.data(), key.size(), QoroHalCryptoWrappingModeOff);
    EXPECT_TRUE(qoro_hal_crypto_hmac_digest(
        hmac, reinterpret_cast<const uint8_t*>(data.data()), data.size(), plain_digest.data(), 32));
    qoro_hal_crypto_hmac_deinit(hmac);
    // The checks after the run require the blob size to be a multiple of 16 above 131, so at least
    // 144 bytes, which the zeroed 160-byte buffer leaves room for.
    uint8_t wrapped[160] = {};
    qoro_hal_crypto_hmac_wrap_key(
        key.size(), key.data(), QoroHalCryptoHmacShaModeSha256, wrapped, &wrapped_size);
    // The wrapped blob is given with the size the wrap call reported, not the key's 131 bytes.
    hmac = qoro_hal_crypto_hmac_init(
        QoroHalCryptoHmacShaModeSha256, wrapped, wrapped_size, QoroHalCryptoWrappingModeOn);
    EXPECT_TRUE(qoro_hal_crypto_hmac_digest(hmac,
                                            reinterpret_cast<const uint8_t*>(data.data()),
                                            data.size(),
                                            wrapped_digest.data(),
                                            32));
    qoro_hal_crypto_hmac_deinit(hmac);
  });
  EXPECT_EQ(plain_digest, expected);
  EXPECT_EQ(wrapped_digest, expected);
  EXPECT_EQ(wrapped_size % 16, 0U);
  EXPECT_GT(wrapped_size, key.size());
}

// Signs with the private key (plain or wrapped) and verifies with the public key.
struct EcdsaResult {
  // All fields default to failing values: signed_ok and verified start false and tampered_verified
  // starts true. A run that never reaches a call therefore still fails the test.
  bool signed_ok = false;
  size_t length = 0;
  bool verified = false;
  bool tampered_verified = true;
};

EcdsaResult sign_and_verify(const Bytes& private_key,
                            const Bytes& public_key,
                            QoroHalCryptoEcdsaMode mode,
                            QoroHalCryptoWrappingMode wrapping) {
  EcdsaResult result;
  qoro_test_run([&] {
    // A plain key is used as given. With wrapping on, the key is replaced by a 32-byte blob, which
    // holds both the 28-byte and the 32-byte private keys once they are rounded up to 16-byte
    // blocks.
    Bytes key = private_key;
    if (wrapping == QoroHalCryptoWrappingModeOn) {
      key.assign(32, 0);
      qoro_hal_crypto_wrap_key(private_key.size(), private_key.data(), key.data());
    }
    uint8_t message[32];
    memset(message, 0x5C, sizeof(message));
    uint8_t signature[80];
    // length goes in as the buffer's capacity and comes back as the signature's actual length.
    // Both verifies below use that returned length.
    size_t length = 80;
    QoroHalCryptoEcdsa* signer =
        qoro_hal_crypto_ecdsa_sign_init(mode, key.data(), private_key.size(), wrapping);
    result.signed_ok =
        qoro_hal_crypto_ecdsa_sign(signer, message, sizeof(message), signature, &length);
    qoro_hal_crypto_ecdsa_deinit(signer);
    result.length = length;
    QoroHalCryptoEcdsa* verifier =
        qoro_hal_crypto_ecdsa_verify_init(mode, public_key.data(), public_key.size());
    result.verified =
        qoro_hal_crypto_ecdsa_verify(verifier, message, sizeof(message), signature, length);
    // Flipping one bit of the signed message must make the same signature fail. The check reuses
    // the verifier that just accepted it.
    message[0] ^= 1;
    result.tampered_verified =
        qoro_hal_crypto_ecdsa_verify(verifier, message, sizeof(message), signature, length);
    qoro_hal_crypto_ecdsa_deinit(verifier);
  });
  return result;
}

TEST_F(QoroHalCrypto, EcdsaSignsAndVerifiesOnBothCurvesPlainAndWrapped) {
  struct Case {
    const char* name;
    const Bytes& private_key;
    const Bytes& public_key;
    QoroHalCryptoEcdsaMode mode;
    QoroHalCryptoWrappingMode wrapping;
    // This is the upper bound on the signature length for the curve: 72 for the 32-byte P-256 keys
    // and 64 for the 28-byte P-224 keys.
    size_t max_length;
  };
  const Case cases[] = {
      {"P-256 SHA-256 plain",
       kP256Private,
       kP256Public,
       QoroHalCryptoEcdsaModeSha256,
       QoroHalCryptoWrappingModeOff,
       72},
      {"P-256 SHA-512 wrapped",
       kP256Private,
       kP256Public,
       QoroHalCryptoEcdsaModeSha512,
       QoroHalCryptoWrappingModeOn,
       72},
      {"P-224 SHA-384 plain",
       kP224Private,
       kP224Public,
       QoroHalCryptoEcdsaModeSha384,
       QoroHalCryptoWrappingModeOff,
       64},
      {"P-224 SHA-256 wrapped",
       kP224Private,
       kP224Public,
       QoroHalCryptoEcdsaModeSha256,
       QoroHalCryptoWrappingModeOn,
       64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Draining the log before each case lets the [E] search at the end see only that case's lines.
    qoro_test_take_log();
    const EcdsaResult r = sign_and_verify(c.private_key, c.public_key, c.mode, c.wrapping);
    EXPECT_TRUE(r.signed_ok);
    EXPECT_LE(r.length, c.max_length);
    EXPECT_GE(r.length, 8U);
    EXPECT_TRUE(r.verified);
    // A tampered message is a clean "no": no error line.
    EXPECT_FALSE(r.tampered_verified);
    EXPECT_EQ(qoro_test_take_log().find("[E]"), std::string::npos);
  }
}

TEST_F(QoroHalCrypto, NetworkProcessorFailuresAreLoggedAndFalse) {
  // With the simulator not answering, the SHA call must return false and log the error line
  // checked below.
  sim_nwp_set_answering(false);
  bool ok = true;
  qoro_test_take_log();
  qoro_test_run([&] {
    uint8_t digest[32];
    ok = qoro_hal_crypto_sha(QoroHalCryptoShaModeSha256,
                             reinterpret_cast<const uint8_t*>("a"),
                             1,
                             digest,
                             sizeof(digest));
  });
  // Answering is restored right after the run, so the ECDSA part below talks to a working
  // processor.
  sim_nwp_set_answering(true);
  EXPECT_FALSE(ok);
  // The expected text includes the ANSI reset sequence that the logger writes ahead of the
  // message.
  EXPECT_NE(qoro_test_take_log().find("[Crypto] \x1b[0mFailed, Error Code : 0x00000007"),
            std::string::npos);
  // A signature with a scalar that is no key of the curve fails like the accelerator failing.
  const Bytes zero(32, 0);
  qoro_test_run([&] {
    uint8_t signature[80];
    size_t length = sizeof(signature);
    QoroHalCryptoEcdsa* signer = qoro_hal_crypto_ecdsa_sign_init(
        QoroHalCryptoEcdsaModeSha256, zero.data(), 32, QoroHalCryptoWrappingModeOff);
    // The same zero buffer also serves as the 32-byte message to sign.
    ok = qoro_hal_crypto_ecdsa_sign(signer, zero.data(), 32, signature, &length);
    qoro_hal_crypto_ecdsa_deinit(signer);
  });
  EXPECT_FALSE(ok);
  // This failure is matched by its own message, not by the generic error line checked above.
  EXPECT_NE(qoro_test_take_log().find("Failed to sign data"), std::string::npos);
}

// The largest message: 1392 bytes, the last multiple of the block within the 1400 of a command.
TEST_F(QoroHalCrypto, LargestAesMessageAndEcbWithoutIv) {
  const Bytes key(16, 7);
  // 1392 bytes is 87 blocks of 16. The next multiple, 1408, is the size the death test shows
  // crashing.
  const Bytes big(1392, 3);
  bool ok = false;
  const QoroHalCryptoWrappingMode off = QoroHalCryptoWrappingModeOff;
  // The empty IV reaches the driver as nullptr, so ECB runs here with no IV at all.
  const Bytes cipher = aes(QoroHalCryptoAesModeECB, key, 16, off, {}, big, true, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(aes(QoroHalCryptoAesModeECB, key, 16, off, {}, cipher, false), big);
}

using QoroHalCryptoDeathTest = QoroHalCrypto;

// The DeathTest suffix on the fixture name makes GoogleTest run these tests before the others.
TEST_F(QoroHalCryptoDeathTest, SizesOutsideTheLimitsCrash) {
  // The buffers are static because the crashing lambdas capture nothing and can only reach storage
  // with static duration.
  static const uint8_t key[64] = {};
  static uint8_t buffer[1408];
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      // 20 bytes is not one of the AES key sizes 16, 24 or 32.
                      qoro_hal_crypto_aes_init(
                          QoroHalCryptoAesModeECB, key, 20, QoroHalCryptoWrappingModeOff);
                    }),
                    "Invalid key size");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroHalCryptoAes* a = qoro_hal_crypto_aes_init(
                          QoroHalCryptoAesModeECB, key, 16, QoroHalCryptoWrappingModeOff);
                      // 1408 bytes is one block past the largest accepted message of 1392.
                      qoro_hal_crypto_aes_encrypt(a, nullptr, buffer, 1408, buffer);
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroHalCryptoAes* a = qoro_hal_crypto_aes_init(
                          QoroHalCryptoAesModeECB, key, 16, QoroHalCryptoWrappingModeOff);
                      // 15 bytes is not a whole 16-byte block, which ECB requires.
                      qoro_hal_crypto_aes_encrypt(a, nullptr, buffer, 15, buffer);
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroHalCryptoAes* a = qoro_hal_crypto_aes_init(
                          QoroHalCryptoAesModeCBC, key, 16, QoroHalCryptoWrappingModeOff);
                      // Unlike ECB, CBC refuses a nullptr IV.
                      qoro_hal_crypto_aes_encrypt(a, nullptr, buffer, 16, buffer);
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      // 33 bytes fits neither the 32-byte P-256 nor the 28-byte P-224 private key.
                      // The next case shows that verify_init rejects it as well.
                      qoro_hal_crypto_ecdsa_sign_init(
                          QoroHalCryptoEcdsaModeSha256, key, 33, QoroHalCryptoWrappingModeOff);
                    }),
                    "Invalid key size");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      qoro_hal_crypto_ecdsa_verify_init(QoroHalCryptoEcdsaModeSha256, key, 33);
                    }),
                    "Invalid key size");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroHalCryptoHmac* h = qoro_hal_crypto_hmac_init(
                          QoroHalCryptoHmacShaModeSha384, key, 16, QoroHalCryptoWrappingModeOff);
                      // The 32-byte output is shorter than the 48-byte SHA-384 digest.
                      qoro_hal_crypto_hmac_digest(h, key, 4, buffer, 32);
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(
      qoro_test_run([] { qoro_hal_crypto_sha(QoroHalCryptoShaModeSha244, key, 4, buffer, 32); }),
      "qoro_check failed");
  EXPECT_QORO_CRASH(
      qoro_test_run([] { qoro_hal_crypto_sha(QoroHalCryptoShaModeMAX, key, 4, buffer, 32); }),
      "Invalid SHA mode");
  // 1401 is one byte more than the 1400 bytes a command holds.
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_hal_crypto_wrap_key(1401, buffer, buffer); }),
                    "qoro_check failed");
}

TEST_F(QoroHalCryptoDeathTest, AWrapTheNetworkProcessorRefusesIsFatal) {
  static const uint8_t key[32] = {};
  static uint8_t out[32];
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      // Here the simulator stops answering inside the crashing run. A refused wrap
                      // halts, whereas the failing SHA call above only returned false.
                      sim_nwp_set_answering(false);
                      qoro_hal_crypto_wrap_key(32, key, out);
                    }),
                    "Failed to wrap key");
}

}  // namespace

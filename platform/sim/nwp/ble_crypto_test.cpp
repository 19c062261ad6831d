// The security toolbox against reference values: AES-CMAC against RFC 4493's examples, the LE
// Secure Connections functions, the legacy pairing functions, the address hash and the P-256 keys
// against the sample data of the Bluetooth Core document (written there most significant octet
// first, as here).
#include "ble_crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "ble_smp.h"

namespace sim_ble {
namespace {

// Turns hex text into an N-octet array in written order, skipping spaces: "ab 01" gives {0xAB,
// 0x01}. A wrong number of digits fails the surrounding test.
template <size_t N>
std::array<uint8_t, N> H(const char* text) {
  std::string digits;
  for (; *text != '\0'; text++) {
    if (*text != ' ') {
      digits += *text;
    }
  }
  EXPECT_EQ(digits.size(), 2 * N) << text;
  std::array<uint8_t, N> out{};
  // The second bound stops a short string from being read past its end; octets it never reaches
  // stay zero.
  for (size_t i = 0; i < N && 2 * i + 1 < digits.size(); i++) {
    out[i] = static_cast<uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

// The Core sample values shared by several functions.
const Coordinate kPublicAx =
    H<32>("20b003d2 f297be2c 5e2c83a7 e9f9a5b9 eff49111 acf4fddb cc030148 0e359de6");
const Coordinate kPublicAy =
    H<32>("dc809c49 652aeb6d 63329abf 5a52155c 766345c2 8fed3024 741c8ed0 1589d28b");
// Each private key belongs to the public coordinates above and below it. The DH test requires both
// directions, A's private key with B's public key and the reverse, to give kDhKey.
const std::array<uint8_t, 32> kPrivateA =
    H<32>("3f49f6d4 a3c55f38 74c9b3e3 d2103f50 4aff607b eb40b799 5899b8a6 cd3c1abd");
const std::array<uint8_t, 32> kPrivateB =
    H<32>("55188b3d 32f6bb9a 900afcfb eed4e72a 59cb9ac2 f19d7cfb 6b4fdd49 f47fc5fd");
const Coordinate kPublicBx =
    H<32>("1ea1f0f0 1faf1d96 09592284 f19e4c00 47b58afd 8615a69f 559077b2 2faaa190");
const Coordinate kPublicBy =
    H<32>("4c55f33e 429dad37 7356703a 9ab85160 472d1130 e28e3676 5f89aff9 15b1214a");
const Coordinate kDhKey =
    H<32>("ec0234a3 57c8ad05 341010a6 0a397d9b 99796b13 b4f866f1 868d34f3 73bfa698");
// The nonces and the 7-octet addresses are shared by the f5 and f6 checks. kN1 and kN2 also serve
// as the X and Y inputs of f4 and g2.
const Key128 kN1 = H<16>("d5cb8454 d177733e ffffb2ec 712baeab");
const Key128 kN2 = H<16>("a6e8e7cc 25a75f6e 216583f7 ff3dc4cf");
const Address56 kA1 = H<7>("00561237 37bfce");
const Address56 kA2 = H<7>("00a71370 2dcfc1");
// kMacKey is f5's expected output and f6's key input, so the two checks share it.
const Key128 kMacKey = H<16>("2965f176 a1084a02 fd3f6a20 ce636e20");

// The four lengths are taken from one message: empty, exactly one block, 40 octets (two and a half
// blocks, which exercises padding) and four full blocks.
TEST(BleCrypto, AesCmacMatchesRfc4493) {
  const Key128 key = H<16>("2b7e1516 28aed2a6 abf71588 09cf4f3c");
  const std::array<uint8_t, 64> message = H<64>(
      "6bc1bee2 2e409f96 e93d7e11 7393172a ae2d8a57 1e03ac9c 9eb76fac 45af8e51"
      "30c81c46 a35ce411 e5fbc119 1a0a52ef f69f2445 df4f9b17 ad2b417b e66c3710");
  struct Case {
    size_t length;
    const char* mac;
  };
  const Case cases[] = {{0, "bb1d6929 e9593728 7fa37d12 9b756746"},
                        {16, "070a16b4 6b4d4144 f79bdd9d d04a287c"},
                        {40, "dfa66747 de9ae630 30ca3261 1497c827"},
                        {64, "51f0bebf 7e3b9d92 fc497417 79363cfe"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(ble_aes_cmac(key, std::span<const uint8_t>(message.data(), c.length)), H<16>(c.mac));
  }
}

// Each public key derived from its sample private key must match the sample coordinates, and both
// Diffie-Hellman directions must give the same sample key.
TEST(BleCrypto, P256KeysAndDiffieHellmanMatchTheSampleData) {
  const P256KeyPair a = ble_p256_from_private(kPrivateA);
  EXPECT_EQ(a.x, kPublicAx);
  EXPECT_EQ(a.y, kPublicAy);
  const P256KeyPair b = ble_p256_from_private(kPrivateB);
  EXPECT_EQ(b.x, kPublicBx);
  EXPECT_EQ(b.y, kPublicBy);
  Coordinate dhkey{};
  ASSERT_TRUE(ble_p256_dh(kPrivateA, kPublicBx, kPublicBy, &dhkey));
  EXPECT_EQ(dhkey, kDhKey);
  ASSERT_TRUE(ble_p256_dh(kPrivateB, kPublicAx, kPublicAy, &dhkey));
  EXPECT_EQ(dhkey, kDhKey);
}

TEST(BleCrypto, AKeyOffTheCurveIsRefused) {
  Coordinate y = kPublicBy;
  // Changes only Y's lowest bit, keeping X, and expects ble_p256_dh to refuse the point.
  y[31] ^= 1;
  Coordinate dhkey{};
  EXPECT_FALSE(ble_p256_dh(kPrivateA, kPublicBx, y, &dhkey));
}

// Uses random keys, so it checks only agreement between the two sides, not a fixed value.
TEST(BleCrypto, FreshKeyPairsAgreeOnTheirKey) {
  const P256KeyPair a = ble_p256_generate();
  const P256KeyPair b = ble_p256_generate();
  EXPECT_NE(a.private_key, b.private_key);
  Coordinate ab{};
  Coordinate ba{};
  ASSERT_TRUE(ble_p256_dh(a.private_key, b.x, b.y, &ab));
  ASSERT_TRUE(ble_p256_dh(b.private_key, a.x, a.y, &ba));
  EXPECT_EQ(ab, ba);
}

TEST(BleCrypto, SecureConnectionsFunctionsMatchTheSampleData) {
  // f4 with U, V the sample X coordinates, X the nonce, Z 0.
  EXPECT_EQ(ble_f4(kPublicAx, kPrivateB, kN1, 0), H<16>("f2c916f1 07a9bd1c f1eda1be a974872d"));
  Key128 mac_key{};
  Key128 ltk{};
  // Both outputs are checked, which covers the counter 0 and counter 1 passes.
  ble_f5(kDhKey, kN1, kN2, kA1, kA2, &mac_key, &ltk);
  EXPECT_EQ(mac_key, kMacKey);
  EXPECT_EQ(ltk, H<16>("69867911 69d7cd23 980522b5 94750a38"));
  EXPECT_EQ(ble_f6(kMacKey,
                   kN1,
                   kN2,
                   H<16>("12a3343b b453bb54 08da42d2 0c2d0fc8"),
                   H<3>("010102"),
                   kA1,
                   kA2),
            H<16>("e3c47398 9cd0e8c5 d26c0b09 da958f61"));
  // Per the header, the six displayed digits are this value mod 10^6. 0x2f9ed5ba is 798938554,
  // which shows as 938554.
  EXPECT_EQ(ble_g2(kPublicAx, kPrivateB, kN1, kN2), 0x2f9ed5baU);
}

TEST(BleCrypto, LegacyPairingFunctionsMatchTheSampleData) {
  const Key128 zero{};
  EXPECT_EQ(ble_c1(zero,
                   H<16>("5783D521 56AD6F0E 6388274E C6702EE0"),
                   H<7>("07071000000101"),
                   H<7>("05000800000302"),
                   1,
                   H<6>("A1A2A3A4A5A6"),
                   0,
                   H<6>("B1B2B3B4B5B6")),
            H<16>("1e1e3fef 878988ea d2a74dc5 bef13b86"));
  // s1 reads only octets 8–15 of each random value, so only the second half of each string affects
  // the expected key.
  EXPECT_EQ(ble_s1(zero,
                   H<16>("000F0E0D 0C0B0A09 11223344 55667788"),
                   H<16>("01020304 05060708 99AABBCC DDEEFF00")),
            H<16>("9a1fe1f0 e8b0f49b 5b4216ae 796da062"));
}

TEST(BleCrypto, AddressHashMatchesTheSampleDataAndResolves) {
  const Key128 irk = H<16>("ec0234a3 57c8ad05 341010a6 0a397d9b");
  EXPECT_EQ(ble_ah(irk, 0x708194), 0x0dfbaaU);
  // The same key in the air's order makes and resolves private addresses.
  const Key air_irk = reversed(irk);
  // Each of the 20 rounds takes a new make_rpa result. It must resolve with its key and must fail
  // once a single bit of that key is flipped.
  for (int i = 0; i < 20; i++) {
    const Address rpa = make_rpa(air_irk);
    EXPECT_TRUE(rpa.resolvable());
    EXPECT_TRUE(rpa_matches(rpa, air_irk));
    Key other = air_irk;
    other[0] ^= 1;
    EXPECT_FALSE(rpa_matches(rpa, other));
  }
  EXPECT_FALSE(rpa_matches(make_rpa(air_irk), Key{}));
}

// A key cut to 7 octets keeps octets 0–6 and zeroes 7–15. A size of 16 returns the key unchanged.
TEST(BleCrypto, KeysAreCutToTheAgreedSize) {
  Key key;
  key.fill(0xAB);
  const Key seven = masked_key(key, 7);
  for (size_t i = 0; i < 16; i++) {
    EXPECT_EQ(seven[i], i < 7 ? 0xAB : 0x00) << i;
  }
  EXPECT_EQ(masked_key(key, 16), key);
}

}  // namespace
}  // namespace sim_ble

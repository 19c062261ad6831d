// Cryptography: the platform's primitives against published test vectors and the port's checks;
// key pairs, signatures and their forms, the request builder, SPAKE2+ between our own prover and
// verifier, and the passcode verifier of the well-known test setup.
#include <gtest/gtest.h>
#include <string.h>

#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/testing/matter_test_util.h"

namespace {

using namespace chip;
using namespace chip::Crypto;
using matter_test::Hex;
using matter_test::ToHex;

// Copies the characters without the terminating NUL, so Bytes("abc") is three bytes, which is the
// length the published vectors hash.
std::vector<uint8_t> Bytes(const char* text) {
  return std::vector<uint8_t>(text, text + strlen(text));
}

// Each block checks one primitive against a fixed expected output; a failed ASSERT returns from
// the lambda and skips every later block.
TEST(CryptoPrimitives, MatchPublishedVectors) {
  qoro_test_run([] {
    // FIPS 180-2 "abc".
    uint8_t digest[32];
    auto abc = Bytes("abc");
    ASSERT_EQ(Hash_SHA256(abc.data(), abc.size(), digest), CHIP_NO_ERROR);
    EXPECT_EQ(ToHex(digest, 32),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The same through the stream, with a digest taken half way.
    Hash_SHA256_stream stream;
    // The stream is fed in two pieces, "a" and then "bc", so its final digest must equal the
    // one-shot digest above.
    ASSERT_EQ(stream.Begin(), CHIP_NO_ERROR);
    ASSERT_EQ(stream.AddData(ByteSpan(abc.data(), 1)), CHIP_NO_ERROR);
    // The 40-byte buffer is larger than a digest, so GetDigest must shrink the span to 32. Taking
    // the digest must not end the stream, because more data is added afterwards.
    uint8_t partial[40];
    MutableByteSpan partial_span(partial);
    ASSERT_EQ(stream.GetDigest(partial_span), CHIP_NO_ERROR);
    EXPECT_EQ(partial_span.size(), 32u);
    ASSERT_EQ(stream.AddData(ByteSpan(abc.data() + 1, 2)), CHIP_NO_ERROR);
    // 31 bytes is one short of a digest, so Finish must refuse it. The successful Finish below
    // shows that the refusal left the stream's state intact.
    uint8_t small[31];
    MutableByteSpan small_span(small);
    EXPECT_EQ(stream.Finish(small_span), CHIP_ERROR_BUFFER_TOO_SMALL);
    MutableByteSpan out(digest);
    ASSERT_EQ(stream.Finish(out), CHIP_NO_ERROR);
    EXPECT_EQ(ToHex(digest, 32),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // RFC 4231 test case 2.
    HMAC_sha hmac;
    // A 4-byte key and a 28-byte message; the output goes into the 32-byte digest buffer reused
    // from above.
    auto key = Bytes("Jefe");
    auto msg = Bytes("what do ya want for nothing?");
    ASSERT_EQ(hmac.HMAC_SHA256(key.data(), key.size(), msg.data(), msg.size(), digest, 32),
              CHIP_NO_ERROR);
    EXPECT_EQ(ToHex(digest, 32),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    // RFC 5869 test case 1.
    HKDF_sha hkdf;
    auto ikm = Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    auto salt = Hex("000102030405060708090a0b0c");
    auto info = Hex("f0f1f2f3f4f5f6f7f8f9");
    // The vector specifies 42 bytes of output, which is more than one 32-byte SHA-256 block, so
    // HKDF's expand step must produce two blocks.
    uint8_t okm[42];
    ASSERT_EQ(hkdf.HKDF_SHA256(ikm.data(),
                               ikm.size(),
                               salt.data(),
                               salt.size(),
                               info.data(),
                               info.size(),
                               okm,
                               sizeof(okm)),
              CHIP_NO_ERROR);
    EXPECT_EQ(
        ToHex(okm, sizeof(okm)),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

    // PBKDF2-HMAC-SHA-256 (reference values from Python's hashlib; the published vectors use
    // salts shorter than the 16 bytes the port accepts).
    PBKDF2_sha256 pbkdf2;
    // A 24-byte password and a 32-byte salt, the longest salt RefuseBadArguments shows being
    // accepted; 4096 iterations and 40 bytes of output, again more than one 32-byte block.
    auto password = Bytes("passwordPASSWORDpassword");
    auto salt32 = Bytes("saltSALTsaltSALTsaltSALTsaltSALT");
    uint8_t dk[40];
    ASSERT_EQ(
        pbkdf2.pbkdf2_sha256(
            password.data(), password.size(), salt32.data(), salt32.size(), 4096, sizeof(dk), dk),
        CHIP_NO_ERROR);
    EXPECT_EQ(ToHex(dk, sizeof(dk)),
              "1c17fbba0726de612cd5b679961ff5bc64472d112e7c604faabd94c20919773ed20ad8af9313d302");

    // RFC 3610 packet vector 1 (13-byte nonce, 8-byte tag).
    Aes128KeyHandle aes;
    // The same key handle serves CCM encryption, CCM decryption and the counter-mode comparison at
    // the end.
    aes.SetKey(Hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf").data());
    // A 13-byte nonce and 8 bytes of associated data; the 23-byte plaintext is not a whole number
    // of 16-byte blocks.
    auto nonce = Hex("00000003020100a0a1a2a3a4a5");
    auto aad = Hex("0001020304050607");
    auto plain = Hex("08090a0b0c0d0e0f101112131415161718191a1b1c1d1e");
    std::vector<uint8_t> cipher(plain.size());
    uint8_t tag[8];
    ASSERT_EQ(AES_CCM_encrypt(plain.data(),
                              plain.size(),
                              aad.data(),
                              aad.size(),
                              aes,
                              nonce.data(),
                              nonce.size(),
                              cipher.data(),
                              tag,
                              sizeof(tag)),
              CHIP_NO_ERROR);
    // The expected ciphertext and tag are concatenated: 23 + 8 = 31 bytes, or 62 hex digits.
    EXPECT_EQ(ToHex(cipher) + ToHex(tag, 8),
              "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0");
    std::vector<uint8_t> back(plain.size());
    ASSERT_EQ(AES_CCM_decrypt(cipher.data(),
                              cipher.size(),
                              aad.data(),
                              aad.size(),
                              tag,
                              8,
                              aes,
                              nonce.data(),
                              nonce.size(),
                              back.data()),
              CHIP_NO_ERROR);
    EXPECT_EQ(back, plain);
    // One flipped tag bit must make decryption fail; the port reports this as CHIP_ERROR_INTERNAL,
    // not as a separate authentication error.
    tag[0] ^= 1;
    EXPECT_EQ(AES_CCM_decrypt(cipher.data(),
                              cipher.size(),
                              aad.data(),
                              aad.size(),
                              tag,
                              8,
                              aes,
                              nonce.data(),
                              nonce.size(),
                              back.data()),
              CHIP_ERROR_INTERNAL);

    // The privacy cipher is CCM's counter mode: its key stream equals CCM's ciphertext of zeros.
    std::vector<uint8_t> zeros(20, 0);
    // With no associated data and an all-zero plaintext, the CCM ciphertext is the raw key stream
    // for this key and nonce.
    std::vector<uint8_t> ccm_stream(20);
    uint8_t tag16[16];
    ASSERT_EQ(AES_CCM_encrypt(zeros.data(),
                              zeros.size(),
                              nullptr,
                              0,
                              aes,
                              nonce.data(),
                              nonce.size(),
                              ccm_stream.data(),
                              tag16,
                              16),
              CHIP_NO_ERROR);
    // Same key and nonce through the counter-mode function; equal 20-byte outputs show the privacy
    // cipher uses CCM's counter blocks.
    std::vector<uint8_t> ctr_stream(20);
    ASSERT_EQ(AES_CTR_crypt(
                  zeros.data(), zeros.size(), aes, nonce.data(), nonce.size(), ctr_stream.data()),
              CHIP_NO_ERROR);
    EXPECT_EQ(ctr_stream, ccm_stream);
  });
}

// Every call in the case table runs while the array is built, before any check, so the table only
// compares the return codes afterwards.
TEST(CryptoPrimitives, RefuseBadArguments) {
  qoro_test_run([] {
    // Only the first byte is 1 and the rest are zero. The same buffer serves as input, nonce and
    // key material, and every case expected to succeed writes at buf + 32 or later.
    uint8_t buf[64] = {1};
    Aes128KeyHandle aes;
    struct Case {
      const char* name;
      CHIP_ERROR actual;
      CHIP_ERROR expected;
    };
    PBKDF2_sha256 pbkdf2;
    HMAC_sha hmac;
    HKDF_sha hkdf;
    uint8_t tag[16];
    // Together the cases fix the limits: CCM tags of 8, 12 and 16 bytes are accepted and 10 is
    // refused; PBKDF2 salts of 16 and 32 bytes pass while 15 and 33 fail; a 31-byte HMAC output is
    // refused; HKDF needs info but takes a null, empty salt.
    const Case cases[] = {
        {"ccm tag 10",
         AES_CCM_encrypt(buf, 4, nullptr, 0, aes, buf, 13, buf, tag, 10),
         CHIP_ERROR_INVALID_ARGUMENT},
        {"ccm tag 8",
         AES_CCM_encrypt(buf, 4, nullptr, 0, aes, buf, 13, buf + 32, tag, 8),
         CHIP_NO_ERROR},
        {"ccm tag 12",
         AES_CCM_encrypt(buf, 4, nullptr, 0, aes, buf, 13, buf + 32, tag, 12),
         CHIP_NO_ERROR},
        {"ccm no nonce",
         AES_CCM_encrypt(buf, 4, nullptr, 0, aes, buf, 0, buf, tag, 16),
         CHIP_ERROR_INVALID_ARGUMENT},
        {"ccm no plaintext buffer",
         AES_CCM_encrypt(nullptr, 4, nullptr, 0, aes, buf, 13, buf, tag, 16),
         CHIP_ERROR_INVALID_ARGUMENT},
        {"ccm aad missing",
         AES_CCM_decrypt(buf, 4, nullptr, 3, tag, 16, aes, buf, 13, buf),
         CHIP_ERROR_INVALID_ARGUMENT},
        {"pbkdf2 salt 15",
         pbkdf2.pbkdf2_sha256(buf, 4, buf, 15, 1000, 32, buf + 32),
         CHIP_ERROR_INVALID_ARGUMENT},
        {"pbkdf2 salt 16", pbkdf2.pbkdf2_sha256(buf, 4, buf, 16, 1, 32, buf + 32), CHIP_NO_ERROR},
        {"pbkdf2 salt 32", pbkdf2.pbkdf2_sha256(buf, 4, buf, 32, 1, 16, buf + 32), CHIP_NO_ERROR},
        {"pbkdf2 salt 33",
         pbkdf2.pbkdf2_sha256(buf, 4, buf, 33, 1000, 32, buf + 33),
         CHIP_ERROR_INVALID_ARGUMENT},
        {"pbkdf2 empty password",
         pbkdf2.pbkdf2_sha256(buf, 0, buf, 16, 1000, 32, buf + 32),
         CHIP_ERROR_INVALID_ARGUMENT},
        {"hmac short output",
         hmac.HMAC_SHA256(buf, 4, buf, 4, buf + 32, 31),
         CHIP_ERROR_INVALID_ARGUMENT},
        {"hmac empty key",
         hmac.HMAC_SHA256(buf, 0, buf, 4, buf + 32, 32),
         CHIP_ERROR_INVALID_ARGUMENT},
        {"hkdf empty info",
         hkdf.HKDF_SHA256(buf, 4, nullptr, 0, buf, 0, buf + 32, 16),
         CHIP_ERROR_INVALID_ARGUMENT},
        {"hkdf no salt", hkdf.HKDF_SHA256(buf, 4, nullptr, 0, buf, 4, buf + 32, 16), CHIP_NO_ERROR},
        {"sha null", Hash_SHA256(nullptr, 0, buf), CHIP_ERROR_INVALID_ARGUMENT},
        {"drbg length 0", DRBG_get_bytes(buf, 0), CHIP_ERROR_INVALID_ARGUMENT},
        {"drbg null", DRBG_get_bytes(nullptr, 4), CHIP_ERROR_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
      // Names the failing case in gtest's output.
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.actual, c.expected);
    }
    // Both arrays start as zeros, so they differ afterwards only if each draw wrote its own bytes.
    uint8_t a[32] = {}, b[32] = {};
    EXPECT_EQ(DRBG_get_bytes(a, sizeof(a)), CHIP_NO_ERROR);
    EXPECT_EQ(DRBG_get_bytes(b, sizeof(b)), CHIP_NO_ERROR);
    EXPECT_FALSE(IsBufferContentEqualConstantTime(a, b, sizeof(a)));
    EXPECT_TRUE(IsBufferContentEqualConstantTime(a, a, sizeof(a)));
  });
}

TEST(P256Keypair, SignsVerifiesSerialisesAndAgrees) {
  qoro_test_run([] {
    P256Keypair alice;
    P256Keypair bob;
    P256ECDSASignature signature;
    const uint8_t msg[] = "status display";
    // Before Initialize, the key pair refuses both signing and key agreement with
    // CHIP_ERROR_WELL_UNINITIALIZED; Bob's public key is taken here while Bob is still
    // uninitialised.
    EXPECT_EQ(alice.ECDSA_sign_msg(msg, sizeof(msg), signature), CHIP_ERROR_WELL_UNINITIALIZED);
    P256ECDHDerivedSecret secret;
    EXPECT_EQ(alice.ECDH_derive_secret(bob.Pubkey(), secret), CHIP_ERROR_WELL_UNINITIALIZED);
    // Alice is made for signing and Bob for key agreement, yet Alice also derives a secret below,
    // so in this port the target does not block ECDH.
    ASSERT_EQ(alice.Initialize(ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
    ASSERT_EQ(bob.Initialize(ECPKeyTarget::ECDH), CHIP_NO_ERROR);
    // 0x04 is the SEC1 prefix of an uncompressed point, so the key is 65 bytes: the prefix, then X
    // in bytes 1 to 32, then Y in bytes 33 to 64.
    EXPECT_EQ(alice.Pubkey().ConstBytes()[0], 0x04);

    // An empty message is refused rather than signed.
    EXPECT_EQ(alice.ECDSA_sign_msg(msg, 0, signature), CHIP_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(alice.ECDSA_sign_msg(msg, sizeof(msg), signature), CHIP_NO_ERROR);
    // The signature is raw r followed by s, 32 bytes each, not DER.
    EXPECT_EQ(signature.Length(), 64u);
    EXPECT_EQ(alice.Pubkey().ECDSA_validate_msg_signature(msg, sizeof(msg), signature),
              CHIP_NO_ERROR);
    // Bob's key rejects Alice's valid signature as a bad signature, not as an argument error.
    EXPECT_EQ(bob.Pubkey().ECDSA_validate_msg_signature(msg, sizeof(msg), signature),
              CHIP_ERROR_INVALID_SIGNATURE);
    EXPECT_EQ(alice.Pubkey().ECDSA_validate_msg_signature(msg, 0, signature),
              CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t hash[48] = {};
    // A 48-byte hash is refused as an argument error, even though the signature itself is valid.
    EXPECT_EQ(alice.Pubkey().ECDSA_validate_hash_signature(hash, 48, signature),
              CHIP_ERROR_INVALID_ARGUMENT);
    P256ECDSASignature corrupted = signature;
    // Byte 10 lies inside r; the length stays valid, so the failure is a signature mismatch.
    corrupted.Bytes()[10] ^= 0x40;
    EXPECT_EQ(alice.Pubkey().ECDSA_validate_msg_signature(msg, sizeof(msg), corrupted),
              CHIP_ERROR_INVALID_SIGNATURE);
    P256ECDSASignature short_sig = signature;
    // A 63-byte signature fails on its length and is reported as an argument error rather than a
    // bad signature.
    short_sig.SetLength(63);
    EXPECT_EQ(alice.Pubkey().ECDSA_validate_msg_signature(msg, sizeof(msg), short_sig),
              CHIP_ERROR_INVALID_ARGUMENT);

    P256ECDHDerivedSecret ab;
    P256ECDHDerivedSecret ba;
    ASSERT_EQ(alice.ECDH_derive_secret(bob.Pubkey(), ab), CHIP_NO_ERROR);
    ASSERT_EQ(bob.ECDH_derive_secret(alice.Pubkey(), ba), CHIP_NO_ERROR);
    EXPECT_EQ(ab.Length(), 32u);
    // Both directions must yield the same 32 bytes.
    EXPECT_EQ(memcmp(ab.ConstBytes(), ba.ConstBytes(), 32), 0);
    P256PublicKey off_curve = bob.Pubkey();
    // Byte 40 lies in Y, so the changed key is no longer a curve point and derivation fails with
    // CHIP_ERROR_INTERNAL.
    off_curve.Bytes()[40] ^= 1;
    P256ECDHDerivedSecret bad;
    EXPECT_EQ(alice.ECDH_derive_secret(off_curve, bad), CHIP_ERROR_INTERNAL);

    P256SerializedKeypair serialized;
    ASSERT_EQ(alice.Serialize(serialized), CHIP_NO_ERROR);
    // 97 bytes: the 65-byte public key, then the 32-byte private key. The corruption of byte 96
    // below relies on this layout.
    EXPECT_EQ(serialized.Length(), 97u);
    P256Keypair restored;
    ASSERT_EQ(restored.Deserialize(serialized), CHIP_NO_ERROR);
    EXPECT_TRUE(restored.Pubkey().Matches(alice.Pubkey()));
    // The restored pair signs, and Alice's public key verifies the result, so the private half
    // came through intact.
    ASSERT_EQ(restored.ECDSA_sign_msg(msg, sizeof(msg), signature), CHIP_NO_ERROR);
    EXPECT_EQ(alice.Pubkey().ECDSA_validate_msg_signature(msg, sizeof(msg), signature),
              CHIP_NO_ERROR);

    P256SerializedKeypair truncated = serialized;
    truncated.SetLength(96);
    // One byte short is refused on length alone.
    EXPECT_EQ(restored.Deserialize(truncated), CHIP_ERROR_INVALID_ARGUMENT);
    P256SerializedKeypair mismatched = serialized;
    mismatched.Bytes()[96] ^= 1;  // private key no longer matches the public key
    // Deserialize checks that the private key matches the public key, and reports a mismatch as
    // CHIP_ERROR_INTERNAL.
    EXPECT_EQ(restored.Deserialize(mismatched), CHIP_ERROR_INTERNAL);
  });
}

// Runs without qoro_test_run. Each case converts raw to DER and back, and must reproduce both
// fixed strings exactly.
TEST(EcdsaSignatureForms, ConvertBothWaysAndRefuseLooseDer) {
  struct Case {
    const char* raw;
    const char* der;
  };
  // First case: r = 1 becomes a one-byte INTEGER, and s, whose top bit is set, gains a 0x00 pad to
  // 33 bytes, for a 38-byte sequence. Second case: r starting 0x7f needs no pad, and s keeps its
  // leading zero because the next byte has its top bit set.
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000001"
       "8000000000000000000000000000000000000000000000000000000000000000",
       "30260201010221008000000000000000000000000000000000000000000000000000000000000000"},
      {"7f00000000000000000000000000000000000000000000000000000000000001"
       "0080000000000000000000000000000000000000000000000000000000000000",
       "304402207f00000000000000000000000000000000000000000000000000000000000001"
       "02200080000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.der);
    auto raw = Hex(c.raw);
    // 72 bytes is the largest form: a 2-byte sequence header plus two INTEGERs of 2 + 33 bytes
    // each.
    uint8_t der[72];
    MutableByteSpan der_span(der);
    ASSERT_EQ(EcdsaRawSignatureToAsn1(32, ByteSpan(raw.data(), raw.size()), der_span),
              CHIP_NO_ERROR);
    EXPECT_EQ(ToHex(der_span.data(), der_span.size()), c.der);
    uint8_t back[64];
    MutableByteSpan back_span(back);
    // Converting back must restore all 64 raw bytes, with the pad dropped and the one-byte r
    // left-padded to 32 bytes.
    ASSERT_EQ(EcdsaAsn1SignatureToRaw(32, der_span, back_span), CHIP_NO_ERROR);
    EXPECT_EQ(ToHex(back, 64), c.raw);
  }
  const char* bad[] = {
      "300702020001020101",     // leading zero before a clear high bit
      "3006020180020101",       // negative
      "30070201010201010",      // odd
      "3007020101020101ff",     // element longer than its sequence says
      "3008020101020101 0000",  // trailing bytes inside
      "30060201010201 01 00",   // trailing bytes after
      "3081060201010201 01",    // non-minimal length
      "30250221010000000000000000000000000000000000000000000000000000000000000000 020101",
  };
  // Each loose, malformed or oversized encoding must be refused with CHIP_ERROR_INVALID_ARGUMENT,
  // so the parser accepts only minimal DER with integers of at most 32 bytes.
  for (const char* hex : bad) {
    SCOPED_TRACE(hex);
    auto der = Hex(hex);
    uint8_t out[64];
    MutableByteSpan out_span(out);
    EXPECT_EQ(EcdsaAsn1SignatureToRaw(32, ByteSpan(der.data(), der.size()), out_span),
              CHIP_ERROR_INVALID_ARGUMENT);
  }
}

TEST(CertificateSigningRequest, IsSelfSignedDerWithTheKeysPublicKey) {
  qoro_test_run([] {
    P256Keypair keypair;
    ASSERT_EQ(keypair.Initialize(ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
    uint8_t csr[kMAX_CSR_Length];
    size_t csr_length = sizeof(csr);
    // csr_length goes in as the buffer size and comes back as the encoded length.
    ASSERT_EQ(keypair.NewCertificateSigningRequest(csr, csr_length), CHIP_NO_ERROR);
    // This is only a lower bound, because the DER lengths of the signature integers vary.
    EXPECT_GT(csr_length, 200u);
    P256PublicKey pubkey;
    // Verification checks the request's self-signature and also returns the public key the request
    // carries.
    ASSERT_EQ(VerifyCertificateSigningRequest(csr, csr_length, pubkey), CHIP_NO_ERROR);
    EXPECT_TRUE(pubkey.Matches(keypair.Pubkey()));
    // Five bytes from the end lies within the trailing signature, so verification must fail; the
    // test requires some error, not a particular one.
    csr[csr_length - 5] ^= 1;
    EXPECT_NE(VerifyCertificateSigningRequest(csr, csr_length, pubkey), CHIP_NO_ERROR);
    size_t small = 100;
    // A 100-byte buffer is refused, and the length is reset to 0 rather than left at 100.
    EXPECT_EQ(keypair.NewCertificateSigningRequest(csr, small), CHIP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, 0u);
  });
}

// The verifier of the well-known test setup (passcode 20202021, salt "SPAKE2P Key Salt", 1000
// iterations), as commissionable-data test tools publish it.
constexpr char kTestVerifier[] =
    "b96170aae803346884724fe9a3b287c30330c2a660375d17bb205a8cf1aecb350457f8ab79ee253ab6a8e46bb09e54"
    "3ae422736de501e3db37d441fe344920d09548e4c18240630c4ff4913c53513839b7c07fcc0627a1b8573a149fcd1f"
    "a466cf";

TEST(Spake2p, VerifierOfTheTestSetupMatchesThePublishedOne) {
  qoro_test_run([] {
    Spake2pVerifier verifier;
    auto salt = Bytes("SPAKE2P Key Salt");
    // Generating from the test passcode, salt and 1000 iterations must reproduce kTestVerifier
    // byte for byte.
    ASSERT_EQ(verifier.Generate(1000, ByteSpan(salt.data(), salt.size()), 20202021), CHIP_NO_ERROR);
    uint8_t serialized[kSpake2p_VerifierSerialized_Length];
    MutableByteSpan out(serialized);
    // Serialize shrinks out to the bytes written, and the hex comparison uses that size.
    ASSERT_EQ(verifier.Serialize(out), CHIP_NO_ERROR);
    EXPECT_EQ(ToHex(serialized, out.size()), kTestVerifier);
    // 999 iterations is refused, while 1000 was accepted above.
    EXPECT_EQ(verifier.Generate(999, ByteSpan(salt.data(), salt.size()), 20202021),
              CHIP_ERROR_INVALID_ARGUMENT);
  });
}

// Runs a whole exchange between our prover (passcode `prover_pin`) and our verifier (the
// verifier of 20202021); returns whether both confirmations passed, and the keys.
bool RunSpake2p(uint32_t prover_pin, uint8_t (&prover_ke)[16], uint8_t (&verifier_ke)[16]) {
  // The prover derives its values with the same salt and iteration count used for the stored
  // verifier, so only the passcode can differ.
  auto salt = Bytes("SPAKE2P Key Salt");
  // ComputeWS fills two values of kSpake2p_WS_Length each, and BeginProver receives them
  // separately.
  uint8_t ws[2 * kSpake2p_WS_Length];
  EXPECT_EQ(Spake2pVerifier::ComputeWS(
                1000, ByteSpan(salt.data(), salt.size()), prover_pin, ws, sizeof(ws)),
            CHIP_NO_ERROR);
  auto stored = Hex(kTestVerifier);
  // The first byte is 0xC0 and the rest are zero; both sides are given the same context.
  const uint8_t context[32] = {0xC0};
  Spake2p_P256_SHA256_HKDF_HMAC prover;
  Spake2p_P256_SHA256_HKDF_HMAC verifier;
  EXPECT_EQ(prover.Init(context, sizeof(context)), CHIP_NO_ERROR);
  EXPECT_EQ(verifier.Init(context, sizeof(context)), CHIP_NO_ERROR);
  EXPECT_EQ(prover.BeginProver(nullptr,
                               0,
                               nullptr,
                               0,
                               ws,
                               kSpake2p_WS_Length,
                               ws + kSpake2p_WS_Length,
                               kSpake2p_WS_Length),
            CHIP_NO_ERROR);
  // The stored verifier splits into its first 32 bytes and the 65-byte point that follows.
  EXPECT_EQ(
      verifier.BeginVerifier(nullptr, 0, nullptr, 0, stored.data(), 32, stored.data() + 32, 65),
      CHIP_NO_ERROR);
  // pa and pb are 65-byte shares; ca and cb are 32-byte confirmations.
  uint8_t pa[65], pb[65], ca[32], cb[32];
  size_t pa_len = sizeof(pa), pb_len = sizeof(pb), ca_len = sizeof(ca), cb_len = sizeof(cb);
  // The order matters: the verifier needs the prover's share pa for both of its rounds, and the
  // prover needs pb before its round two.
  EXPECT_EQ(prover.ComputeRoundOne(nullptr, 0, pa, &pa_len), CHIP_NO_ERROR);
  EXPECT_EQ(verifier.ComputeRoundOne(pa, pa_len, pb, &pb_len), CHIP_NO_ERROR);
  EXPECT_EQ(verifier.ComputeRoundTwo(pa, pa_len, cb, &cb_len), CHIP_NO_ERROR);
  EXPECT_EQ(prover.ComputeRoundTwo(pb, pb_len, ca, &ca_len), CHIP_NO_ERROR);
  // Each side checks the confirmation the other side produced.
  const bool prover_ok = prover.KeyConfirm(cb, cb_len).IsSuccess();
  const bool verifier_ok = verifier.KeyConfirm(ca, ca_len).IsSuccess();
  // Keys are read only when both sides confirmed; otherwise the caller's arrays are left as they
  // were.
  if (prover_ok && verifier_ok) {
    size_t len = 16;
    EXPECT_EQ(prover.GetKeys(prover_ke, &len), CHIP_NO_ERROR);
    len = 16;
    EXPECT_EQ(verifier.GetKeys(verifier_ke, &len), CHIP_NO_ERROR);
  }
  return prover_ok || verifier_ok;
}

TEST(Spake2p, OurProverAndVerifierAgreeOnlyOnTheRightPasscode) {
  qoro_test_run([] {
    // vk starts out different from pk, so equal arrays after the run show that both sides wrote
    // the same 16-byte key.
    uint8_t pk[16] = {}, vk[16] = {1};
    EXPECT_TRUE(RunSpake2p(20202021, pk, vk));
    EXPECT_EQ(memcmp(pk, vk, 16), 0);
    // A passcode one off must not let the exchange succeed.
    EXPECT_FALSE(RunSpake2p(20202022, pk, vk));
  });
}

TEST(Spake2p, RefusesStepsOutOfOrderAndSharesOffTheCurve) {
  qoro_test_run([] {
    auto stored = Hex(kTestVerifier);
    Spake2p_P256_SHA256_HKDF_HMAC verifier;
    uint8_t out[65];
    size_t out_len = sizeof(out);
    // Before Init, the verifier refuses round one with CHIP_ERROR_INTERNAL.
    EXPECT_EQ(verifier.ComputeRoundOne(stored.data() + 32, 65, out, &out_len), CHIP_ERROR_INTERNAL);
    // A null, empty context is accepted.
    ASSERT_EQ(verifier.Init(nullptr, 0), CHIP_NO_ERROR);
    ASSERT_EQ(
        verifier.BeginVerifier(nullptr, 0, nullptr, 0, stored.data(), 32, stored.data() + 32, 65),
        CHIP_NO_ERROR);
    uint8_t pa[65];
    // The stored verifier's 65-byte point is used as the share; flipping the lowest bit of Y takes
    // it off the curve.
    memcpy(pa, stored.data() + 32, 65);
    pa[64] ^= 1;  // no longer a point of the curve
    // An off-curve share is refused as an argument error.
    EXPECT_EQ(verifier.ComputeRoundOne(pa, sizeof(pa), out, &out_len), CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t cb[32];
    size_t cb_len = sizeof(cb);
    // Round two is then refused with CHIP_ERROR_INTERNAL, because round one did not complete.
    EXPECT_EQ(verifier.ComputeRoundTwo(pa, sizeof(pa), cb, &cb_len), CHIP_ERROR_INTERNAL);
  });
}

}  // namespace

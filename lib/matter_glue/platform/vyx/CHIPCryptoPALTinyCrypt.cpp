// The Matter stack's cryptography on this chip: Mbed TLS for hashes, MACs, key derivation and
// AES, the hardware generator for random bytes.
//
// P-256 (key pairs, ECDSA, ECDH, the SPAKE2+ arithmetic) is Mbed TLS's ECP and bignum code as
// well: the design puts a micro-ECC library there, which has no package for this firmware, so its
// observable behaviour is kept instead (the checks and error values, the 97-byte serialised key
// pair, raw 64-byte signatures, uncompressed 65-byte points, scalars reduced modulo the order).
// Scalar multiplications go through mbedtls_ecp_mul, which is constant-time and blinded with the
// random source; sums of products are two such multiplications and one addition.
#include <mbedtls/aes.h>
#include <mbedtls/ccm.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/error.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <string.h>

#include <initializer_list>

#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "qoro_hal/qoro_hal_random.h"

namespace chip {
namespace Crypto {

namespace {

// The success value of the elliptic-curve library the design names; logged results treat it as
// success like 0.
constexpr int kEccSuccess = 205;

// Stays silent for 0 and for kEccSuccess. Any other code is turned into Mbed TLS's text, cut to
// the 96-byte buffer.
void LogMbedTlsError(int error) {
  if (error == 0 || error == kEccSuccess) {
    return;
  }
  char text[96];
  mbedtls_strerror(error, text, sizeof(text));
  ChipLogError(Crypto, "mbedTLS error: %s", text);
}

// Maps an Mbed TLS result to the stack's: 0 is success, anything else is logged and internal.
CHIP_ERROR FromMbedTls(int result) {
  // Only 0 counts as success here. Any other value, kEccSuccess included, becomes
  // CHIP_ERROR_INTERNAL.
  if (result == 0) {
    return CHIP_NO_ERROR;
  }
  LogMbedTlsError(result);
  return CHIP_ERROR_INTERNAL;
}

// Returns the number of bytes filled on success and 0 on failure. EccRandom compares this with the
// request, so anything but the full count is a failure.
int DefaultEccRng(uint8_t* dest, unsigned size) {
  return DRBG_get_bytes(dest, size).IsSuccess() ? static_cast<int>(size) : 0;
}

// The generator that EccRandom draws from for key generation, signing, ECDH blinding and SPAKE2+
// scalars. SetEccRngFunction replaces it.
EccRngFunction sEccRng = DefaultEccRng;

// The random source in Mbed TLS's form.
int EccRandom(void*, unsigned char* out, size_t len) {
  // Requests are passed on in chunks of at most 0xFFFF bytes, each checked for a full count. For
  // example, 70000 bytes go as 65535 then 4465, and any short chunk aborts with
  // MBEDTLS_ERR_ECP_RANDOM_FAILED.
  while (len > 0) {
    const unsigned chunk = len > 0xFFFF ? 0xFFFF : static_cast<unsigned>(len);
    if (sEccRng(out, chunk) != static_cast<int>(chunk)) {
      return MBEDTLS_ERR_ECP_RANDOM_FAILED;
    }
    out += chunk;
    len -= chunk;
  }
  return 0;
}

// The curve, for the duration of one operation.
class Curve {
 public:
  // A load failure is kept in loaded rather than reported. Each caller checks it first and turns
  // false into MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE.
  Curve() {
    mbedtls_ecp_group_init(&grp);
    loaded = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0;
  }
  ~Curve() { mbedtls_ecp_group_free(&grp); }
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;

  mbedtls_ecp_group grp;
  bool loaded;
};

// Owns one mbedtls_mpi so that every early return frees it. Copying is deleted so that no two
// owners free the same limbs.
class Scalar {
 public:
  Scalar() { mbedtls_mpi_init(&v); }
  ~Scalar() { mbedtls_mpi_free(&v); }  // zeroises the limbs
  Scalar(const Scalar&) = delete;
  Scalar& operator=(const Scalar&) = delete;
  mbedtls_mpi v;
};

// Same ownership rule as Scalar, for one curve point.
class Point {
 public:
  Point() { mbedtls_ecp_point_init(&v); }
  ~Point() { mbedtls_ecp_point_free(&v); }
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  mbedtls_ecp_point v;
};

// Layout of the key-pair context: the private key, then the public point's X and Y.
constexpr size_t kPrivateKeyOffset = 0;
// X then Y, each kP256_FE_Length bytes, follow the private key. They are copied from the public
// key without its leading format byte.
constexpr size_t kPublicPointOffset = kP256_PrivateKey_Length;

// Reads an uncompressed public key and checks that it is a point of the curve.
int LoadPublicKey(Curve& curve, const uint8_t* bytes, Point& q) {
  // Reads exactly kP256_PublicKey_Length bytes in uncompressed form. check_pubkey then rejects
  // coordinates outside the field or off the curve, and the Mbed TLS code, 0 on success, is
  // returned as is.
  int ret = mbedtls_ecp_point_read_binary(&curve.grp, &q.v, bytes, kP256_PublicKey_Length);
  if (ret == 0) {
    ret = mbedtls_ecp_check_pubkey(&curve.grp, &q.v);
  }
  return ret;
}

}  // namespace

// Passing nullptr restores DefaultEccRng, so sEccRng is never null.
void SetEccRngFunction(EccRngFunction rng) { sEccRng = rng == nullptr ? DefaultEccRng : rng; }

void ClearSecretData(void* buf, size_t len) { mbedtls_platform_zeroize(buf, len); }

// ORs the XOR of every byte pair, so all n bytes are read whatever the position of the first
// difference. The volatile reads ask the compiler to perform each load. n of 0 gives true.
bool IsBufferContentEqualConstantTime(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const volatile uint8_t*>(a);
  const auto* y = static_cast<const volatile uint8_t*>(b);
  uint8_t diff = 0;
  for (size_t i = 0; i < n; i++) {
    diff = static_cast<uint8_t>(diff | (x[i] ^ y[i]));
  }
  return diff == 0;
}

// qoro_hal_random_fill_buf returns no status, so success is reported whenever the arguments pass.
CHIP_ERROR DRBG_get_bytes(uint8_t* out_buffer, size_t out_length) {
  VerifyOrReturnError(out_buffer != nullptr && out_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
  qoro_hal_random_fill_buf(out_buffer, out_length);
  return CHIP_NO_ERROR;
}

// Hashes ---------------------------------------------------------------------------------------

CHIP_ERROR Hash_SHA256(const uint8_t* data, size_t data_length, uint8_t* out) {
  VerifyOrReturnError(out != nullptr && (data != nullptr || data_length == 0),
                      CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(data != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  // The final 0 selects SHA-256 rather than SHA-224. out receives kSHA256_Hash_Length bytes.
  return FromMbedTls(mbedtls_sha256_ret(data, data_length, out, 0));
}

CHIP_ERROR Hash_SHA1(const uint8_t* data, size_t data_length, uint8_t* out) {
  VerifyOrReturnError(out != nullptr && data != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  return FromMbedTls(mbedtls_sha1_ret(data, data_length, out));
}

// The stream keeps Mbed TLS's context inside its own byte buffer, mContext, through ToContext. The
// build stops if that context outgrows the buffer.
static_assert(sizeof(mbedtls_sha256_context) <= kMAX_Hash_SHA256_Context_Size,
              "the stream's context buffer holds Mbed TLS's SHA-256 context");

namespace {
mbedtls_sha256_context* ToContext(uint8_t* buffer) {
  return reinterpret_cast<mbedtls_sha256_context*>(buffer);
}
}  // namespace

Hash_SHA256_stream::~Hash_SHA256_stream() { Clear(); }

// Must precede AddData, GetDigest and Finish, because it initialises the context in place inside
// mContext.
CHIP_ERROR Hash_SHA256_stream::Begin() {
  mbedtls_sha256_init(ToContext(mContext));
  return FromMbedTls(mbedtls_sha256_starts_ret(ToContext(mContext), 0));
}

CHIP_ERROR Hash_SHA256_stream::AddData(ByteSpan data) {
  VerifyOrReturnError(data.data() != nullptr || data.empty(), CHIP_ERROR_INVALID_ARGUMENT);
  return FromMbedTls(mbedtls_sha256_update_ret(ToContext(mContext), data.data(), data.size()));
}

// Finishes a clone, so mContext keeps running. For example, the digest of "ab" can be read and
// then "c" added for the digest of "abc".
CHIP_ERROR Hash_SHA256_stream::GetDigest(MutableByteSpan& out) {
  VerifyOrReturnError(out.size() >= kSHA256_Hash_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
  mbedtls_sha256_context copy;
  mbedtls_sha256_init(&copy);
  mbedtls_sha256_clone(&copy, ToContext(mContext));
  const int ret = mbedtls_sha256_finish_ret(&copy, out.data());
  mbedtls_sha256_free(&copy);
  ReturnErrorOnFailure(FromMbedTls(ret));
  out.reduce_size(kSHA256_Hash_Length);
  return CHIP_NO_ERROR;
}

// Unlike GetDigest, this finalises mContext itself, so hashing more data needs Begin first.
CHIP_ERROR Hash_SHA256_stream::Finish(MutableByteSpan& out) {
  VerifyOrReturnError(out.size() >= kSHA256_Hash_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
  ReturnErrorOnFailure(FromMbedTls(mbedtls_sha256_finish_ret(ToContext(mContext), out.data())));
  out.reduce_size(kSHA256_Hash_Length);
  return CHIP_NO_ERROR;
}

// The destructor calls this, so hash state does not outlive the object.
void Hash_SHA256_stream::Clear() { ClearSecretData(mContext, sizeof(mContext)); }

// MAC and key derivation --------------------------------------------------------------------

CHIP_ERROR HMAC_sha::HMAC_SHA256(const uint8_t* key,
                                 size_t key_length,
                                 const uint8_t* message,
                                 size_t message_length,
                                 uint8_t* out_buffer,
                                 size_t out_length) {
  // An empty key or message is refused. out_length only needs to be at least 32; exactly 32 bytes
  // are written.
  VerifyOrReturnError(key != nullptr && key_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(message != nullptr && message_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(out_buffer != nullptr && out_length >= kSHA256_Hash_Length,
                      CHIP_ERROR_INVALID_ARGUMENT);
  return FromMbedTls(mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                                     key,
                                     key_length,
                                     message,
                                     message_length,
                                     out_buffer));
}

CHIP_ERROR HMAC_sha::HMAC_SHA256(const Hmac128KeyHandle& key,
                                 const uint8_t* message,
                                 size_t message_length,
                                 uint8_t* out_buffer,
                                 size_t out_length) {
  // The handle's raw array is the key, so the key length is always
  // sizeof(Symmetric128BitsKeyByteArray).
  return HMAC_SHA256(key.As<Symmetric128BitsKeyByteArray>(),
                     sizeof(Symmetric128BitsKeyByteArray),
                     message,
                     message_length,
                     out_buffer,
                     out_length);
}

CHIP_ERROR HKDF_sha::HKDF_SHA256(const uint8_t* secret,
                                 size_t secret_length,
                                 const uint8_t* salt,
                                 size_t salt_length,
                                 const uint8_t* info,
                                 size_t info_length,
                                 uint8_t* out_buffer,
                                 size_t out_length) {
  VerifyOrReturnError(secret != nullptr && secret_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(salt != nullptr || salt_length == 0, CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(info != nullptr && info_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(out_buffer != nullptr && out_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
  // Mbed TLS takes the salt before the input key material, so the arguments are reordered here. A
  // null salt of length 0 is allowed; info must not be empty.
  return FromMbedTls(mbedtls_hkdf(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                                  salt,
                                  salt_length,
                                  secret,
                                  secret_length,
                                  info,
                                  info_length,
                                  out_buffer,
                                  out_length));
}

CHIP_ERROR PBKDF2_sha256::pbkdf2_sha256(const uint8_t* password,
                                        size_t plen,
                                        const uint8_t* salt,
                                        size_t slen,
                                        unsigned int iteration_count,
                                        uint32_t key_length,
                                        uint8_t* output) {
  VerifyOrReturnError(password != nullptr && plen > 0, CHIP_ERROR_INVALID_ARGUMENT);
  // The salt length must lie between the SPAKE2+ minimum and maximum. iteration_count is passed
  // through unchecked.
  VerifyOrReturnError(salt != nullptr && slen >= kSpake2p_Min_PBKDF_Salt_Length &&
                          slen <= kSpake2p_Max_PBKDF_Salt_Length,
                      CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(output != nullptr && key_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  // The 1 enables HMAC on the digest context, which PBKDF2-HMAC needs. The context is freed on
  // every path at 453.
  int ret = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  if (ret == 0) {
    ret = mbedtls_pkcs5_pbkdf2_hmac(
        &md, password, plen, salt, slen, iteration_count, key_length, output);
  }
  mbedtls_md_free(&md);
  return FromMbedTls(ret);
}

// AES ---------------------------------------------------------------------------------------------

namespace {
// The only CCM tag lengths accepted: 8, 12 or 16 bytes.
bool IsValidTagLength(size_t tag_length) {
  return tag_length == 8 || tag_length == 12 || tag_length == 16;
}
}  // namespace

CHIP_ERROR AES_CCM_encrypt(const uint8_t* plaintext,
                           size_t plaintext_length,
                           const uint8_t* aad,
                           size_t aad_length,
                           const Aes128KeyHandle& key,
                           const uint8_t* nonce,
                           size_t nonce_length,
                           uint8_t* ciphertext,
                           uint8_t* tag,
                           size_t tag_length) {
  // The nonce only has to be non-empty here. Mbed TLS's CCM refuses lengths outside 7 to 13, which
  // then surfaces as CHIP_ERROR_INTERNAL.
  VerifyOrReturnError(nonce != nullptr && nonce_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(IsValidTagLength(tag_length) && tag != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(plaintext_length == 0 || (plaintext != nullptr && ciphertext != nullptr),
                      CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(aad_length == 0 || aad != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  mbedtls_ccm_context ccm;
  mbedtls_ccm_init(&ccm);
  int ret = mbedtls_ccm_setkey(&ccm,
                               MBEDTLS_CIPHER_ID_AES,
                               key.As<Symmetric128BitsKeyByteArray>(),
                               8 * sizeof(Symmetric128BitsKeyByteArray));
  if (ret == 0) {
    // The tag is written to its own buffer, not appended to the ciphertext.
    ret = mbedtls_ccm_encrypt_and_tag(&ccm,
                                      plaintext_length,
                                      nonce,
                                      nonce_length,
                                      aad,
                                      aad_length,
                                      plaintext,
                                      ciphertext,
                                      tag,
                                      tag_length);
  }
  mbedtls_ccm_free(&ccm);
  return FromMbedTls(ret);
}

CHIP_ERROR AES_CCM_decrypt(const uint8_t* ciphertext,
                           size_t ciphertext_length,
                           const uint8_t* aad,
                           size_t aad_length,
                           const uint8_t* tag,
                           size_t tag_length,
                           const Aes128KeyHandle& key,
                           const uint8_t* nonce,
                           size_t nonce_length,
                           uint8_t* plaintext) {
  VerifyOrReturnError(nonce != nullptr && nonce_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(IsValidTagLength(tag_length) && tag != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(ciphertext_length == 0 || (ciphertext != nullptr && plaintext != nullptr),
                      CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(aad_length == 0 || aad != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  mbedtls_ccm_context ccm;
  mbedtls_ccm_init(&ccm);
  int ret = mbedtls_ccm_setkey(&ccm,
                               MBEDTLS_CIPHER_ID_AES,
                               key.As<Symmetric128BitsKeyByteArray>(),
                               8 * sizeof(Symmetric128BitsKeyByteArray));
  if (ret == 0) {
    // A tag mismatch makes Mbed TLS return an error, which is mapped to CHIP_ERROR_INTERNAL like
    // any other failure.
    ret = mbedtls_ccm_auth_decrypt(&ccm,
                                   ciphertext_length,
                                   nonce,
                                   nonce_length,
                                   aad,
                                   aad_length,
                                   ciphertext,
                                   plaintext,
                                   tag,
                                   tag_length);
  }
  mbedtls_ccm_free(&ccm);
  return FromMbedTls(ret);
}

CHIP_ERROR AES_CTR_crypt(const uint8_t* input,
                         size_t input_length,
                         const Aes128KeyHandle& key,
                         const uint8_t* nonce,
                         size_t nonce_length,
                         uint8_t* output) {
  // The nonce must be exactly kAES_CCM128_Nonce_Length bytes, since it must fill bytes 1 to 13 of
  // the counter block.
  VerifyOrReturnError(nonce != nullptr && nonce_length == kAES_CCM128_Nonce_Length,
                      CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(input_length == 0 || (input != nullptr && output != nullptr),
                      CHIP_ERROR_INVALID_ARGUMENT);
  // CCM's counter blocks for a 13-byte nonce: flags (L - 1 = 1), nonce, counter from 1.
  uint8_t counter[kAES_CCM128_Block_Length] = {0x01};
  // Byte 14 stays 0 and byte 15 becomes 1, so the first block is 01, the nonce, then 00 01.
  // Counter 0 is the block CCM spends on the tag, so this keystream matches CCM's payload
  // encryption under the same key and nonce.
  memcpy(counter + 1, nonce, nonce_length);
  counter[kAES_CCM128_Block_Length - 1] = 1;
  uint8_t stream[kAES_CCM128_Block_Length];
  // offset and stream carry partial-block state inside crypt_ctr. stream holds keystream and is
  // zeroised at 562.
  size_t offset = 0;
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  // Only an encryption key schedule is needed: CTR XORs the same keystream for both directions.
  int ret = mbedtls_aes_setkey_enc(&aes, key.As<Symmetric128BitsKeyByteArray>(), 128);
  if (ret == 0) {
    ret = mbedtls_aes_crypt_ctr(&aes, input_length, &offset, counter, stream, input, output);
  }
  mbedtls_aes_free(&aes);
  ClearSecretData(stream, sizeof(stream));
  return FromMbedTls(ret);
}

// P-256 key pairs ---------------------------------------------------------------------------------

CHIP_ERROR P256Keypair::Initialize(ECPKeyTarget) {
  // Clearing first means that any failure below leaves the object zeroed and uninitialised, not
  // holding an older key.
  Clear();
  Curve curve;
  Scalar d;
  Point q;
  int ret = curve.loaded ? 0 : MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE;
  if (ret == 0) {
    ret = mbedtls_ecp_gen_keypair(&curve.grp, &d.v, &q.v, EccRandom, nullptr);
  }
  size_t len = 0;
  if (ret == 0) {
    ret = mbedtls_ecp_point_write_binary(&curve.grp,
                                         &q.v,
                                         MBEDTLS_ECP_PF_UNCOMPRESSED,
                                         &len,
                                         mPublicKey.Bytes(),
                                         kP256_PublicKey_Length);
  }
  if (ret == 0) {
    // write_binary left-pads d to 32 bytes, so a scalar with leading zero bytes still fills the
    // private-key slot.
    ret = mbedtls_mpi_write_binary(
        &d.v, mKeypair.mBytes + kPrivateKeyOffset, kP256_PrivateKey_Length);
  }
  if (ret != 0) {
    Clear();
    return FromMbedTls(ret);
  }
  // Skips the format byte 0x04 at index 0 and copies the 64 coordinate bytes into the pair.
  memcpy(mKeypair.mBytes + kPublicPointOffset, mPublicKey.ConstBytes() + 1, 2 * kP256_FE_Length);
  mInitialized = true;
  return CHIP_NO_ERROR;
}

void P256Keypair::Clear() {
  ClearSecretData(mKeypair.mBytes, sizeof(mKeypair.mBytes));
  mPublicKey = P256PublicKey();
  mInitialized = false;
}

// The output is 97 bytes: the 65-byte public key first, then the 32-byte private key.
CHIP_ERROR P256Keypair::Serialize(P256SerializedKeypair& output) const {
  constexpr size_t kLength = kP256_PublicKey_Length + kP256_PrivateKey_Length;
  VerifyOrReturnError(mInitialized, CHIP_ERROR_WELL_UNINITIALIZED);
  VerifyOrReturnError(output.Capacity() >= kLength, CHIP_ERROR_BUFFER_TOO_SMALL);
  memcpy(output.Bytes(), mPublicKey.ConstBytes(), kP256_PublicKey_Length);
  memcpy(output.Bytes() + kP256_PublicKey_Length,
         mKeypair.mBytes + kPrivateKeyOffset,
         kP256_PrivateKey_Length);
  return output.SetLength(kLength);
}

CHIP_ERROR P256Keypair::Deserialize(P256SerializedKeypair& input) {
  VerifyOrReturnError(input.Length() == kP256_PublicKey_Length + kP256_PrivateKey_Length,
                      CHIP_ERROR_INVALID_ARGUMENT);
  // Cleared before any check, so a refused input leaves the object uninitialised.
  Clear();
  // Stored data may be corrupt: the scalar must be valid and must give the stored public key.
  Curve curve;
  Scalar d;
  Point q;
  Point derived;
  int ret = curve.loaded ? 0 : MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE;
  if (ret == 0) {
    ret = LoadPublicKey(curve, input.ConstBytes(), q);
  }
  if (ret == 0) {
    ret = mbedtls_mpi_read_binary(
        &d.v, input.ConstBytes() + kP256_PublicKey_Length, kP256_PrivateKey_Length);
  }
  if (ret == 0) {
    ret = mbedtls_ecp_check_privkey(&curve.grp, &d.v);
  }
  if (ret == 0) {
    // Recomputes d·G with blinding and compares it with the stored point. A mismatch becomes
    // MBEDTLS_ERR_ECP_INVALID_KEY, reported as CHIP_ERROR_INTERNAL.
    ret = mbedtls_ecp_mul(&curve.grp, &derived.v, &d.v, &curve.grp.G, EccRandom, nullptr);
  }
  if (ret == 0 && mbedtls_ecp_point_cmp(&derived.v, &q.v) != 0) {
    ret = MBEDTLS_ERR_ECP_INVALID_KEY;
  }
  ReturnErrorOnFailure(FromMbedTls(ret));
  memcpy(mPublicKey.Bytes(), input.ConstBytes(), kP256_PublicKey_Length);
  memcpy(mKeypair.mBytes + kPrivateKeyOffset,
         input.ConstBytes() + kP256_PublicKey_Length,
         kP256_PrivateKey_Length);
  // input + 1 skips the public key's format byte, so X and Y land after the private key.
  memcpy(mKeypair.mBytes + kPublicPointOffset, input.ConstBytes() + 1, 2 * kP256_FE_Length);
  mInitialized = true;
  return CHIP_NO_ERROR;
}

CHIP_ERROR P256Keypair::ECDSA_sign_msg(const uint8_t* msg,
                                       size_t msg_length,
                                       P256ECDSASignature& out_signature) const {
  VerifyOrReturnError(mInitialized, CHIP_ERROR_WELL_UNINITIALIZED);
  VerifyOrReturnError(msg != nullptr && msg_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
  uint8_t digest[kSHA256_Hash_Length];
  // The message is hashed here, so only the 32-byte digest is signed.
  ReturnErrorOnFailure(Hash_SHA256(msg, msg_length, digest));
  Curve curve;
  Scalar d;
  Scalar r;
  Scalar s;
  int ret = curve.loaded ? 0 : MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE;
  if (ret == 0) {
    ret =
        mbedtls_mpi_read_binary(&d.v, mKeypair.mBytes + kPrivateKeyOffset, kP256_PrivateKey_Length);
  }
  if (ret == 0) {
    ret = mbedtls_ecdsa_sign(
        &curve.grp, &r.v, &s.v, &d.v, digest, sizeof(digest), EccRandom, nullptr);
  }
  if (ret == 0) {
    // r and s are each left-padded to 32 bytes, giving the raw 64-byte r‖s form rather than DER.
    ret = mbedtls_mpi_write_binary(&r.v, out_signature.Bytes(), kP256_FE_Length);
  }
  if (ret == 0) {
    ret = mbedtls_mpi_write_binary(&s.v, out_signature.Bytes() + kP256_FE_Length, kP256_FE_Length);
  }
  ReturnErrorOnFailure(FromMbedTls(ret));
  return out_signature.SetLength(kP256_ECDSA_Signature_Length_Raw);
}

CHIP_ERROR P256Keypair::ECDH_derive_secret(const P256PublicKey& remote_public_key,
                                           P256ECDHDerivedSecret& out_secret) const {
  VerifyOrReturnError(mInitialized, CHIP_ERROR_WELL_UNINITIALIZED);
  // A Length of 0 counts as a request for the full 32 bytes. Any length other than 32 is refused.
  const size_t requested = out_secret.Length() == 0 ? kP256_FE_Length : out_secret.Length();
  // The P-256 secret is 32 bytes; a shorter request would silently truncate it.
  VerifyOrReturnError(requested == kP256_FE_Length, CHIP_ERROR_INVALID_ARGUMENT);
  Curve curve;
  Scalar d;
  Scalar z;
  Point q;
  int ret = curve.loaded ? 0 : MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE;
  if (ret == 0) {
    ret = LoadPublicKey(curve, remote_public_key.ConstBytes(), q);
  }
  if (ret == 0) {
    ret =
        mbedtls_mpi_read_binary(&d.v, mKeypair.mBytes + kPrivateKeyOffset, kP256_PrivateKey_Length);
  }
  if (ret == 0) {
    // The shared secret is the X coordinate of d·Q, written at 704 as 32 big-endian bytes.
    ret = mbedtls_ecdh_compute_shared(&curve.grp, &z.v, &q.v, &d.v, EccRandom, nullptr);
  }
  if (ret == 0) {
    ret = mbedtls_mpi_write_binary(&z.v, out_secret.Bytes(), kP256_FE_Length);
  }
  ReturnErrorOnFailure(FromMbedTls(ret));
  return out_secret.SetLength(kP256_FE_Length);
}

CHIP_ERROR P256Keypair::NewCertificateSigningRequest(uint8_t* csr, size_t& csr_length) const {
  // A null csr gives a zero-capacity span. On failure csr_length is set to 0.
  MutableByteSpan out(csr, csr == nullptr ? 0 : csr_length);
  CHIP_ERROR err = GenerateCertificateSigningRequest(this, out);
  if (!err.IsSuccess()) {
    csr_length = 0;
    return err;
  }
  csr_length = out.size();
  ChipLogDetail(Crypto, "CSR of %u bytes:", static_cast<unsigned>(csr_length));
  // Logs the CSR as hex, 32 bytes per line: 64 digits plus a terminator fit hex[65]. A 250-byte
  // CSR gives 7 full lines and a last line of 26 bytes, or 52 digits.
  for (size_t i = 0; i < csr_length; i += 32) {
    char hex[65];
    size_t n = csr_length - i < 32 ? csr_length - i : 32;
    for (size_t k = 0; k < n; k++) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex[2 * k] = kDigits[csr[i + k] >> 4];
      hex[2 * k + 1] = kDigits[csr[i + k] & 0xF];
    }
    hex[2 * n] = '\0';
    ChipLogDetail(Crypto, "%s", hex);
  }
  return CHIP_NO_ERROR;
}

CHIP_ERROR P256PublicKey::ECDSA_validate_msg_signature(const uint8_t* msg,
                                                       size_t msg_length,
                                                       const P256ECDSASignature& signature) const {
  VerifyOrReturnError(msg != nullptr && msg_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
  uint8_t digest[kSHA256_Hash_Length];
  ReturnErrorOnFailure(Hash_SHA256(msg, msg_length, digest));
  return ECDSA_validate_hash_signature(digest, sizeof(digest), signature);
}

CHIP_ERROR P256PublicKey::ECDSA_validate_hash_signature(const uint8_t* hash,
                                                        size_t hash_length,
                                                        const P256ECDSASignature& signature) const {
  // Only a 32-byte digest and the raw 64-byte signature are accepted. A DER-encoded signature
  // fails the length check.
  VerifyOrReturnError(hash != nullptr && hash_length == kSHA256_Hash_Length,
                      CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(signature.Length() == kP256_ECDSA_Signature_Length_Raw,
                      CHIP_ERROR_INVALID_ARGUMENT);
  Curve curve;
  Point q;
  Scalar r;
  Scalar s;
  // A bad public key, unreadable r or s, or a failed verification all report
  // CHIP_ERROR_INVALID_SIGNATURE, not an internal error.
  if (!curve.loaded || LoadPublicKey(curve, mBytes, q) != 0 ||
      mbedtls_mpi_read_binary(&r.v, signature.ConstBytes(), kP256_FE_Length) != 0 ||
      mbedtls_mpi_read_binary(&s.v, signature.ConstBytes() + kP256_FE_Length, kP256_FE_Length) !=
          0) {
    return CHIP_ERROR_INVALID_SIGNATURE;
  }
  if (mbedtls_ecdsa_verify(&curve.grp, hash, hash_length, &q.v, &r.v, &s.v) != 0) {
    return CHIP_ERROR_INVALID_SIGNATURE;
  }
  return CHIP_NO_ERROR;
}

// SPAKE2+ arithmetic ------------------------------------------------------------------------------

namespace {

// Lives inside the object's mSpake2pContext bytes. After InitImpl the class's M, N, X, Y, L, Z, V,
// w0, w1, xy, tempbn and G pointers refer into this object's buffer.
struct Spake2pContext {
  mbedtls_ecp_group curve;
  mbedtls_ecp_point M, N, X, Y, L, Z, V;
  mbedtls_mpi w0, w1, xy, tempbn;
};

Spake2pContext* ToSpake2pContext(uint8_t* buffer) {
  return reinterpret_cast<Spake2pContext*>(buffer);
}

}  // namespace

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::InitImpl() {
  static_assert(sizeof(Spake2pContext) <= sizeof(mSpake2pContext),
                "the SPAKE2+ context buffer holds the curve, points and scalars");
  Spake2pContext* ctx = ToSpake2pContext(mSpake2pContext);
  mbedtls_ecp_group_init(&ctx->curve);
  for (mbedtls_ecp_point* p : {&ctx->M, &ctx->N, &ctx->X, &ctx->Y, &ctx->L, &ctx->Z, &ctx->V}) {
    mbedtls_ecp_point_init(p);
  }
  for (mbedtls_mpi* m : {&ctx->w0, &ctx->w1, &ctx->xy, &ctx->tempbn}) {
    mbedtls_mpi_init(m);
  }
  // Set before the group load so that Clear still frees the initialised members when the load
  // fails.
  mContextReady = true;
  ReturnErrorOnFailure(FromMbedTls(mbedtls_ecp_group_load(&ctx->curve, MBEDTLS_ECP_DP_SECP256R1)));
  M = &ctx->M;
  N = &ctx->N;
  X = &ctx->X;
  Y = &ctx->Y;
  L = &ctx->L;
  Z = &ctx->Z;
  V = &ctx->V;
  w0 = &ctx->w0;
  w1 = &ctx->w1;
  xy = &ctx->xy;
  tempbn = &ctx->tempbn;
  G = &ctx->curve.G;
  // Starts the transcript hash that Hash appends to and HashFinalize closes.
  return sha256_hash_ctx.Begin();
}

// Frees the Mbed TLS members only when InitImpl has set them up, then zeroises the buffer, keys
// and hash. It resets every pointer and returns to PREINIT.
void Spake2p_P256_SHA256_HKDF_HMAC::Clear() {
  if (mContextReady) {
    Spake2pContext* ctx = ToSpake2pContext(mSpake2pContext);
    mbedtls_ecp_group_free(&ctx->curve);
    for (mbedtls_ecp_point* p : {&ctx->M, &ctx->N, &ctx->X, &ctx->Y, &ctx->L, &ctx->Z, &ctx->V}) {
      mbedtls_ecp_point_free(p);
    }
    for (mbedtls_mpi* m : {&ctx->w0, &ctx->w1, &ctx->xy, &ctx->tempbn}) {
      mbedtls_mpi_free(m);
    }
    mContextReady = false;
  }
  ClearSecretData(mSpake2pContext, sizeof(mSpake2pContext));
  ClearSecretData(Kcab, sizeof(Kcab));
  ClearSecretData(Kae, sizeof(Kae));
  sha256_hash_ctx.Clear();
  M = N = X = Y = L = Z = V = w0 = w1 = xy = tempbn = nullptr;
  G = nullptr;
  state = State::PREINIT;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::Hash(const uint8_t* in, size_t in_len) {
  return sha256_hash_ctx.AddData(ByteSpan(in, in_len));
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::HashFinalize(MutableByteSpan& out_span) {
  return sha256_hash_ctx.Finish(out_span);
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::KDF(const uint8_t* secret,
                                              size_t secret_length,
                                              const uint8_t* salt,
                                              size_t salt_length,
                                              const uint8_t* info,
                                              size_t info_length,
                                              uint8_t* out,
                                              size_t out_length) {
  HKDF_sha hkdf;
  return hkdf.HKDF_SHA256(
      secret, secret_length, salt, salt_length, info, info_length, out, out_length);
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::Mac(const uint8_t* key,
                                              size_t key_len,
                                              const uint8_t* in,
                                              size_t in_len,
                                              MutableByteSpan& out_span) {
  // out_span must hold at least 32 bytes and is trimmed to exactly 32.
  VerifyOrReturnError(out_span.size() >= kSHA256_Hash_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
  HMAC_sha hmac;
  ReturnErrorOnFailure(
      hmac.HMAC_SHA256(key, key_len, in, in_len, out_span.data(), kSHA256_Hash_Length));
  out_span.reduce_size(kSHA256_Hash_Length);
  return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::MacVerify(const uint8_t* key,
                                                    size_t key_len,
                                                    const uint8_t* mac,
                                                    size_t mac_len,
                                                    const uint8_t* in,
                                                    size_t in_len) {
  // The MAC must be exactly 32 bytes. A mismatch yields CHIP_ERROR_INTERNAL after a comparison
  // that reads every byte, and the computed MAC is zeroised first.
  VerifyOrReturnError(mac != nullptr && mac_len == kSHA256_Hash_Length,
                      CHIP_ERROR_INVALID_ARGUMENT);
  uint8_t computed[kSHA256_Hash_Length];
  MutableByteSpan computed_span(computed);
  ReturnErrorOnFailure(Mac(key, key_len, in, in_len, computed_span));
  const bool equal = IsBufferContentEqualConstantTime(mac, computed, kSHA256_Hash_Length);
  ClearSecretData(computed, sizeof(computed));
  return equal ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::FELoad(const uint8_t* in, size_t in_len, void* fe) {
  VerifyOrReturnError(mContextReady && fe != nullptr && (in != nullptr || in_len == 0),
                      CHIP_ERROR_INVALID_ARGUMENT);
  Spake2pContext* ctx = ToSpake2pContext(mSpake2pContext);
  auto* scalar = static_cast<mbedtls_mpi*>(fe);
  int ret = mbedtls_mpi_read_binary(scalar, in, in_len);
  if (ret == 0) {
    // Reduced modulo the group order n, so an input equal to n loads as 0. An empty input loads as
    // 0.
    ret = mbedtls_mpi_mod_mpi(scalar, scalar, &ctx->curve.N);
  }
  return FromMbedTls(ret);
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::FEWrite(const void* fe, uint8_t* out, size_t out_len) {
  VerifyOrReturnError(fe != nullptr && out != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  // Left-pads to out_len and fails when the value does not fit in out_len bytes.
  return FromMbedTls(mbedtls_mpi_write_binary(static_cast<const mbedtls_mpi*>(fe), out, out_len));
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::FEGenerate(void* fe) {
  VerifyOrReturnError(mContextReady && fe != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  Spake2pContext* ctx = ToSpake2pContext(mSpake2pContext);
  // A fresh private key: uniform in [1, n - 1].
  return FromMbedTls(
      mbedtls_ecp_gen_privkey(&ctx->curve, static_cast<mbedtls_mpi*>(fe), EccRandom, nullptr));
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::FEMul(void* fer, const void* fe1, const void* fe2) {
  VerifyOrReturnError(mContextReady && fer != nullptr && fe1 != nullptr && fe2 != nullptr,
                      CHIP_ERROR_INVALID_ARGUMENT);
  Spake2pContext* ctx = ToSpake2pContext(mSpake2pContext);
  auto* r = static_cast<mbedtls_mpi*>(fer);
  // Forms the full product first, then reduces it modulo n at 913.
  int ret = mbedtls_mpi_mul_mpi(
      r, static_cast<const mbedtls_mpi*>(fe1), static_cast<const mbedtls_mpi*>(fe2));
  if (ret == 0) {
    ret = mbedtls_mpi_mod_mpi(r, r, &ctx->curve.N);
  }
  return FromMbedTls(ret);
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointLoad(const uint8_t* in, size_t in_len, void* R) {
  VerifyOrReturnError(
      mContextReady && R != nullptr && in != nullptr && in_len == kP256_Point_Length,
      CHIP_ERROR_INVALID_ARGUMENT);
  Spake2pContext* ctx = ToSpake2pContext(mSpake2pContext);
  // Only reads the coordinates of a 65-byte uncompressed point. Curve membership is left to
  // PointIsValid.
  return FromMbedTls(
      mbedtls_ecp_point_read_binary(&ctx->curve, static_cast<mbedtls_ecp_point*>(R), in, in_len));
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointWrite(const void* R, uint8_t* out, size_t out_len) {
  VerifyOrReturnError(
      mContextReady && R != nullptr && out != nullptr && out_len >= kP256_Point_Length,
      CHIP_ERROR_INVALID_ARGUMENT);
  Spake2pContext* ctx = ToSpake2pContext(mSpake2pContext);
  size_t written = 0;
  return FromMbedTls(mbedtls_ecp_point_write_binary(&ctx->curve,
                                                    static_cast<const mbedtls_ecp_point*>(R),
                                                    MBEDTLS_ECP_PF_UNCOMPRESSED,
                                                    &written,
                                                    out,
                                                    out_len));
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointMul(void* R, const void* P1, const void* fe1) {
  VerifyOrReturnError(mContextReady && R != nullptr && P1 != nullptr && fe1 != nullptr,
                      CHIP_ERROR_INVALID_ARGUMENT);
  Spake2pContext* ctx = ToSpake2pContext(mSpake2pContext);
  // Mbed TLS takes the scalar before the point, the reverse of this method's argument order.
  return FromMbedTls(mbedtls_ecp_mul(&ctx->curve,
                                     static_cast<mbedtls_ecp_point*>(R),
                                     static_cast<const mbedtls_mpi*>(fe1),
                                     static_cast<const mbedtls_ecp_point*>(P1),
                                     EccRandom,
                                     nullptr));
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointAddMul(
    void* R, const void* P1, const void* fe1, const void* P2, const void* fe2) {
  VerifyOrReturnError(mContextReady && R != nullptr && P1 != nullptr && fe1 != nullptr &&
                          P2 != nullptr && fe2 != nullptr,
                      CHIP_ERROR_INVALID_ARGUMENT);
  Spake2pContext* ctx = ToSpake2pContext(mSpake2pContext);
  // Two constant-time products, then their sum (multiplications by one in muladd).
  Point a;
  Point b;
  Scalar one;
  int ret = mbedtls_ecp_mul(&ctx->curve,
                            &a.v,
                            static_cast<const mbedtls_mpi*>(fe1),
                            static_cast<const mbedtls_ecp_point*>(P1),
                            EccRandom,
                            nullptr);
  if (ret == 0) {
    ret = mbedtls_ecp_mul(&ctx->curve,
                          &b.v,
                          static_cast<const mbedtls_mpi*>(fe2),
                          static_cast<const mbedtls_ecp_point*>(P2),
                          EccRandom,
                          nullptr);
  }
  // With both scalars 1, muladd computes 1·a + 1·b, the sum of the two blinded products.
  if (ret == 0) {
    ret = mbedtls_mpi_lset(&one.v, 1);
  }
  if (ret == 0) {
    ret = mbedtls_ecp_muladd(
        &ctx->curve, static_cast<mbedtls_ecp_point*>(R), &one.v, &a.v, &one.v, &b.v);
  }
  return FromMbedTls(ret);
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointInvert(void* R) {
  VerifyOrReturnError(mContextReady && R != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  Spake2pContext* ctx = ToSpake2pContext(mSpake2pContext);
  auto* point = static_cast<mbedtls_ecp_point*>(R);
  // Negation is (x, p − y). y = 0 is left as is, since p − 0 would give p, outside the field's
  // range.
  if (mbedtls_mpi_cmp_int(&point->Y, 0) == 0) {
    return CHIP_NO_ERROR;
  }
  return FromMbedTls(mbedtls_mpi_sub_mpi(&point->Y, &ctx->curve.P, &point->Y));
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointCofactorMul(void*) {
  return CHIP_NO_ERROR;  // P-256 has cofactor 1
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointIsValid(void* R) {
  VerifyOrReturnError(mContextReady && R != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  Spake2pContext* ctx = ToSpake2pContext(mSpake2pContext);
  // Anything off the curve or out of range maps to CHIP_ERROR_INTERNAL.
  return mbedtls_ecp_check_pubkey(&ctx->curve, static_cast<const mbedtls_ecp_point*>(R)) == 0
             ? CHIP_NO_ERROR
             : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::ComputeL(uint8_t* Lout,
                                                   size_t* L_len,
                                                   const uint8_t* w1in,
                                                   size_t w1in_len) {
  VerifyOrReturnError(
      mContextReady && Lout != nullptr && L_len != nullptr && *L_len >= kP256_Point_Length,
      CHIP_ERROR_INVALID_ARGUMENT);
  Spake2pContext* ctx = ToSpake2pContext(mSpake2pContext);
  Scalar w1_scalar;
  Point l_point;
  // w1 is reduced modulo n before L = w1·G. L_len gives the capacity on entry and becomes 65 on
  // success.
  ReturnErrorOnFailure(FELoad(w1in, w1in_len, &w1_scalar.v));
  ReturnErrorOnFailure(FromMbedTls(
      mbedtls_ecp_mul(&ctx->curve, &l_point.v, &w1_scalar.v, &ctx->curve.G, EccRandom, nullptr)));
  ReturnErrorOnFailure(PointWrite(&l_point.v, Lout, *L_len));
  *L_len = kP256_Point_Length;
  return CHIP_NO_ERROR;
}

}  // namespace Crypto
}  // namespace chip

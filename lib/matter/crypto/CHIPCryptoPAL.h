/// The stack's cryptography, as the Matter SDK names it (chip::Crypto).
///
/// Two layers. The primitives (hashes, HMAC, HKDF, PBKDF2, AES-CCM and AES-CTR, random bytes,
/// P-256 keys with ECDSA and ECDH, the SPAKE2+ group arithmetic) are the platform's: this firmware
/// implements them in lib/matter_glue/platform/vyx/CHIPCryptoPALTinyCrypt.cpp. The algorithms
/// above them are generic (CHIPCryptoPAL.cpp): the SPAKE2+ protocol of Matter's passcode session
/// (prover and verifier, transcript, key schedule), the SPAKE2+ verifier from a passcode, the
/// ECDSA signature conversions between the raw and the ASN.1 DER forms, and the PKCS#10
/// certificate signing request built over a key pair.
///
/// Argument errors are CHIP_ERROR_INVALID_ARGUMENT, short output buffers
/// CHIP_ERROR_BUFFER_TOO_SMALL, failures of the underlying library CHIP_ERROR_INTERNAL. Objects
/// are used by one thread at a time; secrets are wiped when the objects holding them go.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"

namespace chip {
namespace Crypto {

constexpr size_t kP256_FE_Length = 32;
constexpr size_t kP256_ECDSA_Signature_Length_Raw = 2 * kP256_FE_Length;
constexpr size_t kP256_Point_Length = 2 * kP256_FE_Length + 1;
constexpr size_t kP256_PrivateKey_Length = kP256_FE_Length;
constexpr size_t kP256_PublicKey_Length = kP256_Point_Length;
constexpr size_t kSHA256_Hash_Length = 32;
constexpr size_t kSHA1_Hash_Length = 20;
constexpr size_t kSubjectKeyIdentifierLength = kSHA1_Hash_Length;
constexpr size_t kAES_CCM128_Key_Length = 16;
constexpr size_t kAES_CCM128_Block_Length = 16;
constexpr size_t kAES_CCM128_Nonce_Length = 13;
constexpr size_t kAES_CCM128_Tag_Length = 16;
constexpr size_t kMax_ECDH_Secret_Length = kP256_FE_Length;
/// DER of an ECDSA P-256 signature: SEQUENCE of two INTEGERs of up to 33 bytes each.
constexpr size_t kMax_ECDSA_Signature_Length_Der = 72;
constexpr size_t kMax_ECDSA_Signature_Length = kMax_ECDSA_Signature_Length_Der;
constexpr size_t kMAX_CSR_Length = 255;
constexpr size_t kMAX_Hash_SHA256_Context_Size = 128;

constexpr size_t kSpake2p_WS_Length = kP256_FE_Length + 8;
constexpr size_t kSpake2p_VerifierSerialized_Length = kP256_FE_Length + kP256_Point_Length;
constexpr size_t kSpake2p_Min_PBKDF_Salt_Length = 16;
constexpr size_t kSpake2p_Max_PBKDF_Salt_Length = 32;
constexpr uint32_t kSpake2p_Min_PBKDF_Iterations = 1000;
constexpr uint32_t kSpake2p_Max_PBKDF_Iterations = 100000;
/// Prefix of the SPAKE2+ context of Matter's passcode session (hashed with the two PBKDF
/// parameter messages).
constexpr char kSpake2pContextPrefix[] = "CHIP PAKE V1 Commissioning";
constexpr char kSpake2pKeyConfirmationInfo[] = "ConfirmationKeys";

enum class SupportedECPKeyTypes : uint8_t { ECP256R1 = 0 };
enum class ECPKeyTarget : uint8_t { ECDH = 0, ECDSA = 1 };

/// Wipes `len` bytes at `buf` (the compiler cannot drop it).
void ClearSecretData(void* buf, size_t len);
template <typename T, size_t N>
void ClearSecretData(T (&buf)[N]) {
  ClearSecretData(buf, sizeof(buf));
}
/// Compares all `n` bytes in time independent of their contents.
bool IsBufferContentEqualConstantTime(const void* a, const void* b, size_t n);

/// Bytes with a length up to a fixed capacity, wiped on destruction.
template <size_t kCapacity>
class SensitiveDataBuffer {
 public:
  SensitiveDataBuffer() = default;
  ~SensitiveDataBuffer() { ClearSecretData(mBytes, sizeof(mBytes)); }
  SensitiveDataBuffer(const SensitiveDataBuffer& other) { *this = other; }
  SensitiveDataBuffer& operator=(const SensitiveDataBuffer& other) {
    memcpy(mBytes, other.mBytes, sizeof(mBytes));
    mLength = other.mLength;
    return *this;
  }

  /// Misuse-free: a length above the capacity is refused with CHIP_ERROR_INVALID_ARGUMENT.
  CHIP_ERROR SetLength(size_t length) {
    if (length > kCapacity) {
      return CHIP_ERROR_INVALID_ARGUMENT;
    }
    mLength = length;
    return CHIP_NO_ERROR;
  }
  size_t Length() const { return mLength; }
  static constexpr size_t Capacity() { return kCapacity; }
  uint8_t* Bytes() { return mBytes; }
  const uint8_t* ConstBytes() const { return mBytes; }
  ByteSpan Span() const { return ByteSpan(mBytes, mLength); }
  operator uint8_t*() { return mBytes; }              // NOLINT
  operator const uint8_t*() const { return mBytes; }  // NOLINT

 private:
  uint8_t mBytes[kCapacity] = {};
  size_t mLength = 0;
};

/// Public bytes with a length up to a fixed capacity (signatures).
template <size_t kCapacity>
class CapacityBoundBuffer {
 public:
  CHIP_ERROR SetLength(size_t length) {
    if (length > kCapacity) {
      return CHIP_ERROR_INVALID_ARGUMENT;
    }
    mLength = length;
    return CHIP_NO_ERROR;
  }
  size_t Length() const { return mLength; }
  static constexpr size_t Capacity() { return kCapacity; }
  uint8_t* Bytes() { return mBytes; }
  const uint8_t* ConstBytes() const { return mBytes; }
  ByteSpan Span() const { return ByteSpan(mBytes, mLength); }
  operator uint8_t*() { return mBytes; }              // NOLINT
  operator const uint8_t*() const { return mBytes; }  // NOLINT

 private:
  uint8_t mBytes[kCapacity] = {};
  size_t mLength = 0;
};

/// A raw ECDSA signature (r then s, 32 bytes each) as the stack exchanges it.
class P256ECDSASignature : public CapacityBoundBuffer<kMax_ECDSA_Signature_Length> {};
class P256ECDHDerivedSecret : public SensitiveDataBuffer<kMax_ECDH_Secret_Length> {};
/// The 65-byte uncompressed public key followed by the 32-byte private key.
class P256SerializedKeypair
    : public SensitiveDataBuffer<kP256_PublicKey_Length + kP256_PrivateKey_Length> {};

/// An uncompressed P-256 public key (0x04, X, Y).
class P256PublicKey {
 public:
  P256PublicKey() = default;
  explicit P256PublicKey(const uint8_t (&raw)[kP256_PublicKey_Length]) {
    memcpy(mBytes, raw, sizeof(mBytes));
  }
  /// Copies `raw` (misuse-free: a span of another length leaves the key zero).
  explicit P256PublicKey(ByteSpan raw) {
    if (raw.size() == kP256_PublicKey_Length) {
      memcpy(mBytes, raw.data(), sizeof(mBytes));
    }
  }

  static constexpr size_t Length() { return kP256_PublicKey_Length; }
  uint8_t* Bytes() { return mBytes; }
  const uint8_t* ConstBytes() const { return mBytes; }
  operator uint8_t*() { return mBytes; }              // NOLINT
  operator const uint8_t*() const { return mBytes; }  // NOLINT
  ByteSpan Span() const { return ByteSpan(mBytes, sizeof(mBytes)); }
  bool Matches(const P256PublicKey& other) const {
    return memcmp(mBytes, other.mBytes, sizeof(mBytes)) == 0;
  }

  /// Verifies a raw signature over SHA-256 of `msg`. Empty message: CHIP_ERROR_INVALID_ARGUMENT;
  /// a signature that does not verify: CHIP_ERROR_INVALID_SIGNATURE.
  CHIP_ERROR ECDSA_validate_msg_signature(const uint8_t* msg,
                                          size_t msg_length,
                                          const P256ECDSASignature& signature) const;
  /// Verifies a raw signature over a 32-byte digest (other lengths, or a signature that is not
  /// 64 bytes: CHIP_ERROR_INVALID_ARGUMENT; mismatch CHIP_ERROR_INVALID_SIGNATURE).
  CHIP_ERROR ECDSA_validate_hash_signature(const uint8_t* hash,
                                           size_t hash_length,
                                           const P256ECDSASignature& signature) const;

 private:
  uint8_t mBytes[kP256_PublicKey_Length] = {};
};

/// The platform's key-pair state: the 32-byte private key and the 64-byte public point.
struct P256KeypairContext {
  uint8_t mBytes[kP256_PrivateKey_Length + 2 * kP256_FE_Length];
};

class P256KeypairBase {
 public:
  virtual ~P256KeypairBase() = default;
  virtual CHIP_ERROR Initialize(ECPKeyTarget key_target) = 0;
  virtual CHIP_ERROR Serialize(P256SerializedKeypair& output) const = 0;
  virtual CHIP_ERROR Deserialize(P256SerializedKeypair& input) = 0;
  virtual CHIP_ERROR NewCertificateSigningRequest(uint8_t* csr, size_t& csr_length) const = 0;
  virtual CHIP_ERROR ECDSA_sign_msg(const uint8_t* msg,
                                    size_t msg_length,
                                    P256ECDSASignature& out_signature) const = 0;
  virtual CHIP_ERROR ECDH_derive_secret(const P256PublicKey& remote_public_key,
                                        P256ECDHDerivedSecret& out_secret) const = 0;
  virtual const P256PublicKey& Pubkey() const = 0;
};

/// A P-256 key pair held in memory.
class P256Keypair : public P256KeypairBase {
 public:
  P256Keypair() = default;
  ~P256Keypair() override { Clear(); }
  P256Keypair(const P256Keypair&) = delete;
  P256Keypair& operator=(const P256Keypair&) = delete;

  /// A fresh key pair from the random source. Failure: CHIP_ERROR_INTERNAL.
  CHIP_ERROR Initialize(ECPKeyTarget key_target) override;
  /// The 97-byte form (CHIP_ERROR_BUFFER_TOO_SMALL if `output` cannot hold it).
  CHIP_ERROR Serialize(P256SerializedKeypair& output) const override;
  /// From the 97-byte form (any other length: CHIP_ERROR_INVALID_ARGUMENT; a private key that
  /// is not a valid scalar or does not match the public key: CHIP_ERROR_INTERNAL).
  CHIP_ERROR Deserialize(P256SerializedKeypair& input) override;
  /// A DER PKCS#10 request for this key; `csr_length` in: capacity, out: length (0 on failure).
  CHIP_ERROR NewCertificateSigningRequest(uint8_t* csr, size_t& csr_length) const override;
  /// A raw 64-byte signature over SHA-256 of `msg`. Not initialised: CHIP_ERROR_WELL_UNINITIALIZED;
  /// empty message: CHIP_ERROR_INVALID_ARGUMENT.
  CHIP_ERROR ECDSA_sign_msg(const uint8_t* msg,
                            size_t msg_length,
                            P256ECDSASignature& out_signature) const override;
  /// The shared secret's X coordinate (requested length 0 means 32; above 32 is
  /// CHIP_ERROR_INVALID_ARGUMENT). Not initialised: CHIP_ERROR_WELL_UNINITIALIZED.
  CHIP_ERROR ECDH_derive_secret(const P256PublicKey& remote_public_key,
                                P256ECDHDerivedSecret& out_secret) const override;
  const P256PublicKey& Pubkey() const override { return mPublicKey; }
  void Clear();

 private:
  P256PublicKey mPublicKey;
  P256KeypairContext mKeypair = {};
  bool mInitialized = false;
};

/// Streaming SHA-256.
class Hash_SHA256_stream {
 public:
  Hash_SHA256_stream() = default;
  ~Hash_SHA256_stream();
  CHIP_ERROR Begin();
  CHIP_ERROR AddData(ByteSpan data);
  /// The digest so far, leaving the stream open (`out` at least 32 bytes, shrunk to 32).
  CHIP_ERROR GetDigest(MutableByteSpan& out);
  /// The final digest (`out` at least 32 bytes, else CHIP_ERROR_BUFFER_TOO_SMALL; shrunk to 32).
  CHIP_ERROR Finish(MutableByteSpan& out);
  void Clear();

 private:
  alignas(8) uint8_t mContext[kMAX_Hash_SHA256_Context_Size] = {};
};

/// SHA-256 of `data` into 32 bytes at `out` (null data with a length, or null out:
/// CHIP_ERROR_INVALID_ARGUMENT).
CHIP_ERROR Hash_SHA256(const uint8_t* data, size_t data_length, uint8_t* out);
/// SHA-1, for the key identifiers of certificates only.
CHIP_ERROR Hash_SHA1(const uint8_t* data, size_t data_length, uint8_t* out);

using Symmetric128BitsKeyByteArray = uint8_t[16];

/// A 128-bit symmetric key (the platform keeps the raw bytes), wiped on destruction.
class Symmetric128BitsKeyHandle {
 public:
  Symmetric128BitsKeyHandle() = default;
  ~Symmetric128BitsKeyHandle() { ClearSecretData(mKey, sizeof(mKey)); }
  Symmetric128BitsKeyHandle(const Symmetric128BitsKeyHandle&) = delete;
  Symmetric128BitsKeyHandle& operator=(const Symmetric128BitsKeyHandle&) = delete;

  template <typename T>
  const T& As() const {
    static_assert(sizeof(T) == sizeof(mKey), "raw 16-byte key");
    return *reinterpret_cast<const T*>(mKey);
  }
  template <typename T>
  T& AsMutable() {
    static_assert(sizeof(T) == sizeof(mKey), "raw 16-byte key");
    return *reinterpret_cast<T*>(mKey);
  }
  void SetKey(const uint8_t (&key)[16]) { memcpy(mKey, key, sizeof(mKey)); }
  void SetKey(const uint8_t* key) { memcpy(mKey, key, sizeof(mKey)); }

 private:
  uint8_t mKey[16] = {};
};

class Aes128KeyHandle : public Symmetric128BitsKeyHandle {};
class Hmac128KeyHandle : public Symmetric128BitsKeyHandle {};

class HMAC_sha {
 public:
  /// HMAC-SHA-256 with a raw key: key and message non-empty, out at least 32 bytes (writes 32).
  CHIP_ERROR HMAC_SHA256(const uint8_t* key,
                         size_t key_length,
                         const uint8_t* message,
                         size_t message_length,
                         uint8_t* out_buffer,
                         size_t out_length);
  CHIP_ERROR HMAC_SHA256(const Hmac128KeyHandle& key,
                         const uint8_t* message,
                         size_t message_length,
                         uint8_t* out_buffer,
                         size_t out_length);
};

class HKDF_sha {
 public:
  /// HKDF-SHA-256: secret and info non-empty, salt may be empty, out_length > 0.
  CHIP_ERROR HKDF_SHA256(const uint8_t* secret,
                         size_t secret_length,
                         const uint8_t* salt,
                         size_t salt_length,
                         const uint8_t* info,
                         size_t info_length,
                         uint8_t* out_buffer,
                         size_t out_length);
};

class PBKDF2_sha256 {
 public:
  /// PBKDF2-HMAC-SHA-256: password non-empty, salt of 16 to 32 bytes, key_length > 0.
  CHIP_ERROR pbkdf2_sha256(const uint8_t* password,
                           size_t plen,
                           const uint8_t* salt,
                           size_t slen,
                           unsigned int iteration_count,
                           uint32_t key_length,
                           uint8_t* output);
};

/// AES-128-CCM. Nonce non-empty (7 to 13 bytes), tag of 8, 12 or 16 bytes, buffers present for
/// non-zero lengths. A tag that does not match on decryption: CHIP_ERROR_INTERNAL.
CHIP_ERROR AES_CCM_encrypt(const uint8_t* plaintext,
                           size_t plaintext_length,
                           const uint8_t* aad,
                           size_t aad_length,
                           const Aes128KeyHandle& key,
                           const uint8_t* nonce,
                           size_t nonce_length,
                           uint8_t* ciphertext,
                           uint8_t* tag,
                           size_t tag_length);
CHIP_ERROR AES_CCM_decrypt(const uint8_t* ciphertext,
                           size_t ciphertext_length,
                           const uint8_t* aad,
                           size_t aad_length,
                           const uint8_t* tag,
                           size_t tag_length,
                           const Aes128KeyHandle& key,
                           const uint8_t* nonce,
                           size_t nonce_length,
                           uint8_t* plaintext);
/// AES-128 in counter mode with the counter blocks of CCM for a 13-byte nonce (flags byte 0x01,
/// nonce, 16-bit counter from 1): the message-privacy cipher. Input and output may be the same.
CHIP_ERROR AES_CTR_crypt(const uint8_t* input,
                         size_t input_length,
                         const Aes128KeyHandle& key,
                         const uint8_t* nonce,
                         size_t nonce_length,
                         uint8_t* output);

/// Random bytes from the hardware generator (null buffer or length 0: CHIP_ERROR_INVALID_ARGUMENT).
CHIP_ERROR DRBG_get_bytes(uint8_t* out_buffer, size_t out_length);

/// The random source the elliptic-curve code draws from (key generation, signing nonces,
/// SPAKE2+ scalars): fills `dest` and returns `size` on success, 0 on failure. By default the
/// port draws from DRBG_get_bytes; the platform manager installs one that serialises the draws.
using EccRngFunction = int (*)(uint8_t* dest, unsigned size);
void SetEccRngFunction(EccRngFunction rng);

// ECDSA signature forms -------------------------------------------------------------------------

/// The raw r || s signature (2 * fe_length bytes) as DER ECDSA-Sig-Value; `out_der` is shrunk to
/// the DER length.
CHIP_ERROR EcdsaRawSignatureToAsn1(size_t fe_length,
                                   const ByteSpan& raw_sig,
                                   MutableByteSpan& out_der);
/// A DER ECDSA-Sig-Value to raw r || s; strict DER (minimal integers, no trailing bytes,
/// integers of at most fe_length significant bytes): CHIP_ERROR_INVALID_ARGUMENT otherwise.
CHIP_ERROR EcdsaAsn1SignatureToRaw(size_t fe_length,
                                   const ByteSpan& asn1_sig,
                                   MutableByteSpan& out_raw);

// Certificate signing request ---------------------------------------------------------------------

/// A DER PKCS#10 request (subject O=CSA, the key's P-256 public key, no attributes) signed with
/// `keypair`; `csr` is shrunk to its length.
CHIP_ERROR GenerateCertificateSigningRequest(const P256KeypairBase* keypair, MutableByteSpan& csr);
/// Checks a DER request's structure and self-signature and returns its public key.
CHIP_ERROR VerifyCertificateSigningRequest(const uint8_t* csr,
                                           size_t csr_length,
                                           P256PublicKey& pubkey);

// SPAKE2+ -------------------------------------------------------------------------------------

/// The SPAKE2+ protocol of Matter's passcode session over the platform's arithmetic. The prover
/// (the commissioner) knows w0 and w1; the verifier (the device) knows w0 and L = w1 * G.
/// Sequence: Init(context); BeginProver or BeginVerifier; prover ComputeRoundOne(null) gives pA;
/// verifier ComputeRoundOne(pA) gives pB and ComputeRoundTwo(pA) gives cB; prover
/// ComputeRoundTwo(pB) gives cA and KeyConfirm(cB); verifier KeyConfirm(cA); then GetKeys gives
/// the 16-byte shared key Ke. Steps out of order: CHIP_ERROR_INTERNAL; a peer share that is not a
/// curve point: CHIP_ERROR_INVALID_ARGUMENT; a wrong confirmation: CHIP_ERROR_INTERNAL.
class Spake2p {
 public:
  enum class Role : uint8_t { kVerifier = 0, kProver = 1 };

  Spake2p(size_t fe_size, size_t point_size, size_t hash_size)
      : fe_size(fe_size), point_size(point_size), hash_size(hash_size) {}
  virtual ~Spake2p() = default;

  /// Starts the transcript with the context (the SHA-256 of the session's prefix and messages).
  CHIP_ERROR Init(const uint8_t* context, size_t context_len);
  virtual void Clear() = 0;

  CHIP_ERROR BeginVerifier(const uint8_t* my_identity,
                           size_t my_identity_len,
                           const uint8_t* peer_identity,
                           size_t peer_identity_len,
                           const uint8_t* w0in,
                           size_t w0in_len,
                           const uint8_t* Lin,
                           size_t Lin_len);
  CHIP_ERROR BeginProver(const uint8_t* my_identity,
                         size_t my_identity_len,
                         const uint8_t* peer_identity,
                         size_t peer_identity_len,
                         const uint8_t* w0in,
                         size_t w0in_len,
                         const uint8_t* w1in,
                         size_t w1in_len);
  /// `out_len` in: capacity (at least 65), out: 65.
  CHIP_ERROR ComputeRoundOne(const uint8_t* pab, size_t pab_len, uint8_t* out, size_t* out_len);
  /// `out_len` in: capacity (at least 32), out: 32.
  CHIP_ERROR ComputeRoundTwo(const uint8_t* in, size_t in_len, uint8_t* out, size_t* out_len);
  CHIP_ERROR KeyConfirm(const uint8_t* in, size_t in_len);
  /// w0 = w0s mod n as 32 bytes (after Init).
  CHIP_ERROR ComputeW0(uint8_t* w0out, size_t* w0_len, const uint8_t* w0sin, size_t w0sin_len);
  /// Ke, the shared secret the session keys are derived from (`out_len` in: capacity, out: 16).
  CHIP_ERROR GetKeys(uint8_t* out, size_t* out_len);

  // The platform's arithmetic. Field elements are scalars modulo the group order n; points
  // are read and written as 65-byte uncompressed encodings.
  virtual CHIP_ERROR Mac(const uint8_t* key,
                         size_t key_len,
                         const uint8_t* in,
                         size_t in_len,
                         MutableByteSpan& out_span) = 0;
  virtual CHIP_ERROR MacVerify(const uint8_t* key,
                               size_t key_len,
                               const uint8_t* mac,
                               size_t mac_len,
                               const uint8_t* in,
                               size_t in_len) = 0;
  virtual CHIP_ERROR FELoad(const uint8_t* in, size_t in_len, void* fe) = 0;
  virtual CHIP_ERROR FEWrite(const void* fe, uint8_t* out, size_t out_len) = 0;
  virtual CHIP_ERROR FEGenerate(void* fe) = 0;
  virtual CHIP_ERROR FEMul(void* fer, const void* fe1, const void* fe2) = 0;
  virtual CHIP_ERROR PointLoad(const uint8_t* in, size_t in_len, void* R) = 0;
  virtual CHIP_ERROR PointWrite(const void* R, uint8_t* out, size_t out_len) = 0;
  virtual CHIP_ERROR PointMul(void* R, const void* P1, const void* fe1) = 0;
  virtual CHIP_ERROR PointAddMul(
      void* R, const void* P1, const void* fe1, const void* P2, const void* fe2) = 0;
  virtual CHIP_ERROR PointInvert(void* R) = 0;
  virtual CHIP_ERROR PointCofactorMul(void* R) = 0;
  virtual CHIP_ERROR PointIsValid(void* R) = 0;
  /// L = w1 * G from a 32..40-byte w1 (reduced modulo n).
  virtual CHIP_ERROR ComputeL(uint8_t* Lout,
                              size_t* L_len,
                              const uint8_t* w1in,
                              size_t w1in_len) = 0;

 protected:
  virtual CHIP_ERROR InitImpl() = 0;
  virtual CHIP_ERROR Hash(const uint8_t* in, size_t in_len) = 0;
  virtual CHIP_ERROR HashFinalize(MutableByteSpan& out_span) = 0;
  virtual CHIP_ERROR KDF(const uint8_t* secret,
                         size_t secret_length,
                         const uint8_t* salt,
                         size_t salt_length,
                         const uint8_t* info,
                         size_t info_length,
                         uint8_t* out,
                         size_t out_length) = 0;

  /// Adds one transcript item: its length as 8 bytes little-endian, then its bytes.
  CHIP_ERROR InternalHash(const uint8_t* in, size_t in_len);
  CHIP_ERROR WriteMN();
  CHIP_ERROR GenerateKeys();

  enum class State : uint8_t { PREINIT, INIT, STARTED, R1, R2, KC };
  State state = State::PREINIT;
  Role role = Role::kVerifier;

  // Slots of the platform's arithmetic, set by InitImpl.
  void* M = nullptr;
  void* N = nullptr;
  const void* G = nullptr;
  void* X = nullptr;
  void* Y = nullptr;
  void* L = nullptr;
  void* Z = nullptr;
  void* V = nullptr;
  void* w0 = nullptr;
  void* w1 = nullptr;
  void* xy = nullptr;
  void* tempbn = nullptr;

  uint8_t Kcab[kSHA256_Hash_Length] = {};
  uint8_t Kae[kSHA256_Hash_Length] = {};
  uint8_t* Kca = nullptr;
  uint8_t* Kcb = nullptr;
  uint8_t* Ka = nullptr;
  uint8_t* Ke = nullptr;

  const size_t fe_size;
  const size_t point_size;
  const size_t hash_size;
};

/// SPAKE2+ over P-256 with SHA-256, HKDF and HMAC: the platform's arithmetic (the port).
class Spake2p_P256_SHA256_HKDF_HMAC : public Spake2p {
 public:
  Spake2p_P256_SHA256_HKDF_HMAC()
      : Spake2p(kP256_FE_Length, kP256_Point_Length, kSHA256_Hash_Length) {}
  ~Spake2p_P256_SHA256_HKDF_HMAC() override { Clear(); }

  void Clear() override;
  CHIP_ERROR Mac(const uint8_t* key,
                 size_t key_len,
                 const uint8_t* in,
                 size_t in_len,
                 MutableByteSpan& out_span) override;
  CHIP_ERROR MacVerify(const uint8_t* key,
                       size_t key_len,
                       const uint8_t* mac,
                       size_t mac_len,
                       const uint8_t* in,
                       size_t in_len) override;
  CHIP_ERROR FELoad(const uint8_t* in, size_t in_len, void* fe) override;
  CHIP_ERROR FEWrite(const void* fe, uint8_t* out, size_t out_len) override;
  CHIP_ERROR FEGenerate(void* fe) override;
  CHIP_ERROR FEMul(void* fer, const void* fe1, const void* fe2) override;
  CHIP_ERROR PointLoad(const uint8_t* in, size_t in_len, void* R) override;
  CHIP_ERROR PointWrite(const void* R, uint8_t* out, size_t out_len) override;
  CHIP_ERROR PointMul(void* R, const void* P1, const void* fe1) override;
  CHIP_ERROR PointAddMul(
      void* R, const void* P1, const void* fe1, const void* P2, const void* fe2) override;
  CHIP_ERROR PointInvert(void* R) override;
  CHIP_ERROR PointCofactorMul(void* R) override;
  CHIP_ERROR PointIsValid(void* R) override;
  CHIP_ERROR ComputeL(uint8_t* Lout, size_t* L_len, const uint8_t* w1in, size_t w1in_len) override;

 protected:
  CHIP_ERROR InitImpl() override;
  CHIP_ERROR Hash(const uint8_t* in, size_t in_len) override;
  CHIP_ERROR HashFinalize(MutableByteSpan& out_span) override;
  CHIP_ERROR KDF(const uint8_t* secret,
                 size_t secret_length,
                 const uint8_t* salt,
                 size_t salt_length,
                 const uint8_t* info,
                 size_t info_length,
                 uint8_t* out,
                 size_t out_length) override;

 private:
  Hash_SHA256_stream sha256_hash_ctx;
  /// The platform's curve, points and scalars (opaque here).
  alignas(8) uint8_t mSpake2pContext[640] = {};
  bool mContextReady = false;
};

/// The verifier a device stores for a passcode: w0 (32 bytes) and L (65 bytes).
class Spake2pVerifier {
 public:
  uint8_t mW0[kP256_FE_Length] = {};
  uint8_t mL[kP256_Point_Length] = {};

  ~Spake2pVerifier() { ClearSecretData(mW0, sizeof(mW0)); }
  /// w0 || L, 97 bytes (`out` shrunk to that).
  CHIP_ERROR Serialize(MutableByteSpan& out) const;
  /// From the 97-byte form (another length: CHIP_ERROR_INVALID_ARGUMENT).
  CHIP_ERROR Deserialize(const ByteSpan& in);
  /// From a passcode: PBKDF2 over it (4 bytes little-endian) with `salt` (16 to 32 bytes) and
  /// `iterations` (1000 to 100000) gives w0s || w1s (40 bytes each); w0 = w0s mod n,
  /// L = (w1s mod n) * G.
  CHIP_ERROR Generate(uint32_t pbkdf2_iter_count, const ByteSpan& salt, uint32_t setup_pin);

  /// w0s || w1s (80 bytes) for the passcode: the prover's input.
  static CHIP_ERROR ComputeWS(uint32_t pbkdf2_iter_count,
                              const ByteSpan& salt,
                              uint32_t setup_pin,
                              uint8_t* ws,
                              uint32_t ws_len);
};

}  // namespace Crypto
}  // namespace chip

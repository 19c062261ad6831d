// The generic algorithms above the platform's primitives: SPAKE2+ protocol steps, the passcode
// verifier, ECDSA signature forms and the certificate signing request.
#include "matter/crypto/CHIPCryptoPAL.h"

#include <string.h>

#include "matter/asn1/ASN1.h"
#include "matter/core/BufferReader.h"
#include "matter/core/CodeUtils.h"

namespace chip {
namespace Crypto {

namespace {

// Uncompressed encodings of the SPAKE2+ P-256 constants M and N (their compressed forms are
// 02886e2f...8fa12f and 03d8bbd6...292b49).
constexpr uint8_t kSpake2pM[kP256_Point_Length] = {
    0x04, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d, 0xd7, 0x24,
    0x25, 0x79, 0xf2, 0x99, 0x3b, 0x64, 0xe1, 0x6e, 0xf3, 0xdc, 0xab, 0x95, 0xaf,
    0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f, 0x5f, 0xf3, 0x55, 0x16, 0x3e, 0x43,
    0xce, 0x22, 0x4e, 0x0b, 0x0e, 0x65, 0xff, 0x02, 0xac, 0x8e, 0x5c, 0x7b, 0xe0,
    0x94, 0x19, 0xc7, 0x85, 0xe0, 0xca, 0x54, 0x7d, 0x55, 0xa1, 0x2e, 0x2d, 0x20};
// Both constants are compared and loaded by their uncompressed encodings; Init loads them into M
// and N, and WriteMN hashes these same bytes into the transcript.
constexpr uint8_t kSpake2pN[kP256_Point_Length] = {
    0x04, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d, 0x99, 0x7f,
    0x38, 0xc3, 0x77, 0x07, 0x19, 0xc6, 0x29, 0xd7, 0x01, 0x4d, 0x49, 0xa2, 0x4b,
    0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49, 0x07, 0xd6, 0x0a, 0xa6, 0xbf, 0xad,
    0xe4, 0x50, 0x08, 0xa6, 0x36, 0x33, 0x7f, 0x51, 0x68, 0xc6, 0x4d, 0x9b, 0xd3,
    0x60, 0x34, 0x80, 0x8c, 0xd5, 0x64, 0x49, 0x0b, 0x1e, 0x65, 0x6e, 0xdb, 0xe7};

// DER object identifiers (contents only).
constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
// Written when building a CSR and compared byte for byte when reading one, so both sides use
// exactly these OID contents.
constexpr uint8_t kOidPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kOidEcdsaWithSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr uint8_t kOidOrganizationName[] = {0x55, 0x04, 0x0A};
// The CSR subject's organization value; writers pass sizeof minus one so the terminating NUL is
// not encoded.
constexpr char kCsrSubjectOrganization[] = "CSA";

}  // namespace

// SPAKE2+ -------------------------------------------------------------------------------------

CHIP_ERROR Spake2p::Init(const uint8_t* context, size_t context_len) {
  // A null context is accepted only when its length is zero, which is how
  // Spake2pVerifier::Generate calls Init.
  VerifyOrReturnError(context != nullptr || context_len == 0, CHIP_ERROR_INVALID_ARGUMENT);
  // Resets any earlier session so a context can be reused, then loads the constants and seeds the
  // transcript with the context.
  Clear();
  ReturnErrorOnFailure(InitImpl());
  ReturnErrorOnFailure(PointLoad(kSpake2pM, sizeof(kSpake2pM), M));
  ReturnErrorOnFailure(PointLoad(kSpake2pN, sizeof(kSpake2pN), N));
  ReturnErrorOnFailure(InternalHash(context, context_len));
  // Ka/Ke and Kca/Kcb point at the two halves of Kae and Kcab, so GenerateKeys fills them by
  // writing the whole buffers. With a 32-byte hash each half is 16 bytes.
  Ka = Kae;
  Ke = Kae + hash_size / 2;
  Kca = Kcab;
  Kcb = Kcab + hash_size / 2;
  state = State::INIT;
  return CHIP_NO_ERROR;
}

// Each transcript field is prefixed by its length as 8 little-endian bytes, so field boundaries
// are unambiguous. A 3-byte identity adds 03 00 00 00 00 00 00 00 and then its 3 bytes; an empty
// one adds only the eight zero bytes.
CHIP_ERROR Spake2p::InternalHash(const uint8_t* in, size_t in_len) {
  uint8_t len[8];
  Encoding::PutLE64(len, in_len);
  ReturnErrorOnFailure(Hash(len, sizeof(len)));
  if (in_len > 0) {
    ReturnErrorOnFailure(Hash(in, in_len));
  }
  return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p::WriteMN() {
  ReturnErrorOnFailure(InternalHash(kSpake2pM, sizeof(kSpake2pM)));
  return InternalHash(kSpake2pN, sizeof(kSpake2pN));
}

// Verifier side: it holds w0 and the point L instead of w1. Allowed only straight after Init, and
// it moves the session to STARTED.
CHIP_ERROR Spake2p::BeginVerifier(const uint8_t* my_identity,
                                  size_t my_identity_len,
                                  const uint8_t* peer_identity,
                                  size_t peer_identity_len,
                                  const uint8_t* w0in,
                                  size_t w0in_len,
                                  const uint8_t* Lin,
                                  size_t Lin_len) {
  VerifyOrReturnError(state == State::INIT, CHIP_ERROR_INTERNAL);
  VerifyOrReturnError(w0in != nullptr && Lin != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  // The transcript names the prover first.
  ReturnErrorOnFailure(InternalHash(peer_identity, peer_identity_len));
  ReturnErrorOnFailure(InternalHash(my_identity, my_identity_len));
  ReturnErrorOnFailure(WriteMN());
  ReturnErrorOnFailure(FELoad(w0in, w0in_len, w0));
  ReturnErrorOnFailure(PointLoad(Lin, Lin_len, L));
  // L comes from stored verifier data, so it is checked to be a valid point before any use.
  ReturnErrorOnFailure(PointIsValid(L));
  role = Role::kVerifier;
  state = State::STARTED;
  return CHIP_NO_ERROR;
}

// Prover side: it holds both w0 and w1, which it later needs to compute V.
CHIP_ERROR Spake2p::BeginProver(const uint8_t* my_identity,
                                size_t my_identity_len,
                                const uint8_t* peer_identity,
                                size_t peer_identity_len,
                                const uint8_t* w0in,
                                size_t w0in_len,
                                const uint8_t* w1in,
                                size_t w1in_len) {
  VerifyOrReturnError(state == State::INIT, CHIP_ERROR_INTERNAL);
  VerifyOrReturnError(w0in != nullptr && w1in != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  ReturnErrorOnFailure(InternalHash(my_identity, my_identity_len));
  ReturnErrorOnFailure(InternalHash(peer_identity, peer_identity_len));
  ReturnErrorOnFailure(WriteMN());
  ReturnErrorOnFailure(FELoad(w0in, w0in_len, w0));
  ReturnErrorOnFailure(FELoad(w1in, w1in_len, w1));
  role = Role::kProver;
  state = State::STARTED;
  return CHIP_NO_ERROR;
}

// Round one produces this side's share. The prover ignores pab. The verifier must pass the
// prover's share, which is checked and kept in X for round two.
CHIP_ERROR Spake2p::ComputeRoundOne(const uint8_t* pab,
                                    size_t pab_len,
                                    uint8_t* out,
                                    size_t* out_len) {
  VerifyOrReturnError(state == State::STARTED, CHIP_ERROR_INTERNAL);
  VerifyOrReturnError(out != nullptr && out_len != nullptr && *out_len >= point_size,
                      CHIP_ERROR_INVALID_ARGUMENT);
  // share and mask choose the role's point (X or Y) and constant (M or N), so a single PointAddMul
  // below covers both formulas.
  void* share = nullptr;
  const void* mask = nullptr;
  if (role == Role::kProver) {
    // pA = x * G + w0 * M
    share = X;
    mask = M;
  } else {
    // pB = y * G + w0 * N, after checking the prover's share
    VerifyOrReturnError(pab != nullptr && pab_len == point_size, CHIP_ERROR_INVALID_ARGUMENT);
    ReturnErrorOnFailure(PointLoad(pab, pab_len, X));
    VerifyOrReturnError(PointIsValid(X).IsSuccess(), CHIP_ERROR_INVALID_ARGUMENT);
    share = Y;
    mask = N;
  }
  // A fresh random scalar is drawn for each session and kept in xy for round two.
  ReturnErrorOnFailure(FEGenerate(xy));
  ReturnErrorOnFailure(PointAddMul(share, G, xy, mask, w0));
  // PointWrite is bounded by the caller's capacity, which was checked to be at least point_size;
  // *out_len then reports the exact size.
  ReturnErrorOnFailure(PointWrite(share, out, *out_len));
  *out_len = point_size;
  state = State::R1;
  return CHIP_NO_ERROR;
}

// The prover passes the verifier's share here. The verifier must pass the same prover share it
// received in round one, and it is checked byte for byte. Both sides return the MAC that confirms
// their key.
CHIP_ERROR Spake2p::ComputeRoundTwo(const uint8_t* in,
                                    size_t in_len,
                                    uint8_t* out,
                                    size_t* out_len) {
  VerifyOrReturnError(state == State::R1, CHIP_ERROR_INTERNAL);
  VerifyOrReturnError(in != nullptr && in_len == point_size, CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(out != nullptr && out_len != nullptr && *out_len >= hash_size,
                      CHIP_ERROR_INVALID_ARGUMENT);
  uint8_t point_bytes[kP256_Point_Length];
  // Guards the fixed stack buffer, which is sized for P-256 points, against a larger point_size.
  VerifyOrReturnError(point_size <= sizeof(point_bytes), CHIP_ERROR_INTERNAL);
  // The peer's share; this side's confirmation MAC is computed over it at the end.
  void* peer = role == Role::kProver ? Y : X;
  if (role == Role::kProver) {
    ReturnErrorOnFailure(PointLoad(in, in_len, Y));
    VerifyOrReturnError(PointIsValid(Y).IsSuccess(), CHIP_ERROR_INVALID_ARGUMENT);
  } else {
    // The verifier's round two confirms the share it already loaded in round one.
    ReturnErrorOnFailure(PointWrite(X, point_bytes, point_size));
    VerifyOrReturnError(memcmp(point_bytes, in, point_size) == 0, CHIP_ERROR_INVALID_ARGUMENT);
  }
  // Transcript: X, Y.
  ReturnErrorOnFailure(PointWrite(X, point_bytes, point_size));
  ReturnErrorOnFailure(InternalHash(point_bytes, point_size));
  ReturnErrorOnFailure(PointWrite(Y, point_bytes, point_size));
  ReturnErrorOnFailure(InternalHash(point_bytes, point_size));

  if (role == Role::kProver) {
    // Z = h * x * (Y - w0 * N), V = h * w1 * (Y - w0 * N)
    ReturnErrorOnFailure(FEMul(tempbn, xy, w0));
    ReturnErrorOnFailure(PointInvert(N));
    ReturnErrorOnFailure(PointAddMul(Z, Y, xy, N, tempbn));
    ReturnErrorOnFailure(PointCofactorMul(Z));
    ReturnErrorOnFailure(FEMul(tempbn, w1, w0));
    ReturnErrorOnFailure(PointAddMul(V, Y, w1, N, tempbn));
    ReturnErrorOnFailure(PointCofactorMul(V));
    ReturnErrorOnFailure(PointInvert(N));  // back to N for a clean state
  } else {
    // Z = h * y * (X - w0 * M), V = h * y * L
    ReturnErrorOnFailure(FEMul(tempbn, xy, w0));
    // Same as the prover's steps with M in place of N: Z = xy*(X - w0*M). V uses only L, so it
    // needs no negated constant.
    ReturnErrorOnFailure(PointInvert(M));
    ReturnErrorOnFailure(PointAddMul(Z, X, xy, M, tempbn));
    ReturnErrorOnFailure(PointCofactorMul(Z));
    ReturnErrorOnFailure(PointMul(V, L, xy));
    ReturnErrorOnFailure(PointCofactorMul(V));
    // M is negated back so later calls see the original constant again.
    ReturnErrorOnFailure(PointInvert(M));
  }
  ReturnErrorOnFailure(PointWrite(Z, point_bytes, point_size));
  ReturnErrorOnFailure(InternalHash(point_bytes, point_size));
  ReturnErrorOnFailure(PointWrite(V, point_bytes, point_size));
  ReturnErrorOnFailure(InternalHash(point_bytes, point_size));
  // w0 is the last transcript field. Its serialised copy is wiped before the hash result is
  // checked, so the wipe also happens when hashing fails.
  uint8_t w0_bytes[kP256_FE_Length];
  ReturnErrorOnFailure(FEWrite(w0, w0_bytes, fe_size));
  CHIP_ERROR err = InternalHash(w0_bytes, fe_size);
  ClearSecretData(w0_bytes, sizeof(w0_bytes));
  ReturnErrorOnFailure(err);
  // Must run after every transcript field is hashed, because it finalizes the transcript hash.
  ReturnErrorOnFailure(GenerateKeys());

  // Our confirmation is the MAC of the peer's share under our confirmation key.
  const uint8_t* key = role == Role::kProver ? Kca : Kcb;
  // Written straight into the caller's buffer, whose capacity was checked to be at least
  // hash_size.
  MutableByteSpan mac(out, *out_len);
  ReturnErrorOnFailure(PointWrite(peer, point_bytes, point_size));
  ReturnErrorOnFailure(Mac(key, hash_size / 2, point_bytes, point_size, mac));
  *out_len = mac.size();
  state = State::R2;
  return CHIP_NO_ERROR;
}

// The finalized transcript fills Kae, so Ka and Ke become its halves. The KDF then derives Kcab
// from Ka with the confirmation info string, minus its NUL, so Kca and Kcb become its halves.
CHIP_ERROR Spake2p::GenerateKeys() {
  MutableByteSpan transcript(Kae, sizeof(Kae));
  ReturnErrorOnFailure(HashFinalize(transcript));
  VerifyOrReturnError(transcript.size() == hash_size, CHIP_ERROR_INTERNAL);
  return KDF(Ka,
             hash_size / 2,
             nullptr,
             0,
             reinterpret_cast<const uint8_t*>(kSpake2pKeyConfirmationInfo),
             sizeof(kSpake2pKeyConfirmationInfo) - 1,
             Kcab,
             hash_size);
}

// This mirrors round two: the prover checks the verifier's MAC of X under Kcb, and the verifier
// checks the prover's MAC of Y under Kca. Success moves the session to KC, the only state GetKeys
// accepts.
CHIP_ERROR Spake2p::KeyConfirm(const uint8_t* in, size_t in_len) {
  VerifyOrReturnError(state == State::R2, CHIP_ERROR_INTERNAL);
  VerifyOrReturnError(in != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  // The peer's confirmation is the MAC of our share under the peer's key.
  uint8_t point_bytes[kP256_Point_Length];
  const void* ours = role == Role::kProver ? X : Y;
  const uint8_t* key = role == Role::kProver ? Kcb : Kca;
  ReturnErrorOnFailure(PointWrite(ours, point_bytes, point_size));
  ReturnErrorOnFailure(MacVerify(key, hash_size / 2, in, in_len, point_bytes, point_size));
  state = State::KC;
  return CHIP_NO_ERROR;
}

// Works in any state after Init. The input is loaded as a field element and written back at
// exactly fe_size bytes, so the output has a fixed length whatever the input length.
CHIP_ERROR Spake2p::ComputeW0(uint8_t* w0out,
                              size_t* w0_len,
                              const uint8_t* w0sin,
                              size_t w0sin_len) {
  VerifyOrReturnError(state != State::PREINIT, CHIP_ERROR_INTERNAL);
  VerifyOrReturnError(w0out != nullptr && w0_len != nullptr && *w0_len >= fe_size,
                      CHIP_ERROR_INVALID_ARGUMENT);
  ReturnErrorOnFailure(FELoad(w0sin, w0sin_len, tempbn));
  ReturnErrorOnFailure(FEWrite(tempbn, w0out, fe_size));
  *w0_len = fe_size;
  return CHIP_NO_ERROR;
}

// Hands out Ke, the half of the transcript hash not used for confirmation keys, and only after the
// peer's confirmation has been verified.
CHIP_ERROR Spake2p::GetKeys(uint8_t* out, size_t* out_len) {
  VerifyOrReturnError(state == State::KC, CHIP_ERROR_INTERNAL);
  VerifyOrReturnError(out != nullptr && out_len != nullptr && *out_len >= hash_size / 2,
                      CHIP_ERROR_INVALID_ARGUMENT);
  memcpy(out, Ke, hash_size / 2);
  *out_len = hash_size / 2;
  return CHIP_NO_ERROR;
}

// SPAKE2+ verifier -----------------------------------------------------------------------------

CHIP_ERROR Spake2pVerifier::Serialize(MutableByteSpan& out) const {
  // The layout is w0 followed by L, and Deserialize reads it back in the same order. The span is
  // trimmed to the exact serialised length.
  VerifyOrReturnError(out.size() >= kSpake2p_VerifierSerialized_Length,
                      CHIP_ERROR_BUFFER_TOO_SMALL);
  memcpy(out.data(), mW0, sizeof(mW0));
  memcpy(out.data() + sizeof(mW0), mL, sizeof(mL));
  out.reduce_size(kSpake2p_VerifierSerialized_Length);
  return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2pVerifier::Deserialize(const ByteSpan& in) {
  // The length must match exactly; shorter or longer input is refused before anything is copied.
  VerifyOrReturnError(in.size() == kSpake2p_VerifierSerialized_Length, CHIP_ERROR_INVALID_ARGUMENT);
  memcpy(mW0, in.data(), sizeof(mW0));
  memcpy(mL, in.data() + sizeof(mW0), sizeof(mL));
  return CHIP_NO_ERROR;
}

// The iteration count must lie within the allowed bounds. The PIN is encoded as 4 little-endian
// bytes, so 0x01020304 becomes 04 03 02 01. The encoded PIN is wiped whether or not PBKDF2
// succeeds.
CHIP_ERROR Spake2pVerifier::ComputeWS(uint32_t pbkdf2_iter_count,
                                      const ByteSpan& salt,
                                      uint32_t setup_pin,
                                      uint8_t* ws,
                                      uint32_t ws_len) {
  VerifyOrReturnError(pbkdf2_iter_count >= kSpake2p_Min_PBKDF_Iterations &&
                          pbkdf2_iter_count <= kSpake2p_Max_PBKDF_Iterations,
                      CHIP_ERROR_INVALID_ARGUMENT);
  uint8_t pin[4];
  Encoding::PutLE32(pin, setup_pin);
  PBKDF2_sha256 pbkdf2;
  CHIP_ERROR err = pbkdf2.pbkdf2_sha256(
      pin, sizeof(pin), salt.data(), salt.size(), pbkdf2_iter_count, ws_len, ws);
  ClearSecretData(pin, sizeof(pin));
  return err;
}

CHIP_ERROR Spake2pVerifier::Generate(uint32_t pbkdf2_iter_count,
                                     const ByteSpan& salt,
                                     uint32_t setup_pin) {
  // Two halves of kSpake2p_WS_Length: the first half becomes w0 and the second half becomes L.
  uint8_t ws[2 * kSpake2p_WS_Length];
  CHIP_ERROR err = ComputeWS(pbkdf2_iter_count, salt, setup_pin, ws, sizeof(ws));
  Spake2p_P256_SHA256_HKDF_HMAC spake;
  size_t w0_len = sizeof(mW0);
  size_t l_len = sizeof(mL);
  // Each step runs only if the previous one succeeded, so the single wipe below runs on every
  // path.
  if (err.IsSuccess()) {
    err = spake.Init(nullptr, 0);
  }
  if (err.IsSuccess()) {
    err = spake.ComputeW0(mW0, &w0_len, ws, kSpake2p_WS_Length);
  }
  if (err.IsSuccess()) {
    err = spake.ComputeL(mL, &l_len, ws + kSpake2p_WS_Length, kSpake2p_WS_Length);
  }
  ClearSecretData(ws, sizeof(ws));
  return err;
}

// ECDSA signature forms -------------------------------------------------------------------------

CHIP_ERROR EcdsaRawSignatureToAsn1(size_t fe_length,
                                   const ByteSpan& raw_sig,
                                   MutableByteSpan& out_der) {
  // raw_sig is r followed by s, each fe_length bytes; the result is a DER SEQUENCE of the two
  // INTEGERs, and out_der is trimmed to the bytes written.
  VerifyOrReturnError(
      fe_length > 0 && fe_length <= kP256_FE_Length && raw_sig.size() == 2 * fe_length,
      CHIP_ERROR_INVALID_ARGUMENT);
  ASN1::ASN1Writer writer;
  writer.Init(out_der);
  ReturnErrorOnFailure(writer.StartConstructedType(ASN1::kASN1Tag_Sequence));
  ReturnErrorOnFailure(writer.PutUnsignedInteger(raw_sig.SubSpan(0, fe_length)));
  ReturnErrorOnFailure(writer.PutUnsignedInteger(raw_sig.SubSpan(fe_length, fe_length)));
  ReturnErrorOnFailure(writer.EndConstructedType());
  out_der.reduce_size(writer.GetLengthWritten());
  return CHIP_NO_ERROR;
}

CHIP_ERROR EcdsaAsn1SignatureToRaw(size_t fe_length,
                                   const ByteSpan& asn1_sig,
                                   MutableByteSpan& out_raw) {
  VerifyOrReturnError(fe_length > 0 && fe_length <= kP256_FE_Length, CHIP_ERROR_INVALID_ARGUMENT);
  // Output capacity is checked before parsing, and out_raw is only written once the whole input
  // has been accepted.
  VerifyOrReturnError(out_raw.size() >= 2 * fe_length, CHIP_ERROR_BUFFER_TOO_SMALL);
  ByteSpan in = asn1_sig;
  ASN1::ASN1Element seq;
  // Exactly one SEQUENCE with no trailing bytes is accepted.
  VerifyOrReturnError(ASN1::ReadElement(in, ASN1::kASN1Tag_Sequence, seq).IsSuccess() && in.empty(),
                      CHIP_ERROR_INVALID_ARGUMENT);
  ByteSpan body = seq.value;
  // Zero-filled so that shorter integers come out left-padded.
  uint8_t raw[2 * kP256_FE_Length] = {};
  for (size_t i = 0; i < 2; i++) {
    ASN1::ASN1Element integer;
    ByteSpan magnitude;
    VerifyOrReturnError(ASN1::ReadElement(body, integer).IsSuccess() &&
                            ASN1::ParseUnsignedInteger(integer, magnitude).IsSuccess() &&
                            magnitude.size() <= fe_length,
                        CHIP_ERROR_INVALID_ARGUMENT);
    // Each magnitude is right-aligned in its fe_length slot. With fe_length 32, a 31-byte r fills
    // raw[1..31] and leaves raw[0] zero, and a 32-byte s fills raw[32..63].
    memcpy(
        raw + i * fe_length + (fe_length - magnitude.size()), magnitude.data(), magnitude.size());
  }
  // Exactly two integers are allowed; anything after s is refused.
  VerifyOrReturnError(body.empty(), CHIP_ERROR_INVALID_ARGUMENT);
  memcpy(out_raw.data(), raw, 2 * fe_length);
  out_raw.reduce_size(2 * fe_length);
  return CHIP_NO_ERROR;
}

// Certificate signing request -------------------------------------------------------------------

namespace {

// Writes SEQUENCE { SEQUENCE { ecPublicKey OID, prime256v1 OID }, BIT STRING of the key with 0
// unused bits }, which is the layout VerifyCertificateSigningRequest expects.
CHIP_ERROR WriteSubjectPublicKeyInfo(ASN1::ASN1Writer& writer, const P256PublicKey& pubkey) {
  ReturnErrorOnFailure(writer.StartConstructedType(ASN1::kASN1Tag_Sequence));
  ReturnErrorOnFailure(writer.StartConstructedType(ASN1::kASN1Tag_Sequence));
  ReturnErrorOnFailure(
      writer.PutValue(ASN1::kASN1Tag_ObjectId, kOidEcPublicKey, sizeof(kOidEcPublicKey)));
  ReturnErrorOnFailure(
      writer.PutValue(ASN1::kASN1Tag_ObjectId, kOidPrime256v1, sizeof(kOidPrime256v1)));
  ReturnErrorOnFailure(writer.EndConstructedType());
  ReturnErrorOnFailure(writer.PutBitString(0, pubkey.ConstBytes(), pubkey.Length()));
  return writer.EndConstructedType();
}

}  // namespace

CHIP_ERROR GenerateCertificateSigningRequest(const P256KeypairBase* keypair, MutableByteSpan& csr) {
  VerifyOrReturnError(keypair != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  ASN1::ASN1Writer writer;
  writer.Init(csr);
  ReturnErrorOnFailure(writer.StartConstructedType(ASN1::kASN1Tag_Sequence));
  // Recorded after the outer SEQUENCE has been opened, so it is the offset of the request-info
  // SEQUENCE that gets signed.
  const size_t info_start = writer.GetLengthWritten();
  ReturnErrorOnFailure(writer.StartConstructedType(ASN1::kASN1Tag_Sequence));
  // Version 0, the only value VerifyCertificateSigningRequest accepts.
  ReturnErrorOnFailure(writer.PutInteger(0));
  // Subject: O = CSA (the operational certificate's subject is set by its issuer).
  ReturnErrorOnFailure(writer.StartConstructedType(ASN1::kASN1Tag_Sequence));
  ReturnErrorOnFailure(writer.StartConstructedType(ASN1::kASN1Tag_Set));
  ReturnErrorOnFailure(writer.StartConstructedType(ASN1::kASN1Tag_Sequence));
  ReturnErrorOnFailure(
      writer.PutValue(ASN1::kASN1Tag_ObjectId, kOidOrganizationName, sizeof(kOidOrganizationName)));
  ReturnErrorOnFailure(writer.PutValue(ASN1::kASN1Tag_UTF8String,
                                       reinterpret_cast<const uint8_t*>(kCsrSubjectOrganization),
                                       sizeof(kCsrSubjectOrganization) - 1));
  ReturnErrorOnFailure(writer.EndConstructedType());
  ReturnErrorOnFailure(writer.EndConstructedType());
  ReturnErrorOnFailure(writer.EndConstructedType());
  ReturnErrorOnFailure(WriteSubjectPublicKeyInfo(writer, keypair->Pubkey()));
  // The attributes field is present but empty.
  ReturnErrorOnFailure(writer.PutValue(ASN1::ContextConstructed(0), nullptr, 0));  // attributes
  ReturnErrorOnFailure(writer.EndConstructedType());
  // The request info is complete (its length settled): sign its DER.
  const uint8_t* info = csr.data() + info_start;
  const size_t info_len = writer.GetLengthWritten() - info_start;
  P256ECDSASignature signature;
  ReturnErrorOnFailure(keypair->ECDSA_sign_msg(info, info_len, signature));
  uint8_t der_sig[kMax_ECDSA_Signature_Length_Der];
  MutableByteSpan der_span(der_sig);
  // The raw r||s signature is converted to DER, because the CSR carries it inside a BIT STRING in
  // that form.
  ReturnErrorOnFailure(EcdsaRawSignatureToAsn1(kP256_FE_Length, signature.Span(), der_span));
  ReturnErrorOnFailure(writer.StartConstructedType(ASN1::kASN1Tag_Sequence));
  ReturnErrorOnFailure(
      writer.PutValue(ASN1::kASN1Tag_ObjectId, kOidEcdsaWithSha256, sizeof(kOidEcdsaWithSha256)));
  ReturnErrorOnFailure(writer.EndConstructedType());
  ReturnErrorOnFailure(writer.PutBitString(0, der_span.data(), der_span.size()));
  ReturnErrorOnFailure(writer.EndConstructedType());
  // csr is trimmed to the full request, so the caller gets its exact length.
  csr.reduce_size(writer.GetLengthWritten());
  return CHIP_NO_ERROR;
}

// Parses a CSR, checks that its key is P-256 and that the request info is signed by that same key,
// and only then returns the key.
CHIP_ERROR VerifyCertificateSigningRequest(const uint8_t* csr,
                                           size_t csr_length,
                                           P256PublicKey& pubkey) {
  VerifyOrReturnError(csr != nullptr && csr_length <= kMAX_CSR_Length, CHIP_ERROR_INVALID_ARGUMENT);
  ByteSpan in(csr, csr_length);
  ASN1::ASN1Element request, info, version, subject, spki, alg_seq, alg, curve, key, sig_alg, sig;
  // A single top-level SEQUENCE with no trailing bytes is required.
  VerifyOrReturnError(
      ASN1::ReadElement(in, ASN1::kASN1Tag_Sequence, request).IsSuccess() && in.empty(),
      CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  ByteSpan body = request.value;
  ReturnErrorOnFailure(ASN1::ReadElement(body, ASN1::kASN1Tag_Sequence, info));
  ByteSpan info_body = info.value;
  int64_t version_number = -1;
  ReturnErrorOnFailure(ASN1::ReadElement(info_body, ASN1::kASN1Tag_Integer, version));
  ReturnErrorOnFailure(ASN1::ParseInteger(version, version_number));
  VerifyOrReturnError(version_number == 0, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  // The subject is read only to step past it; its contents are not inspected.
  ReturnErrorOnFailure(ASN1::ReadElement(info_body, ASN1::kASN1Tag_Sequence, subject));
  ReturnErrorOnFailure(ASN1::ReadElement(info_body, ASN1::kASN1Tag_Sequence, spki));
  ByteSpan spki_body = spki.value;
  ReturnErrorOnFailure(ASN1::ReadElement(spki_body, ASN1::kASN1Tag_Sequence, alg_seq));
  ByteSpan alg_body = alg_seq.value;
  ReturnErrorOnFailure(ASN1::ReadElement(alg_body, ASN1::kASN1Tag_ObjectId, alg));
  ReturnErrorOnFailure(ASN1::ReadElement(alg_body, ASN1::kASN1Tag_ObjectId, curve));
  // The algorithm must be ecPublicKey on prime256v1, with nothing after the curve OID.
  VerifyOrReturnError(alg.value.data_equal(ByteSpan(kOidEcPublicKey)) &&
                          curve.value.data_equal(ByteSpan(kOidPrime256v1)) && alg_body.empty(),
                      CHIP_ERROR_UNSUPPORTED_ELLIPTIC_CURVE);
  ReturnErrorOnFailure(ASN1::ReadElement(spki_body, ASN1::kASN1Tag_BitString, key));
  // The BIT STRING's first byte is its unused-bits count, which must be 0. It must be followed by
  // exactly one public key, with nothing after it in the key info.
  VerifyOrReturnError(
      key.value.size() == 1 + kP256_PublicKey_Length && key.value[0] == 0 && spki_body.empty(),
      CHIP_ERROR_INVALID_ARGUMENT);
  ReturnErrorOnFailure(ASN1::ReadElement(body, ASN1::kASN1Tag_Sequence, sig_alg));
  ByteSpan sig_alg_body = sig_alg.value;
  ASN1::ASN1Element sig_oid;
  ReturnErrorOnFailure(ASN1::ReadElement(sig_alg_body, ASN1::kASN1Tag_ObjectId, sig_oid));
  VerifyOrReturnError(sig_oid.value.data_equal(ByteSpan(kOidEcdsaWithSha256)),
                      CHIP_ERROR_UNSUPPORTED_SIGNATURE_TYPE);
  ReturnErrorOnFailure(ASN1::ReadElement(body, ASN1::kASN1Tag_BitString, sig));
  // The signature must be the last element, and its BIT STRING must have 0 unused bits before the
  // DER signature.
  VerifyOrReturnError(body.empty() && !sig.value.empty() && sig.value[0] == 0,
                      CHIP_ERROR_INVALID_ARGUMENT);
  // The key bytes start after the unused-bits byte.
  P256PublicKey candidate(key.value.SubSpan(1));
  P256ECDSASignature raw;
  MutableByteSpan raw_span(raw.Bytes(), raw.Capacity());
  ReturnErrorOnFailure(EcdsaAsn1SignatureToRaw(kP256_FE_Length, sig.value.SubSpan(1), raw_span));
  ReturnErrorOnFailure(raw.SetLength(raw_span.size()));
  // Checked over info.encoded, which is the whole request-info element with its tag and length,
  // matching what GenerateCertificateSigningRequest signs.
  ReturnErrorOnFailure(
      candidate.ECDSA_validate_msg_signature(info.encoded.data(), info.encoded.size(), raw));
  // pubkey is assigned only after every check has passed, so it is left unchanged on any failure.
  pubkey = candidate;
  return CHIP_NO_ERROR;
}

}  // namespace Crypto
}  // namespace chip

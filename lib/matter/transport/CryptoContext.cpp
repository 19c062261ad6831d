#include "matter/transport/CryptoContext.h"

#include <string.h>

#include "matter/core/BufferReader.h"
#include "matter/core/CodeUtils.h"

namespace chip {

namespace {

// The AES-128 key size; it is also the size of each of the first two slices of the session HKDF
// output.
constexpr size_t kKeyLength = Crypto::kAES_CCM128_Key_Length;
// The privacy nonce takes the MIC from this offset onward: 2 bytes of session id plus MIC bytes
// 5..15 (11 bytes) fill the 13-byte nonce exactly.
constexpr size_t kMicPrivacyOffset = 5;

// Runs HKDF-SHA-256 over the raw bytes of `key` with an empty salt. The info length drops the
// string's terminating NUL, so "PrivacyKey" contributes 10 bytes. `privacy` is set only when HKDF
// succeeds, and the stack copy of the derived key is wiped on every path.
CHIP_ERROR DerivePrivacyKey(const Crypto::Aes128KeyHandle& key, Crypto::Aes128KeyHandle& privacy) {
  Crypto::HKDF_sha hkdf;
  uint8_t derived[kKeyLength];
  CHIP_ERROR err =
      hkdf.HKDF_SHA256(key.As<Crypto::Symmetric128BitsKeyByteArray>(),
                       kKeyLength,
                       nullptr,
                       0,
                       reinterpret_cast<const uint8_t*>(CryptoContext::kPrivacyKeyInfo),
                       sizeof(CryptoContext::kPrivacyKeyInfo) - 1,
                       derived,
                       sizeof(derived));
  if (err.IsSuccess()) {
    privacy.SetKey(derived);
  }
  Crypto::ClearSecretData(derived, sizeof(derived));
  return err;
}

}  // namespace

// Splits one HKDF output into the two direction keys and the challenge, then derives a privacy key
// from each direction key. That derivation reads the key handles rather than the buffer, so it
// must follow SetKey. mInitialized takes only the final status, so a failure at any step leaves
// the context refusing all crypto calls, even if some keys were already set.
CHIP_ERROR CryptoContext::InitFromSecret(ByteSpan secret,
                                         ByteSpan salt,
                                         SessionInfoType info_type,
                                         SessionRole role) {
  // An empty secret is refused before any derivation; an empty salt is passed through unchanged.
  VerifyOrReturnError(!secret.empty(), CHIP_ERROR_INVALID_ARGUMENT);
  const char* info = info_type == SessionInfoType::kSessionResumption ? kSessionResumptionKeysInfo
                                                                      : kSessionKeysInfo;
  uint8_t keys[2 * kKeyLength + kAttestationChallengeLength];
  Crypto::HKDF_sha hkdf;
  CHIP_ERROR err = hkdf.HKDF_SHA256(secret.data(),
                                    secret.size(),
                                    salt.data(),
                                    salt.size(),
                                    reinterpret_cast<const uint8_t*>(info),
                                    strlen(info),
                                    keys,
                                    sizeof(keys));
  if (err.IsSuccess()) {
    const uint8_t* i2r = keys;
    const uint8_t* r2i = keys + kKeyLength;
    // The initiator sends with bytes 0..15 and receives with 16..31; a responder swaps the two, so
    // each end's sending key is the peer's receiving key.
    mEncryptionKey.SetKey(role == SessionRole::kInitiator ? i2r : r2i);
    mDecryptionKey.SetKey(role == SessionRole::kInitiator ? r2i : i2r);
    memcpy(mAttestationChallenge, keys + 2 * kKeyLength, kAttestationChallengeLength);
    err = DerivePrivacyKey(mEncryptionKey, mEncryptionPrivacyKey);
  }
  // Runs only if the first privacy key was derived, so the first error is the one returned.
  if (err.IsSuccess()) {
    err = DerivePrivacyKey(mDecryptionKey, mDecryptionPrivacyKey);
  }
  // Wiped on success and failure alike, because the buffer holds both raw session keys and the
  // challenge.
  Crypto::ClearSecretData(keys, sizeof(keys));
  mInitialized = err.IsSuccess();
  return err;
}

// Writes byte 0 as the flags, bytes 1..4 as the counter and bytes 5..12 as the node id. For
// example, counter 0x01020304 lands as 04 03 02 01. A larger buffer is accepted, and only its
// first 13 bytes are written.
CHIP_ERROR CryptoContext::BuildNonce(MutableByteSpan nonce,
                                     uint8_t security_flags,
                                     uint32_t counter,
                                     NodeId node_id) {
  VerifyOrReturnError(nonce.size() >= kAESCCMNonceLen, CHIP_ERROR_BUFFER_TOO_SMALL);
  nonce[0] = security_flags;
  Encoding::PutLE32(nonce.data() + 1, counter);
  Encoding::PutLE64(nonce.data() + 5, node_id);
  return CHIP_NO_ERROR;
}

// Puts the session id big-endian in bytes 0..1, unlike the little-endian header fields, and MIC
// bytes 5..15 in bytes 2..12. The MIC must exist first, so this nonce can only be built after
// encrypting on send, and after copying the trailing MIC on receipt.
CHIP_ERROR CryptoContext::BuildPrivacyNonce(MutableByteSpan nonce,
                                            uint16_t session_id,
                                            const MessageAuthenticationCode& mac) {
  VerifyOrReturnError(nonce.size() >= kPrivacyNonceLen, CHIP_ERROR_BUFFER_TOO_SMALL);
  Encoding::PutBE16(nonce.data(), session_id);
  memcpy(nonce.data() + 2, mac.GetTag() + kMicPrivacyOffset, kPrivacyNonceLen - 2);
  return CHIP_NO_ERROR;
}

// The AAD is re-encoded from `header` into a 32-byte stack buffer. The largest header Encode
// accepts is 4 + 4 + 8 + 8 = 24 bytes, because the two destinations exclude each other and
// extensions are refused. The full 16-byte tag goes into `mac`, and EncryptMessage passes the same
// pointer as input and output.
CHIP_ERROR CryptoContext::Encrypt(const uint8_t* input,
                                  size_t input_length,
                                  uint8_t* output,
                                  ByteSpan nonce,
                                  const PacketHeader& header,
                                  MessageAuthenticationCode& mac) const {
  VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
  uint8_t aad[32];
  uint16_t aad_length = 0;
  ReturnErrorOnFailure(header.Encode(aad, sizeof(aad), &aad_length));
  return Crypto::AES_CCM_encrypt(input,
                                 input_length,
                                 aad,
                                 aad_length,
                                 mEncryptionKey,
                                 nonce.data(),
                                 nonce.size(),
                                 output,
                                 mac.GetTag(),
                                 kMaxTagLen);
}

// Mirrors Encrypt, using the receiving key. Because the AAD comes from re-encoding `header`, a
// header carrying the message-extension flag makes Encode fail here before any decryption.
CHIP_ERROR CryptoContext::Decrypt(const uint8_t* input,
                                  size_t input_length,
                                  uint8_t* output,
                                  ByteSpan nonce,
                                  const PacketHeader& header,
                                  const MessageAuthenticationCode& mac) const {
  VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
  uint8_t aad[32];
  uint16_t aad_length = 0;
  ReturnErrorOnFailure(header.Encode(aad, sizeof(aad), &aad_length));
  return Crypto::AES_CCM_decrypt(input,
                                 input_length,
                                 aad,
                                 aad_length,
                                 mac.GetTag(),
                                 kMaxTagLen,
                                 mDecryptionKey,
                                 nonce.data(),
                                 nonce.size(),
                                 output);
}

// Builds the message in `out` as the encoded header, then the plaintext protocol header and
// payload encrypted in place, then the tag. On success `out` shrinks to the message length; on
// error it keeps its size, with contents partly written.
CHIP_ERROR CryptoContext::EncryptMessage(const PacketHeader& header,
                                         const PayloadHeader& payload_header,
                                         ByteSpan payload,
                                         NodeId sender_node_id,
                                         MutableByteSpan& out) const {
  VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
  uint16_t header_length = 0;
  ReturnErrorOnFailure(header.Encode(out.data(), out.size(), &header_length));
  uint16_t payload_header_length = 0;
  ReturnErrorOnFailure(payload_header.Encode(
      out.data() + header_length, out.size() - header_length, &payload_header_length));
  // For example, a 6-byte protocol header and a 10-byte payload give 16 plaintext bytes, so `out`
  // needs header_length + 32 bytes.
  const size_t plain_length = payload_header_length + payload.size();
  VerifyOrReturnError(out.size() - header_length >= plain_length + kMaxTagLen,
                      CHIP_ERROR_BUFFER_TOO_SMALL);
  uint8_t* plain = out.data() + header_length;
  if (!payload.empty()) {
    // memmove is used because `payload` may already lie inside `out` and overlap the region it is
    // moved to.
    memmove(plain + payload_header_length, payload.data(), payload.size());
  }
  uint8_t nonce[kAESCCMNonceLen];
  ReturnErrorOnFailure(BuildNonce(MutableByteSpan(nonce),
                                  header.GetSecurityFlagsByte(),
                                  header.GetMessageCounter(),
                                  sender_node_id));
  MessageAuthenticationCode mac;
  // Encrypts in place. The header bytes in `out` and the AAD that Encrypt re-encodes both come
  // from `header`, so they are identical.
  ReturnErrorOnFailure(Encrypt(plain, plain_length, plain, ByteSpan(nonce), header, mac));
  memcpy(plain + plain_length, mac.GetTag(), kMaxTagLen);
  if (header.HasPrivacyFlag()) {
    uint8_t privacy_nonce[kPrivacyNonceLen];
    ReturnErrorOnFailure(
        BuildPrivacyNonce(MutableByteSpan(privacy_nonce), header.GetSessionId(), mac));
    // Only the bytes after the 4-byte prefix are scrambled. Flags, session id and security flags
    // stay readable, so the receiver can find the session and work out the protected length.
    uint8_t* protected_part = out.data() + PacketHeader::kFixedPrefixLength;
    ReturnErrorOnFailure(Crypto::AES_CTR_crypt(protected_part,
                                               header.PrivacyHeaderLength(),
                                               mEncryptionPrivacyKey,
                                               privacy_nonce,
                                               sizeof(privacy_nonce),
                                               protected_part));
  }
  out.reduce_size(header_length + plain_length + kMaxTagLen);
  return CHIP_NO_ERROR;
}

// The order matters. First the clear prefix gives the protected length and the last 16 bytes give
// the MIC. Then privacy is undone, the header is decoded, and the nonce is built before
// authenticating. Plaintext overwrites ciphertext in `message`, and the output parameters are
// written only once everything has succeeded.
CHIP_ERROR CryptoContext::DecryptMessage(MutableByteSpan message,
                                         NodeId sender_node_id,
                                         PacketHeader& header,
                                         PayloadHeader& payload_header,
                                         ByteSpan& payload) const {
  VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
  uint8_t* data = message.data();
  const size_t size = message.size();
  size_t privacy_length = 0;
  ReturnErrorOnFailure(PacketHeader::PrivacyHeaderLengthOf(data, size, privacy_length));
  // Rejects buffers too short for the header's fixed fields plus the MIC before anything past the
  // prefix is touched. Example: a source id with a node destination needs at least 4 + 20 + 16 =
  // 40 bytes.
  VerifyOrReturnError(size >= PacketHeader::kFixedPrefixLength + privacy_length + kMaxTagLen,
                      CHIP_ERROR_INVALID_MESSAGE_LENGTH);
  MessageAuthenticationCode mac;
  memcpy(mac.GetTag(), data + size - kMaxTagLen, kMaxTagLen);
  const bool privacy = (data[3] & static_cast<uint8_t>(Header::SecFlagValues::kPrivacyFlag)) != 0;
  if (privacy) {
    uint8_t privacy_nonce[kPrivacyNonceLen];
    ReturnErrorOnFailure(
        BuildPrivacyNonce(MutableByteSpan(privacy_nonce), Encoding::GetLE16(data + 1), mac));
    uint8_t* protected_part = data + PacketHeader::kFixedPrefixLength;
    ReturnErrorOnFailure(Crypto::AES_CTR_crypt(protected_part,
                                               privacy_length,
                                               mDecryptionPrivacyKey,
                                               privacy_nonce,
                                               sizeof(privacy_nonce),
                                               protected_part));
  }
  PacketHeader decoded;
  uint16_t header_length = 0;
  // Decoding stops before the trailing MIC, so neither header fields nor a skipped extension can
  // reach into it.
  ReturnErrorOnFailure(decoded.Decode(data, size - kMaxTagLen, &header_length));
  // The authenticated header is the received one, message extensions included.
  const size_t cipher_length = size - header_length - kMaxTagLen;
  uint8_t nonce[kAESCCMNonceLen];
  // Unicast sessions know their peer; group messages carry their sender's node id.
  const NodeId nonce_node = decoded.IsGroupSession() && decoded.GetSourceNodeId().HasValue()
                                ? decoded.GetSourceNodeId().Value()
                                : sender_node_id;
  // Uses the security flags byte exactly as received at offset 3, with the counter from the
  // now-clear header.
  ReturnErrorOnFailure(
      BuildNonce(MutableByteSpan(nonce), data[3], decoded.GetMessageCounter(), nonce_node));
  uint8_t* cipher = data + header_length;
  // The AAD is the received header bytes, now in the clear and including any extensions; the
  // decrypted output replaces the ciphertext in place.
  ReturnErrorOnFailure(Crypto::AES_CCM_decrypt(cipher,
                                               cipher_length,
                                               data,
                                               header_length,
                                               mac.GetTag(),
                                               kMaxTagLen,
                                               mDecryptionKey,
                                               nonce,
                                               sizeof(nonce),
                                               cipher));
  PayloadHeader decoded_payload_header;
  uint16_t payload_header_length = 0;
  // The protocol header is parsed only from bytes that have passed authentication.
  ReturnErrorOnFailure(
      decoded_payload_header.Decode(cipher, cipher_length, &payload_header_length));
  header = decoded;
  payload_header = decoded_payload_header;
  // The payload is the rest of the plaintext and may be empty. It points into `message`, so it
  // stays valid only while that buffer does.
  payload = ByteSpan(cipher + payload_header_length, cipher_length - payload_header_length);
  return CHIP_NO_ERROR;
}

}  // namespace chip

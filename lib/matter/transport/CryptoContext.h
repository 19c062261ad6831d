/// A secure session's keys and the message-layer cryptography, as the Matter SDK names it.
///
/// Session keys: HKDF-SHA-256 over the session's shared secret (SPAKE2+'s Ke for a passcode
/// session, the ECDH secret for a certificate session) with the session's salt and the info
/// "SessionKeys" ("SessionResumptionKeys" on resumption) gives 48 bytes: the initiator-to-responder
/// key, the responder-to-initiator key and the attestation challenge, 16 bytes each. A session
/// encrypts with the key of its own direction and decrypts with the other.
///
/// Secured message: header (authenticated, in the clear unless privacy is on), then the protocol
/// header and application payload encrypted with AES-128-CCM, then the 16-byte MIC. The 13-byte
/// nonce is the security flags, the message counter (little-endian) and the sender's node id
/// (little-endian, 0 when unknown, as in passcode sessions). With privacy, the counter and node
/// ids of the header are obfuscated with AES-CTR under the privacy key (HKDF of the encryption
/// key with info "PrivacyKey") and the nonce: session id (big-endian) then MIC bytes 5..15.
///
/// Decoders of received messages are strict and bounds-checked: anything malformed or not
/// authentic is an error (CHIP_ERROR_INVALID_MESSAGE_LENGTH, the header decoders' errors,
/// CHIP_ERROR_INTERNAL for a MIC that does not match). One thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/transport/MessageHeader.h"

namespace chip {

class CryptoContext {
 public:
  enum class SessionRole : uint8_t { kInitiator, kResponder };
  enum class SessionInfoType : uint8_t { kSessionEstablishment, kSessionResumption };

  static constexpr size_t kAESCCMNonceLen = Crypto::kAES_CCM128_Nonce_Length;
  static constexpr size_t kPrivacyNonceLen = Crypto::kAES_CCM128_Nonce_Length;
  static constexpr size_t kAttestationChallengeLength = 16;
  static constexpr char kSessionKeysInfo[] = "SessionKeys";
  static constexpr char kSessionResumptionKeysInfo[] = "SessionResumptionKeys";
  static constexpr char kPrivacyKeyInfo[] = "PrivacyKey";

  /// Derives the session's keys (secret non-empty; salt may be empty).
  CHIP_ERROR InitFromSecret(ByteSpan secret,
                            ByteSpan salt,
                            SessionInfoType info_type,
                            SessionRole role);
  bool IsInitialized() const { return mInitialized; }
  ByteSpan GetAttestationChallenge() const {
    return ByteSpan(mAttestationChallenge, sizeof(mAttestationChallenge));
  }

  /// Security flags, counter and node id as the 13-byte nonce (`nonce` at least 13 bytes).
  static CHIP_ERROR BuildNonce(MutableByteSpan nonce,
                               uint8_t security_flags,
                               uint32_t counter,
                               NodeId node_id);
  static CHIP_ERROR BuildPrivacyNonce(MutableByteSpan nonce,
                                      uint16_t session_id,
                                      const MessageAuthenticationCode& mac);

  /// Encrypts a payload with the sending key; `header` is authenticated (encoded as AAD).
  CHIP_ERROR Encrypt(const uint8_t* input,
                     size_t input_length,
                     uint8_t* output,
                     ByteSpan nonce,
                     const PacketHeader& header,
                     MessageAuthenticationCode& mac) const;
  CHIP_ERROR Decrypt(const uint8_t* input,
                     size_t input_length,
                     uint8_t* output,
                     ByteSpan nonce,
                     const PacketHeader& header,
                     const MessageAuthenticationCode& mac) const;

  /// A whole secured message into `out` (its length into `out_length`): header, then protocol
  /// header and payload encrypted, then MIC; obfuscated if the header's privacy flag is set.
  /// `sender_node_id` goes into the nonce.
  CHIP_ERROR EncryptMessage(const PacketHeader& header,
                            const PayloadHeader& payload_header,
                            ByteSpan payload,
                            NodeId sender_node_id,
                            MutableByteSpan& out) const;
  /// Decodes and decrypts a received secured message in place: the headers are filled in and
  /// `payload` points at the application payload inside `message`. `sender_node_id` is the
  /// session peer's node id for the nonce (0 in passcode sessions); group messages use their
  /// source node id.
  CHIP_ERROR DecryptMessage(MutableByteSpan message,
                            NodeId sender_node_id,
                            PacketHeader& header,
                            PayloadHeader& payload_header,
                            ByteSpan& payload) const;

 private:
  Crypto::Aes128KeyHandle mEncryptionKey;
  Crypto::Aes128KeyHandle mDecryptionKey;
  Crypto::Aes128KeyHandle mEncryptionPrivacyKey;
  Crypto::Aes128KeyHandle mDecryptionPrivacyKey;
  uint8_t mAttestationChallenge[kAttestationChallengeLength] = {};
  bool mInitialized = false;
};

}  // namespace chip

/// Certificate-authenticated sessions (the responder side of CASESession, as the Matter SDK names
/// it): Sigma1 -> Sigma2, Sigma3 -> StatusReport success.
///
/// Sigma1 names its fabric by a destination id (HMAC-SHA-256 under the fabric's operational
/// identity protection key of the initiator's random, the root public key, the fabric id and this
/// node's id); a fabric being commissioned (pending) counts, so that the commissioner can reach
/// the node over CASE before CommissioningComplete. Sigma2 carries this node's NOC chain and its
/// signature over both ephemeral keys, encrypted under S2K; Sigma3 the initiator's chain and
/// signature under S3K, checked against the fabric's root (same fabric). The session keys come
/// from the ECDH secret with the IPK and the transcript's hash as salt.
///
/// Resumption: every established session leaves a record with the resumption id sent in Sigma2
/// (SessionResumptionStorage). A Sigma1 that names a known resumption id with an initiator resume
/// MIC that checks out (AES-CCM tag over nothing, key HKDF(secret, initiator random || id,
/// "Sigma1_Resume")) gets Sigma2_Resume: a new resumption id, its MIC ("Sigma2_Resume") and the
/// session id; the session keys come from the stored secret with the initiator random and the
/// resumed id ("SessionResumptionKeys"), and the session is up once the initiator's success status
/// report arrives, with the record's peer, fabric and CATs. A record unknown or a MIC that does not
/// check out falls back to the full exchange, as the protocol asks. Anything malformed, unknown or
/// not authentic ends the attempt with a failure status report (no shared trust roots when no
/// fabric matches). One attempt at a time; a new Sigma1 abandons an unfinished one. On the Matter
/// thread, with the stack lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/credentials/FabricTable.h"
#include "matter/credentials/GroupDataProvider.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/messaging/ExchangeMgr.h"
#include "matter/protocols/secure_channel/PASESession.h"
#include "matter/protocols/secure_channel/SessionResumptionStorage.h"
#include "matter/system/SystemClock.h"
#include "matter/transport/SessionManager.h"

namespace chip {

class CASESession : public Messaging::ExchangeDelegate {
 public:
  static constexpr size_t kRandomLength = 32;
  static constexpr size_t kIPKLength = 16;
  static constexpr size_t kMaxCertLength = 400;

  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnCASEEstablished(const SessionHandle& session) = 0;
  };

  void Init(SessionManager* sessions,
            FabricTable* fabrics,
            Credentials::GroupDataProvider* groups,
            Delegate* delegate,
            SessionResumptionStorage* resumption = nullptr);
  CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec,
                               const PayloadHeader& payload_header,
                               System::PacketBufferHandle&& payload) override;
  void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
  void OnExchangeClosing(Messaging::ExchangeContext* ec) override;
  void Clear();

  /// The destination id of Sigma1 for a fabric (exposed for tests).
  static CHIP_ERROR ComputeDestinationId(const uint8_t (&ipk)[kIPKLength],
                                         ByteSpan initiator_random,
                                         const Crypto::P256PublicKey& root_key,
                                         FabricId fabric_id,
                                         NodeId node_id,
                                         uint8_t (&out)[Crypto::kSHA256_Hash_Length]);
  /// Writes the to-be-signed structure of Sigma2 and Sigma3: NOC, optional ICAC, the signer's
  /// ephemeral key, then the other side's.
  static CHIP_ERROR EncodeTBS(
      TLV::TLVWriter& writer, ByteSpan noc, ByteSpan icac, ByteSpan first_key, ByteSpan second_key);
  /// The operational IPK of a fabric's epoch key (HKDF with the compressed fabric id).
  static CHIP_ERROR DeriveOperationalIPK(const uint8_t (&epoch_key)[kIPKLength],
                                         CompressedFabricId compressed_fabric_id,
                                         uint8_t (&out)[kIPKLength]);

 private:
  enum class State : uint8_t { kIdle, kWaitSigma3, kWaitResumeStatus };

  CHIP_ERROR HandleSigma1(Messaging::ExchangeContext* ec, const uint8_t* data, size_t length);
  CHIP_ERROR TryResume(Messaging::ExchangeContext* ec, ByteSpan resumption_id, ByteSpan mic);
  CHIP_ERROR HandleResumeStatus(Messaging::ExchangeContext* ec, const uint8_t* data, size_t length);
  unsigned long ElapsedMs() const;
  void SaveResumptionRecord(NodeId peer, const CASEAuthTag (&cats)[Access::kMaxSubjectCATs]);
  CHIP_ERROR HandleSigma3(Messaging::ExchangeContext* ec, const uint8_t* data, size_t length);
  CHIP_ERROR FindFabric(ByteSpan initiator_random, ByteSpan destination_id);
  CHIP_ERROR DeriveKey(const char* info, ByteSpan salt, uint8_t (&out)[16]) const;
  void Fail(Messaging::ExchangeContext* ec, CHIP_ERROR error, SecureChannel::ProtocolCode code);

  SessionManager* mSessions = nullptr;
  FabricTable* mFabrics = nullptr;
  Credentials::GroupDataProvider* mGroups = nullptr;
  Delegate* mDelegate = nullptr;
  SessionResumptionStorage* mResumption = nullptr;
  State mState = State::kIdle;
  Messaging::ExchangeContext* mExchange = nullptr;
  SessionHandle mSession;
  FabricIndex mFabricIndex = kUndefinedFabricIndex;
  uint16_t mPeerSessionId = 0;
  Transport::PeerAddress mPeer;
  Transport::ReliableMessageProtocolConfig mPeerConfig;
  uint8_t mIPK[kIPKLength] = {};
  Crypto::P256Keypair mEphemeralKey;
  uint8_t mInitiatorEphPubKey[Crypto::kP256_PublicKey_Length] = {};
  Crypto::P256ECDHDerivedSecret mSharedSecret;
  Crypto::Hash_SHA256_stream mTranscript;
  uint8_t mInitiatorRandom[kRandomLength] = {};
  // The resumption id this attempt gave the initiator (in Sigma2 or Sigma2_Resume).
  uint8_t mResumptionId[SessionResumptionStorage::kResumptionIdSize] = {};
  // A resumed session's peer, from its record.
  NodeId mResumedPeer = kUndefinedNodeId;
  CASEAuthTag mResumedCATs[Access::kMaxSubjectCATs] = {};
  // When this attempt's Sigma1 arrived (for the log).
  System::Clock::Timestamp mStarted{0};
};

}  // namespace chip

/// Certificate-authenticated sessions that this node begins (the initiator side of CASE): Sigma1
/// -> Sigma2, Sigma3 -> the responder's StatusReport success.
///
/// Sigma1 carries our ephemeral key, our random, our local session id and the destination id
/// (HMAC-SHA-256 under the fabric's operational identity protection key of our random, the root
/// public key, the fabric id and the peer's node id). Sigma2's encrypted part (S2K) must hold a
/// NOC chain that leads to the fabric's own trusted root, in the same fabric, naming the node we
/// asked for, and its signature over both ephemeral keys. Sigma3 carries our chain and our
/// signature, made by the key storage with the fabric's operational key (the key never leaves it),
/// encrypted under S3K. The session keys come from the ECDH secret with the IPK and the whole
/// transcript's hash as salt, in the initiator's roles (the responder's keys swapped).
///
/// The responder's resumption id (in Sigma2) is kept with the shared secret as the peer's
/// resumption record (SessionResumptionStorage), as the responder keeps its own: either side may
/// resume the session later.
///
/// The handshake runs on an unsecured session of its own with a random ephemeral node id, over
/// the exchange layer's reliable messaging. One attempt at a time; the callback hears the outcome
/// once: the new secure session, or why it failed (a malformed or unauthentic Sigma2, the peer's
/// failure status report, no answer in time). On the Matter thread, with the stack lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/credentials/FabricTable.h"
#include "matter/credentials/GroupDataProvider.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/messaging/ExchangeMgr.h"
#include "matter/protocols/secure_channel/CASESession.h"
#include "matter/protocols/secure_channel/SessionResumptionStorage.h"
#include "matter/system/SystemClock.h"
#include "matter/transport/SessionManager.h"

namespace chip {

class CASEClient : public Messaging::ExchangeDelegate {
 public:
  /// How long each step waits for the peer's answer (on top of reliable messaging's retries).
  static constexpr uint32_t kResponseTimeoutMs = 15000;

  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void OnCASEClientEstablished(const SessionHandle& session) = 0;
    virtual void OnCASEClientFailed(CHIP_ERROR error) = 0;
  };

  /// Sigma2's fields (spans into the message).
  struct Sigma2 {
    ByteSpan responderRandom;
    uint16_t responderSessionId = 0;
    ByteSpan responderKey;
    ByteSpan encrypted;  // TBEData2 and its tag
    Transport::ReliableMessageProtocolConfig peerConfig;
  };
  /// Decodes Sigma2 (outside input: sizes checked, unknown members skipped).
  static CHIP_ERROR DecodeSigma2(const uint8_t* data, size_t length, Sigma2& out);
  /// TBEData2's fields once decrypted (spans into the plain text).
  struct TBEData2 {
    ByteSpan noc;
    ByteSpan icac;  // empty when absent
    ByteSpan signature;
    ByteSpan resumptionId;
  };
  static CHIP_ERROR DecodeTBEData2(const uint8_t* data, size_t length, TBEData2& out);

  void Init(Messaging::ExchangeManager* exchanges,
            FabricTable* fabrics,
            Credentials::GroupDataProvider* groups,
            SessionResumptionStorage* resumption = nullptr);
  /// Begins CASE with `peer_node` of the fabric at `address`. CHIP_ERROR_BUSY while another
  /// attempt runs; any other error: nothing was sent and the callback will not be called.
  CHIP_ERROR Establish(FabricIndex fabric_index,
                       NodeId peer_node,
                       const Transport::PeerAddress& address,
                       Callback* callback);
  /// Abandons the attempt under way (the callback is not called).
  void Abort();
  bool IsBusy() const { return mState != State::kIdle; }

  CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec,
                               const PayloadHeader& payload_header,
                               System::PacketBufferHandle&& payload) override;
  void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
  void OnExchangeClosing(Messaging::ExchangeContext* ec) override;

 private:
  enum class State : uint8_t { kIdle, kWaitSigma2, kWaitStatus };

  CHIP_ERROR SendSigma1();
  CHIP_ERROR HandleSigma2(const uint8_t* data, size_t length);
  CHIP_ERROR SendSigma3();
  CHIP_ERROR HandleStatus(const uint8_t* data, size_t length);
  CHIP_ERROR FetchIPK();
  CHIP_ERROR DeriveKey(const char* info, ByteSpan salt, uint8_t (&out)[16]) const;
  void Finish(CHIP_ERROR error);
  void Clear();

  Messaging::ExchangeManager* mExchanges = nullptr;
  SessionManager* mSessions = nullptr;
  FabricTable* mFabrics = nullptr;
  Credentials::GroupDataProvider* mGroups = nullptr;
  SessionResumptionStorage* mResumption = nullptr;
  Callback* mCallback = nullptr;
  State mState = State::kIdle;
  Messaging::ExchangeContext* mExchange = nullptr;
  SessionHandle mUnsecured;
  SessionHandle mSession;
  FabricIndex mFabricIndex = kUndefinedFabricIndex;
  NodeId mPeerNode = kUndefinedNodeId;
  Transport::PeerAddress mAddress;
  uint16_t mPeerSessionId = 0;
  Transport::ReliableMessageProtocolConfig mPeerConfig;
  CASEAuthTag mPeerCATs[Access::kMaxSubjectCATs] = {};
  uint8_t mIPK[CASESession::kIPKLength] = {};
  uint8_t mRandom[CASESession::kRandomLength] = {};
  uint8_t mResponderKey[Crypto::kP256_PublicKey_Length] = {};
  // The resumption id the responder gave in Sigma2 (none: all zero).
  uint8_t mResumptionId[SessionResumptionStorage::kResumptionIdSize] = {};
  bool mHasResumptionId = false;
  Crypto::P256Keypair mEphemeralKey;
  Crypto::P256ECDHDerivedSecret mSharedSecret;
  Crypto::Hash_SHA256_stream mTranscript;
  System::Clock::Timestamp mStarted{0};
};

}  // namespace chip

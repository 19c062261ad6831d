/// Session establishment on the secure channel protocol (the responder side of PASESession and of
/// the status reports, as the Matter SDK names them).
///
/// Passcode session (PASE), while the commissioning window is open: PBKDFParamRequest ->
/// PBKDFParamResponse (the window's iterations and salt unless the initiator has them), Pake1 ->
/// Pake2, Pake3 -> StatusReport success. SPAKE2+ runs as the verifier with w0 and L of the
/// window's verifier and the context SHA-256("CHIP PAKE V1 Commissioning" || request ||
/// response); the session keys come from Ke. A wrong passcode ends in a failure status report
/// and the window stays open for another try.
///
/// Inputs are network input: every message is decoded strictly; anything out of order, malformed
/// or failing a check ends the attempt with a failure status report (invalid parameter) and frees
/// its session slot. One attempt at a time: a new PBKDFParamRequest abandons an unfinished one.
/// On the Matter thread, with the stack lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/messaging/ExchangeMgr.h"
#include "matter/tlv/TLV.h"
#include "matter/transport/SessionManager.h"

namespace chip {

namespace SecureChannel {

enum class MsgType : uint8_t {
  MsgCounterSyncReq = 0x00,
  MsgCounterSyncRsp = 0x01,
  StandaloneAck = 0x10,
  PBKDFParamRequest = 0x20,
  PBKDFParamResponse = 0x21,
  PASE_Pake1 = 0x22,
  PASE_Pake2 = 0x23,
  PASE_Pake3 = 0x24,
  CASE_Sigma1 = 0x30,
  CASE_Sigma2 = 0x31,
  CASE_Sigma3 = 0x32,
  CASE_Sigma2Resume = 0x33,
  StatusReport = 0x40,
};

enum class GeneralStatusCode : uint16_t {
  kSuccess = 0,
  kFailure = 1,
  kBadPrecondition = 2,
  kBusy = 9,
};

enum class ProtocolCode : uint16_t {
  kSessionEstablishmentSuccess = 0,
  kNoSharedTrustRoots = 1,
  kInvalidParameter = 2,
  kCloseSession = 3,
  kBusy = 4,
};

/// A status report: general code, protocol, protocol code.
struct StatusReport {
  GeneralStatusCode general = GeneralStatusCode::kSuccess;
  uint32_t protocolId = 0;  // vendor id << 16 | protocol number
  uint16_t protocolCode = 0;

  static constexpr size_t kLength = 8;
  void Encode(uint8_t (&out)[kLength]) const;
  /// At least 8 bytes (protocol data after them is ignored).
  CHIP_ERROR Decode(const uint8_t* data, size_t length);
};

/// Session parameters of the PASE and CASE messages (a TLV structure).
CHIP_ERROR EncodeSessionParameters(TLV::TLVWriter& writer, TLV::Tag tag);
CHIP_ERROR DecodeSessionParameters(TLV::TLVReader& reader,
                                   Transport::ReliableMessageProtocolConfig& config);

/// Sends a status report on the exchange.
CHIP_ERROR SendStatusReport(Messaging::ExchangeContext* ec,
                            GeneralStatusCode general,
                            ProtocolCode code);

}  // namespace SecureChannel

class CommissioningWindowManager;

/// The responder side of PASE (one attempt at a time).
class PASESession : public Messaging::ExchangeDelegate {
 public:
  static constexpr char kContextPrefix[] = "CHIP PAKE V1 Commissioning";
  static constexpr size_t kRandomLength = 32;

  /// Told when a session is established (and of failures, for the commissioning events).
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnPASEEstablished(const SessionHandle& session) = 0;
    virtual void OnPASEFailed(CHIP_ERROR error) = 0;
  };

  void Init(SessionManager* sessions, CommissioningWindowManager* window, Delegate* delegate);
  /// Starts a new attempt with the PBKDFParamRequest on the new exchange `ec`.
  CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec,
                               const PayloadHeader& payload_header,
                               System::PacketBufferHandle&& payload) override;
  void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
  void OnExchangeClosing(Messaging::ExchangeContext* ec) override;
  /// Abandons an unfinished attempt (the window closed).
  void Clear();
  bool IsBusy() const { return mState != State::kIdle; }

 private:
  enum class State : uint8_t { kIdle, kWaitPake1, kWaitPake3 };

  CHIP_ERROR HandlePBKDFParamRequest(Messaging::ExchangeContext* ec, const uint8_t* data, size_t n);
  CHIP_ERROR HandlePake1(Messaging::ExchangeContext* ec, const uint8_t* data, size_t n);
  CHIP_ERROR HandlePake3(Messaging::ExchangeContext* ec, const uint8_t* data, size_t n);
  void Fail(Messaging::ExchangeContext* ec, CHIP_ERROR error);

  SessionManager* mSessions = nullptr;
  CommissioningWindowManager* mWindow = nullptr;
  Delegate* mDelegate = nullptr;
  State mState = State::kIdle;
  Messaging::ExchangeContext* mExchange = nullptr;
  SessionHandle mSession;
  uint16_t mPeerSessionId = 0;
  Transport::PeerAddress mPeer;
  Transport::ReliableMessageProtocolConfig mPeerConfig;
  Crypto::Spake2p_P256_SHA256_HKDF_HMAC mSpake2p;
  Crypto::Hash_SHA256_stream mCommissioningHash;
};

}  // namespace chip

/*
 * Runs the responder side of PASE and holds helpers the secure channel shares: the StatusReport
 * byte layout and the session-parameter structure. OnMessageReceived routes each message by type,
 * by exchange and by the state kIdle → kWaitPake1 → kWaitPake3. PBKDFParamRequest allocates a
 * secure session and starts the transcript hash. Pake1 finishes that hash as the SPAKE2+ context
 * and answers with Pake2. Pake3 checks the initiator's confirmation, keys and activates the
 * session, then hands it to the delegate. Every error goes through Fail: a failure status report
 * where an exchange exists, then Clear, then OnPASEFailed.
 */
#include "matter/protocols/secure_channel/PASESession.h"

#include <string.h>

#include "matter/app/server/CommissioningWindowManager.h"
#include "matter/core/BufferReader.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/tlv/TLV.h"

namespace chip {

namespace SecureChannel {

namespace {

// What this node announces: the default reliable-messaging intervals and the revisions of its
// data model (Basic Information's figures).
constexpr uint32_t kIdleInterval = 500;
constexpr uint32_t kActiveInterval = 300;
constexpr uint16_t kActiveThreshold = 4000;
constexpr uint16_t kDataModelRevision = 17;
constexpr uint16_t kInteractionModelRevision = 11;
constexpr uint32_t kMatterRevision = 0x01030000;  // Matter 1.3.0
// The interaction model runs up to this many commands per invoke request.
constexpr uint16_t kMaxPathsPerInvoke = 4;

}  // namespace

// Fixed little-endian layout: bytes 0–1 the general code, 2–5 the protocol id, 6–7 the protocol
// code.
void StatusReport::Encode(uint8_t (&out)[kLength]) const {
  Encoding::PutLE16(out, static_cast<uint16_t>(general));
  Encoding::PutLE32(out + 2, protocolId);
  Encoding::PutLE16(out + 6, protocolCode);
}

// Only the first kLength bytes are read, so trailing bytes are ignored; a null or shorter buffer
// is rejected before anything is read.
CHIP_ERROR StatusReport::Decode(const uint8_t* data, size_t length) {
  VerifyOrReturnError(data != nullptr && length >= kLength, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
  general = static_cast<GeneralStatusCode>(Encoding::GetLE16(data));
  protocolId = Encoding::GetLE32(data + 2);
  protocolCode = Encoding::GetLE16(data + 6);
  return CHIP_NO_ERROR;
}

// Writes this node's figures under context tags 1–7; DecodeSessionParameters reads only tags 1–3
// of the same layout.
CHIP_ERROR EncodeSessionParameters(TLV::TLVWriter& writer, TLV::Tag tag) {
  TLV::TLVType outer;
  ReturnErrorOnFailure(writer.StartContainer(tag, TLV::kTLVType_Structure, outer));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(1), kIdleInterval));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(2), kActiveInterval));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(3), kActiveThreshold));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(4), kDataModelRevision));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(5), kInteractionModelRevision));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(6), kMatterRevision));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(7), kMaxPathsPerInvoke));
  return writer.EndContainer(outer);
}

// Expects the reader to sit on the structure element itself; fields the peer leaves out keep
// whatever `config` held, which is why the caller resets it first.
CHIP_ERROR DecodeSessionParameters(TLV::TLVReader& reader,
                                   Transport::ReliableMessageProtocolConfig& config) {
  VerifyOrReturnError(reader.GetType() == TLV::kTLVType_Structure, CHIP_ERROR_WRONG_TLV_TYPE);
  TLV::TLVType outer;
  ReturnErrorOnFailure(reader.EnterContainer(outer));
  CHIP_ERROR err;
  while ((err = reader.Next()) == CHIP_NO_ERROR) {
    // Anonymous or profile-tagged members are skipped instead of rejected.
    if (!TLV::IsContextTag(reader.GetTag())) {
      continue;
    }
    // Intervals above an hour are taken as an hour: a peer cannot stall us for longer.
    constexpr uint32_t kLongest = 3600000;
    uint32_t value = 0;
    switch (TLV::TagNumFromTag(reader.GetTag())) {
      case 1:
        ReturnErrorOnFailure(reader.Get(value));
        config.idleRetransTimeout = value > kLongest ? kLongest : value;
        break;
      case 2:
        ReturnErrorOnFailure(reader.Get(value));
        config.activeRetransTimeout = value > kLongest ? kLongest : value;
        break;
      // Read as a 16-bit value, so a threshold too wide for it fails Get and ends the decode with
      // that error.
      case 3: {
        uint16_t threshold = 0;
        ReturnErrorOnFailure(reader.Get(threshold));
        config.activeThresholdTime = threshold;
        break;
      }
      default:
        break;  // revisions and limits of the peer: not used here
    }
  }
  // Only a clean end of the structure counts as success; any other reader error is returned as is.
  VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
  return reader.ExitContainer(outer);
}

// Sent without expecting a response, on whatever exchange is given; the protocol id is always the
// secure channel's.
CHIP_ERROR SendStatusReport(Messaging::ExchangeContext* ec,
                            GeneralStatusCode general,
                            ProtocolCode code) {
  StatusReport report;
  report.general = general;
  report.protocolId = Protocols::SecureChannel::Id.GetProtocolId();
  report.protocolCode = static_cast<uint16_t>(code);
  uint8_t encoded[StatusReport::kLength];
  report.Encode(encoded);
  return ec->SendMessage(Protocols::SecureChannel::Id,
                         static_cast<uint8_t>(MsgType::StatusReport),
                         encoded,
                         sizeof(encoded));
}

}  // namespace SecureChannel

using SecureChannel::MsgType;

void PASESession::Init(SessionManager* sessions,
                       CommissioningWindowManager* window,
                       Delegate* delegate) {
  mSessions = sessions;
  mWindow = window;
  mDelegate = delegate;
}

// Returns to kIdle from any state; callers use it both to abandon an attempt and to end one after
// failure.
void PASESession::Clear() {
  if (mState != State::kIdle) {
    // Outside kIdle, the handle refers to the session allocated for this attempt but not yet
    // handed out, so it is given back here.
    mSessions->ReleaseSecureSession(mSession);
  }
  mState = State::kIdle;
  mSession = SessionHandle();
  mSpake2p.Clear();
  mCommissioningHash.Clear();
  // mExchange is nulled before Close, so if OnExchangeClosing runs during Close it finds no match.
  // The delegate is detached so later traffic on that exchange no longer reaches this object.
  Messaging::ExchangeContext* ec = mExchange;
  mExchange = nullptr;
  if (ec != nullptr) {
    ec->SetDelegate(nullptr);
    ec->Close();
  }
}

// The status report goes out before Clear closes the exchange. The delegate is told last, once
// this object is already idle.
void PASESession::Fail(Messaging::ExchangeContext* ec, CHIP_ERROR error) {
  ChipLogError(SecureChannel, "PASE failed: %s", error.AsString());
  // Null when the peer stopped answering (OnResponseTimeout), in which case no report is sent.
  if (ec != nullptr) {
    (void)SecureChannel::SendStatusReport(ec,
                                          SecureChannel::GeneralStatusCode::kFailure,
                                          SecureChannel::ProtocolCode::kInvalidParameter);
  }
  Clear();
  if (mDelegate != nullptr) {
    mDelegate->OnPASEFailed(error);
  }
}

CHIP_ERROR PASESession::OnMessageReceived(Messaging::ExchangeContext* ec,
                                          const PayloadHeader& payload_header,
                                          System::PacketBufferHandle&& payload) {
  // A null payload reaches the handlers as a null pointer with length zero; their TLV parsing then
  // fails rather than reading memory.
  const uint8_t* data = payload.IsNull() ? nullptr : payload->Start();
  const size_t length = payload.IsNull() ? 0 : payload->DataLength();
  // A message from another protocol is refused without Fail, so the current attempt is left alone.
  VerifyOrReturnError(payload_header.GetProtocolID() == Protocols::SecureChannel::Id,
                      CHIP_ERROR_INVALID_MESSAGE_TYPE);
  const auto type = static_cast<MsgType>(payload_header.GetMessageType());
  CHIP_ERROR err = CHIP_ERROR_INVALID_MESSAGE_TYPE;
  // Accepted on any exchange and in any state; it replaces the exchange being followed.
  if (type == MsgType::PBKDFParamRequest) {
    if (mState != State::kIdle) {
      ChipLogProgress(SecureChannel, "PASE: a new attempt replaces the unfinished one");
      Clear();
    }
    mExchange = ec;
    err = HandlePBKDFParamRequest(ec, data, length);
  } else if (ec == mExchange && type == MsgType::PASE_Pake1 && mState == State::kWaitPake1) {
    err = HandlePake1(ec, data, length);
  } else if (ec == mExchange && type == MsgType::PASE_Pake3 && mState == State::kWaitPake3) {
    err = HandlePake3(ec, data, length);
  } else if (type == MsgType::StatusReport) {
    // The initiator gave up.
    ChipLogProgress(SecureChannel, "PASE: the initiator sent a status report");
    // A report on an unrelated exchange closes just that exchange; it does not end the current
    // attempt.
    if (ec == mExchange) {
      Clear();
    } else {
      ec->Close();
    }
    return CHIP_NO_ERROR;
  }
  // Reached for handler errors and for any unexpected message, e.g. Pake3 while in kWaitPake1 or
  // Pake1 on another exchange. Either way the current attempt ends and a failure report goes out
  // on the exchange the message came on.
  if (err != CHIP_NO_ERROR) {
    Fail(ec, err);
  }
  return err;
}

void PASESession::OnResponseTimeout(Messaging::ExchangeContext* ec) {
  // Only the exchange of the current attempt matters. It is dropped before Fail, so Clear neither
  // detaches nor closes it.
  if (ec == mExchange) {
    mExchange = nullptr;
    Fail(nullptr, CHIP_ERROR_TIMEOUT);
  }
}

void PASESession::OnExchangeClosing(Messaging::ExchangeContext* ec) {
  // Forgets the exchange so Clear will not touch one that is closing.
  if (ec == mExchange) {
    mExchange = nullptr;
  }
}

CHIP_ERROR PASESession::HandlePBKDFParamRequest(Messaging::ExchangeContext* ec,
                                                const uint8_t* data,
                                                size_t length) {
  // PASE is refused unless a commissioning window is open. This check is also the reason the Pake
  // handlers can use mWindow without a null check.
  VerifyOrReturnError(mWindow != nullptr && mWindow->IsCommissioningWindowOpen(),
                      CHIP_ERROR_INCORRECT_STATE);
  // The request must come over an unsecured session; a request inside an established secure
  // session is rejected.
  VerifyOrReturnError(!ec->GetSessionHandle().IsSecure(), CHIP_ERROR_INVALID_ARGUMENT);
  TLV::TLVReader reader;
  reader.Init(data, length);
  TLV::TLVType outer;
  ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
  ReturnErrorOnFailure(reader.EnterContainer(outer));
  ByteSpan initiator_random;
  uint16_t initiator_session_id = 0;
  uint16_t passcode_id = 0;
  bool has_pbkdf_parameters = false;
  ReturnErrorOnFailure(reader.Next(TLV::ContextTag(1)));
  ReturnErrorOnFailure(reader.Get(initiator_random));
  VerifyOrReturnError(initiator_random.size() == kRandomLength, CHIP_ERROR_INVALID_ARGUMENT);
  ReturnErrorOnFailure(reader.Next(TLV::ContextTag(2)));
  ReturnErrorOnFailure(reader.Get(initiator_session_id));
  ReturnErrorOnFailure(reader.Next(TLV::ContextTag(3)));
  ReturnErrorOnFailure(reader.Get(passcode_id));
  // Only passcode id 0 is accepted.
  VerifyOrReturnError(passcode_id == 0, CHIP_ERROR_INVALID_ARGUMENT);
  ReturnErrorOnFailure(reader.Next(TLV::ContextTag(4)));
  ReturnErrorOnFailure(reader.Get(has_pbkdf_parameters));
  // Resets to defaults, so values from an earlier attempt cannot survive when the initiator omits
  // fields or sends no tag 5.
  mPeerConfig = Transport::ReliableMessageProtocolConfig();
  CHIP_ERROR err = reader.Next();
  if (err == CHIP_NO_ERROR && reader.GetTag() == TLV::ContextTag(5)) {
    ReturnErrorOnFailure(SecureChannel::DecodeSessionParameters(reader, mPeerConfig));
    err = reader.Next();
  }
  // Anything after tag 5 is left unread and ignored.
  VerifyOrReturnError(err == CHIP_END_OF_TLV || err == CHIP_NO_ERROR, err);

  // The unsecured session adopts the peer's intervals at once. Its address is kept for activating
  // the secure session in Pake3.
  if (UnsecuredSession* unsecured = mSessions->GetUnsecuredSession(ec->GetSessionHandle())) {
    mPeer = unsecured->peer;
    unsecured->peerConfig = mPeerConfig;
  }
  mPeerSessionId = initiator_session_id;
  // Allocated now so its local session id can go into the response; it stays inactive until Pake3.
  mSession = mSessions->AllocateSecureSession();
  SecureSession* session = mSessions->GetSecureSession(mSession);
  VerifyOrReturnError(session != nullptr, CHIP_ERROR_NO_MEMORY);

  uint8_t response[256];
  TLV::TLVWriter writer;
  writer.Init(response, sizeof(response));
  uint8_t responder_random[kRandomLength];
  ReturnErrorOnFailure(Crypto::DRBG_get_bytes(responder_random, sizeof(responder_random)));
  TLV::TLVType container;
  ReturnErrorOnFailure(
      writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, container));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(1), initiator_random));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(2), ByteSpan(responder_random)));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(3), session->localSessionId));
  // Iteration count and salt are sent only when the initiator says it lacks them (tag 4 false).
  if (!has_pbkdf_parameters) {
    TLV::TLVType params;
    ReturnErrorOnFailure(
        writer.StartContainer(TLV::ContextTag(4), TLV::kTLVType_Structure, params));
    ReturnErrorOnFailure(writer.Put(TLV::ContextTag(1), mWindow->GetPASEIterationCount()));
    ReturnErrorOnFailure(writer.Put(TLV::ContextTag(2), mWindow->GetPASESalt()));
    ReturnErrorOnFailure(writer.EndContainer(params));
  }
  ReturnErrorOnFailure(SecureChannel::EncodeSessionParameters(writer, TLV::ContextTag(5)));
  ReturnErrorOnFailure(writer.EndContainer(container));
  ReturnErrorOnFailure(writer.Finalize());

  // The transcript: the prefix, the request and the response as sent.
  ReturnErrorOnFailure(mCommissioningHash.Begin());
  // sizeof minus one leaves out the literal's terminating NUL.
  ReturnErrorOnFailure(mCommissioningHash.AddData(
      ByteSpan(reinterpret_cast<const uint8_t*>(kContextPrefix), sizeof(kContextPrefix) - 1)));
  ReturnErrorOnFailure(mCommissioningHash.AddData(ByteSpan(data, length)));
  // The request is hashed exactly as received and the response exactly as encoded. The initiator
  // hashes the same bytes, and any difference makes key confirmation fail in Pake3.
  ReturnErrorOnFailure(mCommissioningHash.AddData(ByteSpan(response, writer.GetLengthWritten())));

  ReturnErrorOnFailure(ec->SendMessage(Protocols::SecureChannel::Id,
                                       static_cast<uint8_t>(MsgType::PBKDFParamResponse),
                                       response,
                                       writer.GetLengthWritten(),
                                       Messaging::SendFlags::kExpectResponse));
  // Set only after the send succeeds, so a failed send leaves the state at kIdle.
  mState = State::kWaitPake1;
  ChipLogProgress(SecureChannel, "PASE: parameters sent (session %u)", session->localSessionId);
  return CHIP_NO_ERROR;
}

CHIP_ERROR PASESession::HandlePake1(Messaging::ExchangeContext* ec,
                                    const uint8_t* data,
                                    size_t length) {
  TLV::TLVReader reader;
  reader.Init(data, length);
  TLV::TLVType outer;
  ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
  ReturnErrorOnFailure(reader.EnterContainer(outer));
  ByteSpan pA;
  ReturnErrorOnFailure(reader.Next(TLV::ContextTag(1)));
  ReturnErrorOnFailure(reader.Get(pA));
  VerifyOrReturnError(pA.size() == Crypto::kP256_Point_Length, CHIP_ERROR_INVALID_ARGUMENT);

  uint8_t context[Crypto::kSHA256_Hash_Length];
  MutableByteSpan context_span(context);
  // Finishing the hash ends the transcript; its digest becomes the SPAKE2+ context, which ties the
  // keys to the parameters exchanged.
  ReturnErrorOnFailure(mCommissioningHash.Finish(context_span));
  ReturnErrorOnFailure(mSpake2p.Init(context, sizeof(context)));
  const Crypto::Spake2pVerifier& verifier = mWindow->GetPASEVerifier();
  // No prover or verifier identities are given (null, length zero). Only w0 and L from the
  // window's verifier are used.
  ReturnErrorOnFailure(mSpake2p.BeginVerifier(nullptr,
                                              0,
                                              nullptr,
                                              0,
                                              verifier.mW0,
                                              sizeof(verifier.mW0),
                                              verifier.mL,
                                              sizeof(verifier.mL)));
  uint8_t pB[Crypto::kP256_Point_Length];
  uint8_t cB[Crypto::kSHA256_Hash_Length];
  size_t pB_length = sizeof(pB), cB_length = sizeof(cB);
  // pB is the responder's share computed against pA. cB is the responder's confirmation, which the
  // initiator checks before sending Pake3.
  ReturnErrorOnFailure(mSpake2p.ComputeRoundOne(pA.data(), pA.size(), pB, &pB_length));
  ReturnErrorOnFailure(mSpake2p.ComputeRoundTwo(pA.data(), pA.size(), cB, &cB_length));

  uint8_t response[160];
  TLV::TLVWriter writer;
  writer.Init(response, sizeof(response));
  TLV::TLVType container;
  ReturnErrorOnFailure(
      writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, container));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(1), ByteSpan(pB, pB_length)));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(2), ByteSpan(cB, cB_length)));
  ReturnErrorOnFailure(writer.EndContainer(container));
  ReturnErrorOnFailure(ec->SendMessage(Protocols::SecureChannel::Id,
                                       static_cast<uint8_t>(MsgType::PASE_Pake2),
                                       response,
                                       writer.GetLengthWritten(),
                                       Messaging::SendFlags::kExpectResponse));
  mState = State::kWaitPake3;
  return CHIP_NO_ERROR;
}

CHIP_ERROR PASESession::HandlePake3(Messaging::ExchangeContext* ec,
                                    const uint8_t* data,
                                    size_t length) {
  TLV::TLVReader reader;
  reader.Init(data, length);
  TLV::TLVType outer;
  ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
  ReturnErrorOnFailure(reader.EnterContainer(outer));
  ByteSpan cA;
  ReturnErrorOnFailure(reader.Next(TLV::ContextTag(1)));
  ReturnErrorOnFailure(reader.Get(cA));
  VerifyOrReturnError(cA.size() == Crypto::kSHA256_Hash_Length, CHIP_ERROR_INVALID_ARGUMENT);
  // Any mismatch is reported as an integrity failure, so Fail still answers with the generic
  // invalid-parameter report.
  CHIP_ERROR err = mSpake2p.KeyConfirm(cA.data(), cA.size());
  if (err != CHIP_NO_ERROR) {
    ChipLogError(SecureChannel, "PASE: key confirmation failed (wrong passcode?)");
    return CHIP_ERROR_INTEGRITY_CHECK_FAILED;
  }
  uint8_t ke[16];
  size_t ke_length = sizeof(ke);
  ReturnErrorOnFailure(mSpake2p.GetKeys(ke, &ke_length));
  SecureSession* session = mSessions->GetSecureSession(mSession);
  VerifyOrReturnError(session != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // The session keys are derived from Ke with an empty salt, in the responder role.
  err = session->crypto.InitFromSecret(ByteSpan(ke, ke_length),
                                       ByteSpan(),
                                       CryptoContext::SessionInfoType::kSessionEstablishment,
                                       CryptoContext::SessionRole::kResponder);
  // Wiped before the result is checked, so the key bytes are cleared on both the success and the
  // error path.
  Crypto::ClearSecretData(ke, sizeof(ke));
  ReturnErrorOnFailure(err);
  // The success report is sent before activation; if either step fails, Fail's Clear releases the
  // session because the state is still kWaitPake3.
  ReturnErrorOnFailure(
      SecureChannel::SendStatusReport(ec,
                                      SecureChannel::GeneralStatusCode::kSuccess,
                                      SecureChannel::ProtocolCode::kSessionEstablishmentSuccess));
  ReturnErrorOnFailure(mSessions->ActivateSecureSession(
      mSession, SecureSession::Type::kPASE, mPeerSessionId, mPeer, mPeerConfig));
  // Copied first because mSession is emptied below.
  const SessionHandle established = mSession;
  ChipLogProgress(SecureChannel, "PASE session %u established", session->localSessionId);
  // The session is the commissioner's now; the attempt is over.
  mState = State::kIdle;
  // Reset by hand rather than through Clear, which would release the session now in use because
  // the state was not yet idle. The finished transcript hash needs no clearing.
  mSession = SessionHandle();
  mSpake2p.Clear();
  mExchange = nullptr;
  ec->SetDelegate(nullptr);
  ec->Close();
  // Called last, when this object is idle and the exchange is closed, so the delegate can accept a
  // new request right away.
  if (mDelegate != nullptr) {
    mDelegate->OnPASEEstablished(established);
  }
  return CHIP_NO_ERROR;
}

}  // namespace chip

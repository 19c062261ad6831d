/*
 * Runs the exchange layer on top of a session manager. It matches incoming messages to slots in a
 * fixed array and opens new responder exchanges for unsolicited messages through per-protocol
 * handlers. For reliable sends it keeps each message's encoded form for retransmission. Each
 * exchange holds at most one message awaiting acknowledgement and at most one pending
 * acknowledgement; that acknowledgement rides on the next send or goes out as a standalone ack.
 * One system timer, re-armed by ScheduleTimer after sends, receipts and expiries, covers the
 * earliest retransmission time and response deadline of all exchanges. A slot is freed only when
 * it is closed, has nothing in flight, and no delegate call on it is running.
 */
#include "matter/messaging/ExchangeMgr.h"

#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/platform/PlatformManager.h"

namespace chip {
namespace Messaging {

namespace {

System::Clock::Timestamp Now() { return System::Clock::SystemClock().GetMonotonicTimestamp(); }

// Folds two random bytes into the range 0..1000: 2002 % 1001 is 0, and 1000 stays 1000. If the
// DRBG fails, the value stays 0 and no jitter is added.
uint32_t RandomPerMille() {
  uint16_t value = 0;
  (void)Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&value), sizeof(value));
  return value % 1001;
}

}  // namespace

// ---- exchange context

SecureSession* ExchangeContext::GetSecureSession() const {
  // May be null; OnMessageReceived checks for that before reading the privacy flag.
  return mManager->mSessions->GetSecureSession(mSession);
}

CHIP_ERROR ExchangeContext::SendMessage(Protocols::Id protocol,
                                        uint8_t type,
                                        System::PacketBufferHandle&& payload,
                                        SendFlags flags) {
  // A null buffer is sent as an empty payload.
  if (payload.IsNull()) {
    return SendMessage(protocol, type, nullptr, 0, flags);
  }
  return SendMessage(protocol, type, payload->Start(), payload->DataLength(), flags);
}

CHIP_ERROR ExchangeContext::SendMessage(
    Protocols::Id protocol, uint8_t type, const uint8_t* payload, size_t length, SendFlags flags) {
  VerifyOrReturnError(mInUse && !mClosed, CHIP_ERROR_INCORRECT_STATE);
  // One message in flight per exchange: the protocols here never send another before the
  // peer answered (which acknowledges the first).
  VerifyOrReturnError(mRetransmit.IsNull(), CHIP_ERROR_INCORRECT_STATE);
  PayloadHeader header;
  header.SetMessageType(protocol, type).SetExchangeID(mExchangeId).SetInitiator(mInitiator);
  // Every send is reliable unless kNoAutoRequestAck is set.
  const bool reliable =
      (static_cast<uint8_t>(flags) & static_cast<uint8_t>(SendFlags::kNoAutoRequestAck)) == 0;
  header.SetNeedsAck(reliable);
  // A pending acknowledgement rides on this message instead of going out alone.
  if (mPendingAck.HasValue()) {
    header.SetAckMessageCounter(mPendingAck.Value());
  }
  System::PacketBufferHandle encoded;
  // The session manager returns the encoded message only for reliable sends. That copy is what
  // OnTimer resends.
  CHIP_ERROR err = mManager->mSessions->SendMessage(
      mSession, header, payload, length, reliable ? &encoded : nullptr);
  // On failure the pending acknowledgement is kept, so that the step after the handler returns, or
  // Close, still sends it.
  if (err != CHIP_NO_ERROR) {
    ChipLogError(ExchangeManager, "Sending on exchange %u failed: %s", mExchangeId, err.AsString());
    return err;
  }
  mPendingAck.ClearValue();
  if (reliable) {
    mRetransmit = std::move(encoded);
    // A count of 1 is the first transmission. Both the backoff and the give-up limit in OnTimer
    // count from here.
    mSendCount = 1;
    mManager->ScheduleRetransmission(this);
  }
  mExpectingResponse =
      (static_cast<uint8_t>(flags) & static_cast<uint8_t>(SendFlags::kExpectResponse)) != 0;
  // A zero timeout sets no deadline, so the exchange waits for the response with no limit.
  if (mExpectingResponse && mResponseTimeout.count() > 0) {
    mResponseDeadline = Now() + mResponseTimeout;
  }
  mManager->ScheduleTimer();
  return CHIP_NO_ERROR;
}

void ExchangeContext::Close() {
  if (!mInUse || mClosed) {
    return;
  }
  // The acknowledgement goes out before closing, because no later send on this exchange will carry
  // it.
  if (mPendingAck.HasValue()) {
    mManager->SendStandaloneAck(mSession, mExchangeId, mInitiator, mPendingAck.Value());
    mPendingAck.ClearValue();
  }
  mClosed = true;
  mExpectingResponse = false;
  ExchangeDelegate* delegate = mDelegate;
  // The delegate is cleared first, so later messages and timeouts on this exchange reach no
  // delegate.
  mDelegate = nullptr;
  if (delegate != nullptr) {
    delegate->OnExchangeClosing(this);
  }
  // Otherwise the slot stays in use. It is freed later when the acknowledgement arrives, when
  // OnTimer gives up, or when the running handler returns.
  if (mRetransmit.IsNull() && !mHandlingMessage) {
    mManager->Free(this);
  }
}

void ExchangeContext::Abort() {
  if (!mInUse) {
    return;
  }
  // Unlike Close, neither the pending acknowledgement nor the message in flight is ever sent.
  mPendingAck.ClearValue();
  mRetransmit = nullptr;
  if (!mClosed) {
    mClosed = true;
    ExchangeDelegate* delegate = mDelegate;
    mDelegate = nullptr;
    if (delegate != nullptr) {
      delegate->OnExchangeClosing(this);
    }
  }
  // Inside a delegate call, OnMessageReceived or OnTimer frees the slot once the call returns.
  if (!mHandlingMessage) {
    mManager->Free(this);
  }
}

// ---- manager

CHIP_ERROR ExchangeManager::Init(SessionManager* sessions) {
  VerifyOrReturnError(sessions != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  mSessions = sessions;
  mSessions->SetMessageDelegate(this);
  mSessions->SetReleaseDelegate(this);
  (void)Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&mNextExchangeId),
                               sizeof(mNextExchangeId));
  return CHIP_NO_ERROR;
}

void ExchangeManager::Shutdown() {
  // The timer is cancelled first, so OnTimer cannot run over exchanges that are being aborted.
  DeviceLayer::SystemLayer().CancelTimer(HandleTimer, this);
  for (ExchangeContext& ec : mContexts) {
    if (ec.mInUse) {
      ec.Abort();
    }
  }
  if (mSessions != nullptr) {
    mSessions->SetMessageDelegate(nullptr);
    mSessions->SetReleaseDelegate(nullptr);
  }
  mSessions = nullptr;
}

CHIP_ERROR ExchangeManager::RegisterUnsolicitedMessageHandlerForProtocol(
    Protocols::Id protocol, UnsolicitedMessageHandler* handler) {
  // An existing entry for the protocol is replaced; a null handler empties the slot, because empty
  // slots are the ones with a null handler.
  for (ProtocolHandler& entry : mHandlers) {
    if (entry.handler != nullptr && entry.protocol == protocol) {
      entry.handler = handler;
      return CHIP_NO_ERROR;
    }
  }
  for (ProtocolHandler& entry : mHandlers) {
    if (entry.handler == nullptr) {
      entry.protocol = protocol;
      entry.handler = handler;
      return CHIP_NO_ERROR;
    }
  }
  return CHIP_ERROR_NO_MEMORY;
}

ExchangeContext* ExchangeManager::Allocate(const SessionHandle& session,
                                           uint16_t exchange_id,
                                           bool initiator,
                                           ExchangeDelegate* delegate) {
  for (ExchangeContext& ec : mContexts) {
    if (!ec.mInUse) {
      // Destroying the slot and constructing it afresh resets every field and drops any handles
      // left from its previous use.
      ec.~ExchangeContext();
      new (&ec) ExchangeContext();
      ec.mManager = this;
      ec.mInUse = true;
      ec.mSession = session;
      ec.mExchangeId = exchange_id;
      ec.mInitiator = initiator;
      ec.mDelegate = delegate;
      return &ec;
    }
  }
  ChipLogError(ExchangeManager, "No free exchange");
  return nullptr;
}

// Marks the slot free and drops its held message. All other fields are reset by the next Allocate.
void ExchangeManager::Free(ExchangeContext* ec) {
  ec->mRetransmit = nullptr;
  ec->mInUse = false;
}

ExchangeContext* ExchangeManager::NewContext(const SessionHandle& session,
                                             ExchangeDelegate* delegate) {
  return Allocate(session, ++mNextExchangeId, true, delegate);
}

size_t ExchangeManager::InUseCount() const {
  size_t count = 0;
  for (const ExchangeContext& ec : mContexts) {
    count += ec.mInUse ? 1 : 0;
  }
  return count;
}

uint32_t ExchangeManager::RetransmissionDelayMs(uint32_t base_ms,
                                                uint8_t send_count,
                                                uint32_t jitter_per_mille) {
  // Computed in 64 bits so that base_ms times the margin cannot overflow. The delay does not grow
  // until send_count passes kBackoffThreshold; each send beyond that multiplies it by
  // kBackoffBasePerMille/1000.
  uint64_t delay = static_cast<uint64_t>(base_ms) * kBackoffMarginPercent / 100;
  for (uint8_t n = kBackoffThreshold; n < send_count; n++) {
    delay = delay * kBackoffBasePerMille / 1000;
  }
  // A jitter_per_mille of 500 adds half of kBackoffJitterPercent percent, and 0 adds nothing.
  delay += delay * kBackoffJitterPercent * jitter_per_mille / (100 * 1000);
  return static_cast<uint32_t>(delay);
}

void ExchangeManager::ScheduleRetransmission(ExchangeContext* ec) {
  const Transport::ReliableMessageProtocolConfig* config = mSessions->GetPeerConfig(ec->mSession);
  const Transport::ReliableMessageProtocolConfig defaults;
  if (config == nullptr) {
    // A session with no known peer config uses the default config.
    config = &defaults;
  }
  const uint32_t base = mSessions->IsPeerActive(ec->mSession) ? config->activeRetransTimeout
                                                              : config->idleRetransTimeout;
  // mSendCount has already been raised for resends, so each retransmission waits longer than the
  // one before.
  ec->mNextRetransmit = Now() + System::Clock::Milliseconds64(
                                    RetransmissionDelayMs(base, ec->mSendCount, RandomPerMille()));
}

void ExchangeManager::SendStandaloneAck(const SessionHandle& session,
                                        uint16_t exchange_id,
                                        bool we_are_initiator,
                                        uint32_t counter) {
  PayloadHeader header;
  header.SetMessageType(Protocols::SecureChannel::Id, SecureChannelMsgType::kStandaloneAck)
      .SetExchangeID(exchange_id)
      .SetInitiator(we_are_initiator)
      .SetAckMessageCounter(counter);
  if (mSessions->SendMessage(session, header, nullptr, 0, nullptr) == CHIP_NO_ERROR) {
    // The counter rises only when the session manager accepted the ack.
    mCounters.standaloneAcks++;
  }
}

void ExchangeManager::OnMessageReceived(const PacketHeader& packet_header,
                                        const PayloadHeader& payload_header,
                                        const SessionHandle& session,
                                        DuplicateMessage duplicate,
                                        System::PacketBufferHandle&& payload) {
  // Our exchange with the peer: the initiator flag is the peer's view, so we initiated the
  // exchange when the peer's message is not from an initiator.
  const bool we_initiated = !payload_header.IsInitiator();
  // Matches on session, exchange id and our role. The search does not stop early, so the last
  // matching slot is the one used.
  ExchangeContext* ec = nullptr;
  for (ExchangeContext& candidate : mContexts) {
    if (candidate.mInUse && candidate.mSession == session &&
        candidate.mExchangeId == payload_header.GetExchangeID() &&
        candidate.mInitiator == we_initiated) {
      ec = &candidate;
    }
  }

  // An acknowledgement (alone or riding on a message) ends the retransmission it answers.
  if (payload_header.IsAckMsg() && ec != nullptr && !ec->mRetransmit.IsNull()) {
    uint32_t sent_counter = 0;
    const uint8_t* data = ec->mRetransmit->Start();
    // The counter is the little-endian word in bytes 4 to 7, so 05 00 00 00 gives 5. A message
    // shorter than 8 bytes leaves it at 0.
    if (ec->mRetransmit->DataLength() >= 8) {
      sent_counter = static_cast<uint32_t>(data[4] | (data[5] << 8) | (data[6] << 16)) |
                     (static_cast<uint32_t>(data[7]) << 24);
    }
    // With privacy the counter on the wire is obfuscated: any acknowledgement on the exchange
    // answers the one message in flight there.
    const bool privacy = ec->GetSecureSession() != nullptr && (data[3] & 0x80) != 0;
    if (privacy || payload_header.GetAckMessageCounter().Value() == sent_counter) {
      ec->mRetransmit = nullptr;
      // A closed exchange that was only waiting for this acknowledgement is freed now. Setting ec
      // to null makes the later steps treat the message as belonging to no exchange.
      if (ec->mClosed && !ec->mHandlingMessage) {
        Free(ec);
        ec = nullptr;
      }
    }
  }

  const bool standalone_ack =
      payload_header.GetProtocolID() == Protocols::SecureChannel::Id &&
      payload_header.GetMessageType() == SecureChannelMsgType::kStandaloneAck;
  // Acknowledgements on a duplicate were already handled above. The duplicate is acknowledged
  // again but never delivered.
  if (duplicate == DuplicateMessage::kYes) {
    if (payload_header.NeedsAck()) {
      SendStandaloneAck(
          session, payload_header.GetExchangeID(), we_initiated, packet_header.GetMessageCounter());
    }
    return;
  }
  if (standalone_ack) {
    return;
  }

  if (ec == nullptr || ec->mClosed) {
    // The peer is the responder here, so this is an answer on an exchange we no longer have open.
    if (!payload_header.IsInitiator()) {
      // An answer on an exchange we no longer have: acknowledge it so the peer stops resending.
      if (payload_header.NeedsAck()) {
        SendStandaloneAck(
            session, payload_header.GetExchangeID(), true, packet_header.GetMessageCounter());
      }
      return;
    }
    ExchangeDelegate* delegate = nullptr;
    CHIP_ERROR err = CHIP_ERROR_NOT_FOUND;
    // Every handler registered for the protocol is asked, and the last one's result and delegate
    // win.
    for (ProtocolHandler& entry : mHandlers) {
      if (entry.handler != nullptr && entry.protocol == payload_header.GetProtocolID()) {
        err = entry.handler->OnUnsolicitedMessageReceived(payload_header, session, delegate);
      }
    }
    if (err != CHIP_NO_ERROR || delegate == nullptr) {
      mCounters.unhandled++;
      ChipLogDetail(ExchangeManager,
                    "No handler for protocol 0x%04X type 0x%02X",
                    payload_header.GetProtocolID().GetProtocolId(),
                    payload_header.GetMessageType());
      if (payload_header.NeedsAck()) {
        // We answer as responder to the peer's unsolicited message, so the initiator flag is
        // false.
        SendStandaloneAck(
            session, payload_header.GetExchangeID(), false, packet_header.GetMessageCounter());
      }
      return;
    }
    // A new responder exchange is opened under the peer's exchange id.
    ec = Allocate(session, payload_header.GetExchangeID(), false, delegate);
    if (ec == nullptr) {
      // No room: not acknowledged either, so the peer retries later.
      return;
    }
  }

  if (payload_header.NeedsAck()) {
    // A send from inside the delegate carries this acknowledgement and clears it.
    ec->mPendingAck.SetValue(packet_header.GetMessageCounter());
  }
  // Any received message ends the wait for a response.
  ec->mExpectingResponse = false;
  // While this flag is set, Close or Abort called from the delegate do not free the slot under
  // this function.
  ec->mHandlingMessage = true;
  ExchangeDelegate* delegate = ec->mDelegate;
  if (delegate != nullptr) {
    CHIP_ERROR err = delegate->OnMessageReceived(ec, payload_header, std::move(payload));
    if (err != CHIP_NO_ERROR) {
      ChipLogDetail(ExchangeManager,
                    "Exchange %u: message type 0x%02X refused: %s",
                    ec->mExchangeId,
                    payload_header.GetMessageType(),
                    err.AsString());
    }
  }
  ec->mHandlingMessage = false;
  // Nothing went back at once: acknowledge alone now.
  if (ec->mInUse && ec->mPendingAck.HasValue()) {
    SendStandaloneAck(session, ec->mExchangeId, ec->mInitiator, ec->mPendingAck.Value());
    ec->mPendingAck.ClearValue();
  }
  // Frees an exchange that the delegate closed, once it has no message in flight.
  if (ec->mInUse && ec->mClosed && ec->mRetransmit.IsNull()) {
    Free(ec);
  }
  ScheduleTimer();
}

void ExchangeManager::OnSessionReleased(const SessionHandle& session) {
  for (ExchangeContext& ec : mContexts) {
    // Each exchange on the released session first hears OnResponseTimeout, under the handling flag
    // so a Close inside it frees nothing, and is then aborted.
    if (ec.mInUse && ec.mSession == session) {
      ExchangeDelegate* delegate = ec.mDelegate;
      if (delegate != nullptr && !ec.mClosed) {
        ec.mHandlingMessage = true;
        delegate->OnResponseTimeout(&ec);
        ec.mHandlingMessage = false;
      }
      ec.Abort();
    }
  }
}

// Takes the earliest time over all in-use exchanges' retransmissions and response deadlines. If
// there is none, the timer is cancelled.
void ExchangeManager::ScheduleTimer() {
  bool any = false;
  System::Clock::Timestamp earliest{0};
  for (const ExchangeContext& ec : mContexts) {
    if (!ec.mInUse) {
      continue;
    }
    if (!ec.mRetransmit.IsNull() && (!any || ec.mNextRetransmit < earliest)) {
      earliest = ec.mNextRetransmit;
      any = true;
    }
    if (ec.mExpectingResponse && ec.mResponseTimeout.count() > 0 &&
        (!any || ec.mResponseDeadline < earliest)) {
      earliest = ec.mResponseDeadline;
      any = true;
    }
  }
  if (!any) {
    DeviceLayer::SystemLayer().CancelTimer(HandleTimer, this);
    return;
  }
  const System::Clock::Timestamp now = Now();
  // For example, an earliest time of 1500 with now at 1200 gives 300. A time already past gives 0,
  // so the timer fires at once.
  const uint64_t delay = earliest > now ? (earliest - now).count() : 0;
  (void)DeviceLayer::SystemLayer().StartTimer(
      System::Clock::Timeout(static_cast<uint32_t>(delay)), HandleTimer, this);
}

void ExchangeManager::HandleTimer(System::Layer*, void* app_state) {
  static_cast<ExchangeManager*>(app_state)->OnTimer();
}

void ExchangeManager::OnTimer() {
  const System::Clock::Timestamp now = Now();
  for (ExchangeContext& ec : mContexts) {
    if (!ec.mInUse) {
      continue;
    }
    if (!ec.mRetransmit.IsNull() && ec.mNextRetransmit <= now) {
      // After kMaxTransmissions sends, the held message is dropped and the delegate is told. The
      // exchange is then aborted, and `continue` skips its deadline check.
      if (ec.mSendCount >= kMaxTransmissions) {
        mCounters.givenUp++;
        ChipLogProgress(ExchangeManager,
                        "Exchange %u: no acknowledgement after %u sends",
                        ec.mExchangeId,
                        ec.mSendCount);
        ec.mRetransmit = nullptr;
        ExchangeDelegate* delegate = ec.mDelegate;
        if (delegate != nullptr && !ec.mClosed) {
          ec.mHandlingMessage = true;
          delegate->OnResponseTimeout(&ec);
          ec.mHandlingMessage = false;
        }
        ec.Abort();
        continue;
      }
      (void)mSessions->ResendMessage(ec.mSession, ec.mRetransmit);
      mCounters.retransmissions++;
      ec.mSendCount++;
      ScheduleRetransmission(&ec);
    }
    if (ec.mInUse && ec.mExpectingResponse && ec.mResponseTimeout.count() > 0 &&
        ec.mResponseDeadline <= now) {
      // Cleared before the callback so the deadline fires only once.
      ec.mExpectingResponse = false;
      ExchangeDelegate* delegate = ec.mDelegate;
      if (delegate != nullptr) {
        ec.mHandlingMessage = true;
        delegate->OnResponseTimeout(&ec);
        ec.mHandlingMessage = false;
      }
      // Frees the exchange if the delegate closed it during the timeout and nothing is in flight.
      if (ec.mInUse && ec.mClosed && ec.mRetransmit.IsNull()) {
        Free(&ec);
      }
    }
  }
  // Re-arms the timer for whatever is now earliest, including the retransmissions just
  // rescheduled.
  ScheduleTimer();
}

}  // namespace Messaging
}  // namespace chip

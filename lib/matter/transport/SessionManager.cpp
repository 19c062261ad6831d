/*
 * Keeps fixed tables of secure and unsecured sessions, and moves every datagram between those
 * sessions and one transport. Inbound datagrams enter at OnMessageReceived, which sorts them by
 * session id and type into ReceiveUnsecured or ReceiveSecure; these decode or decrypt the message,
 * run the session's MessageCounterWindow, and pass what survives to the message delegate. Outbound
 * payloads go through SendMessage, which takes a counter from the session, encodes or encrypts,
 * and hands the buffer to the transport. Sessions are addressed by SessionHandle; each reuse of a
 * slot bumps its generation, so older handles stop resolving. Init must run before sending, since
 * SendMessage refuses while no transport is set.
 */
#include "matter/transport/SessionManager.h"

#include <string.h>

#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/crypto/CHIPCryptoPAL.h"

namespace chip {

namespace {

// The subject of a passcode session: the PAKE key id 0 in the PAKE node id range.
constexpr NodeId kPakeKeyIdSubject = 0xFFFFFFFB00000000ULL;

// Draws a random starting counter for a new session or for the unsecured counter. A failed draw
// leaves value at 0, giving a start of 1.
uint32_t RandomCounter() {
  uint32_t value = 0;
  (void)Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&value), sizeof(value));
  // The mask keeps only the low bits and the +1 keeps the result above zero, so the result lies in
  // 1..0x10000000; a draw of 0xFFFFFFFF gives 0x0FFFFFFF + 1 = 0x10000000.
  return (value & SessionManager::kMessageCounterRandomInitMask) + 1;
}

}  // namespace

// ---- duplicate detection

void MessageCounterWindow::Start(uint32_t counter) {
  // Nothing below the first counter counts as seen, so the bitmap is cleared along with the new
  // maximum.
  mStarted = true;
  mMax = counter;
  mBitmap = 0;
}

MessageCounterWindow::Result MessageCounterWindow::Check(uint32_t counter,
                                                         bool allow_rollover) const {
  // An unstarted window and any counter above the maximum are both new, so the first message of a
  // session is always accepted.
  if (!mStarted || counter > mMax) {
    return Result::kNew;
  }
  if (counter == mMax) {
    return Result::kDuplicate;
  }
  const uint32_t behind = mMax - counter;
  if (behind <= kWindowSize) {
    // Bit behind-1 stands for counter mMax-behind; with mMax 100 and bit 0 set, Check(99) gives
    // behind 1, tests bit 0, and reports a duplicate.
    return (mBitmap & (1u << (behind - 1))) ? Result::kDuplicate : Result::kNew;
  }
  // Behind the window: a strict session cannot tell, so it refuses; others take it as a restart.
  return allow_rollover ? Result::kNew : Result::kDuplicate;
}

// Must follow a kNew from Check, because every branch treats the counter as accepted.
void MessageCounterWindow::Commit(uint32_t counter) {
  if (!mStarted) {
    Start(counter);
    return;
  }
  // Sliding the window: with mMax 100, committing 103 gives shift 3, so the bitmap moves up 3 and
  // bit 2 marks 100. Committing 140 gives shift 40, which clears the bitmap and sets no bit,
  // because 100 is then out of range.
  if (counter > mMax) {
    const uint32_t shift = counter - mMax;
    mBitmap = shift >= kWindowSize ? 0 : (mBitmap << shift);
    // The previous maximum becomes one behind the new one.
    if (shift <= kWindowSize) {
      mBitmap |= 1u << (shift - 1);
    }
    mMax = counter;
    return;
  }
  const uint32_t behind = mMax - counter;
  // The maximum itself is tracked by mMax and has no bit, so a repeat commit of it changes
  // nothing.
  if (behind == 0) {
    return;
  }
  if (behind <= kWindowSize) {
    mBitmap |= 1u << (behind - 1);
    return;
  }
  // Accepted behind the window (rollover allowed): the peer restarted its counter.
  Start(counter);
}

// ---- sessions

Access::SubjectDescriptor SecureSession::GetSubjectDescriptor() const {
  Access::SubjectDescriptor subject;
  subject.fabricIndex = fabricIndex;
  // Passcode sessions report the fixed PAKE subject and carry no CATs. CASE sessions report the
  // peer node id and copy its CATs.
  if (type == Type::kPASE) {
    subject.authMode = Access::AuthMode::kPase;
    subject.subject = kPakeKeyIdSubject;
    // A passcode session exists only while the node is being commissioned.
    subject.isCommissioning = true;
  } else {
    subject.authMode = Access::AuthMode::kCase;
    subject.subject = peerNodeId;
    memcpy(subject.cats, peerCATs, sizeof(subject.cats));
  }
  return subject;
}

System::Clock::Timestamp SessionManager::Now() {
  return System::Clock::SystemClock().GetMonotonicTimestamp();
}

// Must run before SendMessage or ResendMessage, because both refuse while mTransport is null.
CHIP_ERROR SessionManager::Init(Transport::Transport* transport) {
  VerifyOrReturnError(transport != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  mTransport = transport;
  mUnsecuredCounter = RandomCounter();
  // A random base for local session ids; NewLocalSessionId increments before it uses the value, so
  // the first id issued is base+1.
  uint16_t start = 0;
  (void)Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&start), sizeof(start));
  mNextSessionId = start;
  return CHIP_NO_ERROR;
}

void SessionManager::Shutdown() {
  // Only non-free slots are released, so the release delegate hears about each session that was
  // active. Unsecured sessions are only marked unused, which already makes their handles resolve
  // to null.
  for (size_t i = 0; i < kMaxSecureSessions; i++) {
    if (mSecure[i].state != SecureSession::State::kFree) {
      SessionHandle handle{
          SessionHandle::Kind::kSecure, static_cast<uint8_t>(i), mSecure[i].generation};
      ReleaseSecureSession(handle);
    }
  }
  for (UnsecuredSession& session : mUnsecured) {
    session.inUse = false;
  }
  mTransport = nullptr;
}

// Zero is skipped because OnMessageReceived reads session id 0 with type 0 as unsecured. At most
// kMaxSecureSessions ids can be taken, so the loop always finds a free one. The uint16_t counter
// wraps from 65535 to 0, and 0 is then skipped.
uint16_t SessionManager::NewLocalSessionId() {
  for (;;) {
    mNextSessionId++;
    if (mNextSessionId == 0) {
      continue;
    }
    bool used = false;
    for (const SecureSession& session : mSecure) {
      used |=
          session.state != SecureSession::State::kFree && session.localSessionId == mNextSessionId;
    }
    if (!used) {
      return mNextSessionId;
    }
  }
}

SessionHandle SessionManager::AllocateSecureSession() {
  size_t slot = kMaxSecureSessions;
  // The loop condition stops at the first free slot, so the lowest free index is used.
  for (size_t i = 0; i < kMaxSecureSessions && slot == kMaxSecureSessions; i++) {
    if (mSecure[i].state == SecureSession::State::kFree) {
      slot = i;
    }
  }
  if (slot == kMaxSecureSessions) {
    // Evict the least recently used session (an establishing one first: it may be abandoned).
    slot = 0;
    // A slot replaces the candidate when it is establishing and the candidate is not, or when both
    // are in the same state and it is older. An active slot never displaces an establishing
    // candidate.
    for (size_t i = 1; i < kMaxSecureSessions; i++) {
      const bool better_state = mSecure[i].state == SecureSession::State::kEstablishing &&
                                mSecure[slot].state != SecureSession::State::kEstablishing;
      const bool same_state = mSecure[i].state == mSecure[slot].state;
      if (better_state || (same_state && mSecure[i].lastActivity < mSecure[slot].lastActivity)) {
        slot = i;
      }
    }
    ChipLogProgress(
        SecureChannel, "Session table full: evicting session %u", mSecure[slot].localSessionId);
    // Releasing bumps the generation and notifies the delegate if the victim was active. The code
    // below bumps it again, so handles to the victim are stale either way.
    ReleaseSecureSession(SessionHandle{
        SessionHandle::Kind::kSecure, static_cast<uint8_t>(slot), mSecure[slot].generation});
  }
  SecureSession& session = mSecure[slot];
  const uint16_t generation = static_cast<uint16_t>(session.generation + 1);
  // Destroying and rebuilding the slot resets every field, the crypto context included. Only the
  // generation is carried over, one higher and wrapping at 65535.
  session.~SecureSession();
  new (&session) SecureSession();
  session.generation = generation;
  session.state = SecureSession::State::kEstablishing;
  session.localSessionId = NewLocalSessionId();
  session.sendCounter = RandomCounter();
  session.lastActivity = Now();
  return SessionHandle{SessionHandle::Kind::kSecure, static_cast<uint8_t>(slot), generation};
}

CHIP_ERROR SessionManager::ActivateSecureSession(
    const SessionHandle& handle,
    SecureSession::Type type,
    uint16_t peer_session_id,
    const Transport::PeerAddress& peer,
    const Transport::ReliableMessageProtocolConfig& peer_config) {
  SecureSession* session = GetSecureSession(handle);
  // Keys must already be in session->crypto; the caller installs them between
  // AllocateSecureSession and this call. A stale handle or a missing key gives
  // CHIP_ERROR_INCORRECT_STATE.
  VerifyOrReturnError(session != nullptr && session->crypto.IsInitialized(),
                      CHIP_ERROR_INCORRECT_STATE);
  session->type = type;
  session->peerSessionId = peer_session_id;
  session->peer = peer;
  session->peerConfig = peer_config;
  // Only from here on does ReceiveSecure find the session by its local id, and only from here does
  // SendMessage accept it.
  session->state = SecureSession::State::kActive;
  // lastPeerActivity is set too, so IsPeerActive reports true right after establishment.
  session->lastActivity = session->lastPeerActivity = Now();
  return CHIP_NO_ERROR;
}

void SessionManager::ReleaseSecureSession(const SessionHandle& handle) {
  SecureSession* session = GetSecureSession(handle);
  if (session == nullptr) {
    return;
  }
  // Read before the reset, because the rebuilt slot is always kFree.
  const bool was_active = session->IsActive();
  const uint16_t generation = session->generation;
  session->~SecureSession();
  new (session) SecureSession();
  // Bumped so that handles to the old session are stale from now on.
  session->generation = static_cast<uint16_t>(generation + 1);
  // The delegate gets the old handle after the slot is cleared, so GetSecureSession on that handle
  // already returns null inside the callback. Establishing sessions are released without notice.
  if (was_active && mReleaseDelegate != nullptr) {
    mReleaseDelegate->OnSessionReleased(handle);
  }
}

void SessionManager::ReleaseSessionsForFabric(FabricIndex fabric_index) {
  for (size_t i = 0; i < kMaxSecureSessions; i++) {
    if (mSecure[i].state != SecureSession::State::kFree && mSecure[i].fabricIndex == fabric_index) {
      ReleaseSecureSession(SessionHandle{
          SessionHandle::Kind::kSecure, static_cast<uint8_t>(i), mSecure[i].generation});
    }
  }
}

void SessionManager::ReleaseOtherSessions(FabricIndex fabric_index,
                                          NodeId peer,
                                          const SessionHandle& keep) {
  for (size_t i = 0; i < kMaxSecureSessions; i++) {
    // The handle carries the slot's current generation, so it equals `keep` only for that exact
    // slot and generation.
    SessionHandle handle{
        SessionHandle::Kind::kSecure, static_cast<uint8_t>(i), mSecure[i].generation};
    // Only active CASE sessions are candidates; passcode and establishing sessions of the same
    // peer stay.
    if (mSecure[i].IsActive() && mSecure[i].type == SecureSession::Type::kCASE &&
        mSecure[i].fabricIndex == fabric_index && mSecure[i].peerNodeId == peer &&
        !(handle == keep)) {
      ReleaseSecureSession(handle);
    }
  }
}

SecureSession* SessionManager::GetSecureSession(const SessionHandle& handle) {
  if (handle.kind != SessionHandle::Kind::kSecure || handle.index >= kMaxSecureSessions) {
    return nullptr;
  }
  SecureSession& session = mSecure[handle.index];
  // Establishing sessions do resolve here, which lets ActivateSecureSession find them.
  if (session.state == SecureSession::State::kFree || session.generation != handle.generation) {
    return nullptr;
  }
  return &session;
}

UnsecuredSession* SessionManager::GetUnsecuredSession(const SessionHandle& handle) {
  if (handle.kind != SessionHandle::Kind::kUnsecured || handle.index >= kMaxUnsecuredSessions) {
    return nullptr;
  }
  UnsecuredSession& session = mUnsecured[handle.index];
  if (!session.inUse || session.generation != handle.generation) {
    return nullptr;
  }
  return &session;
}

// Returns the first unused slot if one exists. If none is free, it returns the slot with the
// smallest lastActivity, and that slot's session is overwritten by the caller.
size_t SessionManager::FreeOrOldestUnsecuredSlot() const {
  size_t oldest = 0;
  for (size_t i = 0; i < kMaxUnsecuredSessions; i++) {
    const UnsecuredSession& session = mUnsecured[i];
    if (!session.inUse) {
      return i;
    }
    if (session.lastActivity < mUnsecured[oldest].lastActivity) {
      oldest = i;
    }
  }
  return oldest;
}

SessionHandle SessionManager::FindOrCreateUnsecuredSession(const Transport::PeerAddress& peer,
                                                           NodeId ephemeral) {
  for (size_t i = 0; i < kMaxUnsecuredSessions; i++) {
    UnsecuredSession& session = mUnsecured[i];
    // Only sessions this node answers match (no local ephemeral id). The full address must match:
    // ip, port and interface. The peer's ephemeral id must match as well, and kUndefinedNodeId
    // matches a peer that sent none.
    if (session.inUse && session.localEphemeralNodeId == kUndefinedNodeId && session.peer == peer &&
        session.ephemeralInitiatorNodeId == ephemeral) {
      return SessionHandle{
          SessionHandle::Kind::kUnsecured, static_cast<uint8_t>(i), session.generation};
    }
  }
  const size_t slot = FreeOrOldestUnsecuredSlot();
  UnsecuredSession& session = mUnsecured[slot];
  const uint16_t generation = static_cast<uint16_t>(session.generation + 1);
  // Reset before use so that a reused slot loses its old counter window, ephemeral ids and
  // timestamps. The generation bump makes old handles to it stale.
  session = UnsecuredSession();
  session.inUse = true;
  session.generation = generation;
  session.peer = peer;
  session.ephemeralInitiatorNodeId = ephemeral;
  session.lastActivity = Now();
  return SessionHandle{SessionHandle::Kind::kUnsecured, static_cast<uint8_t>(slot), generation};
}

SessionHandle SessionManager::CreateUnsecuredInitiatorSession(const Transport::PeerAddress& peer) {
  // A random operational node id (0 and the reserved ranges at the top excluded).
  NodeId ephemeral = kUndefinedNodeId;
  // Draws again until the id lies in 1..kMaxOperationalNodeId. No lookup is done, so every call
  // takes a slot.
  while (ephemeral == kUndefinedNodeId || ephemeral > kMaxOperationalNodeId) {
    (void)Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&ephemeral), sizeof(ephemeral));
  }
  const size_t slot = FreeOrOldestUnsecuredSlot();
  UnsecuredSession& session = mUnsecured[slot];
  const uint16_t generation = static_cast<uint16_t>(session.generation + 1);
  session = UnsecuredSession();
  session.inUse = true;
  session.generation = generation;
  session.peer = peer;
  session.localEphemeralNodeId = ephemeral;
  session.lastActivity = Now();
  return SessionHandle{SessionHandle::Kind::kUnsecured, static_cast<uint8_t>(slot), generation};
}

const Transport::ReliableMessageProtocolConfig* SessionManager::GetPeerConfig(
    const SessionHandle& handle) {
  // The pointer aims into the session table, so it stays valid only until that slot is released or
  // reused.
  if (SecureSession* secure = GetSecureSession(handle)) {
    return &secure->peerConfig;
  }
  if (UnsecuredSession* unsecured = GetUnsecuredSession(handle)) {
    return &unsecured->peerConfig;
  }
  return nullptr;
}

bool SessionManager::IsPeerActive(const SessionHandle& handle) {
  // A stale handle leaves config null, so the result is false whatever last holds.
  System::Clock::Timestamp last{0};
  const Transport::ReliableMessageProtocolConfig* config = GetPeerConfig(handle);
  if (SecureSession* secure = GetSecureSession(handle)) {
    last = secure->lastPeerActivity;
  } else if (UnsecuredSession* unsecured = GetUnsecuredSession(handle)) {
    last = unsecured->lastPeerActivity;
  }
  // Compares the elapsed time, in the clock's count units, with the peer's threshold. With a
  // threshold of 4000 and the last message 1000 counts ago, the peer is active.
  return config != nullptr && (Now() - last).count() < config->activeThresholdTime;
}

size_t SessionManager::ActiveSecureSessionCount() const {
  size_t count = 0;
  for (const SecureSession& session : mSecure) {
    count += session.IsActive() ? 1 : 0;
  }
  return count;
}

// ---- receiving

void SessionManager::OnMessageReceived(const Transport::PeerAddress& peer,
                                       System::PacketBufferHandle&& msg) {
  if (msg.IsNull()) {
    return;
  }
  PacketHeader header;
  uint16_t header_length = 0;
  // Secured messages may hide their counter and node ids (privacy): only the unsecured kind is
  // decoded whole here.
  size_t privacy_length = 0;
  // Checked before the raw bytes below are read, so a header that fails this parse is dropped
  // first.
  CHIP_ERROR err =
      PacketHeader::PrivacyHeaderLengthOf(msg->Start(), msg->DataLength(), privacy_length);
  if (err != CHIP_NO_ERROR) {
    mCounters.malformed++;
    ChipLogDetail(SecureChannel, "Dropped a malformed message: %s", err.AsString());
    return;
  }
  // Bytes 1 and 2 form the session id, low byte first: 0x34 then 0x12 gives 0x1234. The low two
  // bits of byte 3 give the session type.
  const uint16_t session_id = static_cast<uint16_t>(msg->Start()[1] | (msg->Start()[2] << 8));
  const uint8_t session_type = msg->Start()[3] & 0x03;
  if (session_id == 0 && session_type == 0) {
    err = header.Decode(msg->Start(), msg->DataLength(), &header_length);
    if (err != CHIP_NO_ERROR) {
      mCounters.malformed++;
      ChipLogDetail(SecureChannel, "Dropped a malformed message: %s", err.AsString());
      return;
    }
    ReceiveUnsecured(peer, header, header_length, std::move(msg));
    return;
  }
  // Any non-zero type is dropped here and counted as an unknown session.
  if (session_type != 0) {
    // Group messages: this node belongs to no group with keys of its own.
    mCounters.unknownSession++;
    ChipLogDetail(SecureChannel, "Dropped a group message");
    return;
  }
  ReceiveSecure(peer, std::move(msg));
}

void SessionManager::ReceiveUnsecured(const Transport::PeerAddress& peer,
                                      const PacketHeader& header,
                                      uint16_t header_length,
                                      System::PacketBufferHandle&& msg) {
  // An unsecured message carries no destination (or ours, unknown before CASE) and never the
  // privacy or control flags.
  if (header.HasPrivacyFlag() || header.IsSecureSessionControlMsg()) {
    mCounters.malformed++;
    return;
  }
  const NodeId ephemeral =
      header.GetSourceNodeId().HasValue() ? header.GetSourceNodeId().Value() : kUndefinedNodeId;
  SessionHandle handle;
  if (header.GetDestinationNodeId().HasValue()) {
    // An answer to a session this node began: it names our ephemeral node id.
    for (size_t i = 0; i < kMaxUnsecuredSessions; i++) {
      const UnsecuredSession& ours = mUnsecured[i];
      // Matches on our ephemeral id and the peer's ip only, so a reply from another port still
      // matches. If several slots match, the last one wins.
      if (ours.inUse && ours.localEphemeralNodeId != kUndefinedNodeId &&
          ours.localEphemeralNodeId == header.GetDestinationNodeId().Value() &&
          ours.peer.ip == peer.ip) {
        handle = SessionHandle{
            SessionHandle::Kind::kUnsecured, static_cast<uint8_t>(i), ours.generation};
      }
    }
  }
  if (handle.IsNone()) {
    // A fresh handle from FindOrCreateUnsecuredSession always resolves, so session below is
    // non-null on this path.
    handle = FindOrCreateUnsecuredSession(peer, ephemeral);
  }
  UnsecuredSession* session = GetUnsecuredSession(handle);
  // Consumes the packet header and then the payload header, so the delegate receives only the
  // application payload.
  msg->ConsumeHead(header_length);
  PayloadHeader payload_header;
  uint16_t payload_header_length = 0;
  CHIP_ERROR err = payload_header.Decode(msg->Start(), msg->DataLength(), &payload_header_length);
  if (err != CHIP_NO_ERROR) {
    mCounters.malformed++;
    ChipLogDetail(SecureChannel, "Dropped a malformed message: %s", err.AsString());
    return;
  }
  msg->ConsumeHead(payload_header_length);
  auto duplicate = SessionMessageDelegate::DuplicateMessage::kNo;
  // Unsecured sessions allow rollover, so a peer that restarted its counter far below the window
  // is accepted again.
  if (session->receiveWindow.Check(header.GetMessageCounter(), true) ==
      MessageCounterWindow::Result::kDuplicate) {
    mCounters.duplicates++;
    duplicate = SessionMessageDelegate::DuplicateMessage::kYes;
  } else {
    session->receiveWindow.Commit(header.GetMessageCounter());
  }
  // Updated for duplicates too, since a repeat still shows that the peer is alive.
  session->lastActivity = session->lastPeerActivity = Now();
  if (mDelegate != nullptr) {
    mDelegate->OnMessageReceived(header, payload_header, handle, duplicate, std::move(msg));
  }
}

void SessionManager::ReceiveSecure(const Transport::PeerAddress& peer,
                                   System::PacketBufferHandle&& msg) {
  // Same bytes OnMessageReceived read; only active sessions are matched, so a message for a
  // session still being established is dropped as unknown.
  const uint16_t session_id = static_cast<uint16_t>(msg->Start()[1] | (msg->Start()[2] << 8));
  size_t slot = kMaxSecureSessions;
  for (size_t i = 0; i < kMaxSecureSessions; i++) {
    if (mSecure[i].IsActive() && mSecure[i].localSessionId == session_id) {
      slot = i;
    }
  }
  if (slot == kMaxSecureSessions) {
    mCounters.unknownSession++;
    ChipLogDetail(SecureChannel, "Dropped a message for unknown session %u", session_id);
    return;
  }
  SecureSession& session = mSecure[slot];
  const SessionHandle handle{
      SessionHandle::Kind::kSecure, static_cast<uint8_t>(slot), session.generation};
  PacketHeader header;
  PayloadHeader payload_header;
  ByteSpan payload;
  // CASE nonces include the peer's node id, while passcode sessions use kUndefinedNodeId.
  // SendMessage uses the local node id in the same place, so each side's send nonce matches the
  // other's receive nonce.
  const NodeId nonce_node =
      session.type == SecureSession::Type::kCASE ? session.peerNodeId : kUndefinedNodeId;
  // Decrypts in place; on success payload points into msg's own buffer, which the trimming below
  // relies on.
  CHIP_ERROR err = session.crypto.DecryptMessage(MutableByteSpan(msg->Start(), msg->DataLength()),
                                                 nonce_node,
                                                 header,
                                                 payload_header,
                                                 payload);
  if (err != CHIP_NO_ERROR) {
    mCounters.notAuthentic++;
    ChipLogDetail(SecureChannel, "Dropped a message that does not decrypt: %s", err.AsString());
    return;
  }
  auto duplicate = SessionMessageDelegate::DuplicateMessage::kNo;
  // Strict check: a counter more than 32 below the maximum is treated as a duplicate, not as a
  // restart.
  if (session.receiveWindow.Check(header.GetMessageCounter(), false) ==
      MessageCounterWindow::Result::kDuplicate) {
    mCounters.duplicates++;
    ChipLogDetail(SecureChannel,
                  "Duplicate counter %lu on session %u: acknowledged, not delivered",
                  static_cast<unsigned long>(header.GetMessageCounter()),
                  session_id);
    duplicate = SessionMessageDelegate::DuplicateMessage::kYes;
  } else {
    session.receiveWindow.Commit(header.GetMessageCounter());
    // The peer may have moved (a new address after a network change).
    session.peer = peer;
  }
  session.lastActivity = session.lastPeerActivity = Now();
  // The buffer is cut down to just the payload span: the offset trims the headers in front, and
  // SetDataLength drops anything after, such as the tag.
  const size_t offset = static_cast<size_t>(payload.data() - msg->Start());
  const size_t length = payload.size();
  msg->ConsumeHead(offset);
  msg->SetDataLength(length);
  if (mDelegate != nullptr) {
    mDelegate->OnMessageReceived(header, payload_header, handle, duplicate, std::move(msg));
  }
}

// ---- sending

CHIP_ERROR SessionManager::SendMessage(const SessionHandle& handle,
                                       PayloadHeader& payload_header,
                                       const uint8_t* payload,
                                       size_t payload_length,
                                       System::PacketBufferHandle* encoded) {
  VerifyOrReturnError(mTransport != nullptr, CHIP_ERROR_INCORRECT_STATE);
  System::PacketBufferHandle buffer =
      System::PacketBufferHandle::New(System::PacketBuffer::kMaxSizeWithoutReserve);
  VerifyOrReturnError(!buffer.IsNull(), CHIP_ERROR_NO_MEMORY);
  PacketHeader header;
  Transport::PeerAddress peer;
  size_t length = 0;
  if (SecureSession* session = GetSecureSession(handle)) {
    VerifyOrReturnError(session->IsActive(), CHIP_ERROR_INCORRECT_STATE);
    // The counter is post-incremented before encryption, so it is used up even when EncryptMessage
    // fails.
    header.SetSessionId(session->peerSessionId).SetMessageCounter(session->sendCounter++);
    MutableByteSpan out(buffer->Start(), buffer->MaxDataLength());
    const NodeId nonce_node =
        session->type == SecureSession::Type::kCASE ? session->localNodeId : kUndefinedNodeId;
    ReturnErrorOnFailure(session->crypto.EncryptMessage(
        header, payload_header, ByteSpan(payload, payload_length), nonce_node, out));
    length = out.size();
    peer = session->peer;
    session->lastActivity = Now();
  } else if (UnsecuredSession* session = GetUnsecuredSession(handle)) {
    // One counter is shared by all unsecured sessions, unlike the per-session sendCounter.
    header.SetSessionId(0).SetMessageCounter(mUnsecuredCounter++);
    // As initiator this node names itself as source. As responder it names the peer's ephemeral id
    // as destination, which ReceiveUnsecured on the other side matches against its local id.
    if (session->localEphemeralNodeId != kUndefinedNodeId) {
      header.SetSourceNodeId(session->localEphemeralNodeId);
    } else if (session->ephemeralInitiatorNodeId != kUndefinedNodeId) {
      header.SetDestinationNodeId(session->ephemeralInitiatorNodeId);
    }
    uint16_t header_length = 0, payload_header_length = 0;
    ReturnErrorOnFailure(header.Encode(buffer->Start(), buffer->MaxDataLength(), &header_length));
    ReturnErrorOnFailure(payload_header.Encode(buffer->Start() + header_length,
                                               buffer->MaxDataLength() - header_length,
                                               &payload_header_length));
    length = header_length + payload_header_length;
    // Written as a subtraction so that a large payload_length cannot wrap the sum. length is
    // already at most MaxDataLength here, since both encodes were bounded by it.
    VerifyOrReturnError(buffer->MaxDataLength() - length >= payload_length,
                        CHIP_ERROR_MESSAGE_TOO_LONG);
    if (payload_length > 0) {
      memcpy(buffer->Start() + length, payload, payload_length);
    }
    length += payload_length;
    peer = session->peer;
    session->lastActivity = Now();
  } else {
    return CHIP_ERROR_INCORRECT_STATE;
  }
  buffer->SetDataLength(length);
  // The copy is taken before the buffer goes to the transport. If the copy cannot be allocated,
  // nothing is sent.
  if (encoded != nullptr) {
    *encoded = System::PacketBufferHandle::NewWithData(buffer->Start(), length);
    VerifyOrReturnError(!encoded->IsNull(), CHIP_ERROR_NO_MEMORY);
  }
  return mTransport->SendMessage(peer, std::move(buffer));
}

// Sends a fresh copy, so the caller keeps `encoded` for further retries. The address is read from
// the session now, so a peer address that ReceiveSecure updated is used.
CHIP_ERROR SessionManager::ResendMessage(const SessionHandle& handle,
                                         const System::PacketBufferHandle& encoded) {
  VerifyOrReturnError(mTransport != nullptr && !encoded.IsNull(), CHIP_ERROR_INCORRECT_STATE);
  Transport::PeerAddress peer;
  if (SecureSession* session = GetSecureSession(handle)) {
    peer = session->peer;
  } else if (UnsecuredSession* session = GetUnsecuredSession(handle)) {
    peer = session->peer;
  } else {
    return CHIP_ERROR_INCORRECT_STATE;
  }
  System::PacketBufferHandle copy =
      System::PacketBufferHandle::NewWithData(encoded->Start(), encoded->DataLength());
  VerifyOrReturnError(!copy.IsNull(), CHIP_ERROR_NO_MEMORY);
  return mTransport->SendMessage(peer, std::move(copy));
}

}  // namespace chip

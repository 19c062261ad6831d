/// The node's sessions and the message layer under them (SessionManager, as the Matter SDK names
/// it): unsecured sessions for session establishment, secure sessions (passcode and certificate
/// sessions) with their keys, message counters and duplicate-detection windows, and the one
/// transport every message goes through (UDP over IPv6 in the firmware, a capture in tests).
///
/// Received datagrams are decoded, decrypted and checked here: anything malformed, not authentic,
/// for an unknown session or replayed is logged and dropped (a replayed message that asked for an
/// acknowledgement is still handed up as a duplicate, so that the exchange layer acknowledges it
/// again). What remains goes to the message delegate (the exchange manager).
///
/// On the Matter thread, with the stack lock held. The session tables are fixed arrays (no
/// allocation per session): kMaxSecureSessions secure and kMaxUnsecuredSessions unsecured ones;
/// when the secure table is full, the least recently used session that is not the one being
/// established is evicted.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/access/Privilege.h"
#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/inet/IPAddress.h"
#include "matter/system/SystemClock.h"
#include "matter/system/SystemPacketBuffer.h"
#include "matter/transport/CryptoContext.h"
#include "matter/transport/MessageHeader.h"

namespace chip {

namespace Transport {

/// Where a peer is reached.
struct PeerAddress {
  Inet::IPAddress ip;
  uint16_t port = 0;
  Inet::InterfaceId interface;
  bool operator==(const PeerAddress& other) const {
    return ip == other.ip && port == other.port && interface == other.interface;
  }
};

/// Sends datagrams (the UDP transport on the device, a capture in tests).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual CHIP_ERROR SendMessage(const PeerAddress& peer, System::PacketBufferHandle&& message) = 0;
};

/// Reliable-messaging parameters a peer announces (milliseconds).
struct ReliableMessageProtocolConfig {
  uint32_t idleRetransTimeout = 500;
  uint32_t activeRetransTimeout = 300;
  uint16_t activeThresholdTime = 4000;
};

}  // namespace Transport

/// Duplicate detection of received message counters: the highest counter seen and a bitmap of
/// the 32 counters below it. Encrypted unicast sessions are strict (a counter behind the window is
/// refused); unencrypted sessions and group messages accept a counter behind the window as a new
/// start (peers reboot and restart their counters).
class MessageCounterWindow {
 public:
  static constexpr uint32_t kWindowSize = 32;
  enum class Result : uint8_t { kNew, kDuplicate };

  /// Sets the first counter as the start (nothing seen before it).
  void Start(uint32_t counter);
  /// Whether `counter` is new. A window that has not started accepts anything.
  Result Check(uint32_t counter, bool allow_rollover) const;
  /// Records `counter` as received (after Check said kNew).
  void Commit(uint32_t counter);
  bool IsStarted() const { return mStarted; }

 private:
  bool mStarted = false;
  uint32_t mMax = 0;
  uint32_t mBitmap = 0;  // bit i: counter mMax - 1 - i was received
};

/// A session a message belongs to: an index into one of the session tables, with a generation so
/// that a handle to a freed and reused slot is recognised as stale.
struct SessionHandle {
  enum class Kind : uint8_t { kNone, kUnsecured, kSecure };
  Kind kind = Kind::kNone;
  uint8_t index = 0;
  uint16_t generation = 0;
  bool operator==(const SessionHandle& other) const {
    return kind == other.kind && index == other.index && generation == other.generation;
  }
  bool IsSecure() const { return kind == Kind::kSecure; }
  bool IsNone() const { return kind == Kind::kNone; }
};

class SecureSession {
 public:
  enum class Type : uint8_t { kPASE = 1, kCASE = 2 };
  enum class State : uint8_t { kFree, kEstablishing, kActive };

  State state = State::kFree;
  Type type = Type::kPASE;
  uint16_t generation = 0;
  uint16_t localSessionId = 0;
  uint16_t peerSessionId = 0;
  NodeId localNodeId = kUndefinedNodeId;
  NodeId peerNodeId = kUndefinedNodeId;
  FabricIndex fabricIndex = kUndefinedFabricIndex;
  CASEAuthTag peerCATs[Access::kMaxSubjectCATs] = {};
  Transport::PeerAddress peer;
  Transport::ReliableMessageProtocolConfig peerConfig;
  CryptoContext crypto;
  uint32_t sendCounter = 0;
  MessageCounterWindow receiveWindow;
  System::Clock::Timestamp lastActivity{0};
  System::Clock::Timestamp lastPeerActivity{0};

  /// Who a request on this session comes from (access control's subject).
  Access::SubjectDescriptor GetSubjectDescriptor() const;
  bool IsActive() const { return state == State::kActive; }
};

class UnsecuredSession {
 public:
  bool inUse = false;
  uint16_t generation = 0;
  /// The peer's ephemeral node id from its messages (0 when it sent none).
  NodeId ephemeralInitiatorNodeId = kUndefinedNodeId;
  /// Our own ephemeral node id when this node began the session (CASE as initiator): sent as
  /// the source of our messages, and the destination the peer's answers name.
  NodeId localEphemeralNodeId = kUndefinedNodeId;
  Transport::PeerAddress peer;
  Transport::ReliableMessageProtocolConfig peerConfig;
  MessageCounterWindow receiveWindow;
  System::Clock::Timestamp lastActivity{0};
  System::Clock::Timestamp lastPeerActivity{0};
};

/// Receives what the session manager accepted.
class SessionMessageDelegate {
 public:
  enum class DuplicateMessage : uint8_t { kNo, kYes };
  virtual ~SessionMessageDelegate() = default;
  /// `payload` holds the application payload (after the protocol header).
  virtual void OnMessageReceived(const PacketHeader& packet_header,
                                 const PayloadHeader& payload_header,
                                 const SessionHandle& session,
                                 DuplicateMessage duplicate,
                                 System::PacketBufferHandle&& payload) = 0;
};

/// Told when a secure session goes (evicted, closed or its fabric removed), so that exchanges and
/// subscriptions on it end.
class SessionReleaseDelegate {
 public:
  virtual ~SessionReleaseDelegate() = default;
  virtual void OnSessionReleased(const SessionHandle& session) = 0;
};

class SessionManager {
 public:
  static constexpr size_t kMaxSecureSessions = 8;
  static constexpr size_t kMaxUnsecuredSessions = 4;
  /// Counters of a new session start at random below this (room before they wrap).
  static constexpr uint32_t kMessageCounterRandomInitMask = 0x0FFFFFFF;

  CHIP_ERROR Init(Transport::Transport* transport);
  void Shutdown();
  void SetMessageDelegate(SessionMessageDelegate* delegate) { mDelegate = delegate; }
  void SetReleaseDelegate(SessionReleaseDelegate* delegate) { mReleaseDelegate = delegate; }

  /// A received datagram from `peer` (any content).
  void OnMessageReceived(const Transport::PeerAddress& peer, System::PacketBufferHandle&& msg);

  /// Encodes (and for a secure session encrypts) `payload` behind the headers and sends it;
  /// the message counter is taken from the session and written into `packet_header`. `encoded`
  /// receives a copy of what was sent (for retransmission) unless null.
  CHIP_ERROR SendMessage(const SessionHandle& session,
                         PayloadHeader& payload_header,
                         const uint8_t* payload,
                         size_t payload_length,
                         System::PacketBufferHandle* encoded);
  /// Sends an already encoded message again (retransmission).
  CHIP_ERROR ResendMessage(const SessionHandle& session, const System::PacketBufferHandle& encoded);

  /// A secure session slot with a fresh, unused local session id for a session being
  /// established; the table is full of active sessions: the least recently used is evicted.
  SessionHandle AllocateSecureSession();
  /// Makes an establishing session active with its keys and peer.
  CHIP_ERROR ActivateSecureSession(const SessionHandle& session,
                                   SecureSession::Type type,
                                   uint16_t peer_session_id,
                                   const Transport::PeerAddress& peer,
                                   const Transport::ReliableMessageProtocolConfig& peer_config);
  /// Frees a secure session (telling the release delegate when it was active).
  void ReleaseSecureSession(const SessionHandle& session);
  /// Frees every session of the fabric.
  void ReleaseSessionsForFabric(FabricIndex fabric_index);
  /// Frees every session of the peer node on the fabric but `keep`.
  void ReleaseOtherSessions(FabricIndex fabric_index, NodeId peer, const SessionHandle& keep);

  /// The session behind a handle, or null when the handle is stale.
  SecureSession* GetSecureSession(const SessionHandle& session);
  UnsecuredSession* GetUnsecuredSession(const SessionHandle& session);
  /// An unsecured session to `peer` (created if needed; the oldest is reused when full).
  SessionHandle FindOrCreateUnsecuredSession(const Transport::PeerAddress& peer, NodeId ephemeral);
  /// A new unsecured session to `peer` that this node begins, with a random ephemeral node id of
  /// its own (the oldest session is reused when full).
  SessionHandle CreateUnsecuredInitiatorSession(const Transport::PeerAddress& peer);
  const Transport::ReliableMessageProtocolConfig* GetPeerConfig(const SessionHandle& session);
  /// Whether the peer spoke within its active threshold (retransmit with the active interval).
  bool IsPeerActive(const SessionHandle& session);
  size_t ActiveSecureSessionCount() const;
  SecureSession* SecureSessionAt(size_t index) { return &mSecure[index]; }

  /// Counters of what was dropped (tests and diagnostics).
  struct Counters {
    uint32_t malformed = 0;
    uint32_t unknownSession = 0;
    uint32_t notAuthentic = 0;
    uint32_t duplicates = 0;
  };
  const Counters& GetCounters() const { return mCounters; }

 private:
  void ReceiveUnsecured(const Transport::PeerAddress& peer,
                        const PacketHeader& header,
                        uint16_t header_length,
                        System::PacketBufferHandle&& msg);
  void ReceiveSecure(const Transport::PeerAddress& peer, System::PacketBufferHandle&& msg);
  uint16_t NewLocalSessionId();
  size_t FreeOrOldestUnsecuredSlot() const;
  static System::Clock::Timestamp Now();

  Transport::Transport* mTransport = nullptr;
  SessionMessageDelegate* mDelegate = nullptr;
  SessionReleaseDelegate* mReleaseDelegate = nullptr;
  SecureSession mSecure[kMaxSecureSessions];
  UnsecuredSession mUnsecured[kMaxUnsecuredSessions];
  uint32_t mUnsecuredCounter = 0;
  uint16_t mNextSessionId = 0;
  Counters mCounters;
};

}  // namespace chip

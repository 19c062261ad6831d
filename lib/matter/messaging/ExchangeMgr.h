/// Exchanges and reliable messaging (ExchangeManager, ExchangeContext and the reliable-message
/// manager, as the Matter SDK names them).
///
/// An exchange is one conversation on a session: the messages of a request and its answers share
/// an exchange id, and the side that began it is the initiator. A message that opens an exchange
/// (from the initiator, for an exchange not known yet) goes to the unsolicited-message handler of
/// its protocol, which gives the delegate that carries the exchange on.
///
/// Reliable messaging: every message this node sends on a unicast session asks for an
/// acknowledgement and is kept until the acknowledgement comes, and retransmitted meanwhile after
/// the peer's retransmission interval (its active interval while it spoke within its active
/// threshold, else its idle interval), times the margin 1.1, growing by 1.6 from the second
/// retransmission on, with up to 25 % random jitter; after kMaxTransmissions sends the exchange
/// is given up. Acknowledgements ride on the next message of the exchange, or go alone
/// (a standalone acknowledgement) when the delegate sent nothing back at once. A duplicate is
/// acknowledged again and not delivered.
///
/// On the Matter thread, with the stack lock held. Fixed tables: kMaxExchanges exchanges.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/core/Optional.h"
#include "matter/system/SystemClock.h"
#include "matter/system/SystemLayer.h"
#include "matter/system/SystemPacketBuffer.h"
#include "matter/transport/SessionManager.h"

namespace chip {
namespace Messaging {

class ExchangeContext;

/// Secure channel message types the exchange layer itself uses.
namespace SecureChannelMsgType {
constexpr uint8_t kStandaloneAck = 0x10;
}

/// Carries an exchange on once it is open.
class ExchangeDelegate {
 public:
  virtual ~ExchangeDelegate() = default;
  /// A message of the exchange (never a standalone acknowledgement, never a duplicate).
  virtual CHIP_ERROR OnMessageReceived(ExchangeContext* ec,
                                       const PayloadHeader& payload_header,
                                       System::PacketBufferHandle&& payload) = 0;
  /// No answer came within the exchange's response timeout, or the peer never acknowledged.
  virtual void OnResponseTimeout(ExchangeContext* ec) = 0;
  /// The exchange is going away (after the last callback on it).
  virtual void OnExchangeClosing(ExchangeContext*) {}
};

/// Opens exchanges for the unsolicited messages of one protocol.
class UnsolicitedMessageHandler {
 public:
  virtual ~UnsolicitedMessageHandler() = default;
  /// Gives the delegate for a new exchange opened by `payload_header`'s message; an error
  /// refuses the message (it is still acknowledged).
  virtual CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader& payload_header,
                                                  const SessionHandle& session,
                                                  ExchangeDelegate*& new_delegate) = 0;
};

enum class SendFlags : uint8_t {
  kNone = 0,
  /// Wait for an answer (the response timeout runs; the exchange stays open).
  kExpectResponse = 0x01,
  /// No acknowledgement asked (only for messages that are answers already acknowledged, never
  /// used on unicast sessions here).
  kNoAutoRequestAck = 0x02,
};

class ExchangeManager;

class ExchangeContext {
 public:
  /// Sends a message of the exchange. The pending acknowledgement rides on it.
  CHIP_ERROR SendMessage(Protocols::Id protocol,
                         uint8_t type,
                         System::PacketBufferHandle&& payload,
                         SendFlags flags = SendFlags::kNone);
  CHIP_ERROR SendMessage(Protocols::Id protocol,
                         uint8_t type,
                         const uint8_t* payload,
                         size_t length,
                         SendFlags flags = SendFlags::kNone);
  /// Closes the exchange: a pending acknowledgement is sent alone first; a message still waiting
  /// for its acknowledgement keeps being retransmitted until acknowledged or given up.
  void Close();
  /// Closes without sending anything more (the session is gone).
  void Abort();

  void SetDelegate(ExchangeDelegate* delegate) { mDelegate = delegate; }
  ExchangeDelegate* GetDelegate() const { return mDelegate; }
  void SetResponseTimeout(System::Clock::Timeout timeout) { mResponseTimeout = timeout; }
  const SessionHandle& GetSessionHandle() const { return mSession; }
  SecureSession* GetSecureSession() const;
  uint16_t GetExchangeId() const { return mExchangeId; }
  bool IsInitiator() const { return mInitiator; }
  ExchangeManager* GetExchangeMgr() const { return mManager; }
  bool IsInUse() const { return mInUse; }

 private:
  friend class ExchangeManager;

  ExchangeManager* mManager = nullptr;
  ExchangeDelegate* mDelegate = nullptr;
  SessionHandle mSession;
  uint16_t mExchangeId = 0;
  bool mInUse = false;
  bool mInitiator = false;
  bool mClosed = false;  // closed by its owner; kept only for a retransmission
  bool mExpectingResponse = false;
  bool mHandlingMessage = false;
  Optional<uint32_t> mPendingAck;  // the peer's counter to acknowledge
  // The message waiting for its acknowledgement.
  System::PacketBufferHandle mRetransmit;
  uint32_t mRetransmitCounter = 0;
  uint8_t mSendCount = 0;
  System::Clock::Timestamp mNextRetransmit{0};
  System::Clock::Timeout mResponseTimeout{0};
  System::Clock::Timestamp mResponseDeadline{0};
};

class ExchangeManager : public SessionMessageDelegate, public SessionReleaseDelegate {
 public:
  static constexpr size_t kMaxExchanges = 16;
  static constexpr size_t kMaxProtocols = 4;
  static constexpr uint8_t kMaxTransmissions = 5;
  static constexpr uint32_t kBackoffMarginPercent = 110;
  static constexpr uint32_t kBackoffBasePerMille = 1600;
  static constexpr uint32_t kBackoffJitterPercent = 25;
  static constexpr uint8_t kBackoffThreshold = 1;

  CHIP_ERROR Init(SessionManager* sessions);
  void Shutdown();

  CHIP_ERROR RegisterUnsolicitedMessageHandlerForProtocol(Protocols::Id protocol,
                                                          UnsolicitedMessageHandler* handler);
  /// A new exchange this node initiates on `session`; null when the table is full.
  ExchangeContext* NewContext(const SessionHandle& session, ExchangeDelegate* delegate);
  SessionManager* GetSessionManager() const { return mSessions; }

  /// The retransmission delay before send number `send_count` + 1 (1 for the first resend),
  /// for a base interval `base_ms`, with `jitter_per_mille` (0..1000) of the jitter.
  static uint32_t RetransmissionDelayMs(uint32_t base_ms,
                                        uint8_t send_count,
                                        uint32_t jitter_per_mille);

  size_t InUseCount() const;
  struct Counters {
    uint32_t retransmissions = 0;
    uint32_t givenUp = 0;
    uint32_t standaloneAcks = 0;
    uint32_t unhandled = 0;
  };
  const Counters& GetCounters() const { return mCounters; }

  // SessionMessageDelegate
  void OnMessageReceived(const PacketHeader& packet_header,
                         const PayloadHeader& payload_header,
                         const SessionHandle& session,
                         DuplicateMessage duplicate,
                         System::PacketBufferHandle&& payload) override;
  // SessionReleaseDelegate
  void OnSessionReleased(const SessionHandle& session) override;

 private:
  friend class ExchangeContext;

  ExchangeContext* Allocate(const SessionHandle& session,
                            uint16_t exchange_id,
                            bool initiator,
                            ExchangeDelegate* delegate);
  void Free(ExchangeContext* ec);
  void SendStandaloneAck(const SessionHandle& session,
                         uint16_t exchange_id,
                         bool we_are_initiator,
                         uint32_t counter);
  void ScheduleTimer();
  static void HandleTimer(System::Layer* layer, void* app_state);
  void OnTimer();
  void ScheduleRetransmission(ExchangeContext* ec);

  SessionManager* mSessions = nullptr;
  ExchangeContext mContexts[kMaxExchanges];
  struct ProtocolHandler {
    Protocols::Id protocol;
    UnsolicitedMessageHandler* handler = nullptr;
  };
  ProtocolHandler mHandlers[kMaxProtocols];
  uint16_t mNextExchangeId = 0;
  Counters mCounters;
};

}  // namespace Messaging
}  // namespace chip

/// The interaction model's server side (InteractionModelEngine, as the Matter SDK names it): read,
/// subscribe, write, invoke and timed requests from controllers over secure sessions, answered
/// from the data model (CodegenDataModelProvider) after access control.
///
/// - Read: attribute paths with wildcards (expanded over the fixed composition; a wildcard path
///   skips what the subject may not read or what does not exist, a concrete path reports its
///   status), data version filters, fabric filtering. Reports that do not fit one message go in
///   chunks: each chunk waits for the controller's status response. Events: none are recorded by
///   this node, so event requests are answered with no events.
/// - Subscribe: the priming reports, then the subscribe response with the negotiated maximum
///   interval (the controller's ceiling, at least its floor); afterwards a report of what changed
///   (after the floor) or an empty keep-alive report at the maximum interval, on a new exchange.
///   A report that is not answered ends the subscription.
/// - Write: concrete attribute paths (list replace and append), timed writes; invoke: one command
///   per request (MaxPathsPerInvoke 1), timed invokes.
/// - Timed request: opens a window of the given milliseconds on its exchange for the following
///   write or invoke; a request outside its window is refused with Timeout, a timed action
///   without a timed request with TimedRequestMismatch, a command or attribute that needs one
///   without it with NeedsTimedInteraction.
///
/// Malformed requests are answered with an InvalidAction status response (never a crash).
/// On the Matter thread, with the stack lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/app/ConcreteAttributePath.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/messaging/ExchangeMgr.h"
#include "matter/protocols/interaction_model/StatusCode.h"
#include "matter/system/SystemClock.h"
#include "matter/tlv/TLV.h"

namespace chip {
namespace app {

namespace MsgType {
constexpr uint8_t kStatusResponse = 0x01;
constexpr uint8_t kReadRequest = 0x02;
constexpr uint8_t kSubscribeRequest = 0x03;
constexpr uint8_t kSubscribeResponse = 0x04;
constexpr uint8_t kReportData = 0x05;
constexpr uint8_t kWriteRequest = 0x06;
constexpr uint8_t kWriteResponse = 0x07;
constexpr uint8_t kInvokeRequest = 0x08;
constexpr uint8_t kInvokeResponse = 0x09;
constexpr uint8_t kTimedRequest = 0x0A;
}  // namespace MsgType

/// The interaction model revision this node speaks.
constexpr uint8_t kInteractionModelRevision = 11;

/// An attribute path of a request: any part may be a wildcard.
struct AttributePathParams {
  bool hasEndpoint = false;
  bool hasCluster = false;
  bool hasAttribute = false;
  EndpointId endpoint = 0;
  ClusterId cluster = 0;
  AttributeId attribute = 0;
  bool IsWildcard() const { return !hasEndpoint || !hasCluster || !hasAttribute; }
  bool Matches(const ConcreteAttributePath& path) const {
    return (!hasEndpoint || endpoint == path.mEndpointId) &&
           (!hasCluster || cluster == path.mClusterId) &&
           (!hasAttribute || attribute == path.mAttributeId);
  }
};

/// Decodes an AttributePathIB (a TLV list the reader is on). Node ids other than this node's are
/// not checked (one node); list indexes other than null are refused.
CHIP_ERROR DecodeAttributePath(TLV::TLVReader& reader,
                               AttributePathParams& path,
                               bool& list_index_null);
CHIP_ERROR EncodeAttributePath(TLV::TLVWriter& writer,
                               TLV::Tag tag,
                               const ConcreteAttributePath& path);

class ReadHandler;

class InteractionModelEngine : public Messaging::UnsolicitedMessageHandler,
                               public Messaging::ExchangeDelegate,
                               public AttributeReportingDelegate {
 public:
  static constexpr size_t kMaxReadHandlers = 6;
  static constexpr size_t kMaxPathsPerRead = 9;
  static constexpr size_t kMaxDataVersionFilters = 9;
  /// Room for a report's TLV in one message (the largest message less headers and MIC).
  static constexpr size_t kMaxReportPayload = 1100;

  static InteractionModelEngine* GetInstance();

  CHIP_ERROR Init(Messaging::ExchangeManager* exchanges);
  void Shutdown();

  // UnsolicitedMessageHandler
  CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader& payload_header,
                                          const SessionHandle& session,
                                          Messaging::ExchangeDelegate*& new_delegate) override;
  // ExchangeDelegate (single-message requests: write, invoke, timed)
  CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec,
                               const PayloadHeader& payload_header,
                               System::PacketBufferHandle&& payload) override;
  void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
  void OnExchangeClosing(Messaging::ExchangeContext* ec) override;
  // AttributeReportingDelegate
  void MarkDirty(const ConcreteAttributePath& path) override;

  /// Ends the subscriptions and reads of a fabric (removed) or of a session (gone).
  void OnFabricRemoved(FabricIndex fabric_index);
  size_t SubscriptionCount() const;
  Messaging::ExchangeManager* GetExchangeManager() const { return mExchanges; }

  /// Sends a status response on the exchange.
  static CHIP_ERROR SendStatusResponse(Messaging::ExchangeContext* ec,
                                       Protocols::InteractionModel::Status status,
                                       bool expect_response = false);

 private:
  friend class ReadHandler;

  CHIP_ERROR HandleReadOrSubscribe(Messaging::ExchangeContext* ec,
                                   bool subscribe,
                                   const uint8_t* data,
                                   size_t length);
  CHIP_ERROR HandleWrite(Messaging::ExchangeContext* ec, const uint8_t* data, size_t length);
  CHIP_ERROR HandleInvoke(Messaging::ExchangeContext* ec, const uint8_t* data, size_t length);
  CHIP_ERROR HandleTimed(Messaging::ExchangeContext* ec, const uint8_t* data, size_t length);
  /// Whether the request on `ec` came within its timed window (and closes the window).
  bool ConsumeTimedWindow(Messaging::ExchangeContext* ec, bool& expired);
  ReadHandler* AllocateReadHandler();

  Messaging::ExchangeManager* mExchanges = nullptr;
  ReadHandler* mReadHandlers = nullptr;  // kMaxReadHandlers, static storage
  struct TimedWindow {
    Messaging::ExchangeContext* exchange = nullptr;
    System::Clock::Timestamp deadline{0};
  };
  TimedWindow mTimed[4];
};

}  // namespace app
}  // namespace chip

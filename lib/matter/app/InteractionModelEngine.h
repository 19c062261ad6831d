/// The interaction model's server side (InteractionModelEngine, as the Matter SDK names it): read,
/// subscribe, write, invoke and timed requests from controllers over secure sessions, answered
/// from the data model (CodegenDataModelProvider) after access control.
///
/// - Read: attribute paths with wildcards (expanded over the fixed composition; a wildcard path
///   skips what the subject may not read or what does not exist, a concrete path reports its
///   status), data version filters, fabric filtering. Reports that do not fit one message go in
///   chunks: each chunk waits for the controller's status response. Event paths (wildcards too)
///   report the event log's events (EventManagement) from the request's event filter on, after
///   the attributes, in number order; an event is reported when the reader may read it and, if
///   fabric-scoped, belongs to the reader's fabric.
/// - Subscribe: the priming reports, then the subscribe response with the negotiated maximum
///   interval (the controller's ceiling, at least its floor); afterwards a report of what changed
///   (after the floor) or an empty keep-alive report at the maximum interval, on a new exchange.
///   A report that is not answered ends the subscription. Each report carries the events logged
///   since the last one; an event on a path marked urgent asks for a report at once (after the
///   floor).
/// - Write: concrete attribute paths (list replace and append), timed writes. A chunked write
///   (MoreChunkedMessages) goes on over several requests on one exchange, each answered with its
///   write response; the first chunk's timed window covers the rest. An attribute path that
///   passed the access check earlier in the same write (an earlier item or chunk) is not checked
///   again: a list written as "replace with empty, then append items" (the ACL above all) must not
///   lose its writer's access half-way.
/// - Invoke: up to kMaxPathsPerInvoke commands per request (with more than one, each with a
///   reference and a path of its own, or the request is refused with InvalidAction), run in
///   order; their responses carry the references. Responses that do not fit one message go in
///   chunks, each after the controller's status response. Timed invokes.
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
#include "matter/app/EventLogging.h"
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

/// An event path of a request: any part may be a wildcard.
struct EventPathParams {
  bool hasEndpoint = false;
  bool hasCluster = false;
  bool hasEvent = false;
  bool isUrgent = false;
  EndpointId endpoint = 0;
  ClusterId cluster = 0;
  EventId event = 0;
  bool Matches(const ConcreteEventPath& path) const {
    return (!hasEndpoint || endpoint == path.mEndpointId) &&
           (!hasCluster || cluster == path.mClusterId) && (!hasEvent || event == path.mEventId);
  }
};

/// Decodes an EventPathIB (a TLV list the reader is on).
CHIP_ERROR DecodeEventPath(TLV::TLVReader& reader, EventPathParams& path);

/// Decodes an AttributePathIB (a TLV list the reader is on). Node ids other than this node's are
/// not checked (one node); list indexes other than null are refused.
CHIP_ERROR DecodeAttributePath(TLV::TLVReader& reader,
                               AttributePathParams& path,
                               bool& list_index_null);
CHIP_ERROR EncodeAttributePath(TLV::TLVWriter& writer,
                               TLV::Tag tag,
                               const ConcreteAttributePath& path);

class ReadHandler;
class SubscriptionResumptionStorage;

}  // namespace app
class SubscriptionResumer;
namespace app {

class InteractionModelEngine : public Messaging::UnsolicitedMessageHandler,
                               public Messaging::ExchangeDelegate,
                               public AttributeReportingDelegate,
                               public EventListener {
 public:
  static constexpr size_t kMaxReadHandlers = 6;
  static constexpr size_t kMaxPathsPerRead = 9;
  static constexpr size_t kMaxDataVersionFilters = 9;
  static constexpr size_t kMaxEventPathsPerRead = 4;
  static constexpr uint16_t kMaxPathsPerInvoke = 4;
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
  // EventListener
  void OnEventLogged(const EventRecord& record) override;

  /// Ends the subscriptions and reads of a fabric (removed) or of a session (gone).
  void OnFabricRemoved(FabricIndex fabric_index);
  size_t SubscriptionCount() const;
  /// Where established subscriptions are recorded for resumption after a restart (none: not
  /// recorded). A subscription's record goes when the subscription ends, but not when the engine
  /// shuts down.
  void SetSubscriptionStorage(SubscriptionResumptionStorage* storage) {
    mSubscriptionStorage = storage;
  }
  Messaging::ExchangeManager* GetExchangeManager() const { return mExchanges; }

  /// A subscription recorded before a restart, taken up again on `session` (a CASE session this
  /// node established to its subscriber): priming reports with the same subscription id, the
  /// paths and intervals of the record, then, once the subscriber's status response accepts
  /// them, the subscribe response and reports on change and keep-alives as for any subscription.
  /// `resumer` hears how the priming went (SubscriptionResumer::OnSubscriptionResumed).
  CHIP_ERROR ResumeSubscription(const SessionHandle& session,
                                uint32_t subscription_id,
                                uint16_t min_interval,
                                uint16_t max_interval,
                                bool fabric_filtered,
                                const AttributePathParams* paths,
                                size_t path_count,
                                const EventPathParams* event_paths,
                                size_t event_path_count,
                                SubscriptionResumer* resumer);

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
  CHIP_ERROR HandleWrite(Messaging::ExchangeContext* ec,
                         const uint8_t* data,
                         size_t length,
                         bool& more_chunks);
  CHIP_ERROR HandleInvoke(Messaging::ExchangeContext* ec, const uint8_t* data, size_t length);

  // One command of an invoke request.
  struct InvokeCommand {
    ConcreteCommandPath path;
    TLV::TLVReader fields;
    bool hasFields = false;
    bool hasRef = false;
    uint16_t ref = 0;
  };
  // Invoke responses (InvokeResponseIB elements) one after the other on the heap.
  struct ResponseBlock {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t ends[kMaxPathsPerInvoke] = {};
    size_t count = 0;
    size_t next = 0;  // the first not sent yet
    ResponseBlock() = default;
    ResponseBlock(const ResponseBlock&) = delete;
    ResponseBlock& operator=(const ResponseBlock&) = delete;
    ~ResponseBlock() { Free(); }
    CHIP_ERROR Append(const uint8_t* bytes, size_t length);
    void Take(ResponseBlock& other);
    void Free();
  };
  struct PendingInvoke {
    Messaging::ExchangeContext* exchange = nullptr;
    ResponseBlock responses;
  };
  static CHIP_ERROR ParseCommand(TLV::TLVReader& reader, InvokeCommand& out);
  CHIP_ERROR RunCommand(Messaging::ExchangeContext* ec,
                        const SecureSession& session,
                        const InvokeCommand& command,
                        bool timed,
                        TLV::TLVWriter& writer);
  /// Sends what fits of `responses` (the rest after the next status response).
  CHIP_ERROR SendInvokeResponses(Messaging::ExchangeContext* ec, ResponseBlock& responses);
  CHIP_ERROR HandleTimed(Messaging::ExchangeContext* ec, const uint8_t* data, size_t length);
  /// Whether the request on `ec` came within its timed window (and closes the window).
  bool ConsumeTimedWindow(Messaging::ExchangeContext* ec, bool& expired);
  ReadHandler* AllocateReadHandler();
  void RecordSubscription(ReadHandler& handler);
  void ForgetSubscription(ReadHandler& handler);

  Messaging::ExchangeManager* mExchanges = nullptr;
  SubscriptionResumptionStorage* mSubscriptionStorage = nullptr;
  bool mShuttingDown = false;
  ReadHandler* mReadHandlers = nullptr;  // kMaxReadHandlers, static storage
  struct TimedWindow {
    Messaging::ExchangeContext* exchange = nullptr;
    System::Clock::Timestamp deadline{0};
  };
  TimedWindow mTimed[4];
  // Chunked writes under way: their exchange, timed or not, and the path last access-checked.
  struct ChunkedWrite {
    Messaging::ExchangeContext* exchange = nullptr;
    bool timed = false;
    bool checked = false;
    ConcreteAttributePath checkedPath;
  };
  ChunkedWrite mChunkedWrites[2];
  PendingInvoke mPendingInvokes[2];
};

}  // namespace app
}  // namespace chip

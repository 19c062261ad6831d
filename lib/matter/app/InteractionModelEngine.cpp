/*
 * Serves the interaction model's read, subscribe, write, invoke and timed requests on secure
 * sessions. Each unsolicited read or subscribe gets a ReadHandler from a fixed pool. The handler
 * parses the request and sends chunked ReportData messages from a cursor; a subscription then
 * idles until MarkDirty, an urgent event or its keep-alive timer wakes it. Established CASE
 * subscriptions are saved for resumption and deleted when closed. Other messages go to the engine:
 * a timed request opens a window that the next write or invoke consumes, chunked writes are
 * tracked per exchange, and invoke responses are queued in a ResponseBlock and sent as many per
 * message as fit.
 */
#include "matter/app/InteractionModelEngine.h"

#include <string.h>

#include "matter/access/AccessControl.h"
#include "matter/app/CommandHandler.h"
#include "matter/app/DataModelProvider.h"
#include "matter/app/FailSafeContext.h"
#include "matter/app/SubscriptionResumptionStorage.h"
#include "matter/app/server/Server.h"
#include "matter/app/server/SubscriptionResumer.h"
#include "matter/core/CHIPMem.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/platform/PlatformManager.h"

namespace chip {
namespace app {

using Protocols::InteractionModel::ClusterStatusCode;
using Protocols::InteractionModel::Status;

namespace {

// Context tag number under which each message built here ends with kInteractionModelRevision.
constexpr uint8_t kRevisionTag = 0xFF;
// Room kept after the attribute reports for the message's closing fields.
constexpr size_t kTrailerReserve = 24;
// Attribute ids appended after each cluster's own attributes when a wildcard path expands;
// AttributeAt and AttributeCount treat them as entries past attributeCount.
constexpr AttributeId kGlobalListAttributes[] = {0xFFF8, 0xFFF9, 0xFFFB};

// Monotonic time, so report intervals and timed-window deadlines do not move with wall-clock
// changes.
System::Clock::Timestamp Now() { return System::Clock::SystemClock().GetMonotonicTimestamp(); }

// Device-type lookup handed to the access control check; it answers from the endpoint's device
// type list.
bool DeviceTypeOnEndpoint(EndpointId endpoint, DeviceTypeId device_type) {
  for (const EmberAfDeviceType& type : emberAfDeviceTypeListFromEndpoint(endpoint)) {
    if (type.deviceId == device_type) {
      return true;
    }
  }
  return false;
}

// Checks the subject against one endpoint and cluster at the given privilege; any error from
// Check, not only a denial, counts as not allowed.
bool Allowed(const Access::SubjectDescriptor& subject,
             EndpointId endpoint,
             ClusterId cluster,
             Access::Privilege privilege) {
  Access::AccessControl::RequestPath request;
  request.cluster = cluster;
  request.endpoint = endpoint;
  return Access::GetAccessControl().Check(subject, request, privilege, DeviceTypeOnEndpoint) ==
         CHIP_NO_ERROR;
}

// An index past the cluster's own attributes reads kGlobalListAttributes: with attributeCount 5,
// index 5 gives the first global id and index 7 the last. Callers keep the index below
// AttributeCount.
AttributeId AttributeAt(const EmberAfCluster& cluster, size_t index) {
  if (index < cluster.attributeCount) {
    return cluster.attributes[index].attributeId;
  }
  return kGlobalListAttributes[index - cluster.attributeCount];
}

size_t AttributeCount(const EmberAfCluster& cluster) {
  return cluster.attributeCount + ArraySize(kGlobalListAttributes);
}

// Calls `f(path)` for every concrete path `params` names (a concrete path once, whether it
// exists or not), until f returns false.
template <typename F>
void ForEachConcretePath(const AttributePathParams& params, F f) {
  // A non-wildcard path is passed on without consulting the endpoint table; EncodeOne later
  // decides its Unsupported status.
  if (!params.IsWildcard()) {
    f(ConcreteAttributePath(params.endpoint, params.cluster, params.attribute));
    return;
  }
  // Walks endpoints by index, then clusters, then attributes. The order of concrete paths is
  // therefore the same on every call, which SendReport's mCursorItem relies on to skip paths
  // already sent.
  for (uint16_t e = 0; e < emberAfEndpointCount(); e++) {
    const EmberAfFixedEndpoint* endpoint = emberAfFindEndpoint(emberAfEndpointFromIndex(e));
    if (endpoint == nullptr || (params.hasEndpoint && endpoint->endpoint != params.endpoint)) {
      continue;
    }
    for (uint8_t c = 0; c < endpoint->endpointType->clusterCount; c++) {
      const EmberAfCluster& cluster = endpoint->endpointType->cluster[c];
      // Client clusters are not reported; a cluster filter skips every other cluster id.
      if ((cluster.mask & CLUSTER_MASK_SERVER) == 0 ||
          (params.hasCluster && cluster.clusterId != params.cluster)) {
        continue;
      }
      for (size_t a = 0; a < AttributeCount(cluster); a++) {
        const AttributeId attribute = AttributeAt(cluster, a);
        if (params.hasAttribute && attribute != params.attribute) {
          continue;
        }
        if (!f(ConcreteAttributePath(endpoint->endpoint, cluster.clusterId, attribute))) {
          return;
        }
      }
    }
  }
}

// StatusIB: the status under tag 0, and the cluster-specific code under tag 1 only when one is
// set.
CHIP_ERROR EncodeStatusIB(TLV::TLVWriter& writer, TLV::Tag tag, const ClusterStatusCode& status) {
  TLV::TLVType outer;
  ReturnErrorOnFailure(writer.StartContainer(tag, TLV::kTLVType_Structure, outer));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(0), static_cast<uint8_t>(status.GetStatus())));
  if (status.HasClusterSpecificCode()) {
    ReturnErrorOnFailure(writer.Put(TLV::ContextTag(1), status.GetClusterSpecificCode()));
  }
  return writer.EndContainer(outer);
}

// CommandPathIB as a list of endpoint, cluster and command under context tags 0 to 2.
CHIP_ERROR EncodeCommandPath(TLV::TLVWriter& writer,
                             TLV::Tag tag,
                             const ConcreteCommandPath& path) {
  TLV::TLVType outer;
  ReturnErrorOnFailure(writer.StartContainer(tag, TLV::kTLVType_List, outer));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(0), path.mEndpointId));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(1), path.mClusterId));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(2), path.mCommandId));
  return writer.EndContainer(outer);
}

// AttributeStatusIB: the path under tag 0 and a StatusIB under tag 1. Read reports and write
// responses both use it.
CHIP_ERROR EncodeAttributeStatus(TLV::TLVWriter& writer,
                                 const ConcreteAttributePath& path,
                                 Status status,
                                 TLV::Tag tag) {
  TLV::TLVType outer;
  ReturnErrorOnFailure(writer.StartContainer(tag, TLV::kTLVType_Structure, outer));
  ReturnErrorOnFailure(EncodeAttributePath(writer, TLV::ContextTag(0), path));
  ReturnErrorOnFailure(EncodeStatusIB(writer, TLV::ContextTag(1), status));
  return writer.EndContainer(outer);
}

// Enters the anonymous structure of an IM message and positions nothing yet.
CHIP_ERROR EnterMessage(TLV::TLVReader& reader, const uint8_t* data, size_t length) {
  reader.Init(data, length);
  // An empty buffer or a first element that is not an anonymous structure fails here.
  ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
  TLV::TLVType outer;
  return reader.EnterContainer(outer);
}

// A buffer for one message's TLV (heap: the Matter thread's stack is small).
class MessageBuffer {
 public:
  // Sized for the largest report payload plus kTrailerReserve, so a writer can run past
  // kMaxReportPayload. Callers compare GetLengthWritten against kMaxReportPayload and roll back,
  // instead of relying on the buffer running out.
  static constexpr size_t kSize = InteractionModelEngine::kMaxReportPayload + kTrailerReserve;
  // mData is null when the allocation fails.
  MessageBuffer() : mData(static_cast<uint8_t*>(Platform::MemoryAlloc(kSize))) {}
  ~MessageBuffer() { Platform::MemoryFree(mData); }
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;
  uint8_t* data() { return mData; }

 private:
  uint8_t* mData;
};

}  // namespace

// Fills `path` from an AttributePathIB list. Tags 2 to 4 set endpoint, cluster and attribute with
// their has flags; tags 0 and 1 are read and dropped; tag 5 is accepted only as null and reported
// in list_index_null. Non-context or unknown tags fail. The reader must stand on the list and is
// left just after it.
CHIP_ERROR DecodeAttributePath(TLV::TLVReader& reader,
                               AttributePathParams& path,
                               bool& list_index_null) {
  VerifyOrReturnError(reader.GetType() == TLV::kTLVType_List, CHIP_ERROR_WRONG_TLV_TYPE);
  // Reset first, so the caller's slot keeps nothing from an earlier decode.
  path = AttributePathParams();
  list_index_null = false;
  TLV::TLVType outer;
  ReturnErrorOnFailure(reader.EnterContainer(outer));
  CHIP_ERROR err;
  while ((err = reader.Next()) == CHIP_NO_ERROR) {
    VerifyOrReturnError(TLV::IsContextTag(reader.GetTag()), CHIP_ERROR_INVALID_TLV_TAG);
    switch (TLV::TagNumFromTag(reader.GetTag())) {
      case 0: {
        bool compression = false;
        ReturnErrorOnFailure(reader.Get(compression));
        break;
      }
      case 1: {
        NodeId node = 0;
        ReturnErrorOnFailure(reader.Get(node));
        break;
      }
      case 2:
        ReturnErrorOnFailure(reader.Get(path.endpoint));
        path.hasEndpoint = true;
        break;
      case 3:
        ReturnErrorOnFailure(reader.Get(path.cluster));
        path.hasCluster = true;
        break;
      case 4:
        ReturnErrorOnFailure(reader.Get(path.attribute));
        path.hasAttribute = true;
        break;
      case 5:
        // Only "append to the list" (null) is supported.
        VerifyOrReturnError(reader.GetType() == TLV::kTLVType_Null, CHIP_ERROR_INVALID_ARGUMENT);
        list_index_null = true;
        break;
      default:
        return CHIP_ERROR_INVALID_TLV_TAG;
    }
  }
  // Only reaching the end of the list is a clean stop; any other reader error is returned
  // unchanged.
  VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
  ReturnErrorOnFailure(reader.ExitContainer(outer));
  // A wildcard attribute needs its cluster; a wildcard cluster cannot name an attribute that
  // is not global.
  VerifyOrReturnError(!path.hasAttribute || path.hasCluster || path.attribute >= 0xFFF8,
                      CHIP_ERROR_INVALID_ARGUMENT);
  return CHIP_NO_ERROR;
}

// Writes only endpoint, cluster and attribute (tags 2 to 4): no node, list index or compression
// tags.
CHIP_ERROR EncodeAttributePath(TLV::TLVWriter& writer,
                               TLV::Tag tag,
                               const ConcreteAttributePath& path) {
  TLV::TLVType outer;
  ReturnErrorOnFailure(writer.StartContainer(tag, TLV::kTLVType_List, outer));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(2), path.mEndpointId));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(3), path.mClusterId));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(4), path.mAttributeId));
  return writer.EndContainer(outer);
}

// Unknown tags, the node tag 0 among them, are skipped rather than refused, unlike in
// DecodeAttributePath.
CHIP_ERROR DecodeEventPath(TLV::TLVReader& reader, EventPathParams& path) {
  // EventPathIB (a list): 0 node, 1 endpoint, 2 cluster, 3 event, 4 urgent.
  VerifyOrReturnError(reader.GetType() == TLV::kTLVType_List, CHIP_ERROR_WRONG_TLV_TYPE);
  TLV::TLVType list;
  ReturnErrorOnFailure(reader.EnterContainer(list));
  path = EventPathParams();
  CHIP_ERROR err;
  while ((err = reader.Next()) == CHIP_NO_ERROR) {
    VerifyOrReturnError(TLV::IsContextTag(reader.GetTag()), CHIP_ERROR_INVALID_TLV_TAG);
    switch (TLV::TagNumFromTag(reader.GetTag())) {
      case 1:
        ReturnErrorOnFailure(reader.Get(path.endpoint));
        path.hasEndpoint = true;
        break;
      case 2:
        ReturnErrorOnFailure(reader.Get(path.cluster));
        path.hasCluster = true;
        break;
      case 3:
        ReturnErrorOnFailure(reader.Get(path.event));
        path.hasEvent = true;
        break;
      case 4:
        ReturnErrorOnFailure(reader.Get(path.isUrgent));
        break;
      default:
        break;
    }
  }
  VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
  // An event without its cluster names nothing.
  VerifyOrReturnError(!path.hasEvent || path.hasCluster, CHIP_ERROR_INVALID_ARGUMENT);
  return reader.ExitContainer(list);
}

// ---- read and subscribe ----------------------------------------------------------------------

class ReadHandler : public Messaging::ExchangeDelegate {
 public:
  // kFree slots are taken by AllocateReadHandler. A plain read goes kNew, then kAwaitingStatus for
  // each chunk with more to follow, then back to kFree through Close. A subscription alternates
  // between kAwaitingStatus and kIdle.
  enum class State : uint8_t {
    kFree,
    kNew,             // waiting for its request
    kAwaitingStatus,  // a report (chunk) went out; the controller's status response is due
    kIdle,            // an established subscription between reports
  };

  State mState = State::kFree;
  // Set from the request's message type. It selects the subscribe tag layout in ParseRequest and
  // every subscription-only branch.
  bool mSubscribe = false;
  // True while a subscription's first full report is going out, or a full re-report after a dirty
  // overflow. It selects the whole-request branch of SendReport.
  bool mPriming = false;
  // Passed to AttributeValueEncoder. A request can set it through its fabric-filtered field.
  bool mFabricFiltered = true;
  // Something is waiting to be reported: dirty attribute paths, or events that did not fit the
  // last report.
  bool mDirty = false;
  // The subscription is recorded for resumption (SubscriptionResumptionStorage).
  bool mRecorded = false;
  // The key the resumption record was saved under, kept so ForgetSubscription deletes that same
  // record even after the session is gone.
  FabricIndex mRecordedFabric = kUndefinedFabricIndex;
  NodeId mRecordedPeer = kUndefinedNodeId;
  // Random, drawn from the DRBG in ParseRequest, or taken from the stored record when a
  // subscription is resumed.
  uint32_t mSubscriptionId = 0;
  // Floor and ceiling in seconds, from the request or the stored record.
  uint16_t mMinInterval = 0;
  uint16_t mMaxInterval = 0;
  SessionHandle mSession;
  Messaging::ExchangeContext* mExchange = nullptr;
  AttributePathParams mPaths[InteractionModelEngine::kMaxPathsPerRead];
  size_t mPathCount = 0;
  struct VersionFilter {
    ConcreteClusterPath path;
    DataVersion version = 0;
  };
  VersionFilter mFilters[InteractionModelEngine::kMaxDataVersionFilters];
  size_t mFilterCount = 0;
  EventPathParams mEventPaths[InteractionModelEngine::kMaxEventPathsPerRead];
  size_t mEventPathCount = 0;
  // The next event to report (the request's event filter sets where it starts).
  EventNumber mEventCursor = 0;
  // The statuses of concrete event paths that name nothing readable went out (first report).
  bool mEventStatusesSent = false;
  // The last report sent was a chunk with more to follow.
  bool mMoreChunks = false;
  // Where the next chunk starts: path index and concrete paths of it already reported.
  size_t mCursorPath = 0;
  // Counts the concrete paths ForEachConcretePath produced for mPaths[mCursorPath], filtered ones
  // included. With 3 already handled, the next chunk skips the first 3 and starts at the fourth.
  size_t mCursorItem = 0;
  // Changed attributes waiting for the next subscription report.
  static constexpr size_t kMaxDirty = 8;
  ConcreteAttributePath mDirtyPaths[kMaxDirty];
  size_t mDirtyCount = 0;
  // Set when a change arrives with all kMaxDirty slots taken; the next report timer turns it into
  // a full re-report.
  bool mDirtyOverflow = false;
  // Time of the last report sent. ScheduleReport counts the minimum interval from it, and
  // AllocateReadHandler evicts the idle subscription with the oldest value.
  System::Clock::Timestamp mLastReport{0};
  InteractionModelEngine* mEngine = nullptr;
  // A subscription taken up after a restart, until its priming is answered: who hears how it
  // went (a direct call, not through a pointer).
  SubscriptionResumer* mResumption = nullptr;

  // Clears mResumption before the call, so the resumer hears about this subscription at most once,
  // even if the callback leads back here.
  void ReportResumption(CHIP_ERROR error, bool refused) {
    SubscriptionResumer* resumer = mResumption;
    mResumption = nullptr;
    if (resumer != nullptr) {
      resumer->OnSubscriptionResumed(mSubscriptionId, error, refused);
    }
  }

  // Copies a default handler over this slot but keeps the engine pointer, which Init sets once per
  // slot. Timers are cancelled first because their context is this slot's address.
  void Reset() {
    CancelTimers();
    InteractionModelEngine* engine = mEngine;
    *this = ReadHandler();
    mEngine = engine;
  }
  ReadHandler& operator=(const ReadHandler&) = default;

  // Null once the session is gone; callers check before using it.
  SecureSession* Session() const {
    return mEngine->mExchanges->GetSessionManager()->GetSecureSession(mSession);
  }

  CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec,
                               const PayloadHeader& payload_header,
                               System::PacketBufferHandle&& payload) override;
  void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
  // Only forgets the exchange, so the next report opens a new one; the handler's other state is
  // left as is.
  void OnExchangeClosing(Messaging::ExchangeContext* ec) override {
    if (ec == mExchange) {
      mExchange = nullptr;
    }
  }

  CHIP_ERROR ParseRequest(const uint8_t* data, size_t length, Status& status);
  /// Sends the next chunk (or the subscription report of dirty paths).
  CHIP_ERROR SendReport();
  void Close();
  void MarkDirty(const ConcreteAttributePath& path);
  void ScheduleReport();
  void StartKeepAlive();
  // Guarded so Reset can run whether or not the system layer is initialized.
  void CancelTimers() {
    if (DeviceLayer::SystemLayer().IsInitialized()) {
      DeviceLayer::SystemLayer().CancelTimer(HandleReportTimer, this);
      DeviceLayer::SystemLayer().CancelTimer(HandleKeepAliveTimer, this);
    }
  }
  static void HandleReportTimer(System::Layer*, void* context) {
    static_cast<ReadHandler*>(context)->OnReportTimer();
  }
  // The keep-alive is handled like a report timer. An idle subscription then sends a report even
  // with nothing dirty; with no changes and no events, its attribute array is empty.
  static void HandleKeepAliveTimer(System::Layer*, void* context) {
    static_cast<ReadHandler*>(context)->OnReportTimer();
  }
  void OnReportTimer();

 private:
  // True when a request's data version filter names this path's cluster with the version the
  // cluster still has; a wildcard read then leaves that cluster out. A filter at version 7 skips a
  // cluster still at 7, but a cluster now at 8 is sent.
  bool Filtered(const ConcreteAttributePath& path) const {
    for (size_t f = 0; f < mFilterCount; f++) {
      if (mFilters[f].path == ConcreteClusterPath(path.mEndpointId, path.mClusterId) &&
          mFilters[f].version ==
              CodegenDataModelProvider::Instance().GetDataVersion(mFilters[f].path)) {
        return true;
      }
    }
    return false;
  }
  /// Encodes one path's report; false when it does not fit (nothing of it stays).
  /// `first`: nothing else is in this chunk yet.
  bool EncodeOne(TLV::TLVWriter& writer,
                 const ConcreteAttributePath& path,
                 bool wildcard,
                 bool first,
                 const Access::SubjectDescriptor& subject);
  bool WantsEvent(const EventRecord& record, const Access::SubjectDescriptor& subject) const;
  /// Encodes the events from the cursor on; false when some did not fit (the cursor is at the
  /// first of them).
  /// The status of a concrete event path that names no event or none the reader may read
  /// (Success: it names a readable one, or it is a wildcard).
  Status EventPathStatus(const EventPathParams& path,
                         const Access::SubjectDescriptor& subject) const;
  CHIP_ERROR EncodeEvents(TLV::TLVWriter& writer,
                          bool first,
                          const Access::SubjectDescriptor& subject,
                          bool& all_sent);

 public:
  /// A new event: an urgent path asks for a report (after the floor); the others wait for the
  /// next report.
  void OnEventLogged(const EventRecord& record);
};

namespace {
ReadHandler sReadHandlers[InteractionModelEngine::kMaxReadHandlers];
}

// Writes one AttributeReportIB from a saved copy of the writer. Any failure, or going over
// kMaxReportPayload, restores that copy, so a chunk never holds half a report.
bool ReadHandler::EncodeOne(TLV::TLVWriter& writer,
                            const ConcreteAttributePath& path,
                            bool wildcard,
                            bool first,
                            const Access::SubjectDescriptor& subject) {
  const TLV::TLVWriter checkpoint = writer;
  Status status = Status::Success;
  const ClusterId cluster = path.mClusterId;
  // No server cluster here: with no such endpoint the status is UnsupportedEndpoint, and with an
  // endpoint lacking the cluster it is UnsupportedCluster.
  if (!emberAfContainsServer(path.mEndpointId, cluster)) {
    status = emberAfFindEndpoint(path.mEndpointId) == nullptr ? Status::UnsupportedEndpoint
                                                              : Status::UnsupportedCluster;
  } else if (!Allowed(
                 subject, path.mEndpointId, cluster, RequiredPrivilege::ForReadAttribute(path))) {
    status = Status::UnsupportedAccess;
  }
  if (status != Status::Success && wildcard) {
    return true;  // wildcards skip what is not there or not allowed
  }
  if (status == Status::Success) {
    // AttributeReportIB tag 1 is an AttributeDataIB: 0 data version, 1 path, 2 value.
    TLV::TLVType report, data;
    CHIP_ERROR err = writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, report);
    if (err == CHIP_NO_ERROR) {
      err = writer.StartContainer(TLV::ContextTag(1), TLV::kTLVType_Structure, data);
    }
    if (err == CHIP_NO_ERROR) {
      err = writer.Put(TLV::ContextTag(0),
                       CodegenDataModelProvider::Instance().GetDataVersion(
                           ConcreteClusterPath(path.mEndpointId, path.mClusterId)));
    }
    if (err == CHIP_NO_ERROR) {
      err = EncodeAttributePath(writer, TLV::ContextTag(1), path);
    }
    if (err == CHIP_NO_ERROR) {
      AttributeValueEncoder encoder(
          writer, TLV::ContextTag(2), subject.fabricIndex, path, mFabricFiltered);
      // A failing read status from the provider leaves err clear, so the path falls through to the
      // status report.
      status = CodegenDataModelProvider::Instance().ReadAttribute(path, encoder);
      if (status == Status::Success) {
        err = writer.EndContainer(data);
        if (err == CHIP_NO_ERROR) {
          err = writer.EndContainer(report);
        }
      }
    }
    // Writer errors turn into ResourceExhausted only when the read itself succeeded.
    if (err != CHIP_NO_ERROR && status == Status::Success) {
      status = Status::ResourceExhausted;
    }
    if (status == Status::Success &&
        writer.GetLengthWritten() <= InteractionModelEngine::kMaxReportPayload) {
      return true;
    }
    // Every case that keeps no data rolls back first.
    writer = checkpoint;
    if (!first) {
      // Most likely out of room: the next chunk tries it again first.
      return false;
    }
    if (wildcard) {
      return true;
    }
  }
  // A concrete path's status.
  TLV::TLVType report;
  // Reached by concrete paths that were not read, and by a first-in-chunk concrete path whose data
  // could not be kept. These go out as an AttributeStatusIB; if even that does not fit, the path
  // waits for the next chunk.
  if (writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, report) !=
          CHIP_NO_ERROR ||
      EncodeAttributeStatus(writer, path, status, TLV::ContextTag(0)) != CHIP_NO_ERROR ||
      writer.EndContainer(report) != CHIP_NO_ERROR ||
      writer.GetLengthWritten() > InteractionModelEngine::kMaxReportPayload) {
    writer = checkpoint;
    return false;
  }
  return true;
}

// status starts as InvalidAction and becomes Success only at the end, so every early error return
// leaves the status the caller sends back. Running out of path slots sets PathsExhausted instead.
CHIP_ERROR ReadHandler::ParseRequest(const uint8_t* data, size_t length, Status& status) {
  TLV::TLVReader reader;
  status = Status::InvalidAction;
  ReturnErrorOnFailure(EnterMessage(reader, data, length));
  CHIP_ERROR err;
  uint16_t floor = 0, ceiling = 0;
  bool have_intervals = false;
  while ((err = reader.Next()) == CHIP_NO_ERROR) {
    VerifyOrReturnError(TLV::IsContextTag(reader.GetTag()), CHIP_ERROR_INVALID_TLV_TAG);
    const uint32_t tag = TLV::TagNumFromTag(reader.GetTag());
    // Read: 0 attributes, 1 events, 2 event filters, 3 fabric filtered, 4 version filters.
    // Subscribe: 0 keep, 1 floor, 2 ceiling, 3 attributes, 4 events, 5 event filters,
    // 7 fabric filtered, 8 version filters.
    const uint32_t attributes_tag = mSubscribe ? 3 : 0;
    const uint32_t events_tag = mSubscribe ? 4 : 1;
    const uint32_t event_filters_tag = mSubscribe ? 5 : 2;
    const uint32_t fabric_tag = mSubscribe ? 7 : 3;
    const uint32_t versions_tag = mSubscribe ? 8 : 4;
    // Each tag is compared against the layout chosen by mSubscribe: tag 3 is fabric filtered in a
    // read but the attribute list in a subscribe.
    if (tag == events_tag) {
      VerifyOrReturnError(reader.GetType() == TLV::kTLVType_Array, CHIP_ERROR_WRONG_TLV_TYPE);
      TLV::TLVType array;
      ReturnErrorOnFailure(reader.EnterContainer(array));
      while ((err = reader.Next()) == CHIP_NO_ERROR) {
        // More event paths than the table holds refuses the whole request; the list is not cut
        // short.
        if (mEventPathCount == InteractionModelEngine::kMaxEventPathsPerRead) {
          status = Status::PathsExhausted;
          return CHIP_ERROR_NO_MEMORY;
        }
        ReturnErrorOnFailure(DecodeEventPath(reader, mEventPaths[mEventPathCount]));
        mEventPathCount++;
      }
      VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
      ReturnErrorOnFailure(reader.ExitContainer(array));
    } else if (tag == event_filters_tag) {
      // EventFilterIB: 0 node, 1 the lowest event number wanted.
      VerifyOrReturnError(reader.GetType() == TLV::kTLVType_Array, CHIP_ERROR_WRONG_TLV_TYPE);
      TLV::TLVType array, filter;
      ReturnErrorOnFailure(reader.EnterContainer(array));
      while ((err = reader.Next()) == CHIP_NO_ERROR) {
        ReturnErrorOnFailure(reader.EnterContainer(filter));
        while ((err = reader.Next()) == CHIP_NO_ERROR) {
          if (reader.GetTag() == TLV::ContextTag(1)) {
            EventNumber min = 0;
            ReturnErrorOnFailure(reader.Get(min));
            // Several filters keep the highest minimum, so filters at 10 and 25 start events at
            // 25.
            mEventCursor = min > mEventCursor ? min : mEventCursor;
          }
        }
        VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
        ReturnErrorOnFailure(reader.ExitContainer(filter));
      }
      VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
      ReturnErrorOnFailure(reader.ExitContainer(array));
    } else if (tag == attributes_tag) {
      VerifyOrReturnError(reader.GetType() == TLV::kTLVType_Array, CHIP_ERROR_WRONG_TLV_TYPE);
      TLV::TLVType array;
      ReturnErrorOnFailure(reader.EnterContainer(array));
      while ((err = reader.Next()) == CHIP_NO_ERROR) {
        if (mPathCount == InteractionModelEngine::kMaxPathsPerRead) {
          status = Status::PathsExhausted;
          return CHIP_ERROR_NO_MEMORY;
        }
        bool list_index_null = false;
        ReturnErrorOnFailure(DecodeAttributePath(reader, mPaths[mPathCount], list_index_null));
        // Reads may not name a list index at all, not even null.
        VerifyOrReturnError(!list_index_null, CHIP_ERROR_INVALID_ARGUMENT);
        mPathCount++;
      }
      VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
      ReturnErrorOnFailure(reader.ExitContainer(array));
    } else if (tag == fabric_tag) {
      ReturnErrorOnFailure(reader.Get(mFabricFiltered));
    } else if (tag == versions_tag) {
      VerifyOrReturnError(reader.GetType() == TLV::kTLVType_Array, CHIP_ERROR_WRONG_TLV_TYPE);
      TLV::TLVType array;
      ReturnErrorOnFailure(reader.EnterContainer(array));
      while ((err = reader.Next()) == CHIP_NO_ERROR) {
        // DataVersionFilterIB: 0 cluster path (list: 0 node, 1 endpoint, 2 cluster), 1 version.
        TLV::TLVType filter, cluster_path;
        VersionFilter entry;
        bool have_endpoint = false, have_cluster = false, have_version = false;
        ReturnErrorOnFailure(reader.EnterContainer(filter));
        while ((err = reader.Next()) == CHIP_NO_ERROR) {
          if (reader.GetTag() == TLV::ContextTag(0)) {
            ReturnErrorOnFailure(reader.EnterContainer(cluster_path));
            while ((err = reader.Next()) == CHIP_NO_ERROR) {
              if (reader.GetTag() == TLV::ContextTag(1)) {
                ReturnErrorOnFailure(reader.Get(entry.path.mEndpointId));
                have_endpoint = true;
              } else if (reader.GetTag() == TLV::ContextTag(2)) {
                ReturnErrorOnFailure(reader.Get(entry.path.mClusterId));
                have_cluster = true;
              }
            }
            VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
            ReturnErrorOnFailure(reader.ExitContainer(cluster_path));
          } else if (reader.GetTag() == TLV::ContextTag(1)) {
            ReturnErrorOnFailure(reader.Get(entry.version));
            have_version = true;
          }
        }
        VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
        ReturnErrorOnFailure(reader.ExitContainer(filter));
        // Filters beyond the table are ignored: the data is sent, which is always correct.
        if (have_endpoint && have_cluster && have_version &&
            mFilterCount < InteractionModelEngine::kMaxDataVersionFilters) {
          mFilters[mFilterCount++] = entry;
        }
      }
      VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
      ReturnErrorOnFailure(reader.ExitContainer(array));
    } else if (mSubscribe && tag == 1) {
      ReturnErrorOnFailure(reader.Get(floor));
      have_intervals = true;
    } else if (mSubscribe && tag == 2) {
      ReturnErrorOnFailure(reader.Get(ceiling));
    }
    // Keep-subscriptions and the revision: nothing to do with them.
  }
  VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
  if (mSubscribe) {
    // Floor 5 with ceiling 60 passes; floor 60 with ceiling 5 fails.
    VerifyOrReturnError(have_intervals && floor <= ceiling, CHIP_ERROR_INVALID_ARGUMENT);
    mMinInterval = floor;
    mMaxInterval = ceiling;
    (void)Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&mSubscriptionId),
                                 sizeof(mSubscriptionId));
  }
  status = Status::Success;
  return CHIP_NO_ERROR;
}

// Builds one ReportData in a heap buffer. It holds the subscription id for subscriptions, the
// attribute report array, events when every attribute fit, and then the more-chunks and suppress
// flags. It is sent on mExchange, or on a new exchange for the session.
CHIP_ERROR ReadHandler::SendReport() {
  SecureSession* session = Session();
  VerifyOrReturnError(session != nullptr, CHIP_ERROR_INCORRECT_STATE);
  const Access::SubjectDescriptor subject = session->GetSubjectDescriptor();
  MessageBuffer buffer;
  TLV::TLVWriter writer;
  writer.Init(buffer.data(), MessageBuffer::kSize);
  TLV::TLVType message, reports;
  ReturnErrorOnFailure(
      writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, message));
  if (mSubscribe) {
    ReturnErrorOnFailure(writer.Put(TLV::ContextTag(0), mSubscriptionId));
  }
  ReturnErrorOnFailure(writer.StartContainer(TLV::ContextTag(1), TLV::kTLVType_Array, reports));
  bool more = false;
  bool first = true;
  // Priming and plain reads resume the request at mCursorPath and mCursorItem; the loop stops at
  // the first concrete path that does not fit.
  if (mPriming || !mSubscribe) {
    // The whole request, from the cursor on.
    for (; mCursorPath < mPathCount && !more; mCursorPath++) {
      const AttributePathParams& params = mPaths[mCursorPath];
      size_t item = 0;
      ForEachConcretePath(params, [&](const ConcreteAttributePath& path) {
        // Concrete paths below mCursorItem went out in earlier chunks.
        if (item++ < mCursorItem) {
          return true;
        }
        // Filtered wildcard paths still advance mCursorItem, so later chunks skip them too.
        if (params.IsWildcard() && Filtered(path)) {
          mCursorItem++;
          return true;
        }
        if (!EncodeOne(writer, path, params.IsWildcard(), first, subject)) {
          more = true;
          return false;
        }
        first = false;
        mCursorItem++;
        return true;
      });
      // A fully sent path restarts the item count for the next one. On break, mCursorPath stays on
      // the unfinished path because the loop increment is skipped.
      if (!more) {
        mCursorItem = 0;
      } else {
        break;
      }
    }
  } else {
    // A subscription report: what changed since the last one.
    size_t sent = 0;
    // Dirty paths that no requested path matches are dropped without encoding. The first matching
    // path that does not fit ends the loop; it and every later entry stay.
    for (size_t d = 0; d < mDirtyCount; d++) {
      bool matches = false;
      for (size_t p = 0; p < mPathCount; p++) {
        matches |= mPaths[p].Matches(mDirtyPaths[d]);
      }
      if (matches && !EncodeOne(writer, mDirtyPaths[d], true, first, subject)) {
        break;
      }
      // first stays true until a matching path has been encoded.
      first = first && !matches;
      sent = d + 1;
    }
    // What did not fit waits for the next report.
    memmove(mDirtyPaths, mDirtyPaths + sent, (mDirtyCount - sent) * sizeof(mDirtyPaths[0]));
    // sent counts the leading entries handled: with 5 dirty and the third not fitting, sent is 2
    // and the last 3 move to the front.
    mDirtyCount -= sent;
    mDirty = mDirtyCount > 0;
  }
  ReturnErrorOnFailure(writer.EndContainer(reports));
  // Events are added only when every attribute fit, so attribute chunks always come before any
  // event.
  if (mEventPathCount > 0 && !more) {
    // The events after the attributes, from the cursor on.
    bool all_sent = true;
    ReturnErrorOnFailure(EncodeEvents(writer, first, subject, all_sent));
    if (!all_sent) {
      if (mPriming || !mSubscribe) {
        more = true;
      } else {
        mDirty = true;  // the rest go with the next report
      }
    }
  }
  // Remembered for the status response: OnMessageReceived sends the next chunk instead of
  // finishing.
  mMoreChunks = more;
  if (more) {
    ReturnErrorOnFailure(writer.PutBoolean(TLV::ContextTag(3), true));
  }
  // A plain read's last chunk needs no answer; every other report does.
  const bool suppress = !mSubscribe && !more;
  if (suppress) {
    ReturnErrorOnFailure(writer.PutBoolean(TLV::ContextTag(4), true));
  }
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(kRevisionTag), kInteractionModelRevision));
  ReturnErrorOnFailure(writer.EndContainer(message));
  ReturnErrorOnFailure(writer.Finalize());

  // The request's exchange carries the first report and every chunk after it. An idle subscription
  // has no exchange and opens a new one for each report.
  if (mExchange == nullptr) {
    mExchange = mEngine->mExchanges->NewContext(mSession, this);
    VerifyOrReturnError(mExchange != nullptr, CHIP_ERROR_NO_MEMORY);
  }
  // The status response has 30 s to arrive before OnResponseTimeout ends the handler.
  mExchange->SetResponseTimeout(System::Clock::Timeout(30000));
  ReturnErrorOnFailure(mExchange->SendMessage(
      Protocols::InteractionModel::Id,
      MsgType::kReportData,
      buffer.data(),
      writer.GetLengthWritten(),
      suppress ? Messaging::SendFlags::kNone : Messaging::SendFlags::kExpectResponse));
  // Stamped only after a successful send; ScheduleReport and eviction measure age from here.
  mLastReport = Now();
  // A plain read's last chunk ends the handler; nothing more arrives for it.
  if (suppress) {
    Close();
    return CHIP_NO_ERROR;
  }
  mState = State::kAwaitingStatus;
  return CHIP_NO_ERROR;
}

// Tears down in order. It tells a pending resumer of failure, deletes the resumption record,
// closes the exchange after detaching this delegate, and returns the slot to kFree.
void ReadHandler::Close() {
  ReportResumption(CHIP_ERROR_INCORRECT_STATE, false);
  // Only subscriptions that got past their request log an end.
  if (mSubscribe && mState != State::kNew) {
    ChipLogProgress(InteractionModel,
                    "Subscription 0x%08lX ended",
                    static_cast<unsigned long>(mSubscriptionId));
  }
  if (mEngine != nullptr) {
    mEngine->ForgetSubscription(*this);
  }
  Messaging::ExchangeContext* ec = mExchange;
  mExchange = nullptr;
  if (ec != nullptr) {
    ec->SetDelegate(nullptr);
    ec->Close();
  }
  Reset();
}

CHIP_ERROR ReadHandler::OnMessageReceived(Messaging::ExchangeContext* ec,
                                          const PayloadHeader& payload_header,
                                          System::PacketBufferHandle&& payload) {
  // A null payload is parsed as empty and fails in EnterMessage.
  const uint8_t* data = payload.IsNull() ? nullptr : payload->Start();
  const size_t length = payload.IsNull() ? 0 : payload->DataLength();
  const uint8_t type = payload_header.GetMessageType();
  // The first message on a kNew slot is the request itself; the exchange and session are taken
  // from it.
  if (mState == State::kNew) {
    mExchange = ec;
    mSession = ec->GetSessionHandle();
    mSubscribe = type == MsgType::kSubscribeRequest;
    mPriming = mSubscribe;
    Status status = Status::InvalidAction;
    CHIP_ERROR err = ParseRequest(data, length, status);
    // A refusal answers with the status ParseRequest left, then frees the slot.
    if (err != CHIP_NO_ERROR) {
      ChipLogProgress(InteractionModel, "Refused a read/subscribe request: %s", err.AsString());
      (void)InteractionModelEngine::SendStatusResponse(ec, status);
      Close();
      return err;
    }
    // The first report, or its first chunk, goes out on the request's exchange.
    err = SendReport();
    if (err != CHIP_NO_ERROR) {
      (void)InteractionModelEngine::SendStatusResponse(ec, Status::ResourceExhausted);
      Close();
    }
    return err;
  }
  // After the request, the only message accepted is a status response to a report; anything else
  // ends the handler.
  if (mState != State::kAwaitingStatus || type != MsgType::kStatusResponse) {
    (void)InteractionModelEngine::SendStatusResponse(ec, Status::InvalidAction);
    Close();
    return CHIP_ERROR_INVALID_MESSAGE_TYPE;
  }
  TLV::TLVReader reader;
  // Starts at a value other than Success, so a status response that cannot be parsed counts as a
  // refusal.
  uint8_t status = 0xFF;
  if (EnterMessage(reader, data, length) == CHIP_NO_ERROR &&
      reader.Next(TLV::ContextTag(0)) == CHIP_NO_ERROR) {
    (void)reader.Get(status);
  }
  if (status != static_cast<uint8_t>(Status::Success)) {
    ChipLogProgress(InteractionModel, "The controller refused a report (status 0x%02X)", status);
    // A refusal of a resumed subscription's report reaches the resumer with refused set.
    ReportResumption(CHIP_ERROR_ACCESS_DENIED, true);
    Close();
    return CHIP_NO_ERROR;
  }
  // Success on a chunk with more to follow sends the next chunk on the same exchange.
  const bool chunks_left = mMoreChunks;
  if (chunks_left) {
    CHIP_ERROR err = SendReport();
    if (err != CHIP_NO_ERROR) {
      Close();
    }
    return err;
  }
  // The last priming chunk was acknowledged. The SubscribeResponse carries the id and maximum
  // interval; after it, the subscription is saved and the resumer is told of success.
  if (mPriming) {
    // Primed: the subscription is established with its maximum interval.
    mPriming = false;
    // 32 bytes hold the id, the interval and the revision in one structure.
    uint8_t response[32];
    TLV::TLVWriter writer;
    writer.Init(response, sizeof(response));
    TLV::TLVType outer;
    ReturnErrorOnFailure(
        writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.Put(TLV::ContextTag(0), mSubscriptionId));
    ReturnErrorOnFailure(writer.Put(TLV::ContextTag(2), mMaxInterval));
    ReturnErrorOnFailure(writer.Put(TLV::ContextTag(kRevisionTag), kInteractionModelRevision));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    CHIP_ERROR err = ec->SendMessage(Protocols::InteractionModel::Id,
                                     MsgType::kSubscribeResponse,
                                     response,
                                     writer.GetLengthWritten());
    if (err != CHIP_NO_ERROR) {
      Close();
      return err;
    }
    if (mResumption != nullptr) {
      const SecureSession* session = Session();
      ChipLogProgress(InteractionModel,
                      "Subscription 0x%08lX resumed with node " ChipLogFormatX64
                      " on fabric %u: %u..%u s",
                      static_cast<unsigned long>(mSubscriptionId),
                      ChipLogValueX64(session != nullptr ? session->peerNodeId : kUndefinedNodeId),
                      session != nullptr ? session->fabricIndex : kUndefinedFabricIndex,
                      mMinInterval,
                      mMaxInterval);
    } else {
      ChipLogProgress(InteractionModel,
                      "Subscription 0x%08lX established: %u..%u s",
                      static_cast<unsigned long>(mSubscriptionId),
                      mMinInterval,
                      mMaxInterval);
    }
    // Saved only after the SubscribeResponse went out, so only established subscriptions are
    // recorded.
    mEngine->RecordSubscription(*this);
    ReportResumption(CHIP_NO_ERROR, false);
  }
  // Between reports: the exchange ends; the next report opens a new one.
  mExchange = nullptr;
  ec->SetDelegate(nullptr);
  ec->Close();
  // Idle from here: MarkDirty and urgent events schedule reports, and the keep-alive timer forces
  // one every maximum interval.
  mState = State::kIdle;
  StartKeepAlive();
  // Changes that came in while the report awaited its status are reported now, once the minimum
  // interval allows.
  if (mDirty) {
    ScheduleReport();
  }
  return CHIP_NO_ERROR;
}

// No status response in time: the exchange is detached from this handler, the resumer hears of the
// timeout, the record is deleted and the slot is freed.
void ReadHandler::OnResponseTimeout(Messaging::ExchangeContext* ec) {
  if (ec == mExchange) {
    ChipLogProgress(InteractionModel, "No answer to a report: the read ends");
    mExchange = nullptr;
    ec->SetDelegate(nullptr);
    ReportResumption(CHIP_ERROR_TIMEOUT, false);
    mEngine->ForgetSubscription(*this);
    Reset();
  }
}

void ReadHandler::StartKeepAlive() {
  // The maximum interval in milliseconds: 60 s gives 60000 ms, and 0 falls back to 1000 ms.
  const uint32_t ms = static_cast<uint32_t>(mMaxInterval) * 1000;
  (void)DeviceLayer::SystemLayer().StartTimer(
      System::Clock::Timeout(ms > 0 ? ms : 1000), HandleKeepAliveTimer, this);
}

// Ignores paths no requested path matches, and paths already waiting. A ninth distinct path sets
// mDirtyOverflow instead of being stored.
void ReadHandler::MarkDirty(const ConcreteAttributePath& path) {
  bool matches = false;
  for (size_t p = 0; p < mPathCount; p++) {
    matches |= mPaths[p].Matches(path);
  }
  if (!matches) {
    return;
  }
  for (size_t d = 0; d < mDirtyCount; d++) {
    if (mDirtyPaths[d] == path) {
      return;
    }
  }
  if (mDirtyCount < kMaxDirty) {
    mDirtyPaths[mDirtyCount++] = path;
  } else {
    mDirtyOverflow = true;
  }
  mDirty = true;
  // While a status is awaited, the flag is enough; OnMessageReceived schedules the report on the
  // way back to idle.
  if (mState == State::kIdle) {
    ScheduleReport();
  }
}

// The delay is what remains of the minimum interval since mLastReport, or 0 once it has passed. A
// 10 s floor with the last report 4 s ago gives a 6000 ms timer.
void ReadHandler::ScheduleReport() {
  const System::Clock::Timestamp earliest =
      mLastReport + System::Clock::Milliseconds64(static_cast<uint64_t>(mMinInterval) * 1000);
  const System::Clock::Timestamp now = Now();
  const uint64_t delay = earliest > now ? (earliest - now).count() : 0;
  (void)DeviceLayer::SystemLayer().StartTimer(
      System::Clock::Timeout(static_cast<uint32_t>(delay)), HandleReportTimer, this);
}

void ReadHandler::OnReportTimer() {
  // Timers act only on an idle subscription; in any other state they are ignored.
  if (mState != State::kIdle) {
    return;
  }
  // With the session gone, the slot is freed without sending anything.
  if (Session() == nullptr) {
    Reset();
    return;
  }
  // Both timers stop; the keep-alive restarts once the report's status response arrives.
  CancelTimers();
  if (mDirtyOverflow) {
    // Too many changes to track one by one: report everything again.
    mDirtyOverflow = false;
    mDirtyCount = 0;
    mPriming = true;
    mCursorPath = mCursorItem = 0;
  }
  CHIP_ERROR err = SendReport();
  // Priming here only chose the full report. It is cleared at once, so the status response
  // finishes this as an ordinary report, without another SubscribeResponse.
  if (mPriming) {
    mPriming = false;
  }
  if (err != CHIP_NO_ERROR) {
    ChipLogProgress(InteractionModel, "Subscription report failed: %s", err.AsString());
    Close();
  }
}

// An event is wanted when it matches a requested path, belongs to the reader's fabric if it is
// fabric-scoped, and passes the read access check for its cluster.
bool ReadHandler::WantsEvent(const EventRecord& record,
                             const Access::SubjectDescriptor& subject) const {
  bool matches = false;
  for (size_t p = 0; p < mEventPathCount && !matches; p++) {
    matches = mEventPaths[p].Matches(record.path);
  }
  // Fabric-scoped events go to their own fabric only.
  return matches &&
         (record.fabricIndex == kUndefinedFabricIndex ||
          record.fabricIndex == subject.fabricIndex) &&
         Allowed(subject,
                 record.path.mEndpointId,
                 record.path.mClusterId,
                 RequiredPrivilege::ForReadEvent(record.path));
}

// Wildcards give Success. A concrete path is checked against the endpoint, then the server
// cluster, then the cluster's event list, then access; the first failure decides.
Status ReadHandler::EventPathStatus(const EventPathParams& path,
                                    const Access::SubjectDescriptor& subject) const {
  if (!path.hasEndpoint || !path.hasCluster || !path.hasEvent) {
    return Status::Success;
  }
  if (emberAfFindEndpoint(path.endpoint) == nullptr) {
    return Status::UnsupportedEndpoint;
  }
  const EmberAfCluster* cluster = emberAfFindServerCluster(path.endpoint, path.cluster);
  if (cluster == nullptr) {
    return Status::UnsupportedCluster;
  }
  bool known = false;
  for (uint16_t i = 0; i < cluster->eventCount && !known; i++) {
    known = cluster->eventList[i] == path.event;
  }
  if (!known) {
    return Status::UnsupportedEvent;
  }
  const ConcreteEventPath concrete(path.endpoint, path.cluster, path.event);
  return Allowed(subject, path.endpoint, path.cluster, RequiredPrivilege::ForReadEvent(concrete))
             ? Status::Success
             : Status::UnsupportedAccess;
}

// Writes the EventReports array (tag 2) after the attribute array. Once per handler it first adds
// statuses for unreadable concrete event paths, then the events from mEventCursor until one does
// not fit. When nothing goes in, the array is left out altogether.
CHIP_ERROR ReadHandler::EncodeEvents(TLV::TLVWriter& writer,
                                     bool first,
                                     const Access::SubjectDescriptor& subject,
                                     bool& all_sent) {
  all_sent = true;
  // Kept so the whole array can be dropped, when it stays empty or when the statuses do not fit.
  const TLV::TLVWriter before_array = writer;
  TLV::TLVType events;
  ReturnErrorOnFailure(writer.StartContainer(TLV::ContextTag(2), TLV::kTLVType_Array, events));
  CHIP_ERROR err = CHIP_NO_ERROR;
  bool any = false;
  if (!mEventStatusesSent) {
    // EventReportIB: 0 EventStatusIB (0 path, 1 status), once, for the concrete paths that name
    // nothing this reader may read.
    mEventStatusesSent = true;
    for (size_t p = 0; p < mEventPathCount; p++) {
      const Status status = EventPathStatus(mEventPaths[p], subject);
      if (status == Status::Success) {
        continue;
      }
      TLV::TLVType report, event_status, path;
      ReturnErrorOnFailure(
          writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, report));
      ReturnErrorOnFailure(
          writer.StartContainer(TLV::ContextTag(0), TLV::kTLVType_Structure, event_status));
      ReturnErrorOnFailure(writer.StartContainer(TLV::ContextTag(0), TLV::kTLVType_List, path));
      ReturnErrorOnFailure(writer.Put(TLV::ContextTag(1), mEventPaths[p].endpoint));
      ReturnErrorOnFailure(writer.Put(TLV::ContextTag(2), mEventPaths[p].cluster));
      ReturnErrorOnFailure(writer.Put(TLV::ContextTag(3), mEventPaths[p].event));
      ReturnErrorOnFailure(writer.EndContainer(path));
      ReturnErrorOnFailure(EncodeStatusIB(writer, TLV::ContextTag(1), ClusterStatusCode(status)));
      ReturnErrorOnFailure(writer.EndContainer(event_status));
      ReturnErrorOnFailure(writer.EndContainer(report));
      any = true;
    }
    // Statuses too large for a chunk that already holds attributes are undone and retried in the
    // next chunk. In a chunk with nothing before them they stay, even over the limit.
    if (writer.GetLengthWritten() > InteractionModelEngine::kMaxReportPayload && !first) {
      // No room left after the attributes: they go first in the next chunk.
      writer = before_array;
      mEventStatusesSent = false;
      all_sent = false;
      return CHIP_NO_ERROR;
    }
  }
  EventManagement::Instance().ForEachFrom(mEventCursor, [&](const EventRecord& record) {
    if (!WantsEvent(record, subject)) {
      // Unwanted events still advance the cursor, so they are not examined again.
      mEventCursor = record.number + 1;
      return true;
    }
    // Each event rolls back on its own when it fails.
    const TLV::TLVWriter checkpoint = writer;
    // EventReportIB: 1 EventDataIB (0 path, 1 number, 2 priority, 4 system time, 7 data).
    TLV::TLVType report, data, path;
    // Reads the record's stored fields so CopyElement can copy them under tag 7.
    TLV::TLVReader fields;
    fields.Init(record.data, record.length);
    err = writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, report);
    if (err == CHIP_NO_ERROR) {
      err = writer.StartContainer(TLV::ContextTag(1), TLV::kTLVType_Structure, data);
    }
    if (err == CHIP_NO_ERROR) {
      err = writer.StartContainer(TLV::ContextTag(0), TLV::kTLVType_List, path);
    }
    if (err == CHIP_NO_ERROR) {
      err = writer.Put(TLV::ContextTag(1), record.path.mEndpointId);
    }
    if (err == CHIP_NO_ERROR) {
      err = writer.Put(TLV::ContextTag(2), record.path.mClusterId);
    }
    if (err == CHIP_NO_ERROR) {
      err = writer.Put(TLV::ContextTag(3), record.path.mEventId);
    }
    if (err == CHIP_NO_ERROR) {
      err = writer.EndContainer(path);
    }
    if (err == CHIP_NO_ERROR) {
      err = writer.Put(TLV::ContextTag(1), record.number);
    }
    if (err == CHIP_NO_ERROR) {
      err = writer.Put(TLV::ContextTag(2), static_cast<uint8_t>(record.priority));
    }
    if (err == CHIP_NO_ERROR) {
      err = writer.Put(TLV::ContextTag(4), record.systemTimeMs);
    }
    if (err == CHIP_NO_ERROR) {
      err = fields.Next();
    }
    if (err == CHIP_NO_ERROR) {
      err = writer.CopyElement(TLV::ContextTag(7), fields);
    }
    if (err == CHIP_NO_ERROR) {
      err = writer.EndContainer(data);
    }
    if (err == CHIP_NO_ERROR) {
      err = writer.EndContainer(report);
    }
    if (err != CHIP_NO_ERROR ||
        writer.GetLengthWritten() > InteractionModelEngine::kMaxReportPayload) {
      writer = checkpoint;
      // Out of room: the next report goes on from here (a record always fits an empty one).
      all_sent = false;
      // An event that fails in a message with nothing else in it fails the report with
      // BUFFER_TOO_SMALL. Otherwise it waits for the next report, with the cursor left on it.
      err = (first && !any) ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_NO_ERROR;
      return false;
    }
    any = true;
    // The cursor moves past each event sent, so the next report starts after it.
    mEventCursor = record.number + 1;
    return true;
  });
  ReturnErrorOnFailure(err);
  if (!any) {
    writer = before_array;  // nothing to report: no event list at all
    return CHIP_NO_ERROR;
  }
  return writer.EndContainer(events);
}

// Only urgent paths of subscriptions react at once. Other events are picked up from the cursor at
// the next report.
void ReadHandler::OnEventLogged(const EventRecord& record) {
  if (mState != State::kIdle && mState != State::kAwaitingStatus) {
    return;
  }
  bool urgent = false;
  for (size_t p = 0; p < mEventPathCount; p++) {
    urgent |= mEventPaths[p].isUrgent && mEventPaths[p].Matches(record.path);
  }
  if (!urgent || !mSubscribe) {
    return;
  }
  mDirty = true;
  // While a status is awaited, mDirty alone is enough; the report follows the status response.
  if (mState == State::kIdle) {
    ScheduleReport();
  }
}

// ---- command handler of one invoke request -----------------------------------------------------

namespace {

// Gives one command's handler the CommandHandler interface and writes one InvokeResponseIB into
// the writer RunCommand passes in. The first answer, status or data, wins; a later status is
// ignored and later data is refused.
class InvokeResponder : public CommandHandler {
 public:
  InvokeResponder(
      TLV::TLVWriter& writer, const SecureSession& session, bool timed, bool has_ref, uint16_t ref)
      : mWriter(writer), mSession(session), mTimed(timed), mHasRef(has_ref), mRef(ref) {}

  void AddStatus(const ConcreteCommandPath& path,
                 const ClusterStatusCode& status,
                 const char* context = nullptr) override {
    if (mAnswered) {
      return;
    }
    mAnswered = true;
    if (context != nullptr) {
      ChipLogDetail(InteractionModel,
                    "Command status 0x%02X: %s",
                    static_cast<unsigned>(status.GetStatus()),
                    context);
    }
    // InvokeResponseIB tag 1 is a CommandStatusIB: the path, the status, and the command's
    // reference when the request had one.
    TLV::TLVType response, command_status;
    CHIP_ERROR err = mWriter.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, response);
    if (err == CHIP_NO_ERROR) {
      err = mWriter.StartContainer(TLV::ContextTag(1), TLV::kTLVType_Structure, command_status);
    }
    if (err == CHIP_NO_ERROR) {
      err = EncodeCommandPath(mWriter, TLV::ContextTag(0), path);
    }
    if (err == CHIP_NO_ERROR) {
      err = EncodeStatusIB(mWriter, TLV::ContextTag(1), status);
    }
    if (err == CHIP_NO_ERROR && mHasRef) {
      err = mWriter.Put(TLV::ContextTag(2), mRef);
    }
    if (err == CHIP_NO_ERROR) {
      err = mWriter.EndContainer(command_status);
    }
    if (err == CHIP_NO_ERROR) {
      err = mWriter.EndContainer(response);
    }
    // Encoding errors are kept for RunCommand to return; the command handler is not told.
    mError = err;
  }
  FabricIndex GetAccessingFabricIndex() const override { return mSession.fabricIndex; }
  Access::SubjectDescriptor GetSubjectDescriptor() const override {
    return mSession.GetSubjectDescriptor();
  }
  ByteSpan GetAttestationChallenge() const override {
    return mSession.crypto.GetAttestationChallenge();
  }
  bool IsTimedInvoke() const override { return mTimed; }
  bool Answered() const { return mAnswered; }
  CHIP_ERROR Error() const { return mError; }

 protected:
  // Writes a CommandDataIB under tag 0, using the response command id in place of the request's.
  // On failure the writer is restored, so the handler can still answer with a status.
  CHIP_ERROR AddResponseData(const ConcreteCommandPath& path,
                             CommandId response_id,
                             const ResponseEncoder& encoder) override {
    VerifyOrReturnError(!mAnswered, CHIP_ERROR_INCORRECT_STATE);
    const TLV::TLVWriter checkpoint = mWriter;
    TLV::TLVType response, command_data;
    CHIP_ERROR err = mWriter.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, response);
    if (err == CHIP_NO_ERROR) {
      err = mWriter.StartContainer(TLV::ContextTag(0), TLV::kTLVType_Structure, command_data);
    }
    if (err == CHIP_NO_ERROR) {
      err = EncodeCommandPath(mWriter,
                              TLV::ContextTag(0),
                              ConcreteCommandPath(path.mEndpointId, path.mClusterId, response_id));
    }
    if (err == CHIP_NO_ERROR) {
      err = encoder.Encode(mWriter, TLV::ContextTag(1));
    }
    if (err == CHIP_NO_ERROR && mHasRef) {
      err = mWriter.Put(TLV::ContextTag(2), mRef);
    }
    if (err == CHIP_NO_ERROR) {
      err = mWriter.EndContainer(command_data);
    }
    if (err == CHIP_NO_ERROR) {
      err = mWriter.EndContainer(response);
    }
    if (err != CHIP_NO_ERROR) {
      mWriter = checkpoint;
      return err;
    }
    mAnswered = true;
    return CHIP_NO_ERROR;
  }

 private:
  // Bound to RunCommand's writer and session, so the responder must not outlive that call.
  TLV::TLVWriter& mWriter;
  const SecureSession& mSession;
  bool mTimed;
  bool mHasRef;
  uint16_t mRef;
  bool mAnswered = false;
  CHIP_ERROR mError = CHIP_NO_ERROR;
};

}  // namespace

// ---- engine ------------------------------------------------------------------------------------

InteractionModelEngine* InteractionModelEngine::GetInstance() {
  static InteractionModelEngine instance;
  return &instance;
}

// Binds every pool slot to this engine and resets it. It then registers as the attribute reporting
// delegate, the event listener and the protocol's unsolicited message handler.
CHIP_ERROR InteractionModelEngine::Init(Messaging::ExchangeManager* exchanges) {
  VerifyOrReturnError(exchanges != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  mExchanges = exchanges;
  mReadHandlers = sReadHandlers;
  for (ReadHandler& handler : sReadHandlers) {
    handler.mEngine = this;
    handler.Reset();
  }
  SetAttributeReportingDelegate(this);
  EventManagement::Instance().SetListener(this);
  return exchanges->RegisterUnsolicitedMessageHandlerForProtocol(Protocols::InteractionModel::Id,
                                                                 this);
}

void InteractionModelEngine::Shutdown() {
  // The subscriptions stop with the engine, but their records stay for the next start.
  mShuttingDown = true;
  SetAttributeReportingDelegate(nullptr);
  EventManagement::Instance().SetListener(nullptr);
  // mShuttingDown makes ForgetSubscription keep each record while the handlers close.
  for (ReadHandler& handler : sReadHandlers) {
    if (handler.mState != ReadHandler::State::kFree) {
      handler.Close();
    }
  }
  if (mExchanges != nullptr) {
    (void)mExchanges->RegisterUnsolicitedMessageHandlerForProtocol(Protocols::InteractionModel::Id,
                                                                   nullptr);
  }
  mExchanges = nullptr;
  mShuttingDown = false;
}

// Saves only CASE subscriptions. The record holds fabric, peer, intervals, address and paths.
// After a failed save mRecorded stays false, so ForgetSubscription has nothing to delete.
void InteractionModelEngine::RecordSubscription(ReadHandler& handler) {
  SecureSession* session = handler.Session();
  if (mSubscriptionStorage == nullptr || session == nullptr ||
      session->type != SecureSession::Type::kCASE) {
    return;
  }
  // On the heap: the record is large for the Matter thread's stack.
  auto* entry = Platform::New<SubscriptionResumptionStorage::Entry>();
  if (entry == nullptr) {
    ChipLogError(InteractionModel, "Subscription not recorded: no memory");
    return;
  }
  entry->fabricIndex = session->fabricIndex;
  entry->peerNodeId = session->peerNodeId;
  entry->subscriptionId = handler.mSubscriptionId;
  entry->minInterval = handler.mMinInterval;
  entry->maxInterval = handler.mMaxInterval;
  entry->fabricFiltered = handler.mFabricFiltered;
  // Copies the full peerAddress field from the session's IP address bytes.
  memcpy(entry->peerAddress, session->peer.ip.Addr, sizeof(entry->peerAddress));
  entry->peerPort = session->peer.port;
  entry->pathCount = handler.mPathCount;
  for (size_t i = 0; i < handler.mPathCount; i++) {
    entry->paths[i] = handler.mPaths[i];
  }
  entry->eventPathCount = handler.mEventPathCount;
  for (size_t i = 0; i < handler.mEventPathCount; i++) {
    entry->eventPaths[i] = handler.mEventPaths[i];
  }
  const CHIP_ERROR err = mSubscriptionStorage->Save(*entry);
  // The keys are copied out before the entry is freed.
  const FabricIndex fabric_index = entry->fabricIndex;
  const NodeId peer_node_id = entry->peerNodeId;
  Platform::Delete(entry);
  if (err != CHIP_NO_ERROR) {
    ChipLogError(InteractionModel,
                 "Subscription 0x%08lX not recorded: %s",
                 static_cast<unsigned long>(handler.mSubscriptionId),
                 err.AsString());
    return;
  }
  handler.mRecorded = true;
  handler.mRecordedFabric = fabric_index;
  handler.mRecordedPeer = peer_node_id;
}

// Deletes by the fabric and peer saved when recording, not by the current session, which may be
// gone.
void InteractionModelEngine::ForgetSubscription(ReadHandler& handler) {
  if (!handler.mRecorded || mShuttingDown || mSubscriptionStorage == nullptr) {
    return;
  }
  handler.mRecorded = false;
  const CHIP_ERROR err = mSubscriptionStorage->Delete(
      handler.mRecordedFabric, handler.mRecordedPeer, handler.mSubscriptionId);
  if (err != CHIP_NO_ERROR) {
    ChipLogError(InteractionModel, "Subscription record not removed: %s", err.AsString());
  }
}

// Reopens a stored subscription on an active CASE session. A fresh handler takes the record's id,
// intervals and paths and primes like a new subscribe, resending the events still in the log from
// number 0. The caller gets an error if the first report cannot be sent; after that, the resumer
// hears how the priming ended.
CHIP_ERROR InteractionModelEngine::ResumeSubscription(const SessionHandle& session,
                                                      uint32_t subscription_id,
                                                      uint16_t min_interval,
                                                      uint16_t max_interval,
                                                      bool fabric_filtered,
                                                      const AttributePathParams* paths,
                                                      size_t path_count,
                                                      const EventPathParams* event_paths,
                                                      size_t event_path_count,
                                                      SubscriptionResumer* resumer) {
  VerifyOrReturnError(mExchanges != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // Needs at least one path of either kind, each count within its table.
  VerifyOrReturnError(path_count <= kMaxPathsPerRead && event_path_count <= kMaxEventPathsPerRead &&
                          path_count + event_path_count > 0,
                      CHIP_ERROR_INVALID_ARGUMENT);
  const SecureSession* secure = mExchanges->GetSessionManager()->GetSecureSession(session);
  VerifyOrReturnError(
      secure != nullptr && secure->IsActive() && secure->type == SecureSession::Type::kCASE,
      CHIP_ERROR_INCORRECT_STATE);
  // May evict the oldest idle subscription.
  ReadHandler* handler = AllocateReadHandler();
  VerifyOrReturnError(handler != nullptr, CHIP_ERROR_NO_MEMORY);
  handler->mSession = session;
  handler->mSubscribe = true;
  handler->mPriming = true;
  handler->mSubscriptionId = subscription_id;
  handler->mMinInterval = min_interval;
  handler->mMaxInterval = max_interval;
  handler->mFabricFiltered = fabric_filtered;
  for (size_t i = 0; i < path_count; i++) {
    handler->mPaths[i] = paths[i];
  }
  handler->mPathCount = path_count;
  for (size_t i = 0; i < event_path_count; i++) {
    handler->mEventPaths[i] = event_paths[i];
  }
  handler->mEventPathCount = event_path_count;
  // The events still in the log are the subscriber's news after a restart.
  handler->mEventCursor = 0;
  CHIP_ERROR err = handler->SendReport();
  if (err != CHIP_NO_ERROR) {
    handler->Close();
    return err;
  }
  // Told from here on: the answer to the priming reports decides.
  handler->mResumption = resumer;
  return CHIP_NO_ERROR;
}

// Takes a free slot first. With none free, it closes the idle subscription with the oldest
// mLastReport and reuses that slot. It returns null when every slot is a read in progress or a
// subscription that is not idle.
ReadHandler* InteractionModelEngine::AllocateReadHandler() {
  for (ReadHandler& handler : sReadHandlers) {
    if (handler.mState == ReadHandler::State::kFree) {
      handler.Reset();
      handler.mState = ReadHandler::State::kNew;
      return &handler;
    }
  }
  // Full: a finished read never holds a slot, so only subscriptions do; the oldest goes.
  ReadHandler* oldest = nullptr;
  for (ReadHandler& handler : sReadHandlers) {
    if (handler.mSubscribe && handler.mState == ReadHandler::State::kIdle &&
        (oldest == nullptr || handler.mLastReport < oldest->mLastReport)) {
      oldest = &handler;
    }
  }
  if (oldest == nullptr) {
    return nullptr;
  }
  // Close left the slot kFree; it is marked kNew so the caller holds it.
  oldest->Close();
  oldest->mState = ReadHandler::State::kNew;
  return oldest;
}

size_t InteractionModelEngine::SubscriptionCount() const {
  size_t count = 0;
  for (const ReadHandler& handler : sReadHandlers) {
    count += handler.mSubscribe && handler.mState != ReadHandler::State::kFree ? 1 : 0;
  }
  return count;
}

// Closes every handler whose session is on the removed fabric, which deletes their resumption
// records; handlers whose session is already gone are skipped.
void InteractionModelEngine::OnFabricRemoved(FabricIndex fabric_index) {
  for (ReadHandler& handler : sReadHandlers) {
    SecureSession* session =
        handler.mState != ReadHandler::State::kFree ? handler.Session() : nullptr;
    if (session != nullptr && session->fabricIndex == fabric_index) {
      handler.Close();
    }
  }
}

void InteractionModelEngine::OnEventLogged(const EventRecord& record) {
  for (ReadHandler& handler : sReadHandlers) {
    handler.OnEventLogged(record);
  }
}

// Only subscriptions that are idle or awaiting a status collect dirty paths; plain reads and slots
// in kFree or kNew are skipped.
void InteractionModelEngine::MarkDirty(const ConcreteAttributePath& path) {
  for (ReadHandler& handler : sReadHandlers) {
    if (handler.mSubscribe && (handler.mState == ReadHandler::State::kIdle ||
                               handler.mState == ReadHandler::State::kAwaitingStatus)) {
      handler.MarkDirty(path);
    }
  }
}

// StatusResponseMessage: the status under tag 0 plus the revision, which fit in 16 bytes.
// expect_response keeps the exchange waiting for the peer's next message, as after a timed
// request.
CHIP_ERROR InteractionModelEngine::SendStatusResponse(Messaging::ExchangeContext* ec,
                                                      Status status,
                                                      bool expect_response) {
  uint8_t message[16];
  TLV::TLVWriter writer;
  writer.Init(message, sizeof(message));
  TLV::TLVType outer;
  ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(0), static_cast<uint8_t>(status)));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(kRevisionTag), kInteractionModelRevision));
  ReturnErrorOnFailure(writer.EndContainer(outer));
  return ec->SendMessage(
      Protocols::InteractionModel::Id,
      MsgType::kStatusResponse,
      message,
      writer.GetLengthWritten(),
      expect_response ? Messaging::SendFlags::kExpectResponse : Messaging::SendFlags::kNone);
}

CHIP_ERROR InteractionModelEngine::OnUnsolicitedMessageReceived(
    const PayloadHeader& payload_header,
    const SessionHandle& session,
    Messaging::ExchangeDelegate*& new_delegate) {
  // The interaction model runs on secure sessions only.
  VerifyOrReturnError(session.IsSecure(), CHIP_ERROR_ACCESS_DENIED);
  // Read and subscribe requests get a pooled handler. Everything else, and a read arriving when
  // the pool is full, goes to the engine, which answers the latter with ResourceExhausted.
  const uint8_t type = payload_header.GetMessageType();
  if (type == MsgType::kReadRequest || type == MsgType::kSubscribeRequest) {
    ReadHandler* handler = AllocateReadHandler();
    if (handler != nullptr) {
      new_delegate = handler;
      return CHIP_NO_ERROR;
    }
  }
  new_delegate = this;
  return CHIP_NO_ERROR;
}

// Handles every message the engine owns. A status response that continues chunked invoke responses
// comes first; after that, messages are dispatched by type. The exchange is closed unless a write
// chunk, pending responses or a timed window still need it.
CHIP_ERROR InteractionModelEngine::OnMessageReceived(Messaging::ExchangeContext* ec,
                                                     const PayloadHeader& payload_header,
                                                     System::PacketBufferHandle&& payload) {
  const uint8_t* data = payload.IsNull() ? nullptr : payload->Start();
  const size_t length = payload.IsNull() ? 0 : payload->DataLength();
  CHIP_ERROR err = CHIP_NO_ERROR;
  bool keep_open = false;
  // An exchange with pending invoke responses accepts only their status response; anything else
  // closes it.
  for (PendingInvoke& pending : mPendingInvokes) {
    if (pending.exchange != ec) {
      continue;
    }
    // The status response to a chunk of invoke responses: the next chunk, or the end.
    TLV::TLVReader reader;
    uint8_t status = 0xFF;
    if (payload_header.GetMessageType() == MsgType::kStatusResponse &&
        EnterMessage(reader, data, length) == CHIP_NO_ERROR &&
        reader.Next(TLV::ContextTag(0)) == CHIP_NO_ERROR) {
      (void)reader.Get(status);
    }
    // The next batch is sent only on Success with the session still present. Otherwise the
    // exchange closes, and OnExchangeClosing frees the pending responses.
    if (status == static_cast<uint8_t>(Status::Success) && ec->GetSecureSession() != nullptr) {
      err = SendInvokeResponses(ec, pending.responses);
      keep_open = err == CHIP_NO_ERROR && pending.responses.next < pending.responses.count;
    }
    if (!keep_open) {
      OnExchangeClosing(ec);
      ec->SetDelegate(nullptr);
      ec->Close();
    }
    return err;
  }
  switch (payload_header.GetMessageType()) {
    case MsgType::kReadRequest:
    case MsgType::kSubscribeRequest:
      // No read handler was free.
      err = SendStatusResponse(ec, Status::ResourceExhausted);
      break;
    case MsgType::kWriteRequest: {
      bool more_chunks = false;
      err = HandleWrite(ec, data, length, more_chunks);
      keep_open = err == CHIP_NO_ERROR && more_chunks;
      break;
    }
    case MsgType::kInvokeRequest:
      err = HandleInvoke(ec, data, length);
      // Stays open when HandleInvoke left responses pending on this exchange.
      for (const PendingInvoke& pending : mPendingInvokes) {
        keep_open |= err == CHIP_NO_ERROR && pending.exchange == ec;
      }
      break;
    case MsgType::kTimedRequest:
      err = HandleTimed(ec, data, length);
      // A timed request stays open for the write or invoke that follows it.
      keep_open = err == CHIP_NO_ERROR;
      break;
    default:
      err = SendStatusResponse(ec, Status::InvalidAction);
      break;
  }
  if (!keep_open) {
    OnExchangeClosing(ec);
    ec->SetDelegate(nullptr);
    ec->Close();
  }
  return err;
}

// With no answer on a timed window, a write chunk or pending responses, their state is freed and
// the exchange closed.
void InteractionModelEngine::OnResponseTimeout(Messaging::ExchangeContext* ec) {
  OnExchangeClosing(ec);
  ec->SetDelegate(nullptr);
  ec->Close();
}

// Clears every timed window, chunked write and pending invoke tied to the exchange, freeing the
// pending response block.
void InteractionModelEngine::OnExchangeClosing(Messaging::ExchangeContext* ec) {
  for (TimedWindow& window : mTimed) {
    if (window.exchange == ec) {
      window.exchange = nullptr;
    }
  }
  for (ChunkedWrite& chunked : mChunkedWrites) {
    if (chunked.exchange == ec) {
      chunked = ChunkedWrite();
    }
  }
  for (PendingInvoke& pending : mPendingInvokes) {
    if (pending.exchange == ec) {
      pending.exchange = nullptr;
      pending.responses.Free();
    }
  }
}

// Reads the timeout in milliseconds (tag 0), takes a free window or the one this exchange already
// holds, and answers Success while expecting the next message on the exchange.
CHIP_ERROR InteractionModelEngine::HandleTimed(Messaging::ExchangeContext* ec,
                                               const uint8_t* data,
                                               size_t length) {
  TLV::TLVReader reader;
  uint16_t timeout = 0;
  CHIP_ERROR err = EnterMessage(reader, data, length);
  if (err == CHIP_NO_ERROR) {
    err = reader.Next(TLV::ContextTag(0));
  }
  if (err == CHIP_NO_ERROR) {
    err = reader.Get(timeout);
  }
  if (err != CHIP_NO_ERROR) {
    (void)SendStatusResponse(ec, Status::InvalidAction);
    return err;
  }
  TimedWindow* slot = nullptr;
  for (TimedWindow& window : mTimed) {
    if (window.exchange == nullptr || window.exchange == ec) {
      slot = &window;
      break;
    }
  }
  // Every window is in use: the answer is Busy.
  if (slot == nullptr) {
    (void)SendStatusResponse(ec, Status::Busy);
    return CHIP_ERROR_NO_MEMORY;
  }
  slot->exchange = ec;
  // A timeout of 500 gives a deadline 500 ms from now. The exchange itself waits that long plus 30
  // s for the action to arrive.
  slot->deadline = Now() + System::Clock::Milliseconds64(timeout);
  ec->SetResponseTimeout(System::Clock::Timeout(static_cast<uint32_t>(timeout) + 30000));
  return SendStatusResponse(ec, Status::Success, true);
}

// A window is used once: finding it frees it. expired is set only when a window was found and its
// deadline has passed.
bool InteractionModelEngine::ConsumeTimedWindow(Messaging::ExchangeContext* ec, bool& expired) {
  expired = false;
  for (TimedWindow& window : mTimed) {
    if (window.exchange == ec) {
      window.exchange = nullptr;
      expired = Now() > window.deadline;
      return true;
    }
  }
  return false;
}

// Handles one WriteRequest chunk. It reads the flags and the request array, checks the timed
// state, writes each item and answers with one AttributeStatusIB per item. Later chunks reuse
// their exchange's ChunkedWrite entry, which carries the timed state and the last path that passed
// the access check.
CHIP_ERROR InteractionModelEngine::HandleWrite(Messaging::ExchangeContext* ec,
                                               const uint8_t* data,
                                               size_t length,
                                               bool& more_chunks) {
  more_chunks = false;
  SecureSession* session = ec->GetSecureSession();
  VerifyOrReturnError(session != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // A later chunk of a chunked write: the first chunk's timed window holds for it.
  ChunkedWrite* chunked = nullptr;
  for (ChunkedWrite& candidate : mChunkedWrites) {
    if (candidate.exchange == ec) {
      chunked = &candidate;
    }
  }
  bool expired = false;
  // Later chunks take the timed state from their entry instead of consuming a window.
  const bool had_window = chunked != nullptr ? chunked->timed : ConsumeTimedWindow(ec, expired);
  TLV::TLVReader reader;
  CHIP_ERROR err = EnterMessage(reader, data, length);
  bool timed_flag = false, suppress = false;
  TLV::TLVReader requests;
  bool have_requests = false;
  // Tag 0 is suppress response, 1 timed, 2 the write requests array (kept as a reader), 3 more
  // chunks follow.
  while (err == CHIP_NO_ERROR && (err = reader.Next()) == CHIP_NO_ERROR) {
    if (reader.GetTag() == TLV::ContextTag(0)) {
      err = reader.Get(suppress);
    } else if (reader.GetTag() == TLV::ContextTag(1)) {
      err = reader.Get(timed_flag);
    } else if (reader.GetTag() == TLV::ContextTag(2)) {
      err = reader.GetType() == TLV::kTLVType_Array ? CHIP_NO_ERROR : CHIP_ERROR_WRONG_TLV_TYPE;
      requests = reader;
      have_requests = true;
    } else if (reader.GetTag() == TLV::ContextTag(3)) {
      err = reader.Get(more_chunks);
    }
  }
  // A request without its array is refused with InvalidAction.
  if (err != CHIP_END_OF_TLV || !have_requests) {
    (void)SendStatusResponse(ec, Status::InvalidAction);
    return err == CHIP_END_OF_TLV ? CHIP_ERROR_INVALID_ARGUMENT : err;
  }
  // The timed flag must match whether a timed request came first. The flag without a window, or a
  // window without the flag, gives TimedRequestMismatch.
  if (timed_flag != had_window) {
    return SendStatusResponse(ec, Status::TimedRequestMismatch);
  }
  if (expired) {
    return SendStatusResponse(ec, Status::Timeout);
  }
  if (more_chunks && suppress) {
    // Every chunk is answered: that is how the writer knows to send the next.
    more_chunks = false;
    return SendStatusResponse(ec, Status::InvalidAction);
  }
  // The first of several chunks takes a free ChunkedWrite; with every entry in use the answer is
  // Busy.
  if (more_chunks && chunked == nullptr) {
    for (ChunkedWrite& candidate : mChunkedWrites) {
      if (candidate.exchange == nullptr) {
        chunked = &candidate;
        break;
      }
    }
    if (chunked == nullptr) {
      more_chunks = false;
      return SendStatusResponse(ec, Status::Busy);
    }
    *chunked = ChunkedWrite();
    chunked->exchange = ec;
    chunked->timed = had_window;
  }
  // The path that last passed the access check in this write (across its chunks): its further
  // items are not checked again, so that a list written as "replace with empty, then append"
  // (the ACL above all) does not lose its writer's access half-way.
  bool checked = chunked != nullptr && chunked->checked;
  ConcreteAttributePath checked_path =
      chunked != nullptr ? chunked->checkedPath : ConcreteAttributePath();
  const Access::SubjectDescriptor subject = session->GetSubjectDescriptor();
  MessageBuffer buffer;
  TLV::TLVWriter writer;
  writer.Init(buffer.data(), MessageBuffer::kSize);
  TLV::TLVType message, statuses, array;
  ReturnErrorOnFailure(
      writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, message));
  ReturnErrorOnFailure(writer.StartContainer(TLV::ContextTag(0), TLV::kTLVType_Array, statuses));
  ReturnErrorOnFailure(requests.EnterContainer(array));
  while ((err = requests.Next()) == CHIP_NO_ERROR) {
    // AttributeDataIB: 0 data version, 1 path, 2 data.
    TLV::TLVType item;
    ReturnErrorOnFailure(requests.EnterContainer(item));
    AttributePathParams params;
    bool list_index_null = false, have_path = false, have_data = false;
    TLV::TLVReader value;
    Optional<DataVersion> version;
    while ((err = requests.Next()) == CHIP_NO_ERROR) {
      if (requests.GetTag() == TLV::ContextTag(0)) {
        DataVersion v = 0;
        ReturnErrorOnFailure(requests.Get(v));
        version.SetValue(v);
      } else if (requests.GetTag() == TLV::ContextTag(1)) {
        ReturnErrorOnFailure(DecodeAttributePath(requests, params, list_index_null));
        have_path = true;
      } else if (requests.GetTag() == TLV::ContextTag(2)) {
        value = requests;
        have_data = true;
      }
    }
    VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
    ReturnErrorOnFailure(requests.ExitContainer(item));
    // Each item needs a concrete path and data. A wildcard or a missing part refuses the whole
    // request.
    if (!have_path || !have_data || params.IsWildcard()) {
      (void)SendStatusResponse(ec, Status::InvalidAction);
      return CHIP_ERROR_INVALID_ARGUMENT;
    }
    ConcreteDataAttributePath path(params.endpoint, params.cluster, params.attribute);
    Status status = Status::Success;
    const EmberAfAttributeMetadata* metadata =
        emberAfLocateAttributeMetadata(path.mEndpointId, path.mClusterId, path.mAttributeId);
    // Checks in order: cluster present, access (skipped for the last path that passed), timed
    // write needed, data version. The first failure becomes the item's status.
    if (!emberAfContainsServer(path.mEndpointId, path.mClusterId)) {
      status = emberAfFindEndpoint(path.mEndpointId) == nullptr ? Status::UnsupportedEndpoint
                                                                : Status::UnsupportedCluster;
    } else if (!(checked && checked_path == path) &&
               !Allowed(subject,
                        path.mEndpointId,
                        path.mClusterId,
                        RequiredPrivilege::ForWriteAttribute(path))) {
      status = Status::UnsupportedAccess;
    } else if (metadata != nullptr && metadata->MustUseTimedWrite() && !had_window) {
      status = Status::NeedsTimedInteraction;
    } else if (version.HasValue() &&
               version.Value() != CodegenDataModelProvider::Instance().GetDataVersion(path)) {
      status = Status::DataVersionMismatch;
    } else {
      // A null list index appends one item, an array value replaces the whole list, and anything
      // else is written as is.
      if (list_index_null) {
        path.mListOp = ConcreteDataAttributePath::ListOperation::AppendItem;
      } else if (value.GetType() == TLV::kTLVType_Array) {
        path.mListOp = ConcreteDataAttributePath::ListOperation::ReplaceAll;
      }
      checked = true;
      checked_path = path;
      // Also kept in the ChunkedWrite entry, so the next chunk's items on this path skip the
      // check.
      if (chunked != nullptr) {
        chunked->checked = true;
        chunked->checkedPath = path;
      }
      AttributeValueDecoder decoder(value, subject);
      status = CodegenDataModelProvider::Instance().WriteAttribute(path, decoder);
    }
    // Every item gets one status, written or not.
    ReturnErrorOnFailure(EncodeAttributeStatus(writer, path, status, TLV::AnonymousTag()));
  }
  VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
  ReturnErrorOnFailure(writer.EndContainer(statuses));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(kRevisionTag), kInteractionModelRevision));
  ReturnErrorOnFailure(writer.EndContainer(message));
  // With suppress, every write still ran; only the response is dropped.
  if (suppress) {
    return CHIP_NO_ERROR;
  }
  // On the last or only chunk, the entry is cleared and the response ends the exchange.
  if (!more_chunks) {
    if (chunked != nullptr) {
      *chunked = ChunkedWrite();
    }
    return ec->SendMessage(Protocols::InteractionModel::Id,
                           MsgType::kWriteResponse,
                           buffer.data(),
                           writer.GetLengthWritten());
  }
  // The next chunk comes on this exchange.
  ec->SetResponseTimeout(System::Clock::Timeout(30000));
  // Between chunks, the response expects the next chunk on this exchange within 30 s.
  err = ec->SendMessage(Protocols::InteractionModel::Id,
                        MsgType::kWriteResponse,
                        buffer.data(),
                        writer.GetLengthWritten(),
                        Messaging::SendFlags::kExpectResponse);
  if (err != CHIP_NO_ERROR) {
    *chunked = ChunkedWrite();
    more_chunks = false;
  }
  return err;
}

// Parses an InvokeRequest, checks the timed state and the command list, and runs each command into
// its own InvokeResponseIB collected in a ResponseBlock. The responses are then sent, in chunks if
// needed, unless suppressed or the session is gone.
CHIP_ERROR InteractionModelEngine::HandleInvoke(Messaging::ExchangeContext* ec,
                                                const uint8_t* data,
                                                size_t length) {
  SecureSession* session = ec->GetSecureSession();
  VerifyOrReturnError(session != nullptr, CHIP_ERROR_INCORRECT_STATE);
  bool expired = false;
  const bool had_window = ConsumeTimedWindow(ec, expired);
  TLV::TLVReader reader;
  CHIP_ERROR err = EnterMessage(reader, data, length);
  bool timed_flag = false, suppress = false;
  TLV::TLVReader requests;
  bool have_requests = false;
  while (err == CHIP_NO_ERROR && (err = reader.Next()) == CHIP_NO_ERROR) {
    if (reader.GetTag() == TLV::ContextTag(0)) {
      err = reader.Get(suppress);
    } else if (reader.GetTag() == TLV::ContextTag(1)) {
      err = reader.Get(timed_flag);
    } else if (reader.GetTag() == TLV::ContextTag(2)) {
      err = reader.GetType() == TLV::kTLVType_Array ? CHIP_NO_ERROR : CHIP_ERROR_WRONG_TLV_TYPE;
      requests = reader;
      have_requests = true;
    }
  }
  if (err != CHIP_END_OF_TLV || !have_requests) {
    (void)SendStatusResponse(ec, Status::InvalidAction);
    return err == CHIP_END_OF_TLV ? CHIP_ERROR_INVALID_ARGUMENT : err;
  }
  if (timed_flag != had_window) {
    return SendStatusResponse(ec, Status::TimedRequestMismatch);
  }
  if (expired) {
    return SendStatusResponse(ec, Status::Timeout);
  }
  // The commands: at most kMaxPathsPerInvoke; with more than one, each names a reference of its
  // own and a path of its own.
  InvokeCommand commands[kMaxPathsPerInvoke];
  size_t count = 0;
  TLV::TLVType array;
  ReturnErrorOnFailure(requests.EnterContainer(array));
  while ((err = requests.Next()) == CHIP_NO_ERROR) {
    if (count == kMaxPathsPerInvoke || ParseCommand(requests, commands[count]) != CHIP_NO_ERROR) {
      (void)SendStatusResponse(ec, Status::InvalidAction);
      return CHIP_ERROR_INVALID_ARGUMENT;
    }
    count++;
  }
  bool valid = err == CHIP_END_OF_TLV && count > 0;
  // With several commands, each needs a reference, and references and paths must all differ. Two
  // commands with ref 1, or two on one path, refuse the whole request.
  for (size_t i = 0; valid && count > 1 && i < count; i++) {
    valid = commands[i].hasRef;
    for (size_t k = 0; valid && k < i; k++) {
      valid = commands[k].ref != commands[i].ref && !(commands[k].path == commands[i].path);
    }
  }
  if (!valid) {
    (void)SendStatusResponse(ec, Status::InvalidAction);
    return CHIP_ERROR_INVALID_ARGUMENT;
  }

  // Each command's InvokeResponseIB, one after the other in one heap block.
  ResponseBlock responses;
  for (size_t i = 0; i < count; i++) {
    // Each command encodes into its own scratch buffer, so its response is appended to the block
    // at its exact length.
    MessageBuffer scratch;
    VerifyOrReturnError(scratch.data() != nullptr, CHIP_ERROR_NO_MEMORY);
    TLV::TLVWriter writer;
    writer.Init(scratch.data(), MessageBuffer::kSize);
    SecureSession* current = ec->GetSecureSession();
    if (current == nullptr) {
      break;  // an earlier command removed the session's fabric: nobody to answer
    }
    ReturnErrorOnFailure(RunCommand(ec, *current, commands[i], had_window, writer));
    ReturnErrorOnFailure(writer.Finalize());
    ReturnErrorOnFailure(responses.Append(scratch.data(), writer.GetLengthWritten()));
  }
  if (suppress || ec->GetSecureSession() == nullptr) {
    return CHIP_NO_ERROR;
  }
  return SendInvokeResponses(ec, responses);
}

// Reads one CommandDataIB. The fields are kept as a reader on tag 1 and count as present only when
// they form a structure. A path missing any of its three parts fails.
CHIP_ERROR InteractionModelEngine::ParseCommand(TLV::TLVReader& requests, InvokeCommand& out) {
  // CommandDataIB: 0 path (list: 0 endpoint, 1 cluster, 2 command; all needed), 1 fields,
  // 2 reference.
  VerifyOrReturnError(requests.GetType() == TLV::kTLVType_Structure, CHIP_ERROR_WRONG_TLV_TYPE);
  out = InvokeCommand();
  TLV::TLVType item;
  ReturnErrorOnFailure(requests.EnterContainer(item));
  bool have_path = false;
  CHIP_ERROR err;
  while ((err = requests.Next()) == CHIP_NO_ERROR) {
    if (requests.GetTag() == TLV::ContextTag(0)) {
      TLV::TLVType list;
      bool e = false, c = false, m = false;
      ReturnErrorOnFailure(requests.EnterContainer(list));
      while ((err = requests.Next()) == CHIP_NO_ERROR) {
        if (requests.GetTag() == TLV::ContextTag(0)) {
          ReturnErrorOnFailure(requests.Get(out.path.mEndpointId));
          e = true;
        } else if (requests.GetTag() == TLV::ContextTag(1)) {
          ReturnErrorOnFailure(requests.Get(out.path.mClusterId));
          c = true;
        } else if (requests.GetTag() == TLV::ContextTag(2)) {
          ReturnErrorOnFailure(requests.Get(out.path.mCommandId));
          m = true;
        }
      }
      VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
      ReturnErrorOnFailure(requests.ExitContainer(list));
      have_path = e && c && m;
    } else if (requests.GetTag() == TLV::ContextTag(1)) {
      out.fields = requests;
      out.hasFields = requests.GetType() == TLV::kTLVType_Structure;
    } else if (requests.GetTag() == TLV::ContextTag(2)) {
      ReturnErrorOnFailure(requests.Get(out.ref));
      out.hasRef = true;
    }
  }
  VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
  VerifyOrReturnError(have_path, CHIP_ERROR_INVALID_ARGUMENT);
  return requests.ExitContainer(item);
}

// Grows the block by copying into a new allocation of size + length, and records where this
// response ends. ends[i] is the offset just past response i: responses of 40 and 25 bytes give
// ends 40 and 65.
CHIP_ERROR InteractionModelEngine::ResponseBlock::Append(const uint8_t* bytes, size_t length) {
  // Bounded by the size of the ends table.
  VerifyOrReturnError(count < kMaxPathsPerInvoke, CHIP_ERROR_NO_MEMORY);
  auto* grown = static_cast<uint8_t*>(Platform::MemoryAlloc(size + length));
  VerifyOrReturnError(grown != nullptr, CHIP_ERROR_NO_MEMORY);
  if (data != nullptr) {
    memcpy(grown, data, size);
  }
  memcpy(grown + size, bytes, length);
  Platform::MemoryFree(data);
  data = grown;
  size += length;
  ends[count++] = size;
  return CHIP_NO_ERROR;
}

// Moves the other block's buffer and positions into this one, after freeing what this one held.
// other is left empty, so the buffer is freed only once.
void InteractionModelEngine::ResponseBlock::Take(ResponseBlock& other) {
  Free();
  data = other.data;
  size = other.size;
  memcpy(ends, other.ends, sizeof(ends));
  count = other.count;
  next = other.next;
  other.data = nullptr;
  other.size = other.count = other.next = 0;
}

void InteractionModelEngine::ResponseBlock::Free() {
  Platform::MemoryFree(data);
  data = nullptr;
  size = count = next = 0;
}

// Runs one command. Existence, access and the timed requirement are checked in that order, and the
// first failure is answered as a status. Otherwise the provider runs the command, and a handler
// that gave no answer gets Failure. Returns the responder's encoding error.
CHIP_ERROR InteractionModelEngine::RunCommand(Messaging::ExchangeContext* ec,
                                              const SecureSession& session,
                                              const InvokeCommand& command,
                                              bool timed,
                                              TLV::TLVWriter& writer) {
  const ConcreteCommandPath& path = command.path;
  TLV::TLVReader fields = command.fields;
  if (!command.hasFields) {
    // Commands without fields: an empty structure stands in.
    static const uint8_t kEmpty[] = {0x15, 0x18};
    // fields.Next positions the reader on that element, as command.fields already is for a request
    // with fields.
    fields.Init(kEmpty, sizeof(kEmpty));
    ReturnErrorOnFailure(fields.Next());
  }
  InvokeResponder responder(writer, session, timed, command.hasRef, command.ref);
  const Access::SubjectDescriptor subject = session.GetSubjectDescriptor();
  const Status exists = ServerClusterCommandExists(path);
  if (exists != Status::Success) {
    responder.AddStatus(path, exists);
  } else if (!Allowed(subject,
                      path.mEndpointId,
                      path.mClusterId,
                      RequiredPrivilege::ForInvokeCommand(path))) {
    responder.AddStatus(path, Status::UnsupportedAccess);
  } else if (CommandNeedsTimedInvoke(path.mClusterId, path.mCommandId) && !timed) {
    responder.AddStatus(path, Status::NeedsTimedInteraction);
  } else {
    ChipLogDetail(InteractionModel,
                  "Invoke " ChipLogFormatMEI "/" ChipLogFormatMEI " on endpoint %u",
                  ChipLogValueMEI(path.mClusterId),
                  ChipLogValueMEI(path.mCommandId),
                  path.mEndpointId);
    CodegenDataModelProvider::Instance().Invoke(path, fields, responder);
    if (!responder.Answered()) {
      responder.AddStatus(path, Status::Failure);
    }
    // A passcode session that added a fabric belongs to it from now on (its later requests,
    // CommissioningComplete's fail-safe check among them, are that fabric's).
    FailSafeContext& fail_safe = Server::GetInstance().GetFailSafeContext();
    SecureSession* current = ec->GetSecureSession();
    // Only a PASE session without a fabric takes the fail-safe's fabric, and only once
    // AddNocCommandHasBeenInvoked is set.
    if (current != nullptr && current->type == SecureSession::Type::kPASE &&
        current->fabricIndex == kUndefinedFabricIndex && fail_safe.AddNocCommandHasBeenInvoked()) {
      current->fabricIndex = fail_safe.GetFabricIndex();
      // The new fabric is advertised at once: the commissioner looks for it before CASE.
      DeviceLayer::ChipDeviceEvent event = {};
      event.Type = DeviceLayer::DeviceEventType::kDnssdRestartNeeded;
      (void)DeviceLayer::PlatformMgr().PostEvent(&event);
    }
  }
  return responder.Error();
}

// Copies responses from responses.next into one InvokeResponse until the next one would pass
// kMaxReportPayload; the first response in a message must fit on its own. When some remain, the
// message expects a status response and the block moves into a PendingInvoke for this exchange.
CHIP_ERROR InteractionModelEngine::SendInvokeResponses(Messaging::ExchangeContext* ec,
                                                       ResponseBlock& responses) {
  // As many responses as fit go in this message; the rest follow once it is acknowledged by a
  // status response.
  MessageBuffer buffer;
  VerifyOrReturnError(buffer.data() != nullptr, CHIP_ERROR_NO_MEMORY);
  TLV::TLVWriter writer;
  writer.Init(buffer.data(), MessageBuffer::kSize);
  TLV::TLVType message, array;
  ReturnErrorOnFailure(
      writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, message));
  ReturnErrorOnFailure(writer.PutBoolean(TLV::ContextTag(0), false));
  ReturnErrorOnFailure(writer.StartContainer(TLV::ContextTag(1), TLV::kTLVType_Array, array));
  size_t in_message = 0;
  while (responses.next < responses.count) {
    // Response i spans ends[i-1] to ends[i]: with ends 40 and 65, response 1 is bytes 40 up to 65.
    const size_t start = responses.next == 0 ? 0 : responses.ends[responses.next - 1];
    TLV::TLVReader reader;
    reader.Init(responses.data + start, responses.ends[responses.next] - start);
    ReturnErrorOnFailure(reader.Next());
    const TLV::TLVWriter checkpoint = writer;
    const CHIP_ERROR err = writer.CopyElement(TLV::AnonymousTag(), reader);
    if (err != CHIP_NO_ERROR ||
        writer.GetLengthWritten() > InteractionModelEngine::kMaxReportPayload) {
      writer = checkpoint;
      VerifyOrReturnError(in_message > 0, CHIP_ERROR_BUFFER_TOO_SMALL);
      break;
    }
    in_message++;
    responses.next++;
  }
  const bool more = responses.next < responses.count;
  ReturnErrorOnFailure(writer.EndContainer(array));
  if (more) {
    ReturnErrorOnFailure(writer.PutBoolean(TLV::ContextTag(2), true));
  }
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(kRevisionTag), kInteractionModelRevision));
  ReturnErrorOnFailure(writer.EndContainer(message));
  if (!more) {
    return ec->SendMessage(Protocols::InteractionModel::Id,
                           MsgType::kInvokeResponse,
                           buffer.data(),
                           writer.GetLengthWritten());
  }
  // The rest waits for the status response on this exchange.
  PendingInvoke* pending = nullptr;
  // Continues with this exchange's entry, or takes a free one; with none free it fails before
  // anything is sent.
  for (PendingInvoke& candidate : mPendingInvokes) {
    if (candidate.exchange == nullptr || candidate.exchange == ec) {
      pending = &candidate;
      break;
    }
  }
  VerifyOrReturnError(pending != nullptr, CHIP_ERROR_NO_MEMORY);
  ec->SetResponseTimeout(System::Clock::Timeout(30000));
  ReturnErrorOnFailure(ec->SendMessage(Protocols::InteractionModel::Id,
                                       MsgType::kInvokeResponse,
                                       buffer.data(),
                                       writer.GetLengthWritten(),
                                       Messaging::SendFlags::kExpectResponse));
  pending->exchange = ec;
  // On later batches `responses` already is the pending entry's block, and Take from itself would
  // free it.
  if (&pending->responses != &responses) {
    pending->responses.Take(responses);
  }
  return CHIP_NO_ERROR;
}

}  // namespace app
}  // namespace chip

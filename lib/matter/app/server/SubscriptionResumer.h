/// Takes the subscriptions recorded before a restart up again (SubscriptionResumptionStorage):
/// once the network is up (an IPv6 address on the interface), for each record in turn, the
/// subscriber is looked for by operational DNS-SD (Dnssd::Resolver): "Subscriber node 0x... found
/// by DNS-SD at [addr]:port", or, when no answer comes in time, "Subscriber node 0x... not found by
/// DNS-SD; trying its last address [addr]:port" (where its last session came from, kept with the
/// record). Then CASE to it as initiator (CASEClient, which checks the node's certificate), then
/// the priming reports with the record's subscription id, paths and intervals
/// (InteractionModelEngine::ResumeSubscription). Accepted: "Subscription 0x... resumed with node
/// 0x... on fabric F" and the subscription runs on as any other.
///
/// Failures (no CASE, the priming reports unanswered) are retried after 2, 4 and 8 s; after
/// kMaxAttempts the record is dropped with "Subscription 0x... not resumed with node 0x... on
/// fabric F: <error>; its record is dropped". A subscriber that refuses the priming reports (it
/// no longer knows the subscription) has its record dropped at once. One record at a time. On
/// the Matter thread, with the stack lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/app/InteractionModelEngine.h"
#include "matter/app/SubscriptionResumptionStorage.h"
#include "matter/credentials/FabricTable.h"
#include "matter/dnssd/Resolver.h"
#include "matter/inet/IPAddress.h"
#include "matter/protocols/secure_channel/CASEClient.h"
#include "matter/system/SystemClock.h"
#include "matter/system/SystemLayer.h"

namespace chip {

class SubscriptionResumer : public CASEClient::Callback, public Dnssd::Resolver::Callback {
 public:
  static constexpr uint8_t kMaxAttempts = 4;
  static constexpr uint32_t kFirstRetryMs = 2000;
  /// How often the network is looked at while it is not up yet.
  static constexpr uint32_t kNetworkPollMs = 1000;

  /// Reads the records and starts taking them up (once the network is there).
  void Start(app::SubscriptionResumptionStorage* storage,
             FabricTable* fabrics,
             CASEClient* client,
             app::InteractionModelEngine* engine);
  void Stop();
  /// The network changed: a record waiting for it is tried now.
  void OnNetworkChanged();
  /// Records still to take up (tests, diagnostics).
  size_t PendingCount() const;

  // Dnssd::Resolver::Callback
  void OnNodeResolved(const Dnssd::ResolvedService& service) override;
  void OnNodeNotResolved(CHIP_ERROR error) override;

  // CASEClient::Callback
  void OnCASEClientEstablished(const SessionHandle& session) override;
  void OnCASEClientFailed(CHIP_ERROR error) override;
  /// How the priming of a resumed subscription went (InteractionModelEngine): CHIP_NO_ERROR once
  /// the subscriber accepted it; `refused` when it answered with an error status (it no longer
  /// knows the subscription); otherwise the reports went unanswered or could not be sent.
  void OnSubscriptionResumed(uint32_t subscription_id, CHIP_ERROR error, bool refused);

 private:
  struct Pending {
    bool waiting = false;  // still to take up
    uint8_t attempts = 0;
    // Which subscription the slot held at the start (the slot may be reused meanwhile).
    FabricIndex fabricIndex = kUndefinedFabricIndex;
    NodeId peerNodeId = kUndefinedNodeId;
    uint32_t subscriptionId = 0;
    System::Clock::Timestamp due{0};
  };

  static void HandleTimer(System::Layer*, void* context);
  void Schedule(uint32_t delay_ms);
  void RunNext();
  // The attempt on the current record ended: done (resumed), dropped, or retried later.
  void AttemptEnded(CHIP_ERROR error, bool drop_now);
  static bool NetworkInterface(Inet::InterfaceId& out);
  // CASE to the current record's subscriber at `address`.
  void Connect(const Inet::IPAddress& address, uint16_t port);

  app::SubscriptionResumptionStorage* mStorage = nullptr;
  FabricTable* mFabrics = nullptr;
  Dnssd::Resolver mResolver;
  Inet::InterfaceId mInterface;  // where the current attempt goes
  CASEClient* mClient = nullptr;
  app::InteractionModelEngine* mEngine = nullptr;
  bool mRunning = false;
  Pending mPending[app::SubscriptionResumptionStorage::kMaxEntries];
  // The record being taken up (its slot; kNone: none), read again for each attempt.
  static constexpr size_t kNone = app::SubscriptionResumptionStorage::kMaxEntries;
  size_t mCurrent = kNone;
  app::SubscriptionResumptionStorage::Entry* mEntry = nullptr;  // on the heap while under way
};

}  // namespace chip

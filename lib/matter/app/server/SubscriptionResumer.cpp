/*
 * Resumes stored subscriptions one record at a time, driven by a single system timer. Start copies
 * each stored record's identity into mPending and schedules RunNext. RunNext picks the earliest
 * due record and waits for a usable IPv6 interface and an idle CASE client. It then rereads the
 * record into the heap-held mEntry and starts operational DNS-SD. Either resolver callback leads
 * to Connect, which starts CASE; a session goes to the interaction model engine, whose answer
 * comes back through OnSubscriptionResumed. Every outcome ends in AttemptEnded, which clears,
 * drops or reschedules the slot, frees mEntry, resets mCurrent and schedules the next run.
 */
#include "matter/app/server/SubscriptionResumer.h"

#include <string.h>

#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "matter/core/CHIPMem.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/platform/PlatformManager.h"

namespace chip {

namespace {

// Monotonic, so due times do not move when the wall clock is changed.
System::Clock::Timestamp Now() { return System::Clock::SystemClock().GetMonotonicTimestamp(); }

}  // namespace

void SubscriptionResumer::Start(app::SubscriptionResumptionStorage* storage,
                                FabricTable* fabrics,
                                CASEClient* client,
                                app::InteractionModelEngine* engine) {
  // Stop runs first, so a second Start cancels the timer, the resolution and any CASE attempt of
  // the previous run before the pointers are replaced; when nothing is running, Stop returns at
  // once.
  Stop();
  mStorage = storage;
  mFabrics = fabrics;
  mClient = client;
  mEngine = engine;
  mRunning = true;
  // One scratch entry is used to read every slot and is freed before returning; only the identity
  // fields and a due time are kept for each slot.
  auto* entry = Platform::New<app::SubscriptionResumptionStorage::Entry>();
  if (entry == nullptr) {
    ChipLogError(AppServer, "Subscriptions not resumed: no memory");
    return;
  }
  size_t count = 0;
  for (size_t slot = 0; slot < app::SubscriptionResumptionStorage::kMaxEntries; slot++) {
    Pending& pending = mPending[slot];
    // Each slot is reset first, so a slot that is empty now keeps nothing from an earlier Start.
    pending = Pending();
    if (mStorage->Get(slot, *entry)) {
      pending.waiting = true;
      pending.fabricIndex = entry->fabricIndex;
      pending.peerNodeId = entry->peerNodeId;
      pending.subscriptionId = entry->subscriptionId;
      // All records start due now; RunNext then takes them in slot order, because ties go to the
      // lowest slot.
      pending.due = Now();
      count++;
    }
  }
  Platform::Delete(entry);
  // With no records, no timer is started.
  if (count > 0) {
    Schedule(0);
  }
}

void SubscriptionResumer::Stop() {
  if (!mRunning) {
    return;
  }
  mRunning = false;
  // Cancelling the timer, the resolver and any CASE attempt stops new work from starting;
  // callbacks that still arrive see mRunning false and return.
  DeviceLayer::SystemLayer().CancelTimer(HandleTimer, this);
  mResolver.Cancel();
  // The client is aborted only when an attempt is under way.
  if (mCurrent != kNone && mClient != nullptr) {
    mClient->Abort();
  }
  mCurrent = kNone;
  // Every callback checks mEntry and mRunning before using the record, so freeing it here is what
  // silences late callbacks.
  Platform::Delete(mEntry);
  mEntry = nullptr;
  for (Pending& pending : mPending) {
    pending = Pending();
  }
}

void SubscriptionResumer::OnNetworkChanged() {
  // Schedule replaces a waiting network poll, so the check happens now instead of up to
  // kNetworkPollMs later. A record in backoff is not hurried, because RunNext sees its due time
  // and reschedules it for the rest of the delay.
  if (mRunning && mCurrent == kNone && PendingCount() > 0) {
    Schedule(0);
  }
}

size_t SubscriptionResumer::PendingCount() const {
  size_t count = 0;
  for (const Pending& pending : mPending) {
    count += pending.waiting ? 1 : 0;
  }
  return count;
}

void SubscriptionResumer::HandleTimer(System::Layer*, void* context) {
  static_cast<SubscriptionResumer*>(context)->RunNext();
}

void SubscriptionResumer::Schedule(uint32_t delay_ms) {
  // Cancelling first keeps a single timer: each call replaces the previous deadline instead of
  // adding a second run.
  DeviceLayer::SystemLayer().CancelTimer(HandleTimer, this);
  (void)DeviceLayer::SystemLayer().StartTimer(System::Clock::Timeout(delay_ms), HandleTimer, this);
}

bool SubscriptionResumer::NetworkInterface(Inet::InterfaceId& out) {
  bool up = false;
  // lwIP's interface list and address states are read under the TCP/IP core lock.
  LOCK_TCPIP_CORE();
  // Uses lwIP's default interface, or the first listed one when there is no default. It must be up
  // with link up and hold at least one valid IPv6 address. out is set whenever the interface is
  // up, even with no valid address yet, but callers act only on a true result.
  struct netif* netif = netif_default;
  if (netif == nullptr) {
    netif = netif_list;
  }
  if (netif != nullptr && netif_is_up(netif) && netif_is_link_up(netif)) {
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES && !up; i++) {
      up = ip6_addr_isvalid(netif_ip6_addr_state(netif, i));
    }
    out = Inet::InterfaceId(netif);
  }
  UNLOCK_TCPIP_CORE();
  return up;
}

void SubscriptionResumer::RunNext() {
  // One record at a time: a timer firing during an attempt does nothing, and AttemptEnded
  // schedules the next run.
  if (!mRunning || mCurrent != kNone) {
    return;
  }
  // The next record due (the earliest).
  size_t next = kNone;
  for (size_t slot = 0; slot < app::SubscriptionResumptionStorage::kMaxEntries; slot++) {
    // Strict less-than keeps the lower slot when due times are equal.
    if (mPending[slot].waiting && (next == kNone || mPending[slot].due < mPending[next].due)) {
      next = slot;
    }
  }
  if (next == kNone) {
    return;
  }
  const System::Clock::Timestamp now = Now();
  if (mPending[next].due > now) {
    // Example: with due at 5000 ms and now at 3200 ms, the timer is set for 1800 ms and the choice
    // is made again then.
    Schedule(static_cast<uint32_t>((mPending[next].due - now).count()));
    return;
  }
  Inet::InterfaceId interface;
  // Neither the network nor a busy client gives a callback here; both are polled every
  // kNetworkPollMs, and OnNetworkChanged can bring the next check forward.
  if (!NetworkInterface(interface) || mClient->IsBusy()) {
    Schedule(kNetworkPollMs);
    return;
  }
  Pending& pending = mPending[next];
  // The record is read again from storage at each attempt, so a record deleted or replaced since
  // Start is noticed.
  mEntry = Platform::New<app::SubscriptionResumptionStorage::Entry>();
  if (mEntry == nullptr) {
    Schedule(kNetworkPollMs);
    return;
  }
  if (!mStorage->Get(next, *mEntry) || mEntry->fabricIndex != pending.fabricIndex ||
      mEntry->peerNodeId != pending.peerNodeId ||
      mEntry->subscriptionId != pending.subscriptionId) {
    // The record went (the subscription ended, its fabric was removed) or gave way to another.
    pending = Pending();
    Platform::Delete(mEntry);
    mEntry = nullptr;
    // Moves on to the next record without using up an attempt.
    Schedule(0);
    return;
  }
  mCurrent = next;
  mInterface = interface;
  // Counted before resolving, so every path into AttemptEnded uses up an attempt, including the
  // unknown-fabric case below.
  pending.attempts++;
  const FabricInfo* fabric = mFabrics->FindFabricWithIndex(mEntry->fabricIndex);
  // The record's fabric is no longer in the table: the record is dropped at once, without retries.
  if (fabric == nullptr) {
    AttemptEnded(CHIP_ERROR_INVALID_FABRIC_INDEX, true);
    return;
  }
  const CHIP_ERROR err =
      mResolver.ResolveOperational(fabric->GetCompressedFabricId(), mEntry->peerNodeId, this);
  // A resolve that cannot start falls back to the last known address, just as an unanswered one
  // does.
  if (err != CHIP_NO_ERROR) {
    OnNodeNotResolved(err);
  }
}

void SubscriptionResumer::OnNodeResolved(const Dnssd::ResolvedService& service) {
  // Ignored after Stop or once the attempt has ended and mEntry is freed.
  if (!mRunning || mEntry == nullptr) {
    return;
  }
  char text[48];
  ChipLogProgress(AppServer,
                  "Subscriber node " ChipLogFormatX64 " found by DNS-SD at [%s]:%u",
                  ChipLogValueX64(mEntry->peerNodeId),
                  service.address.ToString(text, sizeof(text)),
                  service.port);
  Connect(service.address, service.port);
}

void SubscriptionResumer::OnNodeNotResolved(CHIP_ERROR error) {
  if (!mRunning || mEntry == nullptr) {
    return;
  }
  // Builds the address from the bytes and port stored with the record.
  const Inet::IPAddress address = Inet::IPAddress::FromBytes(mEntry->peerAddress);
  char text[48];
  ChipLogProgress(AppServer,
                  "Subscriber node " ChipLogFormatX64
                  " not found by DNS-SD; trying its last address [%s]:%u (%s)",
                  ChipLogValueX64(mEntry->peerNodeId),
                  address.ToString(text, sizeof(text)),
                  mEntry->peerPort,
                  error.AsString());
  Connect(address, mEntry->peerPort);
}

void SubscriptionResumer::Connect(const Inet::IPAddress& ip, uint16_t port) {
  Transport::PeerAddress address;
  address.ip = ip;
  address.port = port;
  // Uses the interface RunNext found for this attempt.
  address.interface = mInterface;
  char text[48];
  ChipLogProgress(AppServer,
                  "Resuming subscription 0x%08lX with node " ChipLogFormatX64
                  " on fabric %u at [%s]:%u (attempt %u of %u)",
                  static_cast<unsigned long>(mEntry->subscriptionId),
                  ChipLogValueX64(mEntry->peerNodeId),
                  mEntry->fabricIndex,
                  address.ip.ToString(text, sizeof(text)),
                  address.port,
                  mPending[mCurrent].attempts,
                  kMaxAttempts);
  const CHIP_ERROR err = mClient->Establish(mEntry->fabricIndex, mEntry->peerNodeId, address, this);
  if (err != CHIP_NO_ERROR) {
    // These two errors drop the record at once; any other error that keeps CASE from starting
    // counts as a failed attempt and is retried.
    AttemptEnded(err, err == CHIP_ERROR_INVALID_FABRIC_INDEX || err == CHIP_ERROR_INVALID_ARGUMENT);
  }
}

void SubscriptionResumer::OnCASEClientEstablished(const SessionHandle& session) {
  if (!mRunning || mEntry == nullptr) {
    return;
  }
  // Only a failure to start is handled here; the outcome of the priming arrives later through
  // OnSubscriptionResumed.
  const CHIP_ERROR err = mEngine->ResumeSubscription(session,
                                                     mEntry->subscriptionId,
                                                     mEntry->minInterval,
                                                     mEntry->maxInterval,
                                                     mEntry->fabricFiltered,
                                                     mEntry->paths,
                                                     mEntry->pathCount,
                                                     mEntry->eventPaths,
                                                     mEntry->eventPathCount,
                                                     this);
  if (err != CHIP_NO_ERROR) {
    AttemptEnded(err, false);
  }
}

void SubscriptionResumer::OnCASEClientFailed(CHIP_ERROR error) {
  if (mRunning && mEntry != nullptr) {
    AttemptEnded(error, false);
  }
}

void SubscriptionResumer::OnSubscriptionResumed(uint32_t subscription_id,
                                                CHIP_ERROR error,
                                                bool refused) {
  // Answers for other subscription ids are ignored, so only the current record's priming ends the
  // attempt.
  if (!mRunning || mEntry == nullptr || subscription_id != mEntry->subscriptionId) {
    return;
  }
  // A refusal drops the record at once; any other error is retried until kMaxAttempts.
  AttemptEnded(error, refused);
}

void SubscriptionResumer::AttemptEnded(CHIP_ERROR error, bool drop_now) {
  // Reached only with mCurrent naming a valid slot and mEntry held, because each caller sets or
  // checks both first.
  Pending& pending = mPending[mCurrent];
  if (error == CHIP_NO_ERROR) {
    // Resumed: the slot is cleared and the stored record is left in place.
    pending = Pending();
  } else if (drop_now || pending.attempts >= kMaxAttempts) {
    ChipLogError(AppServer,
                 "Subscription 0x%08lX not resumed with node " ChipLogFormatX64
                 " on fabric %u: %s; its record is dropped",
                 static_cast<unsigned long>(mEntry->subscriptionId),
                 ChipLogValueX64(mEntry->peerNodeId),
                 mEntry->fabricIndex,
                 error.AsString());
    const CHIP_ERROR err =
        mStorage->Delete(mEntry->fabricIndex, mEntry->peerNodeId, mEntry->subscriptionId);
    if (err != CHIP_NO_ERROR) {
      ChipLogError(AppServer, "Subscription record not removed: %s", err.AsString());
    }
    // The slot is cleared even when the deletion failed, so the record is not tried again in this
    // run.
    pending = Pending();
  } else {
    // The backoff doubles from kFirstRetryMs: after attempt 1 the delay is 2000 ms, after attempt
    // 2 it is 4000 ms, after attempt 3 it is 8000 ms. Attempt 4 reaches kMaxAttempts and drops the
    // record instead.
    const uint32_t delay = kFirstRetryMs << (pending.attempts - 1);
    ChipLogProgress(AppServer,
                    "Subscription 0x%08lX: resumption attempt %u failed (%s), next in %lu ms",
                    static_cast<unsigned long>(mEntry->subscriptionId),
                    pending.attempts,
                    error.AsString(),
                    static_cast<unsigned long>(delay));
    // Only due moves; until then, RunNext may take other records that fall due sooner.
    pending.due = Now() + System::Clock::Milliseconds64(delay);
  }
  mCurrent = kNone;
  Platform::Delete(mEntry);
  mEntry = nullptr;
  // Later, not from inside the callback of the attempt that just ended.
  Schedule(0);
}

}  // namespace chip

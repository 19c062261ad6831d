/*
 * Keeps the node's recent events in a fixed ring of kMaxEvents records and numbers them in
 * increasing order across restarts. Init clears the ring and loads the persisted reservation.
 * Commit takes a record, such as NewRecord's scratch record, stamps its number, time, path,
 * priority and fabric, stores a copy and tells the listener. Numbers are persisted in blocks:
 * storage is written only when the next number reaches the reserved bound, so after a restart
 * numbering resumes at that bound and may skip numbers the old block never used.
 */
#include "matter/app/EventLogging.h"

#include "matter/core/BufferReader.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/system/SystemClock.h"

namespace chip {
namespace app {

namespace {
constexpr char kEventNumberKey[] = "g/evn";
}  // namespace

EventManagement& EventManagement::Instance() {
  static EventManagement instance;
  return instance;
}

void EventManagement::Init(PersistentStorageDelegate* storage) {
  // A start of the node: the log begins empty (its numbers below the new ones).
  Clear();
  mStorage = storage;
  mNextNumber = 0;
  mReservedUpTo = 0;
  if (mStorage != nullptr) {
    uint8_t value[8];
    uint16_t size = sizeof(value);
    // A stored value of any other size is ignored, and numbering starts at 0.
    if (mStorage->SyncGetKeyValue(kEventNumberKey, value, size) == CHIP_NO_ERROR &&
        size == sizeof(value)) {
      // Everything below the last reservation may have been used before the restart.
      mNextNumber = Encoding::GetLE64(value);
      mReservedUpTo = mNextNumber;
    }
  }
  ChipLogProgress(
      EventLogging, "Event numbers start at " ChipLogFormatX64, ChipLogValueX64(mNextNumber));
}

void EventManagement::Clear() {
  for (EventRecord& record : mRecords) {
    record = EventRecord();
  }
  mFirst = 0;
  mCount = 0;
}

CHIP_ERROR EventManagement::Reserve() {
  // Storage is written once per block: from next 0 and bound 0, the bound becomes
  // kEventNumberBlock, and the following kEventNumberBlock commits return here early.
  if (mNextNumber < mReservedUpTo) {
    return CHIP_NO_ERROR;
  }
  const EventNumber reserved = mNextNumber + kEventNumberBlock;
  if (mStorage != nullptr) {
    uint8_t value[8];
    Encoding::PutLE64(value, reserved);
    // On a storage failure the bound stays put, so the next Commit tries again and no number is
    // handed out beyond what is persisted.
    ReturnErrorOnFailure(mStorage->SyncSetKeyValue(kEventNumberKey, value, sizeof(value)));
  }
  mReservedUpTo = reserved;
  return CHIP_NO_ERROR;
}

EventRecord& EventManagement::NewRecord() {
  mScratch = EventRecord();
  return mScratch;
}

CHIP_ERROR EventManagement::Discard(const ConcreteEventPath& path, CHIP_ERROR err) {
  ChipLogError(EventLogging,
               "Event " ChipLogFormatMEI "/" ChipLogFormatMEI " not recorded: %s",
               ChipLogValueMEI(path.mClusterId),
               ChipLogValueMEI(path.mEventId),
               err.AsString());
  return err;
}

CHIP_ERROR EventManagement::Commit(EventRecord& record,
                                   const ConcreteEventPath& path,
                                   PriorityLevel priority,
                                   FabricIndex fabric_index,
                                   EventNumber& number) {
  const CHIP_ERROR reserved = Reserve();
  // A failed reservation drops the event before a number is consumed.
  if (reserved != CHIP_NO_ERROR) {
    return Discard(path, reserved);
  }
  record.number = mNextNumber++;
  record.systemTimeMs = System::Clock::SystemClock().GetMonotonicTimestamp().count();
  record.path = path;
  record.priority = priority;
  record.fabricIndex = fabric_index;
  if (mCount == kMaxEvents) {
    // The oldest event of the lowest priority held goes; the rest keep their order.
    size_t victim = 0;
    for (size_t i = 1; i < mCount; i++) {
      if (mRecords[(mFirst + i) % kMaxEvents].priority <
          mRecords[(mFirst + victim) % kMaxEvents].priority) {
        victim = i;
      }
    }
    for (size_t i = victim; i > 0; i--) {
      mRecords[(mFirst + i) % kMaxEvents] = mRecords[(mFirst + i - 1) % kMaxEvents];
    }
    mFirst = (mFirst + 1) % kMaxEvents;
    mCount--;
  }
  EventRecord& slot = mRecords[(mFirst + mCount) % kMaxEvents];
  slot = record;
  mCount++;
  number = slot.number;
  ChipLogProgress(EventLogging,
                  "Event " ChipLogFormatX64 ": " ChipLogFormatMEI "/" ChipLogFormatMEI
                  " on endpoint %u",
                  ChipLogValueX64(slot.number),
                  ChipLogValueMEI(path.mClusterId),
                  ChipLogValueMEI(path.mEventId),
                  path.mEndpointId);
  // The listener sees the stored copy, after the count and number are set.
  if (mListener != nullptr) {
    mListener->OnEventLogged(slot);
  }
  return CHIP_NO_ERROR;
}

}  // namespace app
}  // namespace chip

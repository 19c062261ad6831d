/// The node's event log (EventManagement and LogEvent, as the Matter SDK name them): cluster
/// servers record events here; the interaction model reads them out by event number.
///
/// - Every event gets the next event number. Numbers never go back across restarts: the log
///   reserves blocks of kEventNumberBlock numbers ahead in persistent storage ("g/evn") and a
///   restart starts after the last reserved block. The events themselves are kept in RAM (as in
///   the Matter SDK's default log) and are lost with a restart.
/// - kMaxEvents records with up to kMaxEventData bytes of fields each (a TLV structure). When the
///   log is full, the oldest event of the lowest priority held makes room. Fields that do not fit
///   a record are refused (CHIP_ERROR_BUFFER_TOO_SMALL) and logged.
/// - Each record carries its path, priority, the milliseconds since boot and, for fabric-scoped
///   events, the fabric it belongs to (0 otherwise); readers see only their fabric's.
/// - The listener (the interaction model) hears of each new event.
/// On the Matter thread, with the stack lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/app/ConcreteAttributePath.h"
#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/PersistentStorageDelegate.h"
#include "matter/tlv/TLV.h"

namespace chip {
namespace app {

using EventNumber = uint64_t;

enum class PriorityLevel : uint8_t { Debug = 0, Info = 1, Critical = 2 };

struct EventRecord {
  EventNumber number = 0;
  uint64_t systemTimeMs = 0;
  ConcreteEventPath path;
  PriorityLevel priority = PriorityLevel::Info;
  FabricIndex fabricIndex = kUndefinedFabricIndex;  // 0: not fabric-scoped
  uint8_t length = 0;
  uint8_t data[96] = {};
};

class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void OnEventLogged(const EventRecord& record) = 0;
};

class EventManagement {
 public:
  static constexpr size_t kMaxEvents = 16;
  static constexpr size_t kMaxEventData = sizeof(EventRecord::data);
  static constexpr EventNumber kEventNumberBlock = 0x10000;

  static EventManagement& Instance();

  /// Empties the log and loads the event number reservation (storage may be null: numbers start
  /// at 0 each boot).
  void Init(PersistentStorageDelegate* storage);
  void SetListener(EventListener* listener) { mListener = listener; }

  /// Records an event whose fields `encode(writer, tag)` writes as one TLV structure; its number
  /// in `number`.
  template <typename Encode>
  CHIP_ERROR LogEvent(const ConcreteEventPath& path,
                      PriorityLevel priority,
                      FabricIndex fabric_index,
                      Encode encode,
                      EventNumber& number) {
    EventRecord& record = NewRecord();
    TLV::TLVWriter writer;
    writer.Init(record.data, sizeof(record.data));
    CHIP_ERROR err = encode(writer, TLV::AnonymousTag());
    if (err == CHIP_NO_ERROR) {
      err = writer.Finalize();
    }
    if (err != CHIP_NO_ERROR) {
      return Discard(path, err);
    }
    record.length = static_cast<uint8_t>(writer.GetLengthWritten());
    return Commit(record, path, priority, fabric_index, number);
  }

  /// Calls `f(record)` for each event numbered `from` or later, oldest first, until f returns
  /// false.
  template <typename F>
  void ForEachFrom(EventNumber from, F f) const {
    // Records are kept in number order from mFirst.
    for (size_t i = 0; i < mCount; i++) {
      const EventRecord& record = mRecords[(mFirst + i) % kMaxEvents];
      if (record.number >= from && !f(record)) {
        return;
      }
    }
  }
  /// The number the next event will get.
  EventNumber NextEventNumber() const { return mNextNumber; }
  size_t Count() const { return mCount; }
  /// Forgets every event (tests).
  void Clear();

 private:
  EventRecord& NewRecord();
  CHIP_ERROR Discard(const ConcreteEventPath& path, CHIP_ERROR err);
  CHIP_ERROR Commit(EventRecord& record,
                    const ConcreteEventPath& path,
                    PriorityLevel priority,
                    FabricIndex fabric_index,
                    EventNumber& number);
  CHIP_ERROR Reserve();

  PersistentStorageDelegate* mStorage = nullptr;
  EventListener* mListener = nullptr;
  EventRecord mRecords[kMaxEvents];
  EventRecord mScratch;
  size_t mFirst = 0;
  size_t mCount = 0;
  EventNumber mNextNumber = 0;
  EventNumber mReservedUpTo = 0;
};

}  // namespace app
}  // namespace chip

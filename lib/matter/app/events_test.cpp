// The event log: numbers that never go back across a restart, the eviction order when full,
// reading from a number on, and fields that do not fit. The log reaches a controller through the
// interaction model in the network e2e test.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "matter/app/EventLogging.h"
#include "matter/core/CodeUtils.h"
#include "matter/testing/matter_test_util.h"

namespace {

using chip::app::EventManagement;
using chip::app::EventNumber;
using chip::app::EventRecord;
using chip::app::PriorityLevel;

class MemoryStorage : public chip::PersistentStorageDelegate {
 public:
  CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override {
    auto it = values.find(key);
    if (it == values.end()) {
      return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
    if (it->second.size() > size) {
      return CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, it->second.data(), it->second.size());
    size = static_cast<uint16_t>(it->second.size());
    return CHIP_NO_ERROR;
  }
  CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(value);
    values[key] = std::vector<uint8_t>(bytes, bytes + size);
    return CHIP_NO_ERROR;
  }
  CHIP_ERROR SyncDeleteKeyValue(const char* key) override {
    return values.erase(key) ? CHIP_NO_ERROR : CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
  }
  std::map<std::string, std::vector<uint8_t>> values;
};

// Logs an event of cluster 0x28 with `size` bytes of octet string as field 0.
CHIP_ERROR Log(chip::EventId event, PriorityLevel priority, size_t size, EventNumber& number) {
  static const uint8_t kFill[256] = {};
  return EventManagement::Instance().LogEvent(
      chip::app::ConcreteEventPath(0, 0x28, event),
      priority,
      chip::kUndefinedFabricIndex,
      [size](chip::TLV::TLVWriter& writer, chip::TLV::Tag tag) {
        chip::TLV::TLVType outer;
        ReturnErrorOnFailure(writer.StartContainer(tag, chip::TLV::kTLVType_Structure, outer));
        ReturnErrorOnFailure(writer.Put(chip::TLV::ContextTag(0), chip::ByteSpan(kFill, size)));
        return writer.EndContainer(outer);
      },
      number);
}

std::vector<chip::EventId> EventsFrom(EventNumber from) {
  std::vector<chip::EventId> ids;
  EventManagement::Instance().ForEachFrom(from, [&](const EventRecord& record) {
    ids.push_back(record.path.mEventId);
    return true;
  });
  return ids;
}

TEST(EventLog, NumbersNeverGoBackAcrossARestart) {
  qoro_test_run([] {
    MemoryStorage storage;
    EventManagement& log = EventManagement::Instance();
    log.Clear();
    log.Init(&storage);
    EventNumber first = 1, second = 0;
    ASSERT_EQ(Log(1, PriorityLevel::Info, 4, first), CHIP_NO_ERROR);
    ASSERT_EQ(Log(2, PriorityLevel::Info, 4, second), CHIP_NO_ERROR);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 1u);
    // A restart: the events are gone, numbering goes on after the reserved block.
    log.Clear();
    log.Init(&storage);
    EventNumber after = 0;
    ASSERT_EQ(Log(3, PriorityLevel::Info, 4, after), CHIP_NO_ERROR);
    EXPECT_EQ(after, EventManagement::kEventNumberBlock);
    EXPECT_EQ(EventsFrom(0), std::vector<chip::EventId>({3}));
    // Running through a block reserves the next one before using it.
    log.Clear();
    log.Init(&storage);
    EXPECT_EQ(log.NextEventNumber(), 2 * EventManagement::kEventNumberBlock);
    log.Clear();
  });
}

TEST(EventLog, FullLogDropsTheOldestOfTheLowestPriority) {
  qoro_test_run([] {
    EventManagement& log = EventManagement::Instance();
    log.Clear();
    log.Init(nullptr);
    EventNumber number = 0;
    // Critical 100, then Info 1..., then Debug 200, filling the log.
    ASSERT_EQ(Log(100, PriorityLevel::Critical, 4, number), CHIP_NO_ERROR);
    ASSERT_EQ(Log(200, PriorityLevel::Debug, 4, number), CHIP_NO_ERROR);
    for (chip::EventId i = 1; log.Count() < EventManagement::kMaxEvents; i++) {
      ASSERT_EQ(Log(i, PriorityLevel::Info, 4, number), CHIP_NO_ERROR);
    }
    // The debug event goes first, then the oldest informational ones; the critical one stays.
    ASSERT_EQ(Log(300, PriorityLevel::Info, 4, number), CHIP_NO_ERROR);
    std::vector<chip::EventId> ids = EventsFrom(0);
    ASSERT_EQ(ids.size(), EventManagement::kMaxEvents);
    EXPECT_EQ(ids.front(), 100u);
    EXPECT_EQ(ids[1], 1u);
    EXPECT_EQ(ids.back(), 300u);
    ASSERT_EQ(Log(301, PriorityLevel::Info, 4, number), CHIP_NO_ERROR);
    ids = EventsFrom(0);
    EXPECT_EQ(ids.front(), 100u);
    EXPECT_EQ(ids[1], 2u);
    // Reading from a number on skips the older ones.
    EXPECT_EQ(EventsFrom(number), std::vector<chip::EventId>({301}));
    EXPECT_TRUE(EventsFrom(number + 1).empty());
    // Fields that do not fit a record are refused; nothing is recorded.
    const EventNumber next = log.NextEventNumber();
    EXPECT_EQ(Log(400, PriorityLevel::Critical, EventManagement::kMaxEventData, number),
              CHIP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(log.NextEventNumber(), next);
    EXPECT_EQ(EventsFrom(0).back(), 301u);
    log.Clear();
  });
}

}  // namespace

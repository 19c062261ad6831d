// The subscription records kept for resumption after a restart: what goes in comes back, one
// record per subscription, the oldest makes room, a removed fabric's records go, and damaged
// records are dropped instead of trusted.
#include <gtest/gtest.h>
#include <string.h>

#include "matter/app/SubscriptionResumptionStorage.h"
#include "matter/testing/matter_test_util.h"

namespace {

using chip::app::SubscriptionResumptionStorage;
using Entry = SubscriptionResumptionStorage::Entry;

// Sets every field, including a wildcard path (cluster only) and an urgent event path, and a peer
// address with its first and last bytes nonzero, so each field can be compared after reading back.
Entry MakeEntry(chip::FabricIndex fabric, chip::NodeId node, uint32_t subscription_id) {
  Entry entry;
  entry.fabricIndex = fabric;
  entry.peerNodeId = node;
  entry.subscriptionId = subscription_id;
  entry.minInterval = 1;
  entry.maxInterval = 60;
  entry.fabricFiltered = false;
  memset(entry.peerAddress, 0, sizeof(entry.peerAddress));
  entry.peerAddress[0] = 0xFD;
  entry.peerAddress[15] = 0x02;
  entry.peerPort = 5541;
  entry.pathCount = 2;
  entry.paths[0].hasEndpoint = true;
  entry.paths[0].endpoint = 1;
  entry.paths[0].hasCluster = true;
  entry.paths[0].cluster = 0x0006;
  entry.paths[0].hasAttribute = true;
  entry.paths[0].attribute = 0;
  entry.paths[1].hasCluster = true;  // every endpoint's Basic Information
  entry.paths[1].cluster = 0x0028;
  entry.eventPathCount = 1;
  entry.eventPaths[0].hasEndpoint = true;
  entry.eventPaths[0].endpoint = 0;
  entry.eventPaths[0].hasCluster = true;
  entry.eventPaths[0].cluster = 0x0028;
  entry.eventPaths[0].isUrgent = true;
  return entry;
}

// The slot holding a subscription, or kMaxEntries.
size_t FindSlot(SubscriptionResumptionStorage& records, uint32_t subscription_id) {
  // Returns the first slot whose subscription id matches; empty or undecodable slots are passed
  // over because Get returns false for them.
  for (size_t slot = 0; slot < SubscriptionResumptionStorage::kMaxEntries; slot++) {
    Entry entry;
    if (records.Get(slot, entry) && entry.subscriptionId == subscription_id) {
      return slot;
    }
  }
  return SubscriptionResumptionStorage::kMaxEntries;
}

TEST(SubscriptionResumption, RecordReadsBackWithItsPathsAndPeer) {
  qoro_test_run([] {
    matter_test::MemoryStorage storage;
    SubscriptionResumptionStorage records;
    records.Init(&storage);
    // A fresh storage holds no records.
    EXPECT_EQ(records.Count(), 0u);
    ASSERT_EQ(records.Save(MakeEntry(1, 0x1122334455667788ull, 0xA1B2C3D4)), CHIP_NO_ERROR);
    // The slot is looked up rather than assumed, so the checks do not depend on which slot Save
    // chose.
    const size_t slot = FindSlot(records, 0xA1B2C3D4);
    ASSERT_LT(slot, SubscriptionResumptionStorage::kMaxEntries);
    Entry read;
    ASSERT_TRUE(records.Get(slot, read));
    EXPECT_EQ(read.fabricIndex, 1);
    EXPECT_EQ(read.peerNodeId, 0x1122334455667788ull);
    EXPECT_EQ(read.minInterval, 1);
    EXPECT_EQ(read.maxInterval, 60);
    EXPECT_FALSE(read.fabricFiltered);
    EXPECT_EQ(read.peerAddress[0], 0xFD);
    EXPECT_EQ(read.peerAddress[15], 0x02);
    EXPECT_EQ(read.peerPort, 5541);
    ASSERT_EQ(read.pathCount, 2u);
    EXPECT_TRUE(read.paths[0].hasEndpoint && read.paths[0].hasAttribute);
    EXPECT_EQ(read.paths[0].endpoint, 1);
    EXPECT_EQ(read.paths[0].cluster, 0x0006u);
    // The second path keeps its wildcards: neither the endpoint flag nor the attribute flag is set
    // after reading back.
    EXPECT_FALSE(read.paths[1].hasEndpoint || read.paths[1].hasAttribute);
    EXPECT_EQ(read.paths[1].cluster, 0x0028u);
    ASSERT_EQ(read.eventPathCount, 1u);
    EXPECT_TRUE(read.eventPaths[0].isUrgent);
    // hasEvent was never set by MakeEntry and stays false through the round trip.
    EXPECT_FALSE(read.eventPaths[0].hasEvent);
    EXPECT_EQ(read.eventPaths[0].cluster, 0x0028u);

    // Saved again (same fabric, peer and id): replaced, not doubled.
    Entry changed = MakeEntry(1, 0x1122334455667788ull, 0xA1B2C3D4);
    changed.maxInterval = 120;
    ASSERT_EQ(records.Save(changed), CHIP_NO_ERROR);
    EXPECT_EQ(records.Count(), 1u);
    ASSERT_TRUE(records.Get(FindSlot(records, 0xA1B2C3D4), read));
    EXPECT_EQ(read.maxInterval, 120);

    // Ended: gone; ending one that is not stored is no error.
    EXPECT_EQ(records.Delete(1, 0x1122334455667788ull, 0xA1B2C3D4), CHIP_NO_ERROR);
    EXPECT_EQ(records.Count(), 0u);
    EXPECT_EQ(records.Delete(1, 0x1122334455667788ull, 0xA1B2C3D4), CHIP_NO_ERROR);
    // Deleting the last record leaves no key behind in storage.
    EXPECT_TRUE(storage.values.empty());
  });
}

TEST(SubscriptionResumption, BoundedOldestMakesRoomAndFabricRemovalForgets) {
  qoro_test_run([] {
    matter_test::MemoryStorage storage;
    SubscriptionResumptionStorage records;
    records.Init(&storage);
    constexpr size_t kMax = SubscriptionResumptionStorage::kMaxEntries;
    // Fills every slot with fabrics alternating: even i goes to fabric 1, odd i to fabric 2, and
    // ids run from 1 to kMax in saving order.
    for (uint32_t i = 0; i < kMax; i++) {
      ASSERT_EQ(records.Save(MakeEntry(static_cast<chip::FabricIndex>(i % 2 + 1), 0x10 + i, i + 1)),
                CHIP_NO_ERROR);
    }
    EXPECT_EQ(records.Count(), kMax);
    // One more: the first saved goes, the rest stay.
    ASSERT_EQ(records.Save(MakeEntry(1, 0x99, 100)), CHIP_NO_ERROR);
    EXPECT_EQ(records.Count(), kMax);
    // Subscription 1, the first one saved, is gone; FindSlot returns kMax when no slot holds the
    // id.
    EXPECT_EQ(FindSlot(records, 1), kMax);
    EXPECT_LT(FindSlot(records, 2), kMax);
    EXPECT_LT(FindSlot(records, 100), kMax);
    // And the next one pushes out the second oldest, not the newest.
    ASSERT_EQ(records.Save(MakeEntry(1, 0x9A, 101)), CHIP_NO_ERROR);
    // Subscription 2 was the second oldest and was on fabric 2.
    EXPECT_EQ(FindSlot(records, 2), kMax);
    EXPECT_LT(FindSlot(records, 100), kMax);
    EXPECT_LT(FindSlot(records, 101), kMax);
    // Fabric 2's records go, fabric 1's stay.
    ASSERT_EQ(records.DeleteAll(2), CHIP_NO_ERROR);
    for (size_t slot = 0; slot < kMax; slot++) {
      Entry entry;
      if (records.Get(slot, entry)) {
        EXPECT_EQ(entry.fabricIndex, 1);
      }
    }
    // Fabric 1 keeps the records saved with even i except subscription 1, plus subscriptions 100
    // and 101; the expected total is four.
    EXPECT_EQ(records.Count(), 4u);
  });
}

TEST(SubscriptionResumption, DamagedRecordsAreDroppedOthersKept) {
  qoro_test_run([] {
    matter_test::MemoryStorage storage;
    SubscriptionResumptionStorage records;
    records.Init(&storage);
    ASSERT_EQ(records.Save(MakeEntry(1, 0x10, 7)), CHIP_NO_ERROR);
    // The record's key is taken from storage rather than spelled out, so each damaged value below
    // goes under that same key.
    ASSERT_EQ(storage.values.size(), 1u);
    const std::string good_key = storage.values.begin()->first;
    const std::vector<uint8_t> good = storage.values.begin()->second;

    struct Damage {
      const char* what;
      std::vector<uint8_t> bytes;
    };
    std::vector<Damage> cases;
    cases.push_back({"empty", {}});
    // Each case changes the intact bytes in one way: a byte removed or added, or one field changed
    // at the offset named beside it.
    cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1)});
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    cases.push_back({"trailing byte", longer});
    std::vector<uint8_t> version = good;
    version[0] = 9;
    cases.push_back({"unknown version", version});
    std::vector<uint8_t> counts = good;
    counts[37] = 200;  // the attribute path count
    cases.push_back({"path count too large", counts});
    std::vector<uint8_t> flags = good;
    flags[43] = 0xF0;  // the first path's flags
    cases.push_back({"unknown path flags", flags});
    std::vector<uint8_t> intervals = good;
    intervals[14] = 0xFF;  // minimum interval above the maximum
    intervals[15] = 0xFF;
    cases.push_back({"floor above ceiling", intervals});

    for (const Damage& damage : cases) {
      SCOPED_TRACE(damage.what);
      // Each case starts from storage that holds only the damaged value.
      storage.values.clear();
      storage.values[good_key] = damage.bytes;
      // After saving another subscription, only that new record is counted and stored; the damaged
      // value under good_key is gone.
      ASSERT_EQ(records.Save(MakeEntry(2, 0x20, 8)), CHIP_NO_ERROR);
      EXPECT_EQ(records.Count(), 1u);
      EXPECT_EQ(FindSlot(records, 7), SubscriptionResumptionStorage::kMaxEntries);
      EXPECT_LT(FindSlot(records, 8), SubscriptionResumptionStorage::kMaxEntries);
      EXPECT_EQ(storage.values.size(), 1u);
    }
    // An intact record in the same place is read as before.
    storage.values.clear();
    // Restoring the intact bytes shows that the record itself can be read, so each drop above came
    // from the damage alone.
    storage.values[good_key] = good;
    EXPECT_LT(FindSlot(records, 7), SubscriptionResumptionStorage::kMaxEntries);
  });
}

}  // namespace

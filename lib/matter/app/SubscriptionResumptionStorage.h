/// What an established subscription leaves behind so that the device can take it up again after
/// a restart (the subscription-resumption storage): the subscriber (fabric index, node id and its
/// last known address and port), the subscription id, the negotiated intervals, the fabric-filtered
/// flag and the attribute and event paths.
///
/// One record per subscription, each in a value of its own ("g/sr/0" to "g/sr/5", one slot per
/// subscription the engine can hold). Saving a subscription already stored (same fabric, peer and
/// id) replaces its record; with every slot taken the oldest record makes room. A record that
/// does not parse is dropped with a log line. On the Matter thread, with the stack lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/app/InteractionModelEngine.h"
#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/PersistentStorageDelegate.h"

namespace chip {
namespace app {

class SubscriptionResumptionStorage {
 public:
  static constexpr size_t kMaxEntries = InteractionModelEngine::kMaxReadHandlers;

  struct Entry {
    FabricIndex fabricIndex = kUndefinedFabricIndex;
    NodeId peerNodeId = kUndefinedNodeId;
    uint32_t subscriptionId = 0;
    uint16_t minInterval = 0;
    uint16_t maxInterval = 0;
    bool fabricFiltered = true;
    uint8_t peerAddress[16] = {};
    uint16_t peerPort = 0;
    AttributePathParams paths[InteractionModelEngine::kMaxPathsPerRead];
    size_t pathCount = 0;
    EventPathParams eventPaths[InteractionModelEngine::kMaxEventPathsPerRead];
    size_t eventPathCount = 0;
  };

  void Init(PersistentStorageDelegate* storage) { mStorage = storage; }

  /// Stores `entry` (replacing the record of the same subscription, else in a free slot, else
  /// over the oldest record).
  CHIP_ERROR Save(const Entry& entry);
  /// Forgets one subscription's record (none stored: no error).
  CHIP_ERROR Delete(FabricIndex fabric_index, NodeId peer_node_id, uint32_t subscription_id);
  /// Forgets every record of a fabric.
  CHIP_ERROR DeleteAll(FabricIndex fabric_index);
  /// The record in `slot` (0 to kMaxEntries - 1); false when the slot is empty or its record is
  /// damaged (then it is dropped).
  bool Get(size_t slot, Entry& out);
  /// The number of readable records.
  size_t Count();

 private:
  static constexpr size_t kPathSize = 1 + 2 + 4 + 4;
  static constexpr size_t kHeaderSize = 1 + 1 + 8 + 4 + 2 + 2 + 1 + 16 + 2 + 1 + 1 + 4;
  static constexpr size_t kMaxRecordSize =
      kHeaderSize + kPathSize * (InteractionModelEngine::kMaxPathsPerRead +
                                 InteractionModelEngine::kMaxEventPathsPerRead);

  // Room for one record and its encoding, on the heap (the Matter thread's stack is small).
  struct Scratch {
    Entry entry;
    uint8_t record[kMaxRecordSize];
  };

  static void SlotKey(size_t slot, char (&key)[8]);
  static size_t Encode(const Entry& entry, uint32_t sequence, uint8_t* out);
  static bool Decode(const uint8_t* in, size_t size, Entry& out, uint32_t& sequence);
  // Reads a slot into `scratch.entry`: false when it is empty or damaged (then dropped).
  bool Load(size_t slot, Scratch& scratch, uint32_t& sequence);
  // Deletes the records `match` picks.
  template <typename Match>
  CHIP_ERROR DeleteWhere(Match match);

  PersistentStorageDelegate* mStorage = nullptr;
};

}  // namespace app
}  // namespace chip

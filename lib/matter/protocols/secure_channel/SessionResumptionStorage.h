/// What a certificate session leaves behind so that the peer can resume it later without
/// certificates or signatures (the session-resumption storage, as the Matter SDK names it).
///
/// One record per peer (fabric index and node id): the last resumption id given to it, the ECDH
/// secret of the session it resumes, and the CASE authenticated tags it proved. The records live
/// in one value of the stack's persistent storage ("g/cr"), the most recently used last; when the
/// table is full the least recently used record makes room. A value that does not parse is
/// dropped as a whole (the peers then establish full sessions again). The secret is kept like the
/// fabric's operational key, in the same storage. On the Matter thread, with the stack lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/access/Privilege.h"
#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/PersistentStorageDelegate.h"
#include "matter/core/Span.h"

namespace chip {

class SessionResumptionStorage {
 public:
  static constexpr size_t kResumptionIdSize = 16;
  static constexpr size_t kSharedSecretSize = 32;
  static constexpr size_t kMaxEntries = 8;
  static constexpr char kKey[] = "g/cr";

  struct Entry {
    FabricIndex fabricIndex = kUndefinedFabricIndex;
    NodeId peerNodeId = kUndefinedNodeId;
    uint8_t resumptionId[kResumptionIdSize] = {};
    uint8_t sharedSecret[kSharedSecretSize] = {};
    CASEAuthTag peerCATs[Access::kMaxSubjectCATs] = {};
  };

  void Init(PersistentStorageDelegate* storage) { mStorage = storage; }

  /// The record holding `resumption_id`; none: CHIP_ERROR_KEY_NOT_FOUND.
  CHIP_ERROR FindByResumptionId(ByteSpan resumption_id, Entry& out);
  /// Stores `entry` as its peer's record (replacing the peer's previous one).
  CHIP_ERROR Save(const Entry& entry);
  /// Forgets every record of a fabric.
  CHIP_ERROR DeleteAll(FabricIndex fabric_index);
  /// The number of records stored (0 when the value is absent or damaged).
  size_t Count();

 private:
  static constexpr size_t kEntrySize =
      1 + 8 + kResumptionIdSize + kSharedSecretSize + 4 * Access::kMaxSubjectCATs;
  static constexpr size_t kValueSize = 1 + kMaxEntries * kEntrySize;

  // Loads the table into `buffer`; the number of records, 0 when absent or damaged.
  size_t Load(uint8_t (&buffer)[kValueSize]);
  CHIP_ERROR Store(uint8_t (&buffer)[kValueSize], size_t count);
  static void EncodeEntry(const Entry& entry, uint8_t* out);
  static void DecodeEntry(const uint8_t* in, Entry& out);

  PersistentStorageDelegate* mStorage = nullptr;
};

}  // namespace chip

/*
 * Keeps up to kMaxEntries subscription records in persistent storage, one key-value entry per
 * slot, each in a fixed little-endian binary layout. Encode and Decode convert between Entry and
 * that layout, and Decode accepts only a record laid out exactly as Encode writes it. Load reads
 * and decodes one slot, and it deletes the stored value when it cannot be read or parsed. Save,
 * DeleteWhere and Count all scan every slot through Load, so each scan also clears damaged
 * records. Every record carries a sequence number one above the highest stored, which is how Save
 * finds the oldest record to overwrite. Init must supply the storage delegate first: without it
 * Save fails with an incorrect-state error and the other calls find nothing.
 */
#include "matter/app/SubscriptionResumptionStorage.h"

#include <stdio.h>
#include <string.h>

#include "matter/core/BufferReader.h"
#include "matter/core/CHIPMem.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"

namespace chip {
namespace app {

namespace {

// First byte of every record; Decode rejects a record that starts with any other value.
constexpr uint8_t kVersion = 1;
// Bits of a path's first byte: each has-flag says whether the matching field holds a value, and
// kUrgent is accepted only on event paths.
constexpr uint8_t kHasEndpoint = 0x01;
constexpr uint8_t kHasCluster = 0x02;
constexpr uint8_t kHasLeaf = 0x04;  // the attribute, or the event
constexpr uint8_t kUrgent = 0x08;
// Decode rejects a path whose flag byte sets any bit outside this mask.
constexpr uint8_t kKnownFlags = kHasEndpoint | kHasCluster | kHasLeaf | kUrgent;

// Writes one kPathSize (11-byte) path: the flags, a 2-byte endpoint, a 4-byte cluster and a 4-byte
// leaf id. It writes all three values even when the flags mark them absent, and it returns the
// byte just past the path so that calls can chain.
uint8_t* PutPath(
    uint8_t* out, uint8_t flags, EndpointId endpoint, uint32_t cluster, uint32_t leaf) {
  out[0] = flags;
  Encoding::PutLE16(out + 1, endpoint);
  Encoding::PutLE32(out + 3, cluster);
  Encoding::PutLE32(out + 7, leaf);
  return out + 11;
}

}  // namespace

void SubscriptionResumptionStorage::SlotKey(size_t slot, char (&key)[8]) {
  // Slot 5 gives "g/sr/5", which takes 7 bytes with its terminator; a two-digit slot fills all 8.
  snprintf(key, sizeof(key), "g/sr/%u", static_cast<unsigned>(slot));
}

// `out` must hold kMaxRecordSize bytes. The counts must already be within the engine's limits,
// because each is stored as a single byte (Save checks this). The header is 43 bytes and each path
// adds 11, so two attribute paths and one event path give 43 + 33 = 76 bytes.
size_t SubscriptionResumptionStorage::Encode(const Entry& entry, uint32_t sequence, uint8_t* out) {
  uint8_t* p = out;
  *p++ = kVersion;
  *p++ = entry.fabricIndex;
  Encoding::PutLE64(p, entry.peerNodeId);
  p += 8;
  Encoding::PutLE32(p, entry.subscriptionId);
  p += 4;
  Encoding::PutLE16(p, entry.minInterval);
  p += 2;
  Encoding::PutLE16(p, entry.maxInterval);
  p += 2;
  *p++ = entry.fabricFiltered ? 1 : 0;
  memcpy(p, entry.peerAddress, sizeof(entry.peerAddress));
  p += sizeof(entry.peerAddress);
  Encoding::PutLE16(p, entry.peerPort);
  p += 2;
  *p++ = static_cast<uint8_t>(entry.pathCount);
  *p++ = static_cast<uint8_t>(entry.eventPathCount);
  Encoding::PutLE32(p, sequence);
  p += 4;
  // Attribute paths come before event paths; Decode tells them apart only by position against
  // pathCount.
  for (size_t i = 0; i < entry.pathCount; i++) {
    const AttributePathParams& path = entry.paths[i];
    const uint8_t flags = (path.hasEndpoint ? kHasEndpoint : 0) |
                          (path.hasCluster ? kHasCluster : 0) | (path.hasAttribute ? kHasLeaf : 0);
    p = PutPath(p, flags, path.endpoint, path.cluster, path.attribute);
  }
  for (size_t i = 0; i < entry.eventPathCount; i++) {
    const EventPathParams& path = entry.eventPaths[i];
    const uint8_t flags = (path.hasEndpoint ? kHasEndpoint : 0) |
                          (path.hasCluster ? kHasCluster : 0) | (path.hasEvent ? kHasLeaf : 0) |
                          (path.isUrgent ? kUrgent : 0);
    p = PutPath(p, flags, path.endpoint, path.cluster, path.event);
  }
  return static_cast<size_t>(p - out);
}

// On false, `out` and `sequence` may already be partly written.
bool SubscriptionResumptionStorage::Decode(const uint8_t* in,
                                           size_t size,
                                           Entry& out,
                                           uint32_t& sequence) {
  // The length and version are checked before any other byte is read.
  if (size < kHeaderSize || in[0] != kVersion) {
    return false;
  }
  // The reset leaves default values in every path slot beyond the decoded counts.
  out = Entry();
  const uint8_t* p = in + 1;
  out.fabricIndex = *p++;
  out.peerNodeId = Encoding::GetLE64(p);
  p += 8;
  out.subscriptionId = Encoding::GetLE32(p);
  p += 4;
  out.minInterval = Encoding::GetLE16(p);
  p += 2;
  out.maxInterval = Encoding::GetLE16(p);
  p += 2;
  const uint8_t filtered = *p++;
  memcpy(out.peerAddress, p, sizeof(out.peerAddress));
  p += sizeof(out.peerAddress);
  out.peerPort = Encoding::GetLE16(p);
  p += 2;
  out.pathCount = *p++;
  out.eventPathCount = *p++;
  sequence = Encoding::GetLE32(p);
  p += 4;
  // The size must match exactly, so a truncated record or one with trailing bytes fails. With two
  // attribute paths and one event path only 76 bytes pass. The check also rejects records with
  // zero paths, a filter byte other than 0 or 1, an undefined fabric, port 0, or a minimum
  // interval above the maximum.
  if (filtered > 1 || out.fabricIndex == kUndefinedFabricIndex || out.peerPort == 0 ||
      out.minInterval > out.maxInterval ||
      out.pathCount > InteractionModelEngine::kMaxPathsPerRead ||
      out.eventPathCount > InteractionModelEngine::kMaxEventPathsPerRead ||
      out.pathCount + out.eventPathCount == 0 ||
      size != kHeaderSize + kPathSize * (out.pathCount + out.eventPathCount)) {
    return false;
  }
  out.fabricFiltered = filtered == 1;
  for (size_t i = 0; i < out.pathCount + out.eventPathCount; i++, p += kPathSize) {
    const uint8_t flags = p[0];
    // The urgent bit on an index below pathCount (an attribute path) fails the whole record.
    if ((flags & ~kKnownFlags) != 0 || (i < out.pathCount && (flags & kUrgent) != 0)) {
      return false;
    }
    const EndpointId endpoint = Encoding::GetLE16(p + 1);
    const uint32_t cluster = Encoding::GetLE32(p + 3);
    const uint32_t leaf = Encoding::GetLE32(p + 7);
    if (i < out.pathCount) {
      AttributePathParams& path = out.paths[i];
      path.hasEndpoint = (flags & kHasEndpoint) != 0;
      path.hasCluster = (flags & kHasCluster) != 0;
      path.hasAttribute = (flags & kHasLeaf) != 0;
      path.endpoint = endpoint;
      path.cluster = cluster;
      path.attribute = leaf;
    } else {
      EventPathParams& path = out.eventPaths[i - out.pathCount];
      path.hasEndpoint = (flags & kHasEndpoint) != 0;
      path.hasCluster = (flags & kHasCluster) != 0;
      path.hasEvent = (flags & kHasLeaf) != 0;
      path.isUrgent = (flags & kUrgent) != 0;
      path.endpoint = endpoint;
      path.cluster = cluster;
      path.event = leaf;
    }
  }
  return true;
}

bool SubscriptionResumptionStorage::Load(size_t slot, Scratch& scratch, uint32_t& sequence) {
  // With no storage or an out-of-range slot, the call returns false without touching storage.
  if (mStorage == nullptr || slot >= kMaxEntries) {
    return false;
  }
  char key[8];
  SlotKey(slot, key);
  // The size goes in as the buffer's capacity and comes back as the stored length that Decode
  // checks.
  uint16_t size = sizeof(scratch.record);
  const CHIP_ERROR err = mStorage->SyncGetKeyValue(key, scratch.record, size);
  // A missing key is an empty slot: it returns false without a log line.
  if (err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
    return false;
  }
  // Any other read error, or a failed decode, logs the slot and deletes its value so that it
  // counts as free from then on. The delete's own result is ignored.
  if (err != CHIP_NO_ERROR || !Decode(scratch.record, size, scratch.entry, sequence)) {
    ChipLogError(InteractionModel,
                 "Subscription record %u unreadable (%s), dropped",
                 static_cast<unsigned>(slot),
                 err != CHIP_NO_ERROR ? err.AsString() : "malformed");
    (void)mStorage->SyncDeleteKeyValue(key);
    return false;
  }
  return true;
}

bool SubscriptionResumptionStorage::Get(size_t slot, Entry& out) {
  // The Scratch lives on the heap. If allocation fails the call returns false, just as for an
  // empty slot, and `out` is written only when a record is found.
  Scratch* scratch = Platform::New<Scratch>();
  if (scratch == nullptr) {
    return false;
  }
  uint32_t sequence = 0;
  const bool found = Load(slot, *scratch, sequence);
  if (found) {
    out = scratch->entry;
  }
  Platform::Delete(scratch);
  return found;
}

CHIP_ERROR SubscriptionResumptionStorage::Save(const Entry& entry) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // The limits are checked before anything is allocated or scanned, because Encode stores each
  // count in one byte and Decode would reject a record with zero paths.
  VerifyOrReturnError(entry.pathCount <= InteractionModelEngine::kMaxPathsPerRead &&
                          entry.eventPathCount <= InteractionModelEngine::kMaxEventPathsPerRead &&
                          entry.pathCount + entry.eventPathCount > 0,
                      CHIP_ERROR_INVALID_ARGUMENT);
  Scratch* scratch = Platform::New<Scratch>();
  VerifyOrReturnError(scratch != nullptr, CHIP_ERROR_NO_MEMORY);
  size_t same = kMaxEntries;
  size_t free_slot = kMaxEntries;
  size_t oldest = 0;
  uint32_t oldest_sequence = UINT32_MAX;
  uint32_t newest_sequence = 0;
  for (size_t slot = 0; slot < kMaxEntries; slot++) {
    uint32_t sequence = 0;
    if (!Load(slot, *scratch, sequence)) {
      // Only the first free slot is kept. A slot that Load has just deleted as damaged also counts
      // as free.
      free_slot = free_slot == kMaxEntries ? slot : free_slot;
      continue;
    }
    const Entry& stored = scratch->entry;
    // A record is the same subscription when its fabric, peer node and subscription id all match;
    // if several match, the last one scanned wins.
    if (stored.fabricIndex == entry.fabricIndex && stored.peerNodeId == entry.peerNodeId &&
        stored.subscriptionId == entry.subscriptionId) {
      same = slot;
    }
    // The strict comparison keeps the lower slot when two records share a sequence.
    if (sequence < oldest_sequence) {
      oldest_sequence = sequence;
      oldest = slot;
    }
    newest_sequence = sequence > newest_sequence ? sequence : newest_sequence;
  }
  // The order of choice is the matching record, then a free slot, then the oldest. For example,
  // with all six slots full at sequences 3, 7, 5, 9, 4 and 8 and no match, slot 0 is overwritten
  // and gets sequence 10.
  const size_t slot = same != kMaxEntries ? same : free_slot != kMaxEntries ? free_slot : oldest;
  if (same == kMaxEntries && free_slot == kMaxEntries) {
    ChipLogProgress(InteractionModel, "Subscription records full: the oldest makes room");
  }
  // Even when a record replaces itself, it takes a sequence above every stored one, which makes it
  // the newest.
  const size_t size = Encode(entry, newest_sequence + 1, scratch->record);
  char key[8];
  SlotKey(slot, key);
  const CHIP_ERROR err =
      mStorage->SyncSetKeyValue(key, scratch->record, static_cast<uint16_t>(size));
  Platform::Delete(scratch);
  return err;
}

template <typename Match>
CHIP_ERROR SubscriptionResumptionStorage::DeleteWhere(Match match) {
  Scratch* scratch = Platform::New<Scratch>();
  VerifyOrReturnError(scratch != nullptr, CHIP_ERROR_NO_MEMORY);
  CHIP_ERROR err = CHIP_NO_ERROR;
  for (size_t slot = 0; slot < kMaxEntries && err == CHIP_NO_ERROR; slot++) {
    uint32_t sequence = 0;
    if (Load(slot, *scratch, sequence) && match(scratch->entry)) {
      char key[8];
      SlotKey(slot, key);
      err = mStorage->SyncDeleteKeyValue(key);
    }
  }
  Platform::Delete(scratch);
  return err;
}

CHIP_ERROR SubscriptionResumptionStorage::Delete(FabricIndex fabric_index,
                                                 NodeId peer_node_id,
                                                 uint32_t subscription_id) {
  return DeleteWhere([&](const Entry& stored) {
    return stored.fabricIndex == fabric_index && stored.peerNodeId == peer_node_id &&
           stored.subscriptionId == subscription_id;
  });
}

CHIP_ERROR SubscriptionResumptionStorage::DeleteAll(FabricIndex fabric_index) {
  return DeleteWhere([&](const Entry& stored) { return stored.fabricIndex == fabric_index; });
}

// Returns 0 if allocation fails, the same as when nothing is stored. The scan deletes damaged
// records and does not count them.
size_t SubscriptionResumptionStorage::Count() {
  Scratch* scratch = Platform::New<Scratch>();
  if (scratch == nullptr) {
    return 0;
  }
  size_t count = 0;
  for (size_t slot = 0; slot < kMaxEntries; slot++) {
    uint32_t sequence = 0;
    count += Load(slot, *scratch, sequence) ? 1 : 0;
  }
  Platform::Delete(scratch);
  return count;
}

}  // namespace app
}  // namespace chip

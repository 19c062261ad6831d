/*
 * Keeps the resumption records as one versioned value in persistent storage: a version byte
 * followed by fixed-size records, each written by EncodeEntry and read back by DecodeEntry. Every
 * public call loads the whole value into a heap buffer that is wiped on release, works on it in
 * place, and Save and DeleteAll write it back through Store. Load alone checks the value's shape,
 * and deletes a damaged value so callers see an empty table.
 */
#include "matter/protocols/secure_channel/SessionResumptionStorage.h"

#include <string.h>

#include "matter/core/BufferReader.h"
#include "matter/core/CHIPMem.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/crypto/CHIPCryptoPAL.h"

namespace chip {

namespace {

constexpr uint8_t kVersion = 1;

// The table's buffer on the heap (the Matter thread's stack is small), wiped when it goes.
template <size_t N>
class TableBuffer {
 public:
  // MemoryAlloc may return null, so every user checks ok() before get(), and the destructor skips
  // the null case.
  TableBuffer() : mData(static_cast<uint8_t (*)[N]>(Platform::MemoryAlloc(N))) {}
  ~TableBuffer() {
    if (mData != nullptr) {
      // The buffer holds the records' shared secrets, so it is wiped before it is freed.
      Crypto::ClearSecretData(*mData, N);
      Platform::MemoryFree(mData);
    }
  }
  // Copying is deleted because a copy would wipe and free the same allocation twice.
  TableBuffer(const TableBuffer&) = delete;
  TableBuffer& operator=(const TableBuffer&) = delete;
  bool ok() const { return mData != nullptr; }
  uint8_t (&get())[N] { return *mData; }

 private:
  uint8_t (*mData)[N];
};

}  // namespace

// Record layout: fabric index (1 byte), node id (8, little-endian), resumption id, shared secret,
// then each CAT as 4 little-endian bytes, 57 + 4 * kMaxSubjectCATs bytes in all.
// FindByResumptionId and Save read the id at offset 9 and the node id at offset 1 directly, so
// they must change with this layout.
void SessionResumptionStorage::EncodeEntry(const Entry& entry, uint8_t* out) {
  out[0] = entry.fabricIndex;
  Encoding::PutLE64(out + 1, entry.peerNodeId);
  memcpy(out + 9, entry.resumptionId, kResumptionIdSize);
  memcpy(out + 9 + kResumptionIdSize, entry.sharedSecret, kSharedSecretSize);
  uint8_t* cats = out + 9 + kResumptionIdSize + kSharedSecretSize;
  for (size_t i = 0; i < Access::kMaxSubjectCATs; i++) {
    Encoding::PutLE32(cats + 4 * i, entry.peerCATs[i]);
  }
}

void SessionResumptionStorage::DecodeEntry(const uint8_t* in, Entry& out) {
  out.fabricIndex = in[0];
  out.peerNodeId = Encoding::GetLE64(in + 1);
  memcpy(out.resumptionId, in + 9, kResumptionIdSize);
  memcpy(out.sharedSecret, in + 9 + kResumptionIdSize, kSharedSecretSize);
  const uint8_t* cats = in + 9 + kResumptionIdSize + kSharedSecretSize;
  for (size_t i = 0; i < Access::kMaxSubjectCATs; i++) {
    out.peerCATs[i] = Encoding::GetLE32(cats + 4 * i);
  }
}

size_t SessionResumptionStorage::Load(uint8_t (&buffer)[kValueSize]) {
  if (mStorage == nullptr) {
    return 0;
  }
  uint16_t size = sizeof(buffer);
  const CHIP_ERROR err = mStorage->SyncGetKeyValue(kKey, buffer, size);
  if (err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
    return 0;
  }
  // These all count as damaged: a read error, a value without its version byte, another version,
  // or a length that is not 1 plus whole records. The value is then deleted, so the next Save
  // starts from an empty table. Example: 1 + 2 * kEntrySize bytes is two records, and one byte
  // more is damaged.
  if (err != CHIP_NO_ERROR || size < 1 || buffer[0] != kVersion || (size - 1) % kEntrySize != 0) {
    ChipLogError(
        SecureChannel, "Session resumption records unreadable (%s), dropped", err.AsString());
    (void)mStorage->SyncDeleteKeyValue(kKey);
    return 0;
  }
  return (size - 1) / kEntrySize;
}

CHIP_ERROR SessionResumptionStorage::Store(uint8_t (&buffer)[kValueSize], size_t count) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // An empty table is stored as no value at all, and an already missing value counts as success.
  if (count == 0) {
    const CHIP_ERROR err = mStorage->SyncDeleteKeyValue(kKey);
    return err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND ? CHIP_NO_ERROR : err;
  }
  // Set on every write because a table loaded from an absent value has no version byte yet.
  buffer[0] = kVersion;
  return mStorage->SyncSetKeyValue(kKey, buffer, static_cast<uint16_t>(1 + count * kEntrySize));
}

CHIP_ERROR SessionResumptionStorage::FindByResumptionId(ByteSpan resumption_id, Entry& out) {
  VerifyOrReturnError(resumption_id.size() == kResumptionIdSize, CHIP_ERROR_INVALID_ARGUMENT);
  TableBuffer<kValueSize> table;
  VerifyOrReturnError(table.ok(), CHIP_ERROR_NO_MEMORY);
  // A lookup does not move the record, so only Save changes the recency order.
  const size_t count = Load(table.get());
  for (size_t i = 0; i < count; i++) {
    const uint8_t* record = table.get() + 1 + i * kEntrySize;
    if (memcmp(record + 9, resumption_id.data(), kResumptionIdSize) == 0) {
      DecodeEntry(record, out);
      return CHIP_NO_ERROR;
    }
  }
  return CHIP_ERROR_KEY_NOT_FOUND;
}

CHIP_ERROR SessionResumptionStorage::Save(const Entry& entry) {
  TableBuffer<kValueSize> table;
  VerifyOrReturnError(table.ok(), CHIP_ERROR_NO_MEMORY);
  uint8_t* records = table.get() + 1;
  size_t count = Load(table.get());
  // The peer's old record goes; so does the least recently used one when the table is full.
  for (size_t i = 0; i < count;) {
    // Every record of the same fabric and node is removed and the later records shift down, so i
    // advances only when nothing was removed.
    const uint8_t* record = records + i * kEntrySize;
    if (record[0] == entry.fabricIndex && Encoding::GetLE64(record + 1) == entry.peerNodeId) {
      memmove(
          records + i * kEntrySize, records + (i + 1) * kEntrySize, (count - i - 1) * kEntrySize);
      count--;
    } else {
      i++;
    }
  }
  // Records are kept in order of their last save, oldest first, so dropping index 0 evicts the
  // least recently saved one. Example: with kMaxEntries records and a new peer, the first is
  // shifted out and the new entry becomes the last.
  if (count == kMaxEntries) {
    memmove(records, records + kEntrySize, (count - 1) * kEntrySize);
    count--;
  }
  EncodeEntry(entry, records + count * kEntrySize);
  return Store(table.get(), count + 1);
}

CHIP_ERROR SessionResumptionStorage::DeleteAll(FabricIndex fabric_index) {
  TableBuffer<kValueSize> table;
  VerifyOrReturnError(table.ok(), CHIP_ERROR_NO_MEMORY);
  uint8_t* records = table.get() + 1;
  const size_t count = Load(table.get());
  size_t kept = 0;
  for (size_t i = 0; i < count; i++) {
    // Kept records are compacted toward the front in their original order, so the recency order
    // survives.
    if (records[i * kEntrySize] != fabric_index) {
      memmove(records + kept * kEntrySize, records + i * kEntrySize, kEntrySize);
      kept++;
    }
  }
  // Writes only when something was removed, so a fabric with no records costs no storage write.
  return kept == count ? CHIP_NO_ERROR : Store(table.get(), kept);
}

size_t SessionResumptionStorage::Count() {
  TableBuffer<kValueSize> table;
  // An allocation failure reports 0, the same as an empty table.
  return table.ok() ? Load(table.get()) : 0;
}

}  // namespace chip

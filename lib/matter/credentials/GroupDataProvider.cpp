/*
 * Keeps each fabric's groups, group-to-keyset map and keysets as one TLV record under that
 * fabric's storage key. Each edit (except RemoveFabric, which just deletes the key) loads the
 * whole record into a heap FabricData, changes it in memory and writes it back through Store. A
 * check that fails returns before Store, so nothing is half-written. Store deletes the key when
 * all three lists are empty, and Load returns empty data when the key is missing. Epoch keys pass
 * through SealEpochKey/UnsealEpochKey, and the buffers and heap copies that held them are wiped.
 * Init must run first: Store, Load and RemoveFabric return CHIP_ERROR_INCORRECT_STATE without
 * storage.
 */
#include "matter/credentials/GroupDataProvider.h"

#include <string.h>

#include "matter/core/CHIPMem.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/DefaultStorageKeyAllocator.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/tlv/TLV.h"

namespace chip {
namespace Credentials {

namespace {

// Capacity of the one buffer used both to encode and to read a record; a record that does not fit
// makes the writer fail, so nothing is stored.
constexpr size_t kRecordSize = 900;
// Room for one sealed epoch key; sealing fails if the sealed form is longer than this.
constexpr size_t kMaxSealedKey = 48;

// The record's tags.
constexpr TLV::Tag kGroupsTag = TLV::ContextTag(0);
constexpr TLV::Tag kKeyMapTag = TLV::ContextTag(1);
constexpr TLV::Tag kKeySetsTag = TLV::ContextTag(2);
// Inner tags restart at 0 inside each structure. The record is {0: [{0 id, 1 name, 2
// [endpoints]}], 1: [{0 group id, 1 keyset id}], 2: [{0 id, 1 policy, 2 [{0 start time, 1 sealed
// key}]}]}.
constexpr TLV::Tag kIdTag = TLV::ContextTag(0);
constexpr TLV::Tag kNameTag = TLV::ContextTag(1);
constexpr TLV::Tag kEndpointsTag = TLV::ContextTag(2);
constexpr TLV::Tag kKeysetIdTag = TLV::ContextTag(1);
constexpr TLV::Tag kPolicyTag = TLV::ContextTag(1);
constexpr TLV::Tag kEpochKeysTag = TLV::ContextTag(2);
constexpr TLV::Tag kStartTimeTag = TLV::ContextTag(0);
constexpr TLV::Tag kKeyTag = TLV::ContextTag(1);

}  // namespace

// Only the storage pointer is kept; a null one is refused, so the later mStorage checks only fail
// before a successful Init.
CHIP_ERROR GroupDataProvider::Init(PersistentStorageDelegate* storage) {
  VerifyOrReturnError(storage != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  mStorage = storage;
  return CHIP_NO_ERROR;
}

// The sealed form is the raw kEpochKeyLength bytes, copied into `out`; CopySpanToMutableSpan fails
// if `out` is smaller.
CHIP_ERROR GroupDataProvider::SealEpochKey(const uint8_t* key, MutableByteSpan& out) const {
  return CopySpanToMutableSpan(ByteSpan(key, kEpochKeyLength), out);
}

// Accepts only exactly kEpochKeyLength bytes, so a stored key of any other length makes Load fail.
CHIP_ERROR GroupDataProvider::UnsealEpochKey(const ByteSpan& sealed, uint8_t* key) const {
  VerifyOrReturnError(sealed.size() == kEpochKeyLength, CHIP_ERROR_INVALID_ARGUMENT);
  memcpy(key, sealed.data(), kEpochKeyLength);
  return CHIP_NO_ERROR;
}

CHIP_ERROR GroupDataProvider::Store(FabricIndex fabric_index, const FabricData& data) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  const StorageKeyName key = DefaultStorageKeyAllocator::FabricGroups(fabric_index);
  // An empty fabric has no record at all; deleting a key that is already gone counts as success,
  // so storing empty data twice is harmless.
  if (data.group_count == 0 && data.keymap_count == 0 && data.keyset_count == 0) {
    const CHIP_ERROR err = mStorage->SyncDeleteKeyValue(key.KeyName());
    return err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND ? CHIP_NO_ERROR : err;
  }
  Platform::ScopedMemoryBuffer<uint8_t> buffer;
  VerifyOrReturnError(buffer.Alloc(kRecordSize), CHIP_ERROR_NO_MEMORY);
  TLV::TLVWriter writer;
  writer.Init(buffer.Get(), kRecordSize);
  TLV::TLVType outer;
  TLV::TLVType list;
  TLV::TLVType item;
  TLV::TLVType inner;
  // The lists are written in tag order 0, 1, 2, which is the order Load expects them in.
  ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));

  ReturnErrorOnFailure(writer.StartContainer(kGroupsTag, TLV::kTLVType_Array, list));
  for (uint8_t i = 0; i < data.group_count; i++) {
    const GroupInfo& group = data.groups[i];
    ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, item));
    ReturnErrorOnFailure(writer.Put(kIdTag, group.group_id));
    ReturnErrorOnFailure(writer.PutString(kNameTag, group.name));
    ReturnErrorOnFailure(writer.StartContainer(kEndpointsTag, TLV::kTLVType_Array, inner));
    for (uint8_t e = 0; e < group.endpoint_count; e++) {
      ReturnErrorOnFailure(writer.Put(TLV::AnonymousTag(), group.endpoints[e]));
    }
    ReturnErrorOnFailure(writer.EndContainer(inner));
    ReturnErrorOnFailure(writer.EndContainer(item));
  }
  ReturnErrorOnFailure(writer.EndContainer(list));

  ReturnErrorOnFailure(writer.StartContainer(kKeyMapTag, TLV::kTLVType_Array, list));
  for (uint8_t i = 0; i < data.keymap_count; i++) {
    ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, item));
    ReturnErrorOnFailure(writer.Put(kIdTag, data.keymap[i].group_id));
    ReturnErrorOnFailure(writer.Put(kKeysetIdTag, data.keymap[i].keyset_id));
    ReturnErrorOnFailure(writer.EndContainer(item));
  }
  ReturnErrorOnFailure(writer.EndContainer(list));

  ReturnErrorOnFailure(writer.StartContainer(kKeySetsTag, TLV::kTLVType_Array, list));
  CHIP_ERROR err = CHIP_NO_ERROR;
  uint8_t sealed[kMaxSealedKey];
  // A sealing error stops both loops, though the open epoch array and keyset are still closed. The
  // later steps are then skipped, so nothing is stored and that error is returned after the wipes.
  for (uint8_t i = 0; i < data.keyset_count && err == CHIP_NO_ERROR; i++) {
    const KeySet& keyset = data.keysets[i];
    ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, item));
    ReturnErrorOnFailure(writer.Put(kIdTag, keyset.keyset_id));
    ReturnErrorOnFailure(writer.Put(kPolicyTag, static_cast<uint8_t>(keyset.policy)));
    ReturnErrorOnFailure(writer.StartContainer(kEpochKeysTag, TLV::kTLVType_Array, inner));
    for (uint8_t k = 0; k < keyset.num_keys_used && err == CHIP_NO_ERROR; k++) {
      TLV::TLVType epoch;
      MutableByteSpan sealed_span(sealed);
      err = SealEpochKey(keyset.epoch_keys[k].key, sealed_span);
      if (err == CHIP_NO_ERROR) {
        ReturnErrorOnFailure(
            writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, epoch));
        ReturnErrorOnFailure(writer.Put(kStartTimeTag, keyset.epoch_keys[k].start_time));
        ReturnErrorOnFailure(writer.Put(kKeyTag, ByteSpan(sealed_span)));
        ReturnErrorOnFailure(writer.EndContainer(epoch));
      }
    }
    ReturnErrorOnFailure(writer.EndContainer(inner));
    ReturnErrorOnFailure(writer.EndContainer(item));
  }
  // The scratch array held the last sealed key; it is zeroed whether or not sealing succeeded.
  Crypto::ClearSecretData(sealed, sizeof(sealed));
  if (err == CHIP_NO_ERROR) {
    err = writer.EndContainer(list);
  }
  if (err == CHIP_NO_ERROR) {
    err = writer.EndContainer(outer);
  }
  if (err == CHIP_NO_ERROR) {
    err = mStorage->SyncSetKeyValue(
        key.KeyName(), buffer.Get(), static_cast<uint16_t>(writer.GetLengthWritten()));
  }
  // The whole buffer is wiped, since the encoded record contains the sealed epoch keys.
  Crypto::ClearSecretData(buffer.Get(), kRecordSize);
  return err;
}

CHIP_ERROR GroupDataProvider::Load(FabricIndex fabric_index, FabricData& data) const {
  // Reset first, so callers get empty lists and counts even when this returns an error or finds no
  // record.
  data = FabricData();
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  Platform::ScopedMemoryBuffer<uint8_t> buffer;
  VerifyOrReturnError(buffer.Alloc(kRecordSize), CHIP_ERROR_NO_MEMORY);
  // Passed in as the buffer capacity; SyncGetKeyValue replaces it with the number of bytes read,
  // which then bounds the reader.
  uint16_t size = kRecordSize;
  CHIP_ERROR err = mStorage->SyncGetKeyValue(
      DefaultStorageKeyAllocator::FabricGroups(fabric_index).KeyName(), buffer.Get(), size);
  if (err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
    return CHIP_NO_ERROR;
  }
  ReturnErrorOnFailure(err);
  TLV::TLVReader reader;
  reader.Init(buffer.Get(), size);
  TLV::TLVType outer;
  TLV::TLVType list;
  TLV::TLVType item;
  TLV::TLVType inner;
  ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
  ReturnErrorOnFailure(reader.EnterContainer(outer));

  ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Array, kGroupsTag));
  ReturnErrorOnFailure(reader.EnterContainer(list));
  // Next() runs before the count test. When kMaxGroupsPerFabric entries are already read, later
  // entries are left unread and are skipped when the list is exited.
  while ((err = reader.Next()) == CHIP_NO_ERROR && data.group_count < kMaxGroupsPerFabric) {
    GroupInfo& group = data.groups[data.group_count];
    ReturnErrorOnFailure(reader.EnterContainer(item));
    ReturnErrorOnFailure(reader.Next(kIdTag));
    ReturnErrorOnFailure(reader.Get(group.group_id));
    ReturnErrorOnFailure(reader.Next(kNameTag));
    // The name must fit in group.name together with its terminator, or the read fails.
    ReturnErrorOnFailure(reader.GetString(group.name, sizeof(group.name)));
    ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Array, kEndpointsTag));
    ReturnErrorOnFailure(reader.EnterContainer(inner));
    // Endpoints beyond kMaxEndpointsPerGroup are dropped the same way; the count grows only after
    // a successful Get.
    while ((err = reader.Next()) == CHIP_NO_ERROR && group.endpoint_count < kMaxEndpointsPerGroup) {
      ReturnErrorOnFailure(reader.Get(group.endpoints[group.endpoint_count++]));
    }
    ReturnErrorOnFailure(reader.ExitContainer(inner));
    ReturnErrorOnFailure(reader.ExitContainer(item));
    data.group_count++;
  }
  ReturnErrorOnFailure(reader.ExitContainer(list));

  ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Array, kKeyMapTag));
  ReturnErrorOnFailure(reader.EnterContainer(list));
  while ((err = reader.Next()) == CHIP_NO_ERROR && data.keymap_count < kMaxGroupsPerFabric) {
    GroupKey& entry = data.keymap[data.keymap_count];
    ReturnErrorOnFailure(reader.EnterContainer(item));
    ReturnErrorOnFailure(reader.Next(kIdTag));
    ReturnErrorOnFailure(reader.Get(entry.group_id));
    ReturnErrorOnFailure(reader.Next(kKeysetIdTag));
    ReturnErrorOnFailure(reader.Get(entry.keyset_id));
    ReturnErrorOnFailure(reader.ExitContainer(item));
    data.keymap_count++;
  }
  ReturnErrorOnFailure(reader.ExitContainer(list));

  ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Array, kKeySetsTag));
  ReturnErrorOnFailure(reader.EnterContainer(list));
  // Keysets are capped at kMaxGroupKeysPerFabric and each keyset's epoch keys at kEpochKeysMax;
  // extra entries are skipped on exit.
  while ((err = reader.Next()) == CHIP_NO_ERROR && data.keyset_count < kMaxGroupKeysPerFabric) {
    KeySet& keyset = data.keysets[data.keyset_count];
    uint8_t policy = 0;
    ReturnErrorOnFailure(reader.EnterContainer(item));
    ReturnErrorOnFailure(reader.Next(kIdTag));
    ReturnErrorOnFailure(reader.Get(keyset.keyset_id));
    ReturnErrorOnFailure(reader.Next(kPolicyTag));
    ReturnErrorOnFailure(reader.Get(policy));
    keyset.policy = static_cast<SecurityPolicy>(policy);
    ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Array, kEpochKeysTag));
    ReturnErrorOnFailure(reader.EnterContainer(inner));
    while ((err = reader.Next()) == CHIP_NO_ERROR && keyset.num_keys_used < kEpochKeysMax) {
      TLV::TLVType epoch;
      EpochKey& key = keyset.epoch_keys[keyset.num_keys_used];
      ByteSpan sealed;
      ReturnErrorOnFailure(reader.EnterContainer(epoch));
      ReturnErrorOnFailure(reader.Next(kStartTimeTag));
      ReturnErrorOnFailure(reader.Get(key.start_time));
      ReturnErrorOnFailure(reader.Next(kKeyTag));
      ReturnErrorOnFailure(reader.Get(sealed));
      // Decodes straight into the caller's KeySet. A sealed key of the wrong length fails the
      // whole load, and `data` keeps what was read so far.
      ReturnErrorOnFailure(UnsealEpochKey(sealed, key.key));
      ReturnErrorOnFailure(reader.ExitContainer(epoch));
      keyset.num_keys_used++;
    }
    ReturnErrorOnFailure(reader.ExitContainer(inner));
    ReturnErrorOnFailure(reader.ExitContainer(item));
    data.keyset_count++;
  }
  ReturnErrorOnFailure(reader.ExitContainer(list));
  // The reader still reads the buffer to leave the record: clear the keys after that.
  err = reader.ExitContainer(outer);
  Crypto::ClearSecretData(buffer.Get(), kRecordSize);
  return err;
}

namespace {

// Linear scan that returns the first group with this id, or null. The pointer points into `data`
// and lasts only as long as it does.
GroupDataProvider::GroupInfo* FindGroup(GroupDataProvider::FabricData& data, GroupId group_id) {
  for (uint8_t i = 0; i < data.group_count; i++) {
    if (data.groups[i].group_id == group_id) {
      return &data.groups[i];
    }
  }
  return nullptr;
}

// Requires index < group_count. It shifts later groups left, keeping their order, and resets the
// freed last slot. For example, with 3 groups, erasing index 0 moves groups 1 and 2 to slots 0 and
// 1, sets the count to 2 and clears slot 2.
void EraseGroup(GroupDataProvider::FabricData& data, uint8_t index) {
  for (uint8_t i = index; i + 1 < data.group_count; i++) {
    data.groups[i] = data.groups[i + 1];
  }
  data.group_count--;
  data.groups[data.group_count] = GroupDataProvider::GroupInfo();
}

// Removes `endpoint` from `group`; true if it was a member.
bool EraseEndpoint(GroupDataProvider::GroupInfo& group, EndpointId endpoint) {
  // Only the first match is removed. Later endpoints shift left in order, and the freed slot is
  // not cleared because only endpoint_count entries are stored.
  for (uint8_t e = 0; e < group.endpoint_count; e++) {
    if (group.endpoints[e] == endpoint) {
      for (uint8_t k = e; k + 1 < group.endpoint_count; k++) {
        group.endpoints[k] = group.endpoints[k + 1];
      }
      group.endpoint_count--;
      return true;
    }
  }
  return false;
}

// The fabric data on the heap (too large for the Matter thread's stack), wiped when it goes.
class ScopedFabricData {
 public:
  ScopedFabricData() { mData = Platform::New<GroupDataProvider::FabricData>(); }
  ~ScopedFabricData() {
    if (mData != nullptr) {
      Crypto::ClearSecretData(mData, sizeof(*mData));
      Platform::Delete(mData);
    }
  }
  bool ok() const { return mData != nullptr; }
  GroupDataProvider::FabricData& operator*() { return *mData; }

 private:
  GroupDataProvider::FabricData* mData = nullptr;
};

}  // namespace

CHIP_ERROR GroupDataProvider::GetGroupInfo(FabricIndex fabric_index,
                                           GroupId group_id,
                                           GroupInfo& out) const {
  ScopedFabricData data;
  VerifyOrReturnError(data.ok(), CHIP_ERROR_NO_MEMORY);
  // Load's errors are passed through. A fabric with no record loads as empty and yields
  // CHIP_ERROR_NOT_FOUND.
  ReturnErrorOnFailure(Load(fabric_index, *data));
  const GroupInfo* group = FindGroup(*data, group_id);
  VerifyOrReturnError(group != nullptr, CHIP_ERROR_NOT_FOUND);
  out = *group;
  return CHIP_NO_ERROR;
}

bool GroupDataProvider::HasEndpoint(FabricIndex fabric_index,
                                    GroupId group_id,
                                    EndpointId endpoint) const {
  GroupInfo group;
  // Every failure, including allocation, storage and decode errors, reads as "not a member".
  if (GetGroupInfo(fabric_index, group_id, group) != CHIP_NO_ERROR) {
    return false;
  }
  for (uint8_t e = 0; e < group.endpoint_count; e++) {
    if (group.endpoints[e] == endpoint) {
      return true;
    }
  }
  return false;
}

CHIP_ERROR GroupDataProvider::AddEndpoint(FabricIndex fabric_index,
                                          GroupId group_id,
                                          EndpointId endpoint,
                                          const CharSpan& name) {
  // The name length is checked before any load, so a too-long name changes nothing.
  VerifyOrReturnError(name.size() <= kGroupNameMax, CHIP_ERROR_INVALID_ARGUMENT);
  ScopedFabricData data;
  VerifyOrReturnError(data.ok(), CHIP_ERROR_NO_MEMORY);
  ReturnErrorOnFailure(Load(fabric_index, *data));
  GroupInfo* group = FindGroup(*data, group_id);
  // An unknown group is appended with no endpoints. It is only persisted if the rest of the call
  // succeeds.
  if (group == nullptr) {
    VerifyOrReturnError((*data).group_count < kMaxGroupsPerFabric, CHIP_ERROR_NO_MEMORY);
    group = &(*data).groups[(*data).group_count++];
    *group = GroupInfo();
    group->group_id = group_id;
  }
  // The old name is fully zeroed first, so a shorter or empty new name leaves no tail. Each call
  // renames the group, even when the endpoint is already a member.
  memset(group->name, 0, sizeof(group->name));
  if (!name.empty()) {
    memcpy(group->name, name.data(), name.size());
  }
  bool member = false;
  for (uint8_t e = 0; e < group->endpoint_count; e++) {
    member |= group->endpoints[e] == endpoint;
  }
  // An endpoint already present is not added twice, but the record is still stored for the new
  // name.
  if (!member) {
    VerifyOrReturnError(group->endpoint_count < kMaxEndpointsPerGroup, CHIP_ERROR_NO_MEMORY);
    group->endpoints[group->endpoint_count++] = endpoint;
  }
  return Store(fabric_index, *data);
}

CHIP_ERROR GroupDataProvider::RemoveEndpoint(FabricIndex fabric_index,
                                             GroupId group_id,
                                             EndpointId endpoint) {
  ScopedFabricData data;
  VerifyOrReturnError(data.ok(), CHIP_ERROR_NO_MEMORY);
  ReturnErrorOnFailure(Load(fabric_index, *data));
  // Only the first group with this id is changed. If the endpoint is not in it,
  // CHIP_ERROR_NOT_FOUND is returned and nothing is stored.
  for (uint8_t i = 0; i < (*data).group_count; i++) {
    GroupInfo& group = (*data).groups[i];
    if (group.group_id != group_id) {
      continue;
    }
    VerifyOrReturnError(EraseEndpoint(group, endpoint), CHIP_ERROR_NOT_FOUND);
    // A group left with no endpoints is removed as well, so no empty groups are kept.
    if (group.endpoint_count == 0) {
      EraseGroup(*data, i);
    }
    return Store(fabric_index, *data);
  }
  return CHIP_ERROR_NOT_FOUND;
}

CHIP_ERROR GroupDataProvider::RemoveEndpoint(FabricIndex fabric_index, EndpointId endpoint) {
  ScopedFabricData data;
  VerifyOrReturnError(data.ok(), CHIP_ERROR_NO_MEMORY);
  ReturnErrorOnFailure(Load(fabric_index, *data));
  // Walks backward so EraseGroup's left shift cannot skip a group. With groups A, B and A emptied,
  // a forward walk would move B into slot 0 and then step past it.
  for (uint8_t i = (*data).group_count; i > 0; i--) {
    GroupInfo& group = (*data).groups[i - 1];
    if (EraseEndpoint(group, endpoint) && group.endpoint_count == 0) {
      EraseGroup(*data, static_cast<uint8_t>(i - 1));
    }
  }
  // Stored even when no group held the endpoint. If every list ends up empty, Store deletes the
  // record.
  return Store(fabric_index, *data);
}

bool GroupDataProvider::HasGroupKeyMapping(FabricIndex fabric_index, GroupId group_id) const {
  ScopedFabricData data;
  // Allocation or load failures read as "no mapping".
  if (!data.ok() || Load(fabric_index, *data) != CHIP_NO_ERROR) {
    return false;
  }
  for (uint8_t i = 0; i < (*data).keymap_count; i++) {
    if ((*data).keymap[i].group_id == group_id) {
      return true;
    }
  }
  return false;
}

CHIP_ERROR GroupDataProvider::SetGroupKeyMap(FabricIndex fabric_index,
                                             Span<const GroupKey> entries) {
  // Guarantees the new map fits the keymap array, whose capacity matches the Load cap of
  // kMaxGroupsPerFabric.
  VerifyOrReturnError(entries.size() <= kMaxGroupsPerFabric, CHIP_ERROR_NO_MEMORY);
  ScopedFabricData data;
  VerifyOrReturnError(data.ok(), CHIP_ERROR_NO_MEMORY);
  ReturnErrorOnFailure(Load(fabric_index, *data));
  // Every entry's keyset must already exist. This is checked for all entries before the map is
  // touched, so a bad entry leaves the stored map unchanged.
  for (const GroupKey& entry : entries) {
    bool known = false;
    for (uint8_t k = 0; k < (*data).keyset_count; k++) {
      known |= (*data).keysets[k].keyset_id == entry.keyset_id;
    }
    VerifyOrReturnError(known, CHIP_ERROR_NOT_FOUND);
  }
  (*data).keymap_count = 0;
  for (const GroupKey& entry : entries) {
    (*data).keymap[(*data).keymap_count++] = entry;
  }
  return Store(fabric_index, *data);
}

CHIP_ERROR GroupDataProvider::SetKeySet(FabricIndex fabric_index, const KeySet& keyset) {
  // A keyset must carry between 1 and kEpochKeysMax epoch keys.
  VerifyOrReturnError(keyset.num_keys_used >= 1 && keyset.num_keys_used <= kEpochKeysMax,
                      CHIP_ERROR_INVALID_ARGUMENT);
  ScopedFabricData data;
  VerifyOrReturnError(data.ok(), CHIP_ERROR_NO_MEMORY);
  ReturnErrorOnFailure(Load(fabric_index, *data));
  KeySet* slot = nullptr;
  // The loop has no break, so if ids repeat the last match is overwritten.
  for (uint8_t k = 0; k < (*data).keyset_count; k++) {
    if ((*data).keysets[k].keyset_id == keyset.keyset_id) {
      slot = &(*data).keysets[k];
    }
  }
  if (slot == nullptr) {
    VerifyOrReturnError((*data).keyset_count < kMaxGroupKeysPerFabric, CHIP_ERROR_NO_MEMORY);
    slot = &(*data).keysets[(*data).keyset_count++];
  }
  *slot = keyset;
  return Store(fabric_index, *data);
}

CHIP_ERROR GroupDataProvider::GetKeySet(FabricIndex fabric_index,
                                        KeysetId keyset_id,
                                        KeySet& out) const {
  ScopedFabricData data;
  VerifyOrReturnError(data.ok(), CHIP_ERROR_NO_MEMORY);
  ReturnErrorOnFailure(Load(fabric_index, *data));
  // Returns the first keyset with this id. The copy in `out` holds unsealed keys, so the caller
  // owns wiping it.
  for (uint8_t k = 0; k < (*data).keyset_count; k++) {
    if ((*data).keysets[k].keyset_id == keyset_id) {
      out = (*data).keysets[k];
      return CHIP_NO_ERROR;
    }
  }
  return CHIP_ERROR_NOT_FOUND;
}

CHIP_ERROR GroupDataProvider::RemoveKeySet(FabricIndex fabric_index, KeysetId keyset_id) {
  ScopedFabricData data;
  VerifyOrReturnError(data.ok(), CHIP_ERROR_NO_MEMORY);
  ReturnErrorOnFailure(Load(fabric_index, *data));
  FabricData& d = *data;
  bool found = false;
  // Removes the first keyset with this id, shifting later ones left and resetting the freed last
  // slot.
  for (uint8_t k = 0; k < d.keyset_count; k++) {
    if (d.keysets[k].keyset_id == keyset_id) {
      for (uint8_t j = k; j + 1 < d.keyset_count; j++) {
        d.keysets[j] = d.keysets[j + 1];
      }
      d.keyset_count--;
      d.keysets[d.keyset_count] = KeySet();
      found = true;
      break;
    }
  }
  VerifyOrReturnError(found, CHIP_ERROR_NOT_FOUND);
  // Drops every map entry that points at the removed keyset, keeping the order. For example,
  // [(g1,5),(g2,7),(g3,5)] with keyset 5 removed becomes [(g2,7)] with kept = 1. Stale entries
  // past kept are not written.
  uint8_t kept = 0;
  for (uint8_t i = 0; i < d.keymap_count; i++) {
    if (d.keymap[i].keyset_id != keyset_id) {
      d.keymap[kept++] = d.keymap[i];
    }
  }
  d.keymap_count = kept;
  return Store(fabric_index, d);
}

// Deletes the fabric's whole record without loading it. A fabric with no record counts as success.
CHIP_ERROR GroupDataProvider::RemoveFabric(FabricIndex fabric_index) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  const CHIP_ERROR err = mStorage->SyncDeleteKeyValue(
      DefaultStorageKeyAllocator::FabricGroups(fabric_index).KeyName());
  return err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND ? CHIP_NO_ERROR : err;
}

}  // namespace Credentials
}  // namespace chip

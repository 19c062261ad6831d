/*
 * Keeps each fabric's access control entries in persistent storage as TLV records, one key per
 * slot index, and checks requests against them. EncodeEntry and DecodeEntry convert between an
 * Entry and its record. ReplaceEntries runs IsValid on every entry, writes slots 0 to n-1 and
 * deletes the rest, while ReadEntries reads slots from 0 up to the first missing key; AppendEntry
 * and RemoveFabric are built on these two. Check reads the subject's fabric list and grants when
 * an entry matches mode, privilege, subject and target. Init must supply the storage first; until
 * then the storage calls return CHIP_ERROR_INCORRECT_STATE and Check denies.
 */
#include "matter/access/AccessControl.h"

#include "matter/core/CodeUtils.h"
#include "matter/core/DefaultStorageKeyAllocator.h"
#include "matter/tlv/TLV.h"

namespace chip {
namespace Access {

namespace {

// Room for one encoded record, shared by the write path and the read path.
constexpr size_t kEntryRecordSize = 160;
constexpr TLV::Tag kPrivilegeTag = TLV::ContextTag(1);
constexpr TLV::Tag kAuthModeTag = TLV::ContextTag(2);
constexpr TLV::Tag kSubjectsTag = TLV::ContextTag(3);
constexpr TLV::Tag kTargetsTag = TLV::ContextTag(4);
// These tags are numbered inside each target structure, so kEndpointTag has the same value as
// kPrivilegeTag but only appears one nesting level deeper.
constexpr TLV::Tag kClusterTag = TLV::ContextTag(0);
constexpr TLV::Tag kEndpointTag = TLV::ContextTag(1);
constexpr TLV::Tag kDeviceTypeTag = TLV::ContextTag(2);

// CASE Authenticated Tags as subjects: 0xFFFFFFFD_<id:16><version:16>.
constexpr uint64_t kCatMask = 0xFFFF'FFFF'0000'0000ULL;
constexpr uint64_t kCatPrefix = 0xFFFF'FFFD'0000'0000ULL;
// Group node ids occupy this value and up; their low 16 bits are the group id that Check compares.
constexpr uint64_t kMinGroupNodeId = 0xFFFF'FFFF'FFFF'0000ULL;

// Only the upper 32 bits are compared: 0xFFFFFFFD_0001_0002 is a CAT subject, while
// 0xFFFFFFFF_0001_0002 is not.
bool IsCatSubject(NodeId subject) { return (subject & kCatMask) == kCatPrefix; }

// Writes an anonymous structure holding privilege and auth mode as single bytes, a subjects array,
// then a targets array whose items carry only the fields flagged present. fabric_index is not
// written; ReadEntries restores it from the key. `length` is set only on success.
CHIP_ERROR EncodeEntry(const AccessControl::Entry& entry,
                       uint8_t* buffer,
                       size_t size,
                       size_t& length) {
  TLV::TLVWriter writer;
  writer.Init(buffer, size);
  TLV::TLVType outer;
  TLV::TLVType list;
  TLV::TLVType item;
  ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
  ReturnErrorOnFailure(writer.Put(kPrivilegeTag, static_cast<uint8_t>(entry.privilege)));
  ReturnErrorOnFailure(writer.Put(kAuthModeTag, static_cast<uint8_t>(entry.auth_mode)));
  ReturnErrorOnFailure(writer.StartContainer(kSubjectsTag, TLV::kTLVType_Array, list));
  // ReplaceEntries runs IsValid on every entry before encoding, so these counts stay within the
  // arrays.
  for (uint8_t i = 0; i < entry.subject_count; i++) {
    ReturnErrorOnFailure(writer.Put(TLV::AnonymousTag(), entry.subjects[i]));
  }
  ReturnErrorOnFailure(writer.EndContainer(list));
  ReturnErrorOnFailure(writer.StartContainer(kTargetsTag, TLV::kTLVType_Array, list));
  for (uint8_t i = 0; i < entry.target_count; i++) {
    const AccessControl::Target& target = entry.targets[i];
    ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, item));
    if (target.has_cluster) {
      ReturnErrorOnFailure(writer.Put(kClusterTag, target.cluster));
    }
    if (target.has_endpoint) {
      ReturnErrorOnFailure(writer.Put(kEndpointTag, target.endpoint));
    }
    if (target.has_device_type) {
      ReturnErrorOnFailure(writer.Put(kDeviceTypeTag, target.device_type));
    }
    ReturnErrorOnFailure(writer.EndContainer(item));
  }
  ReturnErrorOnFailure(writer.EndContainer(list));
  ReturnErrorOnFailure(writer.EndContainer(outer));
  length = writer.GetLengthWritten();
  return CHIP_NO_ERROR;
}

// Reads the fields in the order EncodeEntry writes them, so a missing or reordered privilege, auth
// mode, subjects or targets element fails at its Next. Subjects and targets are appended after
// whatever `entry` already holds, and ReadEntries passes a freshly constructed Entry for that
// reason.
CHIP_ERROR DecodeEntry(const uint8_t* buffer, size_t length, AccessControl::Entry& entry) {
  TLV::TLVReader reader;
  reader.Init(buffer, length);
  TLV::TLVType outer;
  TLV::TLVType list;
  TLV::TLVType item;
  uint8_t raw = 0;
  ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
  ReturnErrorOnFailure(reader.EnterContainer(outer));
  ReturnErrorOnFailure(reader.Next(kPrivilegeTag));
  ReturnErrorOnFailure(reader.Get(raw));
  entry.privilege = static_cast<AccessControl::EntryPrivilege>(raw);
  ReturnErrorOnFailure(reader.Next(kAuthModeTag));
  ReturnErrorOnFailure(reader.Get(raw));
  entry.auth_mode = static_cast<AccessControl::EntryAuthMode>(raw);
  ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Array, kSubjectsTag));
  ReturnErrorOnFailure(reader.EnterContainer(list));
  CHIP_ERROR err;
  // The loop ends at the first error from Next, which at the array's end means no more elements;
  // ExitContainer then moves past the array.
  while ((err = reader.Next()) == CHIP_NO_ERROR) {
    // A fifth subject is refused with CHIP_ERROR_INVALID_LIST_LENGTH before it would be stored
    // past subjects[3].
    VerifyOrReturnError(entry.subject_count < AccessControl::kMaxSubjectsPerEntry,
                        CHIP_ERROR_INVALID_LIST_LENGTH);
    ReturnErrorOnFailure(reader.Get(entry.subjects[entry.subject_count++]));
  }
  ReturnErrorOnFailure(reader.ExitContainer(list));
  ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Array, kTargetsTag));
  ReturnErrorOnFailure(reader.EnterContainer(list));
  while ((err = reader.Next()) == CHIP_NO_ERROR) {
    // A fourth target is refused the same way, before it would go past targets[2].
    VerifyOrReturnError(entry.target_count < AccessControl::kMaxTargetsPerEntry,
                        CHIP_ERROR_INVALID_LIST_LENGTH);
    AccessControl::Target& target = entry.targets[entry.target_count++];
    ReturnErrorOnFailure(reader.EnterContainer(item));
    // Fields inside a target may come in any order, and other tags are skipped. A field that is
    // left out keeps the Target default, with its has_ flag false.
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
      if (reader.GetTag() == kClusterTag) {
        ReturnErrorOnFailure(reader.Get(target.cluster));
        target.has_cluster = true;
      } else if (reader.GetTag() == kEndpointTag) {
        ReturnErrorOnFailure(reader.Get(target.endpoint));
        target.has_endpoint = true;
      } else if (reader.GetTag() == kDeviceTypeTag) {
        ReturnErrorOnFailure(reader.Get(target.device_type));
        target.has_device_type = true;
      }
    }
    ReturnErrorOnFailure(reader.ExitContainer(item));
  }
  ReturnErrorOnFailure(reader.ExitContainer(list));
  // Closing the outer structure ends the decode and skips any elements after the targets.
  return reader.ExitContainer(outer);
}

// Whether a granted entry privilege includes the requested one.
bool Grants(AccessControl::EntryPrivilege granted, Privilege requested) {
  // Administer covers all five privileges, including ProxyView. Manage and Operate do not cover
  // ProxyView, and ProxyView covers only itself and View. A granted value outside the five cases
  // falls through to false.
  switch (granted) {
    case AccessControl::EntryPrivilege::kAdminister:
      return true;
    case AccessControl::EntryPrivilege::kManage:
      return requested == Privilege::kManage || requested == Privilege::kOperate ||
             requested == Privilege::kView;
    case AccessControl::EntryPrivilege::kOperate:
      return requested == Privilege::kOperate || requested == Privilege::kView;
    case AccessControl::EntryPrivilege::kProxyView:
      return requested == Privilege::kProxyView || requested == Privilege::kView;
    case AccessControl::EntryPrivilege::kView:
      return requested == Privilege::kView;
  }
  return false;
}

}  // namespace

// A function-local static is built on the first call, so every caller shares one instance. Its
// storage stays null until Init is called.
AccessControl& GetAccessControl() {
  static AccessControl instance;
  return instance;
}

// Only records the delegate and reads no entries. A second call replaces the storage used by later
// calls.
CHIP_ERROR AccessControl::Init(PersistentStorageDelegate* storage) {
  VerifyOrReturnError(storage != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  mStorage = storage;
  return CHIP_NO_ERROR;
}

bool AccessControl::IsValid(const Entry& entry) {
  // The enum compares by its underlying byte, so a decoded privilege of 0 or 6 fails here.
  if (entry.privilege < EntryPrivilege::kView || entry.privilege > EntryPrivilege::kAdminister) {
    return false;
  }
  // PASE sessions have their privilege implicitly; entries are for CASE and groups, and a group
  // never administers.
  if (entry.auth_mode == EntryAuthMode::kCase) {
    for (uint8_t i = 0; i < entry.subject_count; i++) {
      const NodeId subject = entry.subjects[i];
      // A CASE subject must be an operational node id or a CAT whose low 16-bit version is
      // non-zero: 0xFFFFFFFD_0001_0000 is refused and 0xFFFFFFFD_0001_0001 is accepted.
      const bool cat_ok = IsCatSubject(subject) && (subject & 0xFFFF) != 0;
      if (!IsOperationalNodeId(subject) && !cat_ok) {
        return false;
      }
    }
  } else if (entry.auth_mode == EntryAuthMode::kGroup) {
    if (entry.privilege == EntryPrivilege::kAdminister) {
      return false;
    }
    for (uint8_t i = 0; i < entry.subject_count; i++) {
      // Group subjects are bare group ids from 1 to 0xFFFF; zero and anything wider are refused.
      if (entry.subjects[i] == 0 || entry.subjects[i] > 0xFFFF) {
        return false;
      }
    }
  } else {
    // Any other mode, PASE included, cannot be stored.
    return false;
  }
  if (entry.subject_count > kMaxSubjectsPerEntry || entry.target_count > kMaxTargetsPerEntry) {
    return false;
  }
  for (uint8_t i = 0; i < entry.target_count; i++) {
    const Target& target = entry.targets[i];
    // Each target must name at least one of cluster, endpoint and device type. Endpoint and device
    // type exclude each other, while cluster may combine with either.
    if (!target.has_cluster && !target.has_endpoint && !target.has_device_type) {
      return false;
    }
    if (target.has_endpoint && target.has_device_type) {
      return false;
    }
  }
  return true;
}

CHIP_ERROR AccessControl::ReadEntries(FabricIndex fabric_index, Entry* out, size_t& count) const {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // `count` is in-out: its incoming value caps how many entries are copied, then it is reset to
  // count the entries read. A room of 0 reads nothing and returns success.
  const size_t room = count;
  count = 0;
  // Slots are read from index 0 and reading stops at the first absent key. With room 2 and four
  // stored entries, only slots 0 and 1 come back.
  for (size_t i = 0; i < kMaxEntriesPerFabric && count < room; i++) {
    uint8_t buffer[kEntryRecordSize];
    // `size` goes in as the buffer size and comes back as the record's length, which DecodeEntry
    // then reads.
    uint16_t size = sizeof(buffer);
    const CHIP_ERROR err = mStorage->SyncGetKeyValue(
        DefaultStorageKeyAllocator::AccessControlAclEntry(fabric_index, i).KeyName(), buffer, size);
    if (err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
      break;
    }
    // Any other storage error, or a record that fails to decode, returns at once; `count` then
    // holds the entries copied before the failure.
    ReturnErrorOnFailure(err);
    Entry entry;
    ReturnErrorOnFailure(DecodeEntry(buffer, size, entry));
    // The fabric comes from the key, not from the record.
    entry.fabric_index = fabric_index;
    out[count++] = entry;
  }
  return CHIP_NO_ERROR;
}

CHIP_ERROR AccessControl::ReplaceEntries(FabricIndex fabric_index, Span<const Entry> entries) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // All checks run over the whole list before the first write, so more than four entries or any
  // invalid entry leaves storage unchanged.
  VerifyOrReturnError(entries.size() <= kMaxEntriesPerFabric, CHIP_ERROR_NO_MEMORY);
  for (const Entry& entry : entries) {
    VerifyOrReturnError(IsValid(entry), CHIP_ERROR_INVALID_ARGUMENT);
  }
  // Entry i goes to slot i and overwrites whatever was stored there.
  for (size_t i = 0; i < entries.size(); i++) {
    uint8_t buffer[kEntryRecordSize];
    size_t length = 0;
    ReturnErrorOnFailure(EncodeEntry(entries[i], buffer, sizeof(buffer), length));
    ReturnErrorOnFailure(mStorage->SyncSetKeyValue(
        DefaultStorageKeyAllocator::AccessControlAclEntry(fabric_index, i).KeyName(),
        buffer,
        static_cast<uint16_t>(length)));
  }
  // Slots from entries.size() to 3 are deleted so that ReadEntries, which stops at the first
  // missing slot, sees exactly the new list. Delete results are ignored, so an already absent slot
  // does not fail the call.
  for (size_t i = entries.size(); i < kMaxEntriesPerFabric; i++) {
    (void)mStorage->SyncDeleteKeyValue(
        DefaultStorageKeyAllocator::AccessControlAclEntry(fabric_index, i).KeyName());
  }
  return CHIP_NO_ERROR;
}

CHIP_ERROR AccessControl::AppendEntry(FabricIndex fabric_index, const Entry& entry) {
  Entry entries[kMaxEntriesPerFabric];
  // Reads with room for all four entries. A fabric that already holds four fails with
  // CHIP_ERROR_NO_MEMORY before anything is written; with two stored, the new entry becomes slot
  // 2.
  size_t count = kMaxEntriesPerFabric;
  ReturnErrorOnFailure(ReadEntries(fabric_index, entries, count));
  VerifyOrReturnError(count < kMaxEntriesPerFabric, CHIP_ERROR_NO_MEMORY);
  entries[count++] = entry;
  // Rewriting the whole list through ReplaceEntries also runs IsValid on the new entry, and on the
  // existing ones again.
  return ReplaceEntries(fabric_index, Span<const Entry>(entries, count));
}

CHIP_ERROR AccessControl::RemoveFabric(FabricIndex fabric_index) {
  // An empty span writes nothing and deletes all four slots.
  return ReplaceEntries(fabric_index, Span<const Entry>());
}

CHIP_ERROR AccessControl::Check(const SubjectDescriptor& subject,
                                const RequestPath& path,
                                Privilege privilege,
                                bool (*device_type_on_endpoint)(EndpointId, DeviceTypeId)) const {
  // A commissioning PASE session passes every check without reading storage. Other PASE sessions,
  // and any mode other than CASE and group, are denied.
  if (subject.authMode == AuthMode::kPase && subject.isCommissioning) {
    return CHIP_NO_ERROR;
  }
  if (subject.authMode != AuthMode::kCase && subject.authMode != AuthMode::kGroup) {
    return CHIP_ERROR_ACCESS_DENIED;
  }
  const EntryAuthMode mode =
      subject.authMode == AuthMode::kCase ? EntryAuthMode::kCase : EntryAuthMode::kGroup;
  Entry entries[kMaxEntriesPerFabric];
  size_t count = kMaxEntriesPerFabric;
  // Any failure to read the list, including storage never set by Init, denies access rather than
  // reporting the error.
  if (ReadEntries(subject.fabricIndex, entries, count) != CHIP_NO_ERROR) {
    return CHIP_ERROR_ACCESS_DENIED;
  }
  for (size_t e = 0; e < count; e++) {
    const Entry& entry = entries[e];
    // Entries are tried in stored order and the first full match grants access. An entry counts
    // only if its mode matches the session and Grants says its privilege covers the requested one.
    if (entry.auth_mode != mode || !Grants(entry.privilege, privilege)) {
      continue;
    }
    // An entry with no subjects matches every subject of its mode; likewise, an entry with no
    // targets matches every path.
    bool subject_ok = entry.subject_count == 0;
    for (uint8_t s = 0; s < entry.subject_count && !subject_ok; s++) {
      const NodeId listed = entry.subjects[s];
      if (mode == EntryAuthMode::kGroup) {
        // The listed group id must equal the low 16 bits of a group node id: subject
        // 0xFFFF_FFFF_FFFF_0007 matches listed 7, while node 0x0007 fails the range test.
        subject_ok = listed == (subject.subject & 0xFFFF) && subject.subject >= kMinGroupNodeId;
      } else if (IsCatSubject(listed)) {
        // A CAT matches when its identifier equals the listed one and its version is at least the
        // listed version. Listed 0xFFFFFFFD_0001_0002 is met by CAT 0x0001_0003 but not by
        // 0x0001_0001, and zero CATs never match.
        for (CASEAuthTag cat : subject.cats) {
          subject_ok |= cat != 0 && (cat >> 16) == ((listed >> 16) & 0xFFFF) &&
                        (cat & 0xFFFF) >= (listed & 0xFFFF);
        }
      } else {
        subject_ok = listed == subject.subject;
      }
    }
    if (!subject_ok) {
      continue;
    }
    bool target_ok = entry.target_count == 0;
    for (uint8_t t = 0; t < entry.target_count && !target_ok; t++) {
      const Target& target = entry.targets[t];
      // Within a target every present field must match, while across targets one matching target
      // is enough. A device-type target with no callback never matches.
      bool match = true;
      if (target.has_cluster) {
        match &= target.cluster == path.cluster;
      }
      if (target.has_endpoint) {
        match &= target.endpoint == path.endpoint;
      }
      if (target.has_device_type) {
        match &= device_type_on_endpoint != nullptr &&
                 device_type_on_endpoint(path.endpoint, target.device_type);
      }
      target_ok = match;
    }
    if (target_ok) {
      return CHIP_NO_ERROR;
    }
  }
  // No entry matched, which includes the case of an empty list.
  return CHIP_ERROR_ACCESS_DENIED;
}

}  // namespace Access
}  // namespace chip

/// A node's groups and group keys per fabric (GroupDataProvider, as the Matter SDK names it): the
/// groups with their names and member endpoints (Groups cluster), the group-key map and the key
/// sets with their epoch keys (Group Key Management cluster, key set 0 being the fabric's IPK).
/// Each fabric's data is one TLV record in the stack's storage ("f/<fabric>/g"), read and written
/// whole. Epoch keys go through SealEpochKey / UnsealEpochKey on their way to and from storage;
/// the default keeps them as they are, a platform seals them with a device key.
/// On the Matter thread, with the stack lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/PersistentStorageDelegate.h"
#include "matter/core/Span.h"

namespace chip {
namespace Credentials {

class GroupDataProvider {
 public:
  static constexpr size_t kGroupNameMax = 16;
  static constexpr size_t kEpochKeysMax = 3;
  static constexpr size_t kEpochKeyLength = 16;
  static constexpr uint16_t kMaxGroupsPerFabric = 4;
  static constexpr uint16_t kMaxGroupKeysPerFabric = 3;
  static constexpr size_t kMaxEndpointsPerGroup = 2;
  static constexpr KeysetId kIdentityProtectionKeySetId = 0;

  enum class SecurityPolicy : uint8_t { kTrustFirst = 0, kCacheAndSync = 1 };

  struct GroupInfo {
    GroupId group_id = kUndefinedGroupId;
    char name[kGroupNameMax + 1] = {};
    EndpointId endpoints[kMaxEndpointsPerGroup] = {};
    uint8_t endpoint_count = 0;
  };
  struct GroupKey {
    GroupId group_id = kUndefinedGroupId;
    KeysetId keyset_id = 0;
  };
  struct EpochKey {
    uint64_t start_time = 0;
    uint8_t key[kEpochKeyLength] = {};
  };
  struct KeySet {
    KeysetId keyset_id = 0;
    SecurityPolicy policy = SecurityPolicy::kTrustFirst;
    EpochKey epoch_keys[kEpochKeysMax] = {};
    uint8_t num_keys_used = 0;
  };
  /// Everything of one fabric.
  struct FabricData {
    GroupInfo groups[kMaxGroupsPerFabric];
    uint8_t group_count = 0;
    GroupKey keymap[kMaxGroupsPerFabric];
    uint8_t keymap_count = 0;
    KeySet keysets[kMaxGroupKeysPerFabric];
    uint8_t keyset_count = 0;
  };

  virtual ~GroupDataProvider() = default;

  CHIP_ERROR Init(PersistentStorageDelegate* storage);

  /// A fabric's data (empty when nothing is stored).
  CHIP_ERROR Load(FabricIndex fabric_index, FabricData& data) const;
  CHIP_ERROR Store(FabricIndex fabric_index, const FabricData& data);

  // Groups.
  CHIP_ERROR GetGroupInfo(FabricIndex fabric_index, GroupId group_id, GroupInfo& out) const;
  bool HasEndpoint(FabricIndex fabric_index, GroupId group_id, EndpointId endpoint) const;
  /// Adds `endpoint` to the group (created with `name` when new; an existing group takes the new
  /// name). The fabric's groups are full: CHIP_ERROR_NO_MEMORY.
  CHIP_ERROR AddEndpoint(FabricIndex fabric_index,
                         GroupId group_id,
                         EndpointId endpoint,
                         const CharSpan& name);
  /// Removes `endpoint` from the group (the group goes with its last endpoint). Not a member:
  /// CHIP_ERROR_NOT_FOUND.
  CHIP_ERROR RemoveEndpoint(FabricIndex fabric_index, GroupId group_id, EndpointId endpoint);
  /// Removes `endpoint` from every group of the fabric.
  CHIP_ERROR RemoveEndpoint(FabricIndex fabric_index, EndpointId endpoint);

  // Group-key map.
  bool HasGroupKeyMapping(FabricIndex fabric_index, GroupId group_id) const;
  /// Replaces the fabric's map (at most kMaxGroupsPerFabric entries, each naming a stored key
  /// set: CHIP_ERROR_NO_MEMORY / CHIP_ERROR_NOT_FOUND otherwise).
  CHIP_ERROR SetGroupKeyMap(FabricIndex fabric_index, Span<const GroupKey> entries);

  // Key sets.
  /// Adds or replaces a key set; a new one beyond kMaxGroupKeysPerFabric: CHIP_ERROR_NO_MEMORY.
  CHIP_ERROR SetKeySet(FabricIndex fabric_index, const KeySet& keyset);
  CHIP_ERROR GetKeySet(FabricIndex fabric_index, KeysetId keyset_id, KeySet& out) const;
  /// Removes the key set and the map entries that use it; absent: CHIP_ERROR_NOT_FOUND.
  CHIP_ERROR RemoveKeySet(FabricIndex fabric_index, KeysetId keyset_id);

  /// Forgets everything of the fabric.
  CHIP_ERROR RemoveFabric(FabricIndex fabric_index);

 protected:
  virtual CHIP_ERROR SealEpochKey(const uint8_t* key, MutableByteSpan& out) const;
  virtual CHIP_ERROR UnsealEpochKey(const ByteSpan& sealed, uint8_t* key) const;

 private:
  PersistentStorageDelegate* mStorage = nullptr;
};

}  // namespace Credentials
}  // namespace chip

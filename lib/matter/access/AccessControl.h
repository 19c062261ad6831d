/// Access control (AccessControl, as the Matter SDK names it): the access control list of each
/// fabric and the check of a request against it. Entries are kept in the stack's storage, one
/// record per entry ("f/<fabric>/ac/0/<index>"). A PASE session that is commissioning the node
/// holds Administer implicitly. On the Matter thread, with the stack lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/access/Privilege.h"
#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/PersistentStorageDelegate.h"
#include "matter/core/Span.h"

namespace chip {
namespace Access {

class AccessControl {
 public:
  static constexpr size_t kMaxEntriesPerFabric = 4;
  static constexpr size_t kMaxSubjectsPerEntry = 4;
  static constexpr size_t kMaxTargetsPerEntry = 3;

  /// The data model's encodings (Access Control cluster's enumerations).
  enum class EntryPrivilege : uint8_t {
    kView = 1,
    kProxyView = 2,
    kOperate = 3,
    kManage = 4,
    kAdminister = 5
  };
  enum class EntryAuthMode : uint8_t { kPase = 1, kCase = 2, kGroup = 3 };

  struct Target {
    bool has_cluster = false;
    bool has_endpoint = false;
    bool has_device_type = false;
    ClusterId cluster = 0;
    EndpointId endpoint = 0;
    DeviceTypeId device_type = 0;
  };
  struct Entry {
    FabricIndex fabric_index = kUndefinedFabricIndex;
    EntryPrivilege privilege = EntryPrivilege::kView;
    EntryAuthMode auth_mode = EntryAuthMode::kCase;
    NodeId subjects[kMaxSubjectsPerEntry] = {};
    uint8_t subject_count = 0;
    Target targets[kMaxTargetsPerEntry] = {};
    uint8_t target_count = 0;
  };
  /// What a request reaches.
  struct RequestPath {
    ClusterId cluster = 0;
    EndpointId endpoint = 0;
  };

  CHIP_ERROR Init(PersistentStorageDelegate* storage);

  /// The fabric's entries in order; `count` in: room in `out`, out: entries read.
  CHIP_ERROR ReadEntries(FabricIndex fabric_index, Entry* out, size_t& count) const;
  /// Replaces every entry of the fabric. An invalid entry or too many: CHIP_ERROR_INVALID_ARGUMENT
  /// / CHIP_ERROR_NO_MEMORY, and nothing changes.
  CHIP_ERROR ReplaceEntries(FabricIndex fabric_index, Span<const Entry> entries);
  /// Adds one entry at the end of the fabric's list.
  CHIP_ERROR AppendEntry(FabricIndex fabric_index, const Entry& entry);
  CHIP_ERROR RemoveFabric(FabricIndex fabric_index);

  /// Whether the entry is well formed (privilege and mode allowed together, subjects of the
  /// mode's kind, targets naming something and not both endpoint and device type).
  static bool IsValid(const Entry& entry);

  /// CHIP_NO_ERROR when `subject` holds `privilege` on `path`, else CHIP_ERROR_ACCESS_DENIED.
  /// `device_type_on_endpoint(endpoint, device_type)` answers device-type targets.
  CHIP_ERROR Check(const SubjectDescriptor& subject,
                   const RequestPath& path,
                   Privilege privilege,
                   bool (*device_type_on_endpoint)(EndpointId, DeviceTypeId) = nullptr) const;

 private:
  PersistentStorageDelegate* mStorage = nullptr;
};

AccessControl& GetAccessControl();

}  // namespace Access
}  // namespace chip

// What the Access Control cluster server offers the other servers: the AccessControlEntryChanged
// event of a change made outside the ACL attribute (AddNOC's first administrator).
#pragma once

#include "matter/access/AccessControl.h"
#include "matter/access/Privilege.h"

namespace chip {
namespace app {
namespace Clusters {
namespace AccessControl {

enum class EntryChangeType : uint8_t { kChanged = 0, kAdded = 1, kRemoved = 2 };

/// Records AccessControlEntryChanged for `fabric_index`: who changed it (a CASE node id, or
/// passcode id 0 for a passcode session), how, and the entry (null when it does not fit).
void LogEntryChanged(const Access::SubjectDescriptor& by,
                     FabricIndex fabric_index,
                     EntryChangeType change,
                     const Access::AccessControl::Entry* entry);

}  // namespace AccessControl
}  // namespace Clusters
}  // namespace app
}  // namespace chip

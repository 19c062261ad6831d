/// Access control's vocabulary, as the Matter SDK names it (chip::Access): privileges, the
/// authentication modes of a session and the subject a request comes from.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/DataModelTypes.h"

namespace chip {
namespace Access {

/// Privileges, each granting the ones below it (Administer > Manage > Operate > View).
enum class Privilege : uint8_t {
  kView = 1 << 0,
  kProxyView = 1 << 1,
  kOperate = 1 << 2,
  kManage = 1 << 3,
  kAdminister = 1 << 4,
};

enum class AuthMode : uint8_t {
  kNone = 0,
  kInternalDeviceAccess = 1 << 4,
  kPase = 1 << 5,
  kCase = 1 << 6,
  kGroup = 1 << 7,
};

constexpr size_t kMaxSubjectCATs = 3;

/// Who a request comes from: the session's fabric, authentication mode and subject (node id,
/// PASE key id or group id), and whether it is the commissioning PASE session.
struct SubjectDescriptor {
  FabricIndex fabricIndex = kUndefinedFabricIndex;
  AuthMode authMode = AuthMode::kNone;
  NodeId subject = kUndefinedNodeId;
  CASEAuthTag cats[kMaxSubjectCATs] = {};
  bool isCommissioning = false;
};

}  // namespace Access
}  // namespace chip

// The Groups cluster server: the accessing fabric's groups that the endpoint belongs to, kept by
// the server's group data provider. A group needs a key set in the fabric's group-key map before
// it can be added; group ids start at 1; names are not supported (NameSupport 0) and are kept
// empty.
#include "app-common/zap-generated/attributes/Accessors.h"
#include "app-common/zap-generated/callback.h"
#include "matter/app/clusters/identify-server/identify-server.h"
#include "matter/app/server/Server.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/core/CHIPMem.h"
#include "matter/core/Logging.h"

using namespace chip;
using namespace chip::app;
using namespace chip::app::Clusters::Groups;
using chip::Protocols::InteractionModel::Status;

namespace {

// AddGroup, RemoveGroup and RemoveAllGroups report GroupTable under this cluster id, on the root
// endpoint, after the provider change succeeds.
constexpr ClusterId kGroupKeyManagementId = chip::app::Clusters::GroupKeyManagement::Id;

// Fetched anew on each call. Callers check it for null: ViewGroup then answers NotFound, the
// others Failure.
Credentials::GroupDataProvider* Provider() { return Server::GetInstance().GetGroupDataProvider(); }

// True only when NameSupport reads successfully and has the group-names bit; a failed read counts
// as no support.
bool SupportsNames(EndpointId endpoint) {
  uint8_t support = 0;
  return Attributes::NameSupport::Get(endpoint, &support) == Status::Success &&
         (support & static_cast<uint8_t>(NameSupportBitmap::kGroupNames)) != 0;
}

// Shared by AddGroup and AddGroupIfIdentifying. Checks run in order: id, name length, provider,
// key mapping. So the undefined id with an overlong name answers ConstraintError before any
// provider lookup. The name length is checked even when the name will later be dropped.
Status AddGroup(FabricIndex fabric, EndpointId endpoint, GroupId group_id, CharSpan name) {
  if (group_id == kUndefinedGroupId ||
      name.size() > Credentials::GroupDataProvider::kGroupNameMax) {
    return Status::ConstraintError;
  }
  Credentials::GroupDataProvider* provider = Provider();
  if (provider == nullptr) {
    return Status::Failure;
  }
  // The mapping is looked up for the accessing fabric only; a mapping on another fabric does not
  // count.
  if (!provider->HasGroupKeyMapping(fabric, group_id)) {
    return Status::UnsupportedAccess;
  }
  // Without name support an empty span is stored, whatever name was sent.
  const CHIP_ERROR err = provider->AddEndpoint(
      fabric, group_id, endpoint, SupportsNames(endpoint) ? name : CharSpan());
  // Only NO_MEMORY maps to ResourceExhausted; every other error is logged and answered as Failure.
  if (err == CHIP_ERROR_NO_MEMORY) {
    return Status::ResourceExhausted;
  }
  if (err != CHIP_NO_ERROR) {
    ChipLogError(Zcl, "Failed to add group 0x%04x: %s", group_id, err.Format());
    return Status::Failure;
  }
  // Error paths return before this, so GroupTable is reported only after an actual change.
  MatterReportingAttributeChangeCallback(
      kRootEndpointId,
      kGroupKeyManagementId,
      chip::app::Clusters::GroupKeyManagement::Attributes::GroupTable::Id);
  return Status::Success;
}

// Removes only this endpoint from the group, on the accessing fabric. A provider NOT_FOUND becomes
// NotFound and any other error becomes Failure.
Status RemoveGroup(FabricIndex fabric, EndpointId endpoint, GroupId group_id) {
  if (group_id == kUndefinedGroupId) {
    return Status::ConstraintError;
  }
  Credentials::GroupDataProvider* provider = Provider();
  if (provider == nullptr) {
    return Status::Failure;
  }
  const CHIP_ERROR err = provider->RemoveEndpoint(fabric, group_id, endpoint);
  if (err == CHIP_ERROR_NOT_FOUND) {
    return Status::NotFound;
  }
  if (err != CHIP_NO_ERROR) {
    return Status::Failure;
  }
  MatterReportingAttributeChangeCallback(
      kRootEndpointId,
      kGroupKeyManagementId,
      chip::app::Clusters::GroupKeyManagement::Attributes::GroupTable::Id);
  return Status::Success;
}

}  // namespace

void emberAfGroupsClusterServerInitCallback(EndpointId endpoint) {
  // No group names: NameSupport stays 0 (its default); nothing else to set up.
  (void)endpoint;
}

// Always answers with an AddGroupResponse that echoes the requested group id, whatever the status.
bool emberAfGroupsClusterAddGroupCallback(CommandHandler* command_obj,
                                          const ConcreteCommandPath& path,
                                          const Commands::AddGroup::DecodableType& data) {
  Commands::AddGroupResponse::Type response;
  response.groupID = data.groupID;
  response.status = static_cast<uint8_t>(AddGroup(
      command_obj->GetAccessingFabricIndex(), path.mEndpointId, data.groupID, data.groupName));
  command_obj->AddResponse(path, response);
  return true;
}

// The status starts as NotFound, so a missing provider, an endpoint not in the group or a failed
// GetGroupInfo all answer NotFound. Only the undefined id gives ConstraintError.
bool emberAfGroupsClusterViewGroupCallback(CommandHandler* command_obj,
                                           const ConcreteCommandPath& path,
                                           const Commands::ViewGroup::DecodableType& data) {
  Commands::ViewGroupResponse::Type response;
  response.groupID = data.groupID;
  Credentials::GroupDataProvider::GroupInfo info;
  Status status = Status::NotFound;
  if (data.groupID == kUndefinedGroupId) {
    status = Status::ConstraintError;
  } else if (Provider() != nullptr &&
             Provider()->HasEndpoint(
                 command_obj->GetAccessingFabricIndex(), data.groupID, path.mEndpointId) &&
             Provider()->GetGroupInfo(command_obj->GetAccessingFabricIndex(), data.groupID, info) ==
                 CHIP_NO_ERROR) {
    status = Status::Success;
    // strlen needs info.name to be NUL-terminated. The name is an empty string when AddGroup
    // stored it without name support.
    response.groupName = CharSpan(info.name, strlen(info.name));
  }
  response.status = static_cast<uint8_t>(status);
  command_obj->AddResponse(path, response);
  return true;
}

bool emberAfGroupsClusterGetGroupMembershipCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::GetGroupMembership::DecodableType& data) {
  const FabricIndex fabric = command_obj->GetAccessingFabricIndex();
  // Freed on the error path and again right after the loop, before the response is built.
  Credentials::GroupDataProvider::FabricData* groups =
      Platform::New<Credentials::GroupDataProvider::FabricData>();
  // An allocation, provider or load failure answers a plain Failure status instead of a
  // GetGroupMembershipResponse.
  if (groups == nullptr || Provider() == nullptr ||
      Provider()->Load(fabric, *groups) != CHIP_NO_ERROR) {
    Platform::Delete(groups);
    command_obj->AddStatus(path, Status::Failure);
    return true;
  }
  // The endpoint's groups: all of them for an empty request, else those asked for.
  GroupId members[Credentials::GroupDataProvider::kMaxGroupsPerFabric];
  size_t count = 0;
  size_t requested = 0;
  // A decode error in the request list stops the loop below and answers InvalidCommand. A size of
  // 0 means an empty list, which matches every group.
  CHIP_ERROR err = data.groupList.ComputeSize(&requested);
  for (uint8_t i = 0; i < groups->group_count && err == CHIP_NO_ERROR; i++) {
    const auto& group = groups->groups[i];
    bool on_endpoint = false;
    for (uint8_t e = 0; e < group.endpoint_count; e++) {
      on_endpoint |= group.endpoints[e] == path.mEndpointId;
    }
    // Example: request [3, 5]; stored groups 3 and 7 are both on this endpoint. Group 3 is listed,
    // 7 is not asked for, and 5 is not stored, so it gives nothing.
    bool asked = requested == 0;
    auto it = data.groupList.begin();
    // The request iterator restarts for each stored group, so the whole request list is rescanned
    // per group.
    while (!asked && it.Next()) {
      asked = it.GetValue() == group.group_id;
    }
    if (on_endpoint && asked) {
      // count grows at most once per stored group.
      members[count++] = group.group_id;
    }
  }
  // Read before groups is freed, because the capacity below needs it.
  const uint8_t used = groups->group_count;
  Platform::Delete(groups);
  if (err != CHIP_NO_ERROR) {
    command_obj->AddStatus(path, Status::InvalidCommand);
    return true;
  }
  Commands::GetGroupMembershipResponse::Type response;
  // Capacity is the fabric's free group slots, not the endpoint's: with a maximum of 12 and 4
  // groups stored, it reports 8.
  response.capacity.SetNonNull(
      static_cast<uint8_t>(Credentials::GroupDataProvider::kMaxGroupsPerFabric - used));
  // The list points into members, a local array.
  response.groupList = DataModel::List<const GroupId>(members, count);
  command_obj->AddResponse(path, response);
  return true;
}

// Like AddGroup, always answers a response that echoes the requested id.
bool emberAfGroupsClusterRemoveGroupCallback(CommandHandler* command_obj,
                                             const ConcreteCommandPath& path,
                                             const Commands::RemoveGroup::DecodableType& data) {
  Commands::RemoveGroupResponse::Type response;
  response.groupID = data.groupID;
  response.status = static_cast<uint8_t>(
      RemoveGroup(command_obj->GetAccessingFabricIndex(), path.mEndpointId, data.groupID));
  command_obj->AddResponse(path, response);
  return true;
}

// Calls RemoveEndpoint with the fabric and endpoint but no group id. Answers a plain status, not a
// response, and reports GroupTable only on success.
bool emberAfGroupsClusterRemoveAllGroupsCallback(CommandHandler* command_obj,
                                                 const ConcreteCommandPath& path,
                                                 const Commands::RemoveAllGroups::DecodableType&) {
  Status status = Status::Failure;
  if (Provider() != nullptr && Provider()->RemoveEndpoint(command_obj->GetAccessingFabricIndex(),
                                                          path.mEndpointId) == CHIP_NO_ERROR) {
    status = Status::Success;
    MatterReportingAttributeChangeCallback(
        kRootEndpointId,
        kGroupKeyManagementId,
        chip::app::Clusters::GroupKeyManagement::Attributes::GroupTable::Id);
  }
  command_obj->AddStatus(path, status);
  return true;
}

// Answers a plain status, unlike AddGroup's response.
bool emberAfGroupsClusterAddGroupIfIdentifyingCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::AddGroupIfIdentifying::DecodableType& data) {
  // Not identifying: nothing to do, and that is a success.
  Status status = Status::Success;
  // Reads IdentifyTime on this endpoint. An unreadable attribute counts as not identifying, so the
  // command succeeds without adding.
  if (IsIdentifying(path.mEndpointId)) {
    status = AddGroup(
        command_obj->GetAccessingFabricIndex(), path.mEndpointId, data.groupID, data.groupName);
  }
  command_obj->AddStatus(path, status);
  return true;
}

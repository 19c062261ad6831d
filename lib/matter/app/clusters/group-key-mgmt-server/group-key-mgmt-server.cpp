// The Group Key Management cluster server: the fabric's key sets (KeySetWrite / Read / Remove /
// ReadAllIndices), its group-key map (GroupKeyMap, written by administrators) and its groups
// (GroupTable), kept by the server's group data provider.
#include <string.h>

#include "app-common/zap-generated/callback.h"
#include "app-common/zap-generated/cluster-objects.h"
#include "matter/app/AttributeAccessInterface.h"
#include "matter/app/clusters/PluginInit.h"
#include "matter/app/server/Server.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/core/CHIPMem.h"
#include "matter/core/Logging.h"

using namespace chip;
using namespace chip::app;
using namespace chip::app::Clusters::GroupKeyManagement;
using chip::Protocols::InteractionModel::Status;
using Provider = chip::Credentials::GroupDataProvider;

namespace {

// Encoded for ClusterRevision.
constexpr uint16_t kClusterRevision = 2;

// The provider is fetched from the server on every call and is not checked for null here.
Provider* Groups() { return Server::GetInstance().GetGroupDataProvider(); }

// The fabric data of every fabric the read may show, one at a time: f(fabric, data).
template <typename F>
CHIP_ERROR ForEachShownFabric(const AttributeValueEncoder::ListEncodeHelper& items, F f) {
  // A single heap buffer is reused for every fabric it visits. If the list is fabric-filtered,
  // only the accessing fabric is visited. ForEachFabric cannot stop early, so once err is set the
  // remaining fabrics are skipped inside the callback. A Load error on any fabric ends the whole
  // list with that error.
  Provider::FabricData* data = Platform::New<Provider::FabricData>();
  VerifyOrReturnError(data != nullptr, CHIP_ERROR_NO_MEMORY);
  CHIP_ERROR err = CHIP_NO_ERROR;
  Server::GetInstance().GetFabricTable().ForEachFabric([&](const FabricInfo& info) {
    if (err != CHIP_NO_ERROR ||
        (items.IsFabricFiltered() && info.GetFabricIndex() != items.AccessingFabricIndex())) {
      return;
    }
    err = Groups()->Load(info.GetFabricIndex(), *data);
    if (err == CHIP_NO_ERROR) {
      err = f(info.GetFabricIndex(), *data);
    }
  });
  // The buffer can hold key material, so it is wiped before it is freed, on both the success and
  // error paths.
  Crypto::ClearSecretData(data, sizeof(*data));
  Platform::Delete(data);
  return err;
}

class GroupKeyManagementAttrAccess : public AttributeAccessInterface {
 public:
  GroupKeyManagementAttrAccess()
      : AttributeAccessInterface(Optional<EndpointId>(kRootEndpointId),
                                 Clusters::GroupKeyManagement::Id) {}

  CHIP_ERROR Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) override {
    switch (path.mAttributeId) {
      case Attributes::GroupKeyMap::Id:
        return encoder.EncodeList([](const AttributeValueEncoder::ListEncodeHelper& items) {
          return ForEachShownFabric(items,
                                    [&](FabricIndex fabric, const Provider::FabricData& data) {
                                      // Each map entry is tagged with its fabric index. When the
                                      // read is not fabric-filtered, entries from several fabrics
                                      // end up in one list.
                                      for (uint8_t i = 0; i < data.keymap_count; i++) {
                                        Structs::GroupKeyMapStruct::Type item;
                                        item.groupId = data.keymap[i].group_id;
                                        item.groupKeySetID = data.keymap[i].keyset_id;
                                        item.fabricIndex = fabric;
                                        ReturnErrorOnFailure(items.Encode(item));
                                      }
                                      return CHIP_NO_ERROR;
                                    });
        });
      case Attributes::GroupTable::Id:
        return encoder.EncodeList([](const AttributeValueEncoder::ListEncodeHelper& items) {
          return ForEachShownFabric(
              items, [&](FabricIndex fabric, const Provider::FabricData& data) {
                for (uint8_t i = 0; i < data.group_count; i++) {
                  const Provider::GroupInfo& group = data.groups[i];
                  Structs::GroupInfoMapStruct::Type item;
                  item.groupId = group.group_id;
                  // The span points into the shared buffer, which stays alive until
                  // ForEachShownFabric returns, after this item has been encoded.
                  item.endpoints =
                      DataModel::List<const EndpointId>(group.endpoints, group.endpoint_count);
                  // An empty name leaves groupName absent rather than encoding an empty string.
                  if (group.name[0] != '\0') {
                    item.groupName.SetValue(CharSpan(group.name, strlen(group.name)));
                  }
                  item.fabricIndex = fabric;
                  ReturnErrorOnFailure(items.Encode(item));
                }
                return CHIP_NO_ERROR;
              });
        });
      case Attributes::MaxGroupsPerFabric::Id:
        return encoder.Encode(Provider::kMaxGroupsPerFabric);
      case Attributes::MaxGroupKeysPerFabric::Id:
        return encoder.Encode(Provider::kMaxGroupKeysPerFabric);
      case Attributes::FeatureMap::Id:
        return encoder.Encode(static_cast<uint32_t>(0));
      case Attributes::ClusterRevision::Id:
        return encoder.Encode(kClusterRevision);
      default:
        return CHIP_NO_ERROR;
    }
  }

  // The complete new map is built in a stack array and stored by one SetGroupKeyMap call. An
  // append starts from the fabric's current entries, while a whole-list write starts empty. The
  // existing data is loaded in both cases, so a Load error fails either kind of write.
  CHIP_ERROR Write(const ConcreteDataAttributePath& path, AttributeValueDecoder& decoder) override {
    if (path.mAttributeId != Attributes::GroupKeyMap::Id) {
      return CHIP_NO_ERROR;
    }
    const FabricIndex fabric = decoder.AccessingFabricIndex();
    Provider::FabricData* data = Platform::New<Provider::FabricData>();
    VerifyOrReturnError(data != nullptr, CHIP_ERROR_NO_MEMORY);
    CHIP_ERROR err = Groups()->Load(fabric, *data);
    // The array has room for kMaxGroupsPerFabric entries. The copy below relies on keymap_count
    // not exceeding that.
    Provider::GroupKey entries[Provider::kMaxGroupsPerFabric];
    size_t count = 0;
    // Appending keeps what is there; a whole list replaces it.
    if (err == CHIP_NO_ERROR && path.IsListItemOperation()) {
      for (uint8_t i = 0; i < data->keymap_count; i++) {
        entries[count++] = data->keymap[i];
      }
    }
    Crypto::ClearSecretData(data, sizeof(*data));
    Platform::Delete(data);
    ReturnErrorOnFailure(err);
    // The lambda rejects the undefined group id, the identity protection key set and a group
    // already in the new map, each with ConstraintError. It rejects a full map with
    // ResourceExhausted. For example, appending group 5 when group 5 is already mapped fails, so
    // each group has at most one key set.
    auto add = [&](const Structs::GroupKeyMapStruct::DecodableType& item) -> CHIP_ERROR {
      VerifyOrReturnError(item.groupId != kUndefinedGroupId &&
                              item.groupKeySetID != Provider::kIdentityProtectionKeySetId,
                          CHIP_ERROR_IM_GLOBAL_STATUS(ConstraintError));
      for (size_t i = 0; i < count; i++) {
        VerifyOrReturnError(entries[i].group_id != item.groupId,
                            CHIP_ERROR_IM_GLOBAL_STATUS(ConstraintError));
      }
      VerifyOrReturnError(count < Provider::kMaxGroupsPerFabric,
                          CHIP_ERROR_IM_GLOBAL_STATUS(ResourceExhausted));
      entries[count].group_id = item.groupId;
      entries[count].keyset_id = item.groupKeySetID;
      count++;
      return CHIP_NO_ERROR;
    };
    // Any bad item returns before SetGroupKeyMap is called, so nothing is stored and the write is
    // all or nothing.
    if (path.IsListItemOperation()) {
      Structs::GroupKeyMapStruct::DecodableType item;
      ReturnErrorOnFailure(decoder.Decode(item));
      ReturnErrorOnFailure(add(item));
    } else {
      DataModel::DecodableList<Structs::GroupKeyMapStruct::DecodableType> list;
      ReturnErrorOnFailure(decoder.Decode(list));
      auto it = list.begin();
      while (it.Next()) {
        ReturnErrorOnFailure(add(it.GetValue()));
      }
      // The loop also ends on a decode error, and that error is caught here instead of being taken
      // for the end of the list.
      ReturnErrorOnFailure(it.GetStatus());
    }
    err = Groups()->SetGroupKeyMap(fabric, Span<const Provider::GroupKey>(entries, count));
    if (err == CHIP_ERROR_NOT_FOUND) {
      return CHIP_ERROR_IM_GLOBAL_STATUS(ConstraintError);  // a key set that does not exist
    }
    ReturnErrorOnFailure(err);
    // A change is reported only after the provider has accepted the new map.
    MatterReportingAttributeChangeCallback(path);
    return CHIP_NO_ERROR;
  }
};

GroupKeyManagementAttrAccess gAttrAccess;

// An epoch key of a KeySetWrite: both halves present, the key 16 bytes.
bool TakeEpochKey(const DataModel::Nullable<ByteSpan>& key,
                  const DataModel::Nullable<uint64_t>& start,
                  Provider::EpochKey& out) {
  if (key.IsNull() || start.IsNull() || key.Value().size() != Provider::kEpochKeyLength) {
    return false;
  }
  memcpy(out.key, key.Value().data(), Provider::kEpochKeyLength);
  out.start_time = start.Value();
  return true;
}

}  // namespace

void MatterGroupKeyManagementPluginServerInitCallback() {
  AttributeAccessInterfaceRegistry::Instance().Register(&gAttrAccess);
}

// The identity protection key set id is refused with InvalidCommand, and any policy other than
// TrustFirst with ConstraintError. Key 0 is required. Key 1 is optional, and key 2 is allowed only
// alongside key 1. Start times must strictly increase: 100 then 200 stores two keys, while 100
// then 100 is refused.
bool emberAfGroupKeyManagementClusterKeySetWriteCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::KeySetWrite::DecodableType& data) {
  const auto& in = data.groupKeySet;
  if (in.groupKeySetID == Provider::kIdentityProtectionKeySetId) {
    command_obj->AddStatus(path, Status::InvalidCommand);
    return true;
  }
  if (in.groupKeySecurityPolicy != GroupKeySecurityPolicyEnum::kTrustFirst) {
    command_obj->AddStatus(path, Status::ConstraintError);
    return true;
  }
  Provider::KeySet keyset;
  keyset.keyset_id = in.groupKeySetID;
  keyset.policy = Provider::SecurityPolicy::kTrustFirst;
  bool ok = TakeEpochKey(in.epochKey0, in.epochStartTime0, keyset.epoch_keys[0]);
  // The count is set before the later keys are checked. That is harmless, because a failed check
  // never stores the key set.
  keyset.num_keys_used = 1;
  // Later keys come in order, each starting after the one before.
  if (ok && !in.epochKey1.IsNull()) {
    ok = TakeEpochKey(in.epochKey1, in.epochStartTime1, keyset.epoch_keys[1]) &&
         keyset.epoch_keys[1].start_time > keyset.epoch_keys[0].start_time;
    keyset.num_keys_used = 2;
    if (ok && !in.epochKey2.IsNull()) {
      ok = TakeEpochKey(in.epochKey2, in.epochStartTime2, keyset.epoch_keys[2]) &&
           keyset.epoch_keys[2].start_time > keyset.epoch_keys[1].start_time;
      keyset.num_keys_used = 3;
    }
  } else if (ok && !in.epochKey2.IsNull()) {
    ok = false;
  }
  if (!ok) {
    // The key set holds key bytes, so it is wiped on both the refusal and the store paths.
    Crypto::ClearSecretData(&keyset, sizeof(keyset));
    command_obj->AddStatus(path, Status::ConstraintError);
    return true;
  }
  // Stored under the accessing fabric. An out-of-memory error maps to ResourceExhausted, and any
  // other error to Failure.
  const CHIP_ERROR err = Groups()->SetKeySet(command_obj->GetAccessingFabricIndex(), keyset);
  Crypto::ClearSecretData(&keyset, sizeof(keyset));
  command_obj->AddStatus(path,
                         err == CHIP_NO_ERROR          ? Status::Success
                         : err == CHIP_ERROR_NO_MEMORY ? Status::ResourceExhausted
                                                       : Status::Failure);
  return true;
}

// Any error from GetKeySet is reported as NotFound. The start times of unused keys stay in their
// default null state.
bool emberAfGroupKeyManagementClusterKeySetReadCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::KeySetRead::DecodableType& data) {
  Provider::KeySet keyset;
  if (Groups()->GetKeySet(command_obj->GetAccessingFabricIndex(), data.groupKeySetID, keyset) !=
      CHIP_NO_ERROR) {
    command_obj->AddStatus(path, Status::NotFound);
    return true;
  }
  Commands::KeySetReadResponse::Type response;
  auto& out = response.groupKeySet;
  out.groupKeySetID = keyset.keyset_id;
  // The provider's policy value is cast straight to the cluster enum, which relies on the two
  // using the same numbering.
  out.groupKeySecurityPolicy = static_cast<GroupKeySecurityPolicyEnum>(keyset.policy);
  // Keys are never read back; their start times are.
  out.epochKey0.SetNull();
  out.epochKey1.SetNull();
  out.epochKey2.SetNull();
  out.epochStartTime0.SetNonNull(keyset.epoch_keys[0].start_time);
  if (keyset.num_keys_used > 1) {
    out.epochStartTime1.SetNonNull(keyset.epoch_keys[1].start_time);
  }
  if (keyset.num_keys_used > 2) {
    out.epochStartTime2.SetNonNull(keyset.epoch_keys[2].start_time);
  }
  Crypto::ClearSecretData(&keyset, sizeof(keyset));
  command_obj->AddResponse(path, response);
  return true;
}

// The identity protection key set cannot be removed. GroupKeyMap is reported as changed only after
// a successful removal.
bool emberAfGroupKeyManagementClusterKeySetRemoveCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::KeySetRemove::DecodableType& data) {
  if (data.groupKeySetID == Provider::kIdentityProtectionKeySetId) {
    command_obj->AddStatus(path, Status::InvalidCommand);
    return true;
  }
  const CHIP_ERROR err =
      Groups()->RemoveKeySet(command_obj->GetAccessingFabricIndex(), data.groupKeySetID);
  command_obj->AddStatus(path,
                         err == CHIP_NO_ERROR          ? Status::Success
                         : err == CHIP_ERROR_NOT_FOUND ? Status::NotFound
                                                       : Status::Failure);
  if (err == CHIP_NO_ERROR) {
    MatterReportingAttributeChangeCallback(
        kRootEndpointId, Clusters::GroupKeyManagement::Id, Attributes::GroupKeyMap::Id);
  }
  return true;
}

bool emberAfGroupKeyManagementClusterKeySetReadAllIndicesCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::KeySetReadAllIndices::DecodableType&) {
  // An allocation failure and a Load failure both give a generic Failure status.
  Provider::FabricData* data = Platform::New<Provider::FabricData>();
  if (data == nullptr ||
      Groups()->Load(command_obj->GetAccessingFabricIndex(), *data) != CHIP_NO_ERROR) {
    Platform::Delete(data);
    command_obj->AddStatus(path, Status::Failure);
    return true;
  }
  // The array has room for kMaxGroupKeysPerFabric ids, and the loop relies on keyset_count not
  // exceeding that. The ids are copied out before the buffer is wiped and freed, because the
  // response refers to this stack array and not to the buffer.
  uint16_t ids[Provider::kMaxGroupKeysPerFabric];
  size_t count = 0;
  for (uint8_t i = 0; i < data->keyset_count; i++) {
    ids[count++] = data->keysets[i].keyset_id;
  }
  Crypto::ClearSecretData(data, sizeof(*data));
  Platform::Delete(data);
  Commands::KeySetReadAllIndicesResponse::Type response;
  response.groupKeySetIDs = DataModel::List<const uint16_t>(ids, count);
  command_obj->AddResponse(path, response);
  return true;
}

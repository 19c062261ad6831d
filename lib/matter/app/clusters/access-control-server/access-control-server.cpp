// The Access Control cluster server: the fabric's access control list as the Acl attribute
// (written whole or by appended entries, checked entry by entry), and the list's limits.
#include "matter/app/clusters/access-control-server/access-control-server.h"

#include "app-common/zap-generated/cluster-objects.h"
#include "app-common/zap-generated/ids/Events.h"
#include "matter/app/AttributeAccessInterface.h"
#include "matter/app/EventLogging.h"
#include "matter/app/clusters/PluginInit.h"
#include "matter/app/server/Server.h"
#include "matter/app/util/attribute-storage.h"

using namespace chip;
using namespace chip::app;
using namespace chip::app::Clusters::AccessControl;
using Acl = chip::Access::AccessControl;

namespace {

// Value reported for the ClusterRevision attribute.
constexpr uint16_t kClusterRevision = 1;

// Every read and write of entries goes through the server's access control instance.
Acl& AccessControl() { return Server::GetInstance().GetAccessControl(); }

// Casts privilege and auth mode without checking their range here; Acl::IsValid makes the final
// decision. A null subject or target list leaves its count at zero. Overlong lists fail with
// ResourceExhausted, and a decoding error comes back through the iterator's status. The fabric
// index is not set here, so callers must set it.
CHIP_ERROR ToEntry(const Structs::AccessControlEntryStruct::DecodableType& in, Acl::Entry& out) {
  out = Acl::Entry();
  out.privilege = static_cast<Acl::EntryPrivilege>(in.privilege);
  out.auth_mode = static_cast<Acl::EntryAuthMode>(in.authMode);
  if (!in.subjects.IsNull()) {
    auto it = in.subjects.Value().begin();
    while (it.Next()) {
      VerifyOrReturnError(out.subject_count < Acl::kMaxSubjectsPerEntry,
                          CHIP_ERROR_IM_GLOBAL_STATUS(ResourceExhausted));
      out.subjects[out.subject_count++] = it.GetValue();
    }
    ReturnErrorOnFailure(it.GetStatus());
  }
  if (!in.targets.IsNull()) {
    auto it = in.targets.Value().begin();
    while (it.Next()) {
      VerifyOrReturnError(out.target_count < Acl::kMaxTargetsPerEntry,
                          CHIP_ERROR_IM_GLOBAL_STATUS(ResourceExhausted));
      const auto& target = it.GetValue();
      Acl::Target& t = out.targets[out.target_count++];
      // A null field becomes a cleared has-flag with a value of 0, which SameEntry relies on when
      // it compares values.
      t.has_cluster = !target.cluster.IsNull();
      t.cluster = target.cluster.ValueOr(0);
      t.has_endpoint = !target.endpoint.IsNull();
      t.endpoint = target.endpoint.ValueOr(0);
      t.has_device_type = !target.deviceType.IsNull();
      t.device_type = target.deviceType.ValueOr(0);
    }
    ReturnErrorOnFailure(it.GetStatus());
  }
  VerifyOrReturnError(Acl::IsValid(out), CHIP_ERROR_IM_GLOBAL_STATUS(ConstraintError));
  return CHIP_NO_ERROR;
}

// An entry as the cluster's struct (pointing into `subjects` and `targets`).
Structs::AccessControlEntryStruct::Type ToStruct(
    const Acl::Entry& entry,
    NodeId (&subjects)[Acl::kMaxSubjectsPerEntry],
    Structs::AccessControlTargetStruct::Type (&targets)[Acl::kMaxTargetsPerEntry]) {
  Structs::AccessControlEntryStruct::Type item;
  item.privilege = static_cast<AccessControlEntryPrivilegeEnum>(entry.privilege);
  item.authMode = static_cast<AccessControlEntryAuthModeEnum>(entry.auth_mode);
  // The caller's arrays must outlive the returned struct, because its lists point into them.
  // Target fields without a has-flag keep their default state.
  for (uint8_t i = 0; i < entry.subject_count; i++) {
    subjects[i] = entry.subjects[i];
  }
  for (uint8_t i = 0; i < entry.target_count; i++) {
    const Acl::Target& t = entry.targets[i];
    if (t.has_cluster) {
      targets[i].cluster.SetNonNull(t.cluster);
    }
    if (t.has_endpoint) {
      targets[i].endpoint.SetNonNull(t.endpoint);
    }
    if (t.has_device_type) {
      targets[i].deviceType.SetNonNull(t.device_type);
    }
  }
  // An empty list is written as null (any subject, any target).
  if (entry.subject_count > 0) {
    item.subjects.SetNonNull(DataModel::List<const NodeId>(subjects, entry.subject_count));
  }
  if (entry.target_count > 0) {
    item.targets.SetNonNull(DataModel::List<const Structs::AccessControlTargetStruct::Type>(
        targets, entry.target_count));
  }
  item.fabricIndex = entry.fabric_index;
  return item;
}

CHIP_ERROR EncodeEntry(const AttributeValueEncoder::ListEncodeHelper& items,
                       const Acl::Entry& entry) {
  // These arrays stay alive until items.Encode returns, which is as long as the struct's lists
  // point into them.
  NodeId subjects[Acl::kMaxSubjectsPerEntry];
  Structs::AccessControlTargetStruct::Type targets[Acl::kMaxTargetsPerEntry];
  return items.Encode(ToStruct(entry, subjects, targets));
}

// Compares position by position, so the same subjects in a different order count as a change. The
// fabric index is not compared.
bool SameEntry(const Acl::Entry& a, const Acl::Entry& b) {
  if (a.privilege != b.privilege || a.auth_mode != b.auth_mode ||
      a.subject_count != b.subject_count || a.target_count != b.target_count) {
    return false;
  }
  for (uint8_t i = 0; i < a.subject_count; i++) {
    if (a.subjects[i] != b.subjects[i]) {
      return false;
    }
  }
  for (uint8_t i = 0; i < a.target_count; i++) {
    const Acl::Target& x = a.targets[i];
    const Acl::Target& y = b.targets[i];
    if (x.has_cluster != y.has_cluster || x.cluster != y.cluster ||
        x.has_endpoint != y.has_endpoint || x.endpoint != y.endpoint ||
        x.has_device_type != y.has_device_type || x.device_type != y.device_type) {
      return false;
    }
  }
  return true;
}

class AccessControlAttrAccess : public AttributeAccessInterface {
 public:
  // Serves the cluster on the root endpoint only.
  AccessControlAttrAccess()
      : AttributeAccessInterface(Optional<EndpointId>(kRootEndpointId),
                                 Clusters::AccessControl::Id) {}

  CHIP_ERROR Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) override {
    switch (path.mAttributeId) {
      case Attributes::Acl::Id:
        // The list joins the entries of every fabric in the fabric table's order; a
        // fabric-filtered read keeps only the accessing fabric. Once an error is set, the
        // remaining fabrics are skipped and the error is returned.
        return encoder.EncodeList([](const AttributeValueEncoder::ListEncodeHelper& items) {
          CHIP_ERROR err = CHIP_NO_ERROR;
          Server::GetInstance().GetFabricTable().ForEachFabric([&](const FabricInfo& info) {
            if (err != CHIP_NO_ERROR || (items.IsFabricFiltered() &&
                                         info.GetFabricIndex() != items.AccessingFabricIndex())) {
              return;
            }
            Acl::Entry entries[Acl::kMaxEntriesPerFabric];
            size_t count = Acl::kMaxEntriesPerFabric;
            // `count` goes in as the array's capacity and comes back as the number of entries
            // read.
            err = AccessControl().ReadEntries(info.GetFabricIndex(), entries, count);
            for (size_t i = 0; i < count && err == CHIP_NO_ERROR; i++) {
              err = EncodeEntry(items, entries[i]);
            }
          });
          return err;
        });
      case Attributes::SubjectsPerAccessControlEntry::Id:
        return encoder.Encode(static_cast<uint16_t>(Acl::kMaxSubjectsPerEntry));
      case Attributes::TargetsPerAccessControlEntry::Id:
        return encoder.Encode(static_cast<uint16_t>(Acl::kMaxTargetsPerEntry));
      case Attributes::AccessControlEntriesPerFabric::Id:
        return encoder.Encode(static_cast<uint16_t>(Acl::kMaxEntriesPerFabric));
      case Attributes::ClusterRevision::Id:
        return encoder.Encode(kClusterRevision);
      default:
        // Any other attribute id returns no error without encoding anything.
        return CHIP_NO_ERROR;
    }
  }

  // Only Acl is writable here, and only from a valid accessing fabric. A list-item operation
  // appends one entry to the fabric's current entries; a whole-list write replaces them all.
  // Nothing is stored until every entry has decoded and passed its checks. After the replace, the
  // change is reported and then the events are logged.
  CHIP_ERROR Write(const ConcreteDataAttributePath& path, AttributeValueDecoder& decoder) override {
    if (path.mAttributeId != Attributes::Acl::Id) {
      return CHIP_NO_ERROR;
    }
    const FabricIndex fabric = decoder.AccessingFabricIndex();
    VerifyOrReturnError(IsValidFabricIndex(fabric), CHIP_ERROR_IM_GLOBAL_STATUS(UnsupportedAccess));
    Acl::Entry entries[Acl::kMaxEntriesPerFabric];
    Acl::Entry before[Acl::kMaxEntriesPerFabric];
    size_t before_count = Acl::kMaxEntriesPerFabric;
    // If the earlier entries cannot be read, they are treated as none, so every written entry is
    // logged as added.
    if (AccessControl().ReadEntries(fabric, before, before_count) != CHIP_NO_ERROR) {
      before_count = 0;
    }
    size_t count = 0;
    if (path.IsListItemOperation()) {
      count = Acl::kMaxEntriesPerFabric;
      ReturnErrorOnFailure(AccessControl().ReadEntries(fabric, entries, count));
      // An append is refused when the fabric already holds the maximum number of entries.
      VerifyOrReturnError(count < Acl::kMaxEntriesPerFabric,
                          CHIP_ERROR_IM_GLOBAL_STATUS(ResourceExhausted));
      Structs::AccessControlEntryStruct::DecodableType item;
      ReturnErrorOnFailure(decoder.Decode(item));
      ReturnErrorOnFailure(ToEntry(item, entries[count]));
      entries[count++].fabric_index = fabric;
    } else {
      DataModel::DecodableList<Structs::AccessControlEntryStruct::DecodableType> list;
      ReturnErrorOnFailure(decoder.Decode(list));
      auto it = list.begin();
      while (it.Next()) {
        VerifyOrReturnError(count < Acl::kMaxEntriesPerFabric,
                            CHIP_ERROR_IM_GLOBAL_STATUS(ResourceExhausted));
        ReturnErrorOnFailure(ToEntry(it.GetValue(), entries[count]));
        entries[count++].fabric_index = fabric;
      }
      ReturnErrorOnFailure(it.GetStatus());
    }
    ReturnErrorOnFailure(
        AccessControl().ReplaceEntries(fabric, Span<const Acl::Entry>(entries, count)));
    MatterReportingAttributeChangeCallback(path);
    // An event per entry that changed, came or went (by position).
    const Access::SubjectDescriptor& by = decoder.GetSubjectDescriptor();
    // With three entries before and two after, positions 0 and 1 are compared and position 2 is
    // logged as removed with its old value. Inserting at the front therefore shows up as a change
    // at every shifted position plus one addition.
    for (size_t i = 0; i < count || i < before_count; i++) {
      if (i >= before_count) {
        LogEntryChanged(by, fabric, EntryChangeType::kAdded, &entries[i]);
      } else if (i >= count) {
        LogEntryChanged(by, fabric, EntryChangeType::kRemoved, &before[i]);
      } else if (!SameEntry(before[i], entries[i])) {
        LogEntryChanged(by, fabric, EntryChangeType::kChanged, &entries[i]);
      }
    }
    return CHIP_NO_ERROR;
  }
};

// The single instance, which the init callback registers.
AccessControlAttrAccess gAttrAccess;

}  // namespace

namespace chip {
namespace app {
namespace Clusters {
namespace AccessControl {

// A CASE subject fills in the admin node id and a null passcode id; any other mode gives a null
// node id and passcode id 0. The event is logged on the root endpoint at Info priority. If logging
// with the entry fails, it is logged again with a null latest value, and a second failure is
// ignored.
void LogEntryChanged(const Access::SubjectDescriptor& by,
                     FabricIndex fabric_index,
                     EntryChangeType change,
                     const Acl::Entry* entry) {
  // Fields: 1 admin node id, 2 admin passcode id (each nullable), 3 change type, 4 latest value
  // (nullable), 254 fabric index.
  auto encode = [&](bool with_entry) {
    // `with_entry` is captured by value because the outer lambda's parameter ends when that lambda
    // returns. The other captures are references that stay valid through the LogEvent calls.
    return [&, with_entry](TLV::TLVWriter& writer, TLV::Tag tag) {
      TLV::TLVType outer;
      ReturnErrorOnFailure(writer.StartContainer(tag, TLV::kTLVType_Structure, outer));
      if (by.authMode == Access::AuthMode::kCase) {
        ReturnErrorOnFailure(writer.Put(TLV::ContextTag(1), by.subject));
        ReturnErrorOnFailure(writer.PutNull(TLV::ContextTag(2)));
      } else {
        ReturnErrorOnFailure(writer.PutNull(TLV::ContextTag(1)));
        ReturnErrorOnFailure(writer.Put(TLV::ContextTag(2), static_cast<uint16_t>(0)));
      }
      ReturnErrorOnFailure(writer.Put(TLV::ContextTag(3), static_cast<uint8_t>(change)));
      if (with_entry && entry != nullptr) {
        NodeId subjects[Acl::kMaxSubjectsPerEntry];
        Structs::AccessControlTargetStruct::Type targets[Acl::kMaxTargetsPerEntry];
        ReturnErrorOnFailure(
            ToStruct(*entry, subjects, targets).Encode(writer, TLV::ContextTag(4)));
      } else {
        ReturnErrorOnFailure(writer.PutNull(TLV::ContextTag(4)));
      }
      ReturnErrorOnFailure(writer.Put(TLV::ContextTag(254), fabric_index));
      return writer.EndContainer(outer);
    };
  };
  const ConcreteEventPath path(kRootEndpointId, Id, Events::AccessControlEntryChanged::Id);
  EventNumber number = 0;
  if (EventManagement::Instance().LogEvent(
          path, PriorityLevel::Info, fabric_index, encode(true), number) != CHIP_NO_ERROR) {
    (void)EventManagement::Instance().LogEvent(
        path, PriorityLevel::Info, fabric_index, encode(false), number);
  }
}

}  // namespace AccessControl
}  // namespace Clusters
}  // namespace app
}  // namespace chip

void MatterAccessControlPluginServerInitCallback() {
  // After registration, reads and writes of this cluster on the root endpoint reach gAttrAccess.
  AttributeAccessInterfaceRegistry::Instance().Register(&gAttrAccess);
}

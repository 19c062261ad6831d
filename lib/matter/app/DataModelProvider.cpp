/*
 * Answers reads, writes and invokes on concrete paths, and gives the privilege and timed-invoke
 * rules for each. Each entry point first checks the endpoint and cluster against the generated
 * tables. It then offers the request to a cluster's registered interface (attribute access or
 * command handler) and, if that leaves it unanswered, falls back to the attribute store or to the
 * generated command dispatch. The two registries are newest-first singly linked lists threaded
 * through the registered objects themselves. Values move between TLV and the store's byte layout,
 * which holds little-endian integers and strings behind a one- or two-byte length prefix.
 */
#include "matter/app/DataModelProvider.h"

#include <string.h>

#include "access.h"
#include "app-common/zap-generated/ids/Attributes.h"
#include "matter/app/AttributeAccessInterface.h"
#include "matter/app/CommandHandlerInterface.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/app/util/attribute-table.h"

namespace chip {
namespace app {

using Protocols::InteractionModel::Status;
namespace Globals = Clusters::Globals::Attributes;

// ---- registries
// ----------------------------------------------------------------------------------

namespace {

// Unlinks `item` from a singly linked list of objects with GetNext/SetNext.
template <typename T>
void Unlink(T*& list, T* item) {
  // Removing the head moves the head to its successor; otherwise the loop finds the predecessor
  // and bridges over the item. An item not on the list changes nothing, and a removed item's link
  // is cleared, so registering it again starts from a clean link.
  if (list == item) {
    list = item->GetNext();
    item->SetNext(nullptr);
    return;
  }
  for (T* it = list; it != nullptr; it = it->GetNext()) {
    if (it->GetNext() == item) {
      it->SetNext(item->GetNext());
      item->SetNext(nullptr);
      return;
    }
  }
}

}  // namespace

AttributeAccessInterfaceRegistry& AttributeAccessInterfaceRegistry::Instance() {
  static AttributeAccessInterfaceRegistry instance;
  return instance;
}

bool AttributeAccessInterfaceRegistry::Register(AttributeAccessInterface* attr_access) {
  // An object already on the list is refused with false and nothing changes; a new one is pushed
  // at the head, so the newest registration is scanned first.
  for (AttributeAccessInterface* it = mList; it != nullptr; it = it->GetNext()) {
    if (it == attr_access) {
      return false;
    }
  }
  attr_access->SetNext(mList);
  mList = attr_access;
  return true;
}

void AttributeAccessInterfaceRegistry::Unregister(AttributeAccessInterface* attr_access) {
  Unlink(mList, attr_access);
}

AttributeAccessInterface* AttributeAccessInterfaceRegistry::Get(EndpointId endpoint,
                                                                ClusterId cluster) {
  // One registered for this endpoint comes before one registered for every endpoint.
  for (AttributeAccessInterface* it = mList; it != nullptr; it = it->GetNext()) {
    // The first pass skips all-endpoint matches, so for endpoint 1 an interface tied to endpoint 1
    // wins over an all-endpoint one even when the latter was registered later; the second pass
    // takes any match, newest first.
    if (it->Matches(endpoint, cluster) && it->ForOneEndpoint()) {
      return it;
    }
  }
  for (AttributeAccessInterface* it = mList; it != nullptr; it = it->GetNext()) {
    if (it->Matches(endpoint, cluster)) {
      return it;
    }
  }
  return nullptr;
}

CommandHandlerInterfaceRegistry& CommandHandlerInterfaceRegistry::Instance() {
  static CommandHandlerInterfaceRegistry instance;
  return instance;
}

bool CommandHandlerInterfaceRegistry::RegisterCommandHandler(CommandHandlerInterface* handler) {
  // The same duplicate rule as the attribute registry: re-registering returns false and leaves the
  // list as it was.
  for (CommandHandlerInterface* it = mList; it != nullptr; it = it->GetNext()) {
    if (it == handler) {
      return false;
    }
  }
  handler->SetNext(mList);
  mList = handler;
  return true;
}

void CommandHandlerInterfaceRegistry::UnregisterCommandHandler(CommandHandlerInterface* handler) {
  Unlink(mList, handler);
}

CommandHandlerInterface* CommandHandlerInterfaceRegistry::GetCommandHandler(EndpointId endpoint,
                                                                            ClusterId cluster) {
  // A single pass, unlike the attribute registry, so the newest matching handler wins whether it
  // names one endpoint or all.
  for (CommandHandlerInterface* it = mList; it != nullptr; it = it->GetNext()) {
    if (it->Matches(endpoint, cluster)) {
      return it;
    }
  }
  return nullptr;
}

// An SDK-range error whose bits 8 to 15 name the IM global status part carries its status in the
// low byte, which is returned as is. No-memory and not-found get their own statuses, and any other
// error becomes Failure.
Status StatusFromError(CHIP_ERROR err) {
  if (err == CHIP_NO_ERROR) {
    return Status::Success;
  }
  if (err.GetRange() == ChipError::Range::kSDK &&
      ((err.AsInteger() >> 8) & 0xFF) ==
          static_cast<uint32_t>(ChipError::SdkPart::kIMGlobalStatus)) {
    return static_cast<Status>(err.AsInteger() & 0xFF);
  }
  if (err == CHIP_ERROR_NO_MEMORY) {
    return Status::ResourceExhausted;
  }
  if (err == CHIP_ERROR_NOT_FOUND) {
    return Status::NotFound;
  }
  return Status::Failure;
}

// ---- the provider
// --------------------------------------------------------------------------------

namespace {

Status ClusterPathStatus(const ConcreteClusterPath& path) {
  // The endpoint is checked before the cluster, so an unknown endpoint answers UnsupportedEndpoint
  // whatever cluster is asked.
  if (emberAfFindEndpoint(path.mEndpointId) == nullptr) {
    return Status::UnsupportedEndpoint;
  }
  if (!emberAfContainsServer(path.mEndpointId, path.mClusterId)) {
    return Status::UnsupportedCluster;
  }
  return Status::Success;
}

CHIP_ERROR EncodeCommandList(AttributeValueEncoder& encoder, const CommandId* list) {
  return encoder.EncodeList([list](const AttributeValueEncoder::ListEncodeHelper& items) {
    // The table's list ends at kInvalidCommandId; a null list encodes as an empty list, not an
    // error.
    for (const CommandId* id = list; id != nullptr && *id != kInvalidCommandId; id++) {
      ReturnErrorOnFailure(items.Encode(*id));
    }
    return CHIP_NO_ERROR;
  });
}

// The global list attributes every cluster has, derived from the tables.
bool ReadGlobalAttribute(const EmberAfCluster& cluster,
                         AttributeId attribute,
                         AttributeValueEncoder& encoder,
                         CHIP_ERROR& err) {
  // These are answered from the tables before any attribute access interface is asked, so a
  // cluster's code cannot replace them. Every other attribute returns false and leaves err
  // untouched.
  switch (attribute) {
    case Globals::AcceptedCommandList::Id:
      err = EncodeCommandList(encoder, cluster.acceptedCommandList);
      return true;
    case Globals::GeneratedCommandList::Id:
      err = EncodeCommandList(encoder, cluster.generatedCommandList);
      return true;
    case Globals::AttributeList::Id:
      err = encoder.EncodeList([&cluster](const AttributeValueEncoder::ListEncodeHelper& items) {
        // The table's own attributes come first, then the three global list IDs, which are
        // appended here rather than read from the table. A cluster with attributes A and B lists
        // A, B, GeneratedCommandList, AcceptedCommandList, AttributeList.
        for (uint16_t a = 0; a < cluster.attributeCount; a++) {
          ReturnErrorOnFailure(items.Encode(cluster.attributes[a].attributeId));
        }
        ReturnErrorOnFailure(items.Encode(Globals::GeneratedCommandList::Id));
        ReturnErrorOnFailure(items.Encode(Globals::AcceptedCommandList::Id));
        return items.Encode(Globals::AttributeList::Id);
      });
      return true;
    default:
      return false;
  }
}

uint64_t ReadUnsigned(const uint8_t* data, uint16_t size) {
  uint64_t value = 0;
  // Little-endian: bytes {0x34, 0x12} with size 2 give 0x1234. Bytes past the eighth are ignored,
  // so the result always fits 64 bits.
  for (uint16_t i = 0; i < size && i < 8; i++) {
    value |= static_cast<uint64_t>(data[i]) << (8 * i);
  }
  return value;
}

CHIP_ERROR EncodeStored(const EmberAfAttributeMetadata& metadata,
                        const uint8_t* data,
                        AttributeValueEncoder& encoder) {
  // Null is checked first, in the store's own null form, before the type picks the layout.
  if (emberAfIsNull(&metadata, data)) {
    return encoder.EncodeNull();
  }
  switch (metadata.attributeType) {
    case ZCL_BOOLEAN_ATTRIBUTE_TYPE:
      return encoder.Encode(static_cast<bool>(data[0] != 0));
    case ZCL_CHAR_STRING_ATTRIBUTE_TYPE:
      // Byte 0 is the length and the characters follow it. The long form below takes a two-byte
      // little-endian length, so a prefix of {0x05, 0x01} means 261 characters starting at data +
      // 2.
      return encoder.Encode(CharSpan(reinterpret_cast<const char*>(data + 1), data[0]));
    case ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE:
      return encoder.Encode(CharSpan(reinterpret_cast<const char*>(data + 2),
                                     static_cast<size_t>(data[0] | (data[1] << 8))));
    case ZCL_OCTET_STRING_ATTRIBUTE_TYPE:
      return encoder.Encode(ByteSpan(data + 1, data[0]));
    default:
      // Every other type is read as an unsigned little-endian integer of the attribute's size.
      return encoder.Encode(ReadUnsigned(data, metadata.size));
  }
}

// The TLV element of a write in the store's form; the status of a value that cannot be stored.
Status DecodeToStored(const EmberAfAttributeMetadata& metadata,
                      AttributeValueDecoder& decoder,
                      uint8_t* data) {
  TLV::TLVReader& reader = decoder.Reader();
  // Zeroing first leaves the bytes past a short string or value at zero.
  memset(data, 0, metadata.size);
  if (reader.GetType() == TLV::kTLVType_Null) {
    if (!metadata.IsNullable()) {
      return Status::ConstraintError;
    }
    // A null is stored as 0xFF in a string's length prefix (one byte, or two for the long form)
    // and in every byte of other types.
    memset(data, 0xFF, metadata.IsString() ? (metadata.IsLongString() ? 2 : 1) : metadata.size);
    return Status::Success;
  }
  switch (metadata.attributeType) {
    case ZCL_BOOLEAN_ATTRIBUTE_TYPE: {
      bool value = false;
      if (decoder.Decode(value) != CHIP_NO_ERROR) {
        return Status::InvalidDataType;
      }
      data[0] = value ? 1 : 0;
      return Status::Success;
    }
    case ZCL_CHAR_STRING_ATTRIBUTE_TYPE:
    case ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE: {
      CharSpan text;
      if (decoder.Decode(text) != CHIP_NO_ERROR) {
        return Status::InvalidDataType;
      }
      const size_t prefix = metadata.IsLongString() ? 2 : 1;
      // The prefix plus the text must fit the attribute's size: a char string of size 33 takes at
      // most 32 characters.
      if (text.size() + prefix > metadata.size) {
        return Status::ConstraintError;
      }
      // The length is stored little-endian, with data[1] holding its high byte only in the long
      // form.
      data[0] = static_cast<uint8_t>(text.size());
      if (prefix == 2) {
        data[1] = static_cast<uint8_t>(text.size() >> 8);
      }
      if (!text.empty()) {
        memcpy(data + prefix, text.data(), text.size());
      }
      return Status::Success;
    }
    default: {
      uint64_t value = 0;
      if (decoder.Decode(value) != CHIP_NO_ERROR) {
        return Status::InvalidDataType;
      }
      // max is the largest value the attribute's size holds: size 2 gives 0xFFFF, and size 8 or
      // more gives UINT64_MAX without shifting by 64. A nullable size-1 attribute accepts 254 but
      // not 255.
      const uint64_t max = metadata.size >= 8 ? UINT64_MAX : (1ULL << (8 * metadata.size)) - 1;
      // The largest value is the null of a nullable attribute.
      if (value > max || (metadata.IsNullable() && value == max)) {
        return Status::ConstraintError;
      }
      // Stored little-endian, the inverse of ReadUnsigned: 0x1234 at size 2 becomes {0x34, 0x12}.
      for (uint16_t i = 0; i < metadata.size; i++) {
        data[i] = static_cast<uint8_t>(value >> (8 * i));
      }
      return Status::Success;
    }
  }
}

}  // namespace

CodegenDataModelProvider& CodegenDataModelProvider::Instance() {
  static CodegenDataModelProvider instance;
  return instance;
}

Status CodegenDataModelProvider::ReadAttribute(const ConcreteReadAttributePath& path,
                                               AttributeValueEncoder& encoder) {
  const Status cluster_status = ClusterPathStatus(path);
  if (cluster_status != Status::Success) {
    return cluster_status;
  }
  // ClusterPathStatus has just confirmed the server cluster, so the pointer is used without a null
  // check.
  const EmberAfCluster* cluster = emberAfFindServerCluster(path.mEndpointId, path.mClusterId);
  CHIP_ERROR err = CHIP_NO_ERROR;
  if (ReadGlobalAttribute(*cluster, path.mAttributeId, encoder, err)) {
    return StatusFromError(err);
  }
  const EmberAfAttributeMetadata* metadata = nullptr;
  const uint8_t* stored = emberAfAttributeValuePointer(path, &metadata);
  // The table decides whether the attribute exists: without metadata the answer is
  // UnsupportedAttribute before any attribute access interface is asked.
  if (metadata == nullptr) {
    return Status::UnsupportedAttribute;
  }
  AttributeAccessInterface* access =
      AttributeAccessInterfaceRegistry::Instance().Get(path.mEndpointId, path.mClusterId);
  if (access != nullptr) {
    err = access->Read(path, encoder);
    // An error or anything encoded ends the read; no error with nothing encoded hands the
    // attribute back to the store.
    if (err != CHIP_NO_ERROR || encoder.TriedEncode()) {
      return StatusFromError(err);
    }
  }
  // Metadata without a stored value, left unanswered by the cluster's code, reads as
  // UnsupportedRead.
  if (stored == nullptr) {
    return Status::UnsupportedRead;
  }
  return StatusFromError(EncodeStored(*metadata, stored, encoder));
}

Status CodegenDataModelProvider::WriteAttribute(const ConcreteDataAttributePath& path,
                                                AttributeValueDecoder& decoder) {
  const Status cluster_status = ClusterPathStatus(path);
  if (cluster_status != Status::Success) {
    return cluster_status;
  }
  const EmberAfAttributeMetadata* metadata =
      emberAfLocateAttributeMetadata(path.mEndpointId, path.mClusterId, path.mAttributeId);
  if (metadata == nullptr) {
    // Unknown IDs at or above GeneratedCommandList's ID answer UnsupportedWrite; lower ones answer
    // UnsupportedAttribute.
    return path.mAttributeId >= Globals::GeneratedCommandList::Id ? Status::UnsupportedWrite
                                                                  : Status::UnsupportedAttribute;
  }
  // A read-only attribute is rejected before the cluster's code sees the write.
  if (!metadata->IsWritable()) {
    return Status::UnsupportedWrite;
  }
  AttributeAccessInterface* access =
      AttributeAccessInterfaceRegistry::Instance().Get(path.mEndpointId, path.mClusterId);
  if (access != nullptr) {
    const CHIP_ERROR err = access->Write(path, decoder);
    // This is the same hand-off as reads: no error and no decode attempt lets the store take the
    // value.
    if (err != CHIP_NO_ERROR || decoder.TriedDecode()) {
      return StatusFromError(err);
    }
  }
  // An external attribute whose cluster code did not decode the value cannot be written through
  // the store.
  if (metadata->IsExternal()) {
    return Status::UnsupportedWrite;
  }
  uint8_t data[260];
  // The attribute's size must fit the stack buffer; a larger one is answered Failure rather than
  // decoded.
  if (metadata->size > sizeof(data)) {
    return Status::Failure;
  }
  const Status decoded = DecodeToStored(*metadata, decoder, data);
  if (decoded != Status::Success) {
    return decoded;
  }
  // Only a value that passed DecodeToStored reaches the store.
  return emberAfWriteAttribute(
      path.mEndpointId, path.mClusterId, path.mAttributeId, data, metadata->attributeType);
}

void CodegenDataModelProvider::Invoke(const ConcreteCommandPath& path,
                                      TLV::TLVReader& fields,
                                      CommandHandler& handler) {
  // Existence is checked before any handler runs, so a handler is only offered commands on the
  // cluster's accepted command list.
  const Status exists = ServerClusterCommandExists(path);
  if (exists != Status::Success) {
    handler.AddStatus(path, exists);
    return;
  }
  CommandHandlerInterface* own = CommandHandlerInterfaceRegistry::Instance().GetCommandHandler(
      path.mEndpointId, path.mClusterId);
  if (own != nullptr) {
    CommandHandlerInterface::HandlerContext context(handler, path, fields);
    own->InvokeCommand(context);
    // A handler that leaves the command unmarked passes it on to the generated dispatch, which
    // reads the same fields reader.
    if (context.mCommandHandled) {
      return;
    }
  }
  DispatchSingleClusterCommand(path, fields, &handler);
}

DataVersion CodegenDataModelProvider::GetDataVersion(const ConcreteClusterPath& path) {
  const DataVersion* version = emberAfDataVersionStorage(path);
  // A cluster with no version storage reports 0.
  return version == nullptr ? 0 : *version;
}

Status ServerClusterCommandExists(const ConcreteCommandPath& path) {
  const Status cluster_status =
      ClusterPathStatus(ConcreteClusterPath(path.mEndpointId, path.mClusterId));
  if (cluster_status != Status::Success) {
    return cluster_status;
  }
  const EmberAfCluster* cluster = emberAfFindServerCluster(path.mEndpointId, path.mClusterId);
  // The accepted list is scanned to its kInvalidCommandId end; a null list makes every command
  // UnsupportedCommand.
  for (const CommandId* id = cluster->acceptedCommandList;
       id != nullptr && *id != kInvalidCommandId;
       id++) {
    if (*id == path.mCommandId) {
      return Status::Success;
    }
  }
  return Status::UnsupportedCommand;
}

// ---- privileges
// ----------------------------------------------------------------------------------

namespace {

template <size_t N>
Access::Privilege Lookup(const Generated::PrivilegeException (&table)[N],
                         uint32_t cluster,
                         uint32_t item,
                         Access::Privilege fallback) {
  // The generated tables hold only exceptions: the first row matching both cluster and item wins,
  // and anything absent gets the fallback.
  for (const Generated::PrivilegeException& row : table) {
    if (row.cluster == cluster && row.item == item) {
      return row.privilege;
    }
  }
  return fallback;
}

}  // namespace

// Reads and events fall back to View, writes and invokes to Operate.
Access::Privilege RequiredPrivilege::ForReadAttribute(const ConcreteAttributePath& path) {
  return Lookup(Generated::kReadAttributePrivileges,
                path.mClusterId,
                path.mAttributeId,
                Access::Privilege::kView);
}

Access::Privilege RequiredPrivilege::ForWriteAttribute(const ConcreteAttributePath& path) {
  return Lookup(Generated::kWriteAttributePrivileges,
                path.mClusterId,
                path.mAttributeId,
                Access::Privilege::kOperate);
}

Access::Privilege RequiredPrivilege::ForInvokeCommand(const ConcreteCommandPath& path) {
  return Lookup(Generated::kInvokeCommandPrivileges,
                path.mClusterId,
                path.mCommandId,
                Access::Privilege::kOperate);
}

Access::Privilege RequiredPrivilege::ForReadEvent(const ConcreteEventPath& path) {
  return Lookup(
      Generated::kReadEventPrivileges, path.mClusterId, path.mEventId, Access::Privilege::kView);
}

bool CommandNeedsTimedInvoke(ClusterId cluster, CommandId command) {
  // A linear scan of the generated table; a command absent from it never needs a timed invoke.
  for (const Generated::TimedCommand& row : Generated::kTimedCommands) {
    if (row.cluster == cluster && row.command == command) {
      return true;
    }
  }
  return false;
}

}  // namespace app
}  // namespace chip

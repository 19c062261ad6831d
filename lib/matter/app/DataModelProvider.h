/// The data model as the interaction model reaches it (CodegenDataModelProvider, as the Matter SDK
/// names it): read, write and invoke on concrete paths, answered from the generated tables, the
/// attribute store, the clusters' attribute access interfaces and command handlers, and the
/// generated command dispatch; plus the composition for wildcard expansion and the privileges
/// each access needs. It does not check access control or timing: the interaction model does,
/// with RequiredPrivilege and the timed-command table, before calling in.
///
/// On the Matter thread, with the stack lock held.
#pragma once

#include "matter/access/Privilege.h"
#include "matter/app/AttributeValueDecoder.h"
#include "matter/app/AttributeValueEncoder.h"
#include "matter/app/CommandHandler.h"
#include "matter/app/ConcreteAttributePath.h"
#include "matter/protocols/interaction_model/StatusCode.h"
#include "matter/tlv/TLV.h"

namespace chip {
namespace app {

class CodegenDataModelProvider {
 public:
  static CodegenDataModelProvider& Instance();

  /// Encodes the attribute's value. Unknown endpoint, cluster, attribute:
  /// UnsupportedEndpoint / UnsupportedCluster / UnsupportedAttribute; a cluster's code may
  /// answer any status.
  Protocols::InteractionModel::Status ReadAttribute(const ConcreteReadAttributePath& path,
                                                    AttributeValueEncoder& encoder);
  /// Takes the attribute's new value. Not writable: UnsupportedWrite; out of range or a null for
  /// a non-nullable attribute: ConstraintError; a TLV element of the wrong type: InvalidDataType.
  Protocols::InteractionModel::Status WriteAttribute(const ConcreteDataAttributePath& path,
                                                     AttributeValueDecoder& decoder);
  /// Runs the command; its answer (status or response) goes to `handler`.
  void Invoke(const ConcreteCommandPath& path, TLV::TLVReader& fields, CommandHandler& handler);

  /// The cluster's data version (0 for an unknown cluster).
  DataVersion GetDataVersion(const ConcreteClusterPath& path);
};

/// Whether the command's path exists: UnsupportedEndpoint / UnsupportedCluster /
/// UnsupportedCommand, else Success.
Protocols::InteractionModel::Status ServerClusterCommandExists(const ConcreteCommandPath& path);

/// The privileges the data model asks for each kind of access.
class RequiredPrivilege {
 public:
  static Access::Privilege ForReadAttribute(const ConcreteAttributePath& path);
  static Access::Privilege ForWriteAttribute(const ConcreteAttributePath& path);
  static Access::Privilege ForInvokeCommand(const ConcreteCommandPath& path);
  static Access::Privilege ForReadEvent(const ConcreteEventPath& path);
};

/// True for the commands that must come in a timed invoke.
bool CommandNeedsTimedInvoke(ClusterId cluster, CommandId command);

}  // namespace app
}  // namespace chip

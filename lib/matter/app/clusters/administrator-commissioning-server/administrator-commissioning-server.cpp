// The Administrator Commissioning cluster server: the window's status and opener from the
// commissioning window manager; OpenCommissioningWindow (enhanced, with the administrator's
// verifier) and RevokeCommissioning.
#include "app-common/zap-generated/callback.h"
#include "app-common/zap-generated/cluster-objects.h"
#include "matter/app/AttributeAccessInterface.h"
#include "matter/app/clusters/PluginInit.h"
#include "matter/app/server/Server.h"
#include "matter/core/Logging.h"

using namespace chip;
using namespace chip::app;
using namespace chip::app::Clusters::AdministratorCommissioning;
using chip::Protocols::InteractionModel::Status;

namespace {

// Reads come straight from the commissioning window manager, which is looked up on each call, and
// nothing is cached here. Registration is limited to the root endpoint, so only that endpoint's
// reads of this cluster reach this object.
class AdminCommissioningAttrAccess : public AttributeAccessInterface {
 public:
  AdminCommissioningAttrAccess()
      : AttributeAccessInterface(Optional<EndpointId>(kRootEndpointId),
                                 Clusters::AdministratorCommissioning::Id) {}

  CHIP_ERROR Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) override {
    CommissioningWindowManager& window = Server::GetInstance().GetCommissioningWindowManager();
    switch (path.mAttributeId) {
      case Attributes::WindowStatus::Id:
        return encoder.Encode(window.CommissioningWindowStatusForCluster());
      case Attributes::AdminFabricIndex::Id:
        return encoder.Encode(window.GetOpenerFabricIndex());
      case Attributes::AdminVendorId::Id:
        return encoder.Encode(window.GetOpenerVendorId());
      default:
        // Returning success without encoding anything leaves the attribute to the attribute store,
        // as with the cluster globals.
        return CHIP_NO_ERROR;
    }
  }
};

AdminCommissioningAttrAccess gAttrAccess;

}  // namespace

void MatterAdministratorCommissioningPluginServerInitCallback() {
  AttributeAccessInterfaceRegistry::Instance().Register(&gAttrAccess);
}

// The checks run in a fixed order: busy, then the timeout range, then the PAKE parameters, then
// the accessing fabric. The first one that fails sets the only status, and the callback returns
// true on every path so the command counts as handled.
bool emberAfAdministratorCommissioningClusterOpenCommissioningWindowCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::OpenCommissioningWindow::DecodableType& data) {
  Server& server = Server::GetInstance();
  CommissioningWindowManager& window = server.GetCommissioningWindowManager();
  const System::Clock::Seconds32 timeout(data.commissioningTimeout);
  // An open window, or a fail-safe armed by any administrator, makes the device busy. This check
  // comes before any parameter check, so a busy device answers kBusy even to a malformed request.
  if (window.IsCommissioningWindowOpen() || server.GetFailSafeContext().IsFailSafeBusy()) {
    command_obj->AddClusterSpecificFailure(path, static_cast<uint8_t>(StatusCode::kBusy));
    return true;
  }
  if (timeout < CommissioningWindowManager::MinCommissioningTimeout() ||
      timeout > CommissioningWindowManager::MaxCommissioningTimeout()) {
    command_obj->AddStatus(path, Status::InvalidCommand);
    return true;
  }
  Crypto::Spake2pVerifier verifier;
  // The discriminator has 12 bits, so 0xFFF (4095) is the largest accepted and 0x1000 fails. The
  // && chain stops at the first false term, so Deserialize runs only once every range holds. A
  // verifier that does not deserialize gives the same kPAKEParameterError.
  const bool pake_ok = data.discriminator <= 0xFFF &&
                       data.iterations >= Crypto::kSpake2p_Min_PBKDF_Iterations &&
                       data.iterations <= Crypto::kSpake2p_Max_PBKDF_Iterations &&
                       data.salt.size() >= Crypto::kSpake2p_Min_PBKDF_Salt_Length &&
                       data.salt.size() <= Crypto::kSpake2p_Max_PBKDF_Salt_Length &&
                       verifier.Deserialize(data.PAKEPasscodeVerifier) == CHIP_NO_ERROR;
  if (!pake_ok) {
    command_obj->AddClusterSpecificFailure(path,
                                           static_cast<uint8_t>(StatusCode::kPAKEParameterError));
    return true;
  }
  // The window records the accessing fabric as its opener, together with that fabric's vendor id.
  // An accessing fabric index that is not in the fabric table gets UnsupportedAccess, and no
  // window is opened.
  const FabricIndex fabric = command_obj->GetAccessingFabricIndex();
  const FabricInfo* info = server.GetFabricTable().FindFabricWithIndex(fabric);
  if (info == nullptr) {
    command_obj->AddStatus(path, Status::UnsupportedAccess);
    return true;
  }
  const CHIP_ERROR err = window.OpenEnhancedCommissioningWindow(timeout,
                                                                data.discriminator,
                                                                verifier,
                                                                data.iterations,
                                                                data.salt,
                                                                fabric,
                                                                info->GetVendorId());
  // Any error from the manager is logged and reported only as a generic Failure status.
  if (err != CHIP_NO_ERROR) {
    ChipLogError(Zcl, "Failed to open the commissioning window: %s", err.Format());
    command_obj->AddStatus(path, Status::Failure);
    return true;
  }
  command_obj->AddStatus(path, Status::Success);
  return true;
}

bool emberAfAdministratorCommissioningClusterRevokeCommissioningCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::RevokeCommissioning::DecodableType&) {
  Server& server = Server::GetInstance();
  // A fail-safe armed in the window is ended with it.
  server.GetFailSafeContext().ForceFailSafeTimerExpiry();
  // The fail-safe expiry is forced before the window check, so an armed fail-safe ends even when
  // the reply is kWindowNotOpen.
  if (!server.GetCommissioningWindowManager().IsCommissioningWindowOpen()) {
    command_obj->AddClusterSpecificFailure(path, static_cast<uint8_t>(StatusCode::kWindowNotOpen));
    return true;
  }
  server.GetCommissioningWindowManager().CloseCommissioningWindow();
  command_obj->AddStatus(path, Status::Success);
  return true;
}

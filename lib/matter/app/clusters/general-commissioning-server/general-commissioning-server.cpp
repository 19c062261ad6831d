// The General Commissioning cluster server, with its own command handler: the fail-safe
// (ArmFailSafe), the regulatory configuration (SetRegulatoryConfig) and CommissioningComplete,
// which commits the fabric added under the fail-safe.
#include <string.h>

#include "app-common/zap-generated/attributes/Accessors.h"
#include "app-common/zap-generated/cluster-objects.h"
#include "matter/app/AttributeAccessInterface.h"
#include "matter/app/CommandHandlerInterface.h"
#include "matter/app/clusters/PluginInit.h"
#include "matter/app/server/Server.h"
#include "matter/core/Logging.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/PlatformManager.h"

using namespace chip;
using namespace chip::app;
using namespace chip::app::Clusters::GeneralCommissioning;
using chip::Protocols::InteractionModel::Status;

namespace {

// Reported as SupportsConcurrentConnection.
constexpr bool kSupportsConcurrentConnection = true;

// Builds the command's own response type holding the error code and debug text. The default ""
// gives a zero-length span. The text must stay valid until AddResponse encodes it, which the
// string literals used here do.
template <typename Response>
void Respond(CommandHandlerInterface::HandlerContext& context,
             CommissioningErrorEnum code,
             const char* text = "") {
  Response response;
  response.errorCode = code;
  response.debugText = CharSpan(text, strlen(text));
  context.mCommandHandler.AddResponse(context.mRequestPath, response);
}

// One object serves attribute reads and commands alike. The init callback registers it in both
// registries, on the root endpoint only.
class GeneralCommissioningServer : public AttributeAccessInterface, public CommandHandlerInterface {
 public:
  GeneralCommissioningServer()
      : AttributeAccessInterface(Optional<EndpointId>(kRootEndpointId),
                                 Clusters::GeneralCommissioning::Id),
        CommandHandlerInterface(Optional<EndpointId>(kRootEndpointId),
                                Clusters::GeneralCommissioning::Id) {}

  CHIP_ERROR Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) override {
    switch (path.mAttributeId) {
      case Attributes::BasicCommissioningInfo::Id: {
        Structs::BasicCommissioningInfo::Type info;
        // Both values come from FailSafeContext constants rather than from device configuration.
        info.failSafeExpiryLengthSeconds = FailSafeContext::kDefaultFailSafeExpiryLengthSeconds;
        info.maxCumulativeFailsafeSeconds = FailSafeContext::kMaxCumulativeFailsafeSeconds;
        return encoder.Encode(info);
      }
      case Attributes::RegulatoryConfig::Id: {
        uint8_t location = 0;
        ReturnErrorOnFailure(DeviceLayer::ConfigurationMgr().GetRegulatoryLocation(location));
        return encoder.Encode(location);
      }
      case Attributes::LocationCapability::Id: {
        uint8_t location = 0;
        ReturnErrorOnFailure(DeviceLayer::ConfigurationMgr().GetLocationCapability(location));
        return encoder.Encode(location);
      }
      case Attributes::SupportsConcurrentConnection::Id:
        return encoder.Encode(kSupportsConcurrentConnection);
      default:
        return CHIP_NO_ERROR;
    }
  }

  // HandleCommand decodes the payload and passes it to the lambda. Command ids not listed are
  // returned from without any handling here.
  void InvokeCommand(HandlerContext& context) override {
    switch (context.mRequestPath.mCommandId) {
      case Commands::ArmFailSafe::Id:
        HandleCommand<Commands::ArmFailSafe::DecodableType>(
            context,
            [this](HandlerContext& ctx, const auto& request) { ArmFailSafe(ctx, request); });
        return;
      case Commands::SetRegulatoryConfig::Id:
        HandleCommand<Commands::SetRegulatoryConfig::DecodableType>(
            context, [this](HandlerContext& ctx, const auto& request) {
              SetRegulatoryConfig(ctx, request);
            });
        return;
      case Commands::CommissioningComplete::Id:
        HandleCommand<Commands::CommissioningComplete::DecodableType>(
            context, [this](HandlerContext& ctx, const auto&) { CommissioningComplete(ctx); });
        return;
      default:
        return;
    }
  }

 private:
  // Two cases answer kBusyWithOtherAdmin. In the first, a fail-safe is held by another fabric:
  // fabric 2 asks while fabric 1 holds it. In the second, the window is open and a CASE session
  // asks while no fail-safe is armed. A repeated request from the holder's fabric re-arms the
  // fail-safe.
  static void ArmFailSafe(HandlerContext& context,
                          const Commands::ArmFailSafe::DecodableType& request) {
    Server& server = Server::GetInstance();
    FailSafeContext& fail_safe = server.GetFailSafeContext();
    const Access::SubjectDescriptor subject = context.mCommandHandler.GetSubjectDescriptor();
    const FabricIndex fabric = context.mCommandHandler.GetAccessingFabricIndex();
    // Another administrator's fail-safe, or a window open for someone else's PASE session.
    if ((fail_safe.IsFailSafeBusy() && !fail_safe.MatchesFabricIndex(fabric)) ||
        (server.GetCommissioningWindowManager().IsCommissioningWindowOpen() &&
         subject.authMode == Access::AuthMode::kCase && !fail_safe.IsFailSafeArmed())) {
      Respond<Commands::ArmFailSafeResponse::Type>(context,
                                                   CommissioningErrorEnum::kBusyWithOtherAdmin);
      return;
    }
    // An expiry of 0 ends the fail-safe instead of arming it. The breadcrumb is still written, and
    // kOk is still sent.
    if (request.expiryLengthSeconds == 0) {
      fail_safe.ForceFailSafeTimerExpiry();
    } else if (fail_safe.ArmFailSafe(fabric,
                                     System::Clock::Seconds16(request.expiryLengthSeconds)) !=
               CHIP_NO_ERROR) {
      // When arming fails, only a Failure status is sent and the breadcrumb is left unchanged.
      context.mCommandHandler.AddStatus(context.mRequestPath, Status::Failure);
      return;
    }
    (void)Attributes::Breadcrumb::Set(kRootEndpointId, request.breadcrumb);
    // The outcome of writing the breadcrumb is ignored, so kOk is sent even if storing it failed.
    Respond<Commands::ArmFailSafeResponse::Type>(context, CommissioningErrorEnum::kOk);
  }

  static void SetRegulatoryConfig(HandlerContext& context,
                                  const Commands::SetRegulatoryConfig::DecodableType& request) {
    // The comparison relies on the enum's numeric order (indoor 0, outdoor 1, both 2), so 3 is
    // rejected. A bad value or a country code that is not two characters gets a ConstraintError
    // status, not a command response.
    if (request.newRegulatoryConfig > RegulatoryLocationTypeEnum::kIndoorOutdoor ||
        request.countryCode.size() != 2) {
      context.mCommandHandler.AddStatus(context.mRequestPath, Status::ConstraintError);
      return;
    }
    // If the capability cannot be read it stays 0, which counts as indoor-only, so only an indoor
    // request is then accepted. As another case, a capability of outdoor (1) with a request for
    // indoor (0) gets kValueOutsideRange.
    uint8_t capability = 0;
    (void)DeviceLayer::ConfigurationMgr().GetLocationCapability(capability);
    const auto requested = static_cast<uint8_t>(request.newRegulatoryConfig);
    // A device that is only indoor (or only outdoor) takes nothing else.
    if (capability != static_cast<uint8_t>(RegulatoryLocationTypeEnum::kIndoorOutdoor) &&
        requested != capability) {
      Respond<Commands::SetRegulatoryConfigResponse::Type>(
          context, CommissioningErrorEnum::kValueOutsideRange);
      return;
    }
    // Thanks to short-circuit evaluation, the country code is stored only after the location was
    // stored successfully.
    if (DeviceLayer::ConfigurationMgr().StoreRegulatoryLocation(requested) != CHIP_NO_ERROR ||
        DeviceLayer::ConfigurationMgr().StoreCountryCode(request.countryCode.data(), 2) !=
            CHIP_NO_ERROR) {
      context.mCommandHandler.AddStatus(context.mRequestPath, Status::Failure);
      return;
    }
    (void)Attributes::Breadcrumb::Set(kRootEndpointId, request.breadcrumb);
    Respond<Commands::SetRegulatoryConfigResponse::Type>(context, CommissioningErrorEnum::kOk);
  }

  // The order is: fail-safe armed, then a CASE session from the fail-safe's fabric, then
  // committing any pending fabric data. A failed commit reverts that data and sends Failure,
  // leaving the fail-safe armed. Only after a successful commit does this disarm, reset the
  // breadcrumb to 0, post the platform event and send kOk.
  static void CommissioningComplete(HandlerContext& context) {
    Server& server = Server::GetInstance();
    FailSafeContext& fail_safe = server.GetFailSafeContext();
    FabricTable& fabrics = server.GetFabricTable();
    const Access::SubjectDescriptor subject = context.mCommandHandler.GetSubjectDescriptor();
    const FabricIndex fabric = context.mCommandHandler.GetAccessingFabricIndex();
    if (!fail_safe.IsFailSafeArmed()) {
      Respond<Commands::CommissioningCompleteResponse::Type>(context,
                                                             CommissioningErrorEnum::kNoFailSafe);
      return;
    }
    // Only the new fabric's administrator, over CASE, completes commissioning.
    if (subject.authMode != Access::AuthMode::kCase || !fail_safe.MatchesFabricIndex(fabric)) {
      Respond<Commands::CommissioningCompleteResponse::Type>(
          context, CommissioningErrorEnum::kInvalidAuthentication);
      return;
    }
    // The commit happens when this fabric is the pending new one or when any fabric update is
    // pending. Otherwise there is nothing to commit, and this step is skipped.
    if (fabrics.GetPendingNewFabricIndex() == fabric || fabrics.HasPendingFabricUpdate()) {
      const CHIP_ERROR err = fabrics.CommitPendingFabricData();
      if (err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Failed to commit the fabric: %s", err.Format());
        fabrics.RevertPendingFabricData();
        context.mCommandHandler.AddStatus(context.mRequestPath, Status::Failure);
        return;
      }
    }
    // The lookup comes after the commit so that a newly added fabric is found. If no fabric is
    // found, the event carries kUndefinedNodeId.
    const FabricInfo* info = fabrics.FindFabricWithIndex(fabric);
    fail_safe.DisarmFailSafe();
    (void)Attributes::Breadcrumb::Set(kRootEndpointId, 0);
    DeviceLayer::ChipDeviceEvent event = {};
    event.Type = DeviceLayer::DeviceEventType::kCommissioningComplete;
    event.CommissioningComplete.nodeId = info != nullptr ? info->GetNodeId() : kUndefinedNodeId;
    event.CommissioningComplete.fabricIndex = fabric;
    (void)DeviceLayer::PlatformMgr().PostEvent(&event);
    ChipLogProgress(AppServer, "Commissioning complete on fabric 0x%x", fabric);
    Respond<Commands::CommissioningCompleteResponse::Type>(context, CommissioningErrorEnum::kOk);
  }
};

GeneralCommissioningServer gServer;

}  // namespace

void MatterGeneralCommissioningPluginServerInitCallback() {
  AttributeAccessInterfaceRegistry::Instance().Register(&gServer);
  CommandHandlerInterfaceRegistry::Instance().RegisterCommandHandler(&gServer);
}

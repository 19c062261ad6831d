// The General Diagnostics cluster server: network interfaces, reboot count and uptime from the
// platform's diagnostic data provider; TestEventTrigger (no test triggers on this device: the key
// never matches) and TimeSnapshot.
#include "app-common/zap-generated/callback.h"
#include "app-common/zap-generated/cluster-objects.h"
#include "matter/app/AttributeAccessInterface.h"
#include "matter/app/clusters/PluginInit.h"
#include "matter/platform/DiagnosticDataProvider.h"
#include "matter/platform/PlatformManager.h"
#include "matter_glue/platform/vyx/PlatformManagerImpl.h"

using namespace chip;
using namespace chip::app;
using namespace chip::app::Clusters::GeneralDiagnostics;
using chip::Protocols::InteractionModel::Status;

namespace {

// Encoded for ClusterRevision.
constexpr uint16_t kClusterRevision = 2;

class GeneralDiagnosticsAttrAccess : public AttributeAccessInterface {
 public:
  GeneralDiagnosticsAttrAccess()
      : AttributeAccessInterface(Optional<EndpointId>(kRootEndpointId),
                                 Clusters::GeneralDiagnostics::Id) {}

  CHIP_ERROR Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) override {
    DeviceLayer::DiagnosticDataProvider& provider = DeviceLayer::GetDiagnosticDataProvider();
    switch (path.mAttributeId) {
      case Attributes::NetworkInterfaces::Id:
        return ReadNetworkInterfaces(encoder);
      case Attributes::RebootCount::Id: {
        uint16_t count = 0;
        ReturnErrorOnFailure(provider.GetRebootCount(count));
        return encoder.Encode(count);
      }
      case Attributes::UpTime::Id: {
        uint64_t up_time = 0;
        // When the provider cannot supply the uptime, it is worked out from two clock counts. Each
        // count is divided by 1000 before the subtraction, so each one is truncated on its own:
        // 125999 and 5999 give 125 - 5 = 120.
        if (provider.GetUpTime(up_time) != CHIP_NO_ERROR) {
          // The platform does not count it: the time since the stack started.
          up_time = System::Clock::SystemClock().GetMonotonicTimestamp().count() / 1000 -
                    DeviceLayer::PlatformMgrImpl().StartTime().count() / 1000;
        }
        return encoder.Encode(up_time);
      }
      case Attributes::TestEventTriggersEnabled::Id:
        // Reported as false, which matches TestEventTrigger below failing every request.
        return encoder.Encode(false);
      case Attributes::FeatureMap::Id:
        return encoder.Encode(static_cast<uint32_t>(0));
      case Attributes::ClusterRevision::Id:
        return encoder.Encode(kClusterRevision);
      default:
        return CHIP_NO_ERROR;
    }
  }

 private:
  // A provider failure gives an empty list rather than an error. The list belongs to the provider
  // and is released after EncodeList on both the success and failure paths. Because the encoded
  // spans point into that list, the release must come after encoding.
  static CHIP_ERROR ReadNetworkInterfaces(AttributeValueEncoder& encoder) {
    DeviceLayer::DiagnosticDataProvider& provider = DeviceLayer::GetDiagnosticDataProvider();
    DeviceLayer::NetworkInterface* list = nullptr;
    if (provider.GetNetworkInterfaces(&list) != CHIP_NO_ERROR) {
      return encoder.EncodeEmptyList();
    }
    const CHIP_ERROR err =
        encoder.EncodeList([list](const AttributeValueEncoder::ListEncodeHelper& items) {
          for (const DeviceLayer::NetworkInterface* it = list; it != nullptr; it = it->Next) {
            // The stack array holds spans into this interface's address buffers. The loop relies
            // on Ipv6AddressCount not exceeding kMaxIPv6AddrCount.
            ByteSpan addresses[DeviceLayer::kMaxIPv6AddrCount];
            for (size_t i = 0; i < it->Ipv6AddressCount; i++) {
              addresses[i] = ByteSpan(it->Ipv6AddressesBuffer[i], 16);
            }
            Structs::NetworkInterface::Type item;
            item.name = CharSpan(it->Name, strlen(it->Name));
            item.isOperational = it->isOperational;
            // Whether off-premise services are reachable is not known, so both fields are null.
            item.offPremiseServicesReachableIPv4.SetNull();
            item.offPremiseServicesReachableIPv6.SetNull();
            item.hardwareAddress = ByteSpan(it->MacAddress, it->MacAddressLength);
            // No IPv4 addresses are reported, for any interface.
            item.IPv4Addresses = DataModel::List<const ByteSpan>();
            item.IPv6Addresses = DataModel::List<const ByteSpan>(addresses, it->Ipv6AddressCount);
            // The platform's type value is cast straight to the cluster enum, which relies on the
            // two sets of values being the same.
            item.type = static_cast<InterfaceTypeEnum>(it->type);
            ReturnErrorOnFailure(items.Encode(item));
          }
          return CHIP_NO_ERROR;
        });
    provider.ReleaseNetworkInterfaces(list);
    return err;
  }
};

GeneralDiagnosticsAttrAccess gAttrAccess;

}  // namespace

void MatterGeneralDiagnosticsPluginServerInitCallback() {
  AttributeAccessInterfaceRegistry::Instance().Register(&gAttrAccess);
}

bool emberAfGeneralDiagnosticsClusterTestEventTriggerCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::TestEventTrigger::DecodableType& data) {
  // No enable key is provisioned on this node, so no key (of the right length or not) matches.
  (void)data;
  // Every request gets ConstraintError, whatever its key, key length or trigger.
  command_obj->AddStatus(path, Status::ConstraintError);
  return true;
}

bool emberAfGeneralDiagnosticsClusterTimeSnapshotCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::TimeSnapshot::DecodableType&) {
  Commands::TimeSnapshotResponse::Type response;
  // The monotonic clock gives the system time, so it counts from boot rather than from any
  // wall-clock epoch.
  response.systemTimeMs = System::Clock::SystemClock().GetMonotonicTimestamp().count();
  // The real-time clock is never synchronised on this node.
  response.posixTimeMs.SetNull();
  command_obj->AddResponse(path, response);
  return true;
}

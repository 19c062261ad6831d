// The Descriptor cluster server: each endpoint's device types, server clusters (client clusters:
// none) and parts, from the generated composition.
#include "app-common/zap-generated/cluster-objects.h"
#include "matter/app/AttributeAccessInterface.h"
#include "matter/app/clusters/PluginInit.h"
#include "matter/app/util/attribute-storage.h"

using namespace chip;
using namespace chip::app;
using namespace chip::app::Clusters::Descriptor;

namespace {

constexpr uint16_t kClusterRevision = 2;

// The endpoint Optional is empty, so this one instance answers Descriptor reads on every endpoint.
// The path's endpoint selects which data is returned.
class DescriptorAttrAccess : public AttributeAccessInterface {
 public:
  DescriptorAttrAccess()
      : AttributeAccessInterface(Optional<EndpointId>(), Clusters::Descriptor::Id) {}

  CHIP_ERROR Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) override {
    const EndpointId endpoint = path.mEndpointId;
    switch (path.mAttributeId) {
      case Attributes::DeviceTypeList::Id:
        return encoder.EncodeList([endpoint](const AttributeValueEncoder::ListEncodeHelper& items) {
          // Each device type becomes one struct of its id and version. The first encode error
          // stops the list and is returned.
          for (const EmberAfDeviceType& type : emberAfDeviceTypeListFromEndpoint(endpoint)) {
            Structs::DeviceTypeStruct::Type item;
            item.deviceType = type.deviceId;
            item.revision = type.deviceVersion;
            ReturnErrorOnFailure(items.Encode(item));
          }
          return CHIP_NO_ERROR;
        });
      case Attributes::ServerList::Id:
        return encoder.EncodeList([endpoint](const AttributeValueEncoder::ListEncodeHelper& items) {
          const EmberAfFixedEndpoint* found = emberAfFindEndpoint(endpoint);
          // The loop's guard checks found, so an endpoint with no fixed entry yields an empty
          // server list rather than an error.
          for (uint8_t c = 0; found != nullptr && c < found->endpointType->clusterCount; c++) {
            ReturnErrorOnFailure(items.Encode(found->endpointType->cluster[c].clusterId));
          }
          return CHIP_NO_ERROR;
        });
      case Attributes::ClientList::Id:
        return encoder.EncodeEmptyList();
      case Attributes::PartsList::Id:
        // The root lists every other endpoint; the others have no parts.
        return encoder.EncodeList([endpoint](const AttributeValueEncoder::ListEncodeHelper& items) {
          // A non-root endpoint still encodes a list, just an empty one.
          if (endpoint != kRootEndpointId) {
            return CHIP_NO_ERROR;
          }
          // Endpoints are walked by index and the root is skipped. With endpoints 0, 1 and 2, the
          // root reports [1, 2].
          for (uint16_t i = 0; i < emberAfEndpointCount(); i++) {
            const EndpointId other = emberAfEndpointFromIndex(i);
            if (other != kRootEndpointId) {
              ReturnErrorOnFailure(items.Encode(other));
            }
          }
          return CHIP_NO_ERROR;
        });
      case Attributes::FeatureMap::Id:
        // No optional features are advertised.
        return encoder.Encode(static_cast<uint32_t>(0));
      case Attributes::ClusterRevision::Id:
        return encoder.Encode(kClusterRevision);
      default:
        return CHIP_NO_ERROR;
    }
  }
};

DescriptorAttrAccess gAttrAccess;

}  // namespace

void MatterDescriptorPluginServerInitCallback() {
  AttributeAccessInterfaceRegistry::Instance().Register(&gAttrAccess);
}

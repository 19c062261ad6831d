/// The attribute store of the fixed data model (in the Matter SDK's "ember" vocabulary): the
/// composition of the generated tables (endpoints, device types, clusters, attributes, command
/// and event lists), the values of the attributes the store keeps (RAM, and non-volatile ones
/// mirrored in the attribute persistence provider), the clusters' data versions, and the
/// clusters' init and shutdown functions.
///
/// On the Matter thread, with the stack lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/app/ConcreteAttributePath.h"
#include "matter/app/util/af-types.h"
#include "matter/core/Span.h"

/// Loads every stored attribute's default, then the persisted values of the non-volatile ones,
/// then runs every cluster's init callback (emberAfClusterInitCallback, then the cluster's own
/// init function), endpoint by endpoint.
void emberAfInit();
/// Runs the clusters' shutdown functions.
void emberAfShutdown();

uint16_t emberAfEndpointCount();
/// The index of `endpoint` in the composition, or 0xFFFF.
uint16_t emberAfIndexFromEndpoint(chip::EndpointId endpoint);
chip::EndpointId emberAfEndpointFromIndex(uint16_t index);
const EmberAfFixedEndpoint* emberAfFindEndpoint(chip::EndpointId endpoint);
const EmberAfCluster* emberAfFindServerCluster(chip::EndpointId endpoint, chip::ClusterId cluster);
bool emberAfContainsServer(chip::EndpointId endpoint, chip::ClusterId cluster);
const EmberAfAttributeMetadata* emberAfLocateAttributeMetadata(chip::EndpointId endpoint,
                                                               chip::ClusterId cluster,
                                                               chip::AttributeId attribute);
chip::Span<const EmberAfDeviceType> emberAfDeviceTypeListFromEndpoint(chip::EndpointId endpoint);

/// The data version of a cluster instance (null when there is none).
chip::DataVersion* emberAfDataVersionStorage(const chip::app::ConcreteClusterPath& path);

/// Where the store keeps an attribute's value (null for external attributes and unknown paths).
uint8_t* emberAfAttributeValuePointer(const chip::app::ConcreteAttributePath& path,
                                      const EmberAfAttributeMetadata** metadata);

/// Marks an attribute changed: its cluster's data version moves on and the reporting delegate
/// (the interaction model's reporting engine, when there is one) hears of it.
void MatterReportingAttributeChangeCallback(const chip::app::ConcreteAttributePath& path);
void MatterReportingAttributeChangeCallback(chip::EndpointId endpoint,
                                            chip::ClusterId cluster,
                                            chip::AttributeId attribute);

namespace chip {
namespace app {

/// Told of every attribute change (the reporting engine of the interaction model).
class AttributeReportingDelegate {
 public:
  virtual ~AttributeReportingDelegate() = default;
  virtual void MarkDirty(const ConcreteAttributePath& path) = 0;
};
void SetAttributeReportingDelegate(AttributeReportingDelegate* delegate);

}  // namespace app
}  // namespace chip

/// The shapes of the generated data-model tables (in the Matter SDK's "ember" vocabulary):
/// attribute metadata, clusters, endpoint types, device types and the cluster functions. The
/// generated tables (lib/matter_zap/zap-generated/endpoint_config.h) fill them; the attribute
/// store (attribute-storage.h) serves them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/app/ConcreteAttributePath.h"
#include "matter/core/DataModelTypes.h"
#include "matter/protocols/interaction_model/StatusCode.h"

/// Attribute types as stored (the data model's type codes).
using EmberAfAttributeType = uint8_t;
inline constexpr EmberAfAttributeType ZCL_BOOLEAN_ATTRIBUTE_TYPE = 0x10;
inline constexpr EmberAfAttributeType ZCL_BITMAP8_ATTRIBUTE_TYPE = 0x18;
inline constexpr EmberAfAttributeType ZCL_BITMAP16_ATTRIBUTE_TYPE = 0x19;
inline constexpr EmberAfAttributeType ZCL_BITMAP32_ATTRIBUTE_TYPE = 0x1B;
inline constexpr EmberAfAttributeType ZCL_INT8U_ATTRIBUTE_TYPE = 0x20;
inline constexpr EmberAfAttributeType ZCL_INT16U_ATTRIBUTE_TYPE = 0x21;
inline constexpr EmberAfAttributeType ZCL_INT32U_ATTRIBUTE_TYPE = 0x23;
inline constexpr EmberAfAttributeType ZCL_INT64U_ATTRIBUTE_TYPE = 0x27;
inline constexpr EmberAfAttributeType ZCL_ENUM8_ATTRIBUTE_TYPE = 0x30;
inline constexpr EmberAfAttributeType ZCL_CHAR_STRING_ATTRIBUTE_TYPE = 0x42;
inline constexpr EmberAfAttributeType ZCL_OCTET_STRING_ATTRIBUTE_TYPE = 0x41;
inline constexpr EmberAfAttributeType ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE = 0x44;
inline constexpr EmberAfAttributeType ZCL_ARRAY_ATTRIBUTE_TYPE = 0x48;
inline constexpr EmberAfAttributeType ZCL_STRUCT_ATTRIBUTE_TYPE = 0x4C;
inline constexpr EmberAfAttributeType ZCL_FABRIC_IDX_ATTRIBUTE_TYPE = 0x52;
inline constexpr EmberAfAttributeType ZCL_VENDOR_ID_ATTRIBUTE_TYPE = 0x53;

/// Attribute mask bits.
using EmberAfAttributeMask = uint8_t;
inline constexpr EmberAfAttributeMask ATTRIBUTE_MASK_WRITABLE = 0x01;
inline constexpr EmberAfAttributeMask ATTRIBUTE_MASK_NONVOLATILE = 0x02;
inline constexpr EmberAfAttributeMask ATTRIBUTE_MASK_MIN_MAX = 0x04;
inline constexpr EmberAfAttributeMask ATTRIBUTE_MASK_MUST_USE_TIMED_WRITE = 0x08;
/// Served by the cluster's code (an attribute access interface) or the providers.
inline constexpr EmberAfAttributeMask ATTRIBUTE_MASK_EXTERNAL_STORAGE = 0x10;
inline constexpr EmberAfAttributeMask ATTRIBUTE_MASK_NULLABLE = 0x40;

/// Cluster mask bits: which of the cluster's functions exist.
using EmberAfClusterMask = uint8_t;
inline constexpr EmberAfClusterMask CLUSTER_MASK_SERVER = 0x40;
inline constexpr EmberAfClusterMask CLUSTER_MASK_CLIENT = 0x80;
inline constexpr EmberAfClusterMask CLUSTER_MASK_INIT_FUNCTION = 0x01;
inline constexpr EmberAfClusterMask CLUSTER_MASK_ATTRIBUTE_CHANGED_FUNCTION = 0x02;
inline constexpr EmberAfClusterMask CLUSTER_MASK_SHUTDOWN_FUNCTION = 0x10;
inline constexpr EmberAfClusterMask CLUSTER_MASK_PRE_ATTRIBUTE_CHANGED_FUNCTION = 0x20;

/// An attribute's range (for ATTRIBUTE_MASK_MIN_MAX).
struct EmberAfAttributeMinMaxValue {
  uint32_t defaultValue;
  uint32_t minValue;
  uint32_t maxValue;
};

struct EmberAfAttributeMetadata {
  chip::AttributeId attributeId;
  EmberAfAttributeType attributeType;
  /// Bytes in the store: the integer's width, or a string's characters plus its length prefix.
  uint16_t size;
  EmberAfAttributeMask mask;
  /// The default of an integer attribute (strings default to empty).
  uint32_t defaultValue;
  const EmberAfAttributeMinMaxValue* minMax;

  constexpr bool IsWritable() const { return (mask & ATTRIBUTE_MASK_WRITABLE) != 0; }
  constexpr bool IsNullable() const { return (mask & ATTRIBUTE_MASK_NULLABLE) != 0; }
  constexpr bool IsAutomaticallyPersisted() const {
    return (mask & ATTRIBUTE_MASK_NONVOLATILE) != 0;
  }
  constexpr bool IsExternal() const { return (mask & ATTRIBUTE_MASK_EXTERNAL_STORAGE) != 0; }
  constexpr bool HasMinMax() const { return (mask & ATTRIBUTE_MASK_MIN_MAX) != 0; }
  constexpr bool MustUseTimedWrite() const {
    return (mask & ATTRIBUTE_MASK_MUST_USE_TIMED_WRITE) != 0;
  }
  constexpr bool IsString() const {
    return attributeType == ZCL_CHAR_STRING_ATTRIBUTE_TYPE ||
           attributeType == ZCL_OCTET_STRING_ATTRIBUTE_TYPE ||
           attributeType == ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE;
  }
  constexpr bool IsLongString() const {
    return attributeType == ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE;
  }
};

/// The functions a cluster's server code hooks in (null where the mask says there is none).
struct EmberAfClusterFunctions {
  void (*init)(chip::EndpointId endpoint);
  void (*attributeChanged)(const chip::app::ConcreteAttributePath& path);
  void (*shutdown)(chip::EndpointId endpoint);
  chip::Protocols::InteractionModel::Status (*preAttributeChanged)(
      const chip::app::ConcreteAttributePath& path,
      EmberAfAttributeType type,
      uint16_t size,
      uint8_t* value);
};

struct EmberAfCluster {
  chip::ClusterId clusterId;
  const EmberAfAttributeMetadata* attributes;
  uint16_t attributeCount;
  EmberAfClusterMask mask;
  const EmberAfClusterFunctions* functions;
  /// Command and event lists, each ended by chip::kInvalidCommandId / the event count.
  const chip::CommandId* acceptedCommandList;
  const chip::CommandId* generatedCommandList;
  const chip::EventId* eventList;
  uint16_t eventCount;
};

struct EmberAfEndpointType {
  const EmberAfCluster* cluster;
  uint8_t clusterCount;
};

struct EmberAfDeviceType {
  chip::DeviceTypeId deviceId;
  uint8_t deviceVersion;
};

/// One endpoint of the fixed composition.
struct EmberAfFixedEndpoint {
  chip::EndpointId endpoint;
  const EmberAfEndpointType* endpointType;
  const EmberAfDeviceType* deviceTypes;
  uint8_t deviceTypeCount;
  chip::EndpointId parentEndpointId;
};

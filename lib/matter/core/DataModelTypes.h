/// The identifiers of the Matter data model and of the fabric, as the Matter SDK names them.
/// Plain integer aliases and their special values; any thread.
#pragma once

#include <stdint.h>

namespace chip {

using NodeId = uint64_t;
using FabricId = uint64_t;
using CompressedFabricId = uint64_t;
using FabricIndex = uint8_t;
using GroupId = uint16_t;
using KeysetId = uint16_t;
using EndpointId = uint16_t;
using ClusterId = uint32_t;
using AttributeId = uint32_t;
using CommandId = uint32_t;
using EventId = uint32_t;
using EventNumber = uint64_t;
using DeviceTypeId = uint32_t;
using DataVersion = uint32_t;
using ListIndex = uint16_t;
using FieldId = uint32_t;
using CASEAuthTag = uint32_t;

/// Vendor identifiers; the test vendors are 0xFFF1 to 0xFFF4.
enum class VendorId : uint16_t {
  Common = 0x0000,
  TestVendor1 = 0xFFF1,
  TestVendor2 = 0xFFF2,
  TestVendor3 = 0xFFF3,
  TestVendor4 = 0xFFF4,
  NotSpecified = 0x0000,
};

constexpr FabricIndex kUndefinedFabricIndex = 0;
constexpr FabricIndex kMinValidFabricIndex = 1;
constexpr FabricIndex kMaxValidFabricIndex = 254;
constexpr FabricId kUndefinedFabricId = 0;
constexpr NodeId kUndefinedNodeId = 0;
/// Operational node ids lie in 0x0000_0000_0000_0001 .. 0xFFFF_FFEF_FFFF_FFFF.
constexpr NodeId kMinOperationalNodeId = 0x0000'0000'0000'0001ULL;
constexpr NodeId kMaxOperationalNodeId = 0xFFFF'FFEF'FFFF'FFFFULL;
constexpr EndpointId kRootEndpointId = 0;
constexpr EndpointId kInvalidEndpointId = 0xFFFF;
constexpr ClusterId kInvalidClusterId = 0xFFFF'FFFF;
constexpr AttributeId kInvalidAttributeId = 0xFFFF'FFFF;
constexpr CommandId kInvalidCommandId = 0xFFFF'FFFF;
constexpr GroupId kUndefinedGroupId = 0;

constexpr bool IsOperationalNodeId(NodeId id) {
  return id >= kMinOperationalNodeId && id <= kMaxOperationalNodeId;
}
constexpr bool IsValidFabricIndex(FabricIndex index) {
  return index >= kMinValidFabricIndex && index <= kMaxValidFabricIndex;
}
constexpr bool IsValidFabricId(FabricId id) { return id != kUndefinedFabricId; }

}  // namespace chip

/// Manufacturer-extensible identifiers (clusters, attributes, commands) in logs: vendor prefix
/// and the id, "0x%04X_%04X".
#define ChipLogFormatMEI "0x%04X_%04X"
#define ChipLogValueMEI(id) static_cast<unsigned>((id) >> 16), static_cast<unsigned>((id)&0xFFFF)

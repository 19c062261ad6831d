/*
 * Keeps the values of the fixed composition's stored attributes in one static byte array, with one
 * data version per cluster, and answers lookups over the generated endpoint tables. Layout runs
 * once and lazily: it gives each non-external attribute an offset into gAttributeData, in flat
 * table order, and seeds the data versions. emberAfInit then fills every slot with its default,
 * overlays persisted values and runs the cluster init hooks. Lookups walk the tables linearly, and
 * MatterReportingAttributeChangeCallback ties a value change to its cluster's data version and the
 * registered reporting delegate. The delegate and persistence provider are plain globals set from
 * outside.
 */
#include "matter/app/util/attribute-storage.h"

#include <string.h>

#include "endpoint_config.h"
#include "matter/app/AttributePersistenceProvider.h"
#include "matter/app/util/attribute-table.h"
#include "matter/core/Logging.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "qoro/core/check.h"

using namespace chip;
using namespace chip::app;
using chip::app::Generated::kFixedEndpointCount;
using chip::app::Generated::kFixedEndpoints;

namespace {

// Where each stored attribute lives in gAttributeData, in table order (external ones: none).
constexpr uint16_t kNoStorage = 0xFFFF;
// Sized at least 1 so the array is legal when no attribute is stored; being a global, it is zero
// until emberAfInit loads the defaults.
uint8_t gAttributeData[Generated::kAttributeStorageSize > 0 ? Generated::kAttributeStorageSize : 1];
// Indexed by the flat attribute index that ForEachAttribute hands out; kNoStorage marks external
// attributes.
uint16_t gAttributeOffsets[Generated::kAttributeCount];
// Indexed by the flat cluster ordinal in table order, counting clusters across endpoints the way
// emberAfDataVersionStorage does.
DataVersion gDataVersions[Generated::kClusterCount];
bool gLayoutDone = false;
AttributeReportingDelegate* gReportingDelegate = nullptr;
AttributePersistenceProvider* gPersistenceProvider = nullptr;

// Visits every (endpoint, cluster, attribute) in table order with its flat index.
template <typename F>
void ForEachAttribute(F f) {
  // The index counts attributes across all endpoints and clusters, so it matches gAttributeOffsets
  // only because every walk uses this same order.
  size_t index = 0;
  for (const EmberAfFixedEndpoint& endpoint : kFixedEndpoints) {
    for (uint8_t c = 0; c < endpoint.endpointType->clusterCount; c++) {
      const EmberAfCluster& cluster = endpoint.endpointType->cluster[c];
      for (uint16_t a = 0; a < cluster.attributeCount; a++) {
        // The visitor returns false to stop the whole walk early, as the value lookup does once it
        // finds its path.
        if (!f(endpoint, cluster, cluster.attributes[a], index)) {
          return;
        }
        index++;
      }
    }
  }
}

// Both lookup functions call this as well, so offsets exist even if emberAfInit has not run yet.
void Layout() {
  if (gLayoutDone) {
    return;
  }
  uint16_t offset = 0;
  ForEachAttribute([&](const EmberAfFixedEndpoint&,
                       const EmberAfCluster&,
                       const EmberAfAttributeMetadata& metadata,
                       size_t index) {
    if (metadata.IsExternal()) {
      gAttributeOffsets[index] = kNoStorage;
    } else {
      gAttributeOffsets[index] = offset;
      // Attributes are packed back to back without alignment; for example, sizes 1, 2 and 4 get
      // offsets 0, 1 and 3, and the next offset is 7.
      offset = static_cast<uint16_t>(offset + metadata.size);
    }
    return true;
  });
  // The packed total must fit the generated storage size.
  qoro_check(offset <= sizeof(gAttributeData));
  // Data versions start at a random point, as every node's do.
  (void)Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(gDataVersions), sizeof(gDataVersions));
  gLayoutDone = true;
}

// The stored default of an attribute (integers little-endian; strings empty).
void LoadDefault(const EmberAfAttributeMetadata& metadata, uint8_t* data) {
  // Strings start empty because their length prefix (1 or 2 bytes) is zero after this clearing.
  memset(data, 0, metadata.size);
  if (metadata.IsString()) {
    return;
  }
  // A min/max attribute keeps its default in the min/max record rather than in the metadata
  // itself.
  const uint32_t value =
      metadata.minMax != nullptr ? metadata.minMax->defaultValue : metadata.defaultValue;
  // At most the low 4 bytes of the default are written, little-endian; for example, size 2 with
  // default 0x1234 stores 34 12, and bytes past the fourth stay zero.
  for (uint16_t i = 0; i < metadata.size && i < 4; i++) {
    data[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// A stored value that does not fit the attribute is ignored (the default stays).
void LoadPersisted(EndpointId endpoint,
                   ClusterId cluster,
                   const EmberAfAttributeMetadata& metadata,
                   uint8_t* data) {
  if (gPersistenceProvider == nullptr) {
    return;
  }
  // A read larger than this buffer fails in the provider and is logged, leaving the default in
  // place.
  uint8_t buffer[260];
  MutableByteSpan value(buffer, sizeof(buffer));
  const ConcreteAttributePath path(endpoint, cluster, metadata.attributeId);
  const CHIP_ERROR err = gPersistenceProvider->ReadValue(path, value);
  if (err != CHIP_NO_ERROR) {
    // A value that was never stored is the normal first-boot case, so it is not logged.
    if (err != CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
      ChipLogError(Zcl,
                   "Failed to read stored attribute " ChipLogFormatMEI ": %s",
                   ChipLogValueMEI(metadata.attributeId),
                   err.Format());
    }
    return;
  }
  // A string must fit the slot, hold at least its prefix, and have a prefix that agrees with its
  // byte count; for example, 04 'a' 'b' 'c' 'd' is 5 bytes and its prefix gives 1+4=5, so it fits.
  // A non-string must be exactly the attribute's width.
  const bool fits = metadata.IsString()
                        ? value.size() <= metadata.size &&
                              value.size() >= (metadata.IsLongString() ? 2u : 1u) &&
                              emberAfAttributeValueSize(&metadata, value.data()) == value.size()
                        : value.size() == metadata.size;
  if (!fits) {
    ChipLogError(Zcl,
                 "Ignoring stored attribute " ChipLogFormatMEI " of %u bytes",
                 ChipLogValueMEI(metadata.attributeId),
                 static_cast<unsigned>(value.size()));
    return;
  }
  // Only the persisted bytes are copied; the rest of a string slot keeps the zeros from
  // LoadDefault.
  memcpy(data, value.data(), value.size());
}

}  // namespace

namespace chip {
namespace app {

void SetAttributeReportingDelegate(AttributeReportingDelegate* delegate) {
  gReportingDelegate = delegate;
}

AttributePersistenceProvider* GetAttributePersistenceProvider() { return gPersistenceProvider; }
void SetAttributePersistenceProvider(AttributePersistenceProvider* provider) {
  gPersistenceProvider = provider;
}

}  // namespace app
}  // namespace chip

void emberAfInit() {
  Layout();
  // Defaults are loaded for every stored attribute before any persisted value, so a rejected or
  // missing persisted value leaves the default in place.
  ForEachAttribute([](const EmberAfFixedEndpoint& endpoint,
                      const EmberAfCluster& cluster,
                      const EmberAfAttributeMetadata& metadata,
                      size_t index) {
    if (gAttributeOffsets[index] != kNoStorage) {
      uint8_t* data = gAttributeData + gAttributeOffsets[index];
      LoadDefault(metadata, data);
      if (metadata.IsAutomaticallyPersisted()) {
        LoadPersisted(endpoint.endpoint, cluster.clusterId, metadata, data);
      }
    }
    return true;
  });
  // Init hooks run only after all values are loaded, so each hook sees the restored state. The
  // generic callback runs for every cluster; the cluster's own init runs only when its mask flag
  // is set and the function is present.
  for (const EmberAfFixedEndpoint& endpoint : kFixedEndpoints) {
    for (uint8_t c = 0; c < endpoint.endpointType->clusterCount; c++) {
      const EmberAfCluster& cluster = endpoint.endpointType->cluster[c];
      emberAfClusterInitCallback(endpoint.endpoint, cluster.clusterId);
      if ((cluster.mask & CLUSTER_MASK_INIT_FUNCTION) != 0 && cluster.functions != nullptr &&
          cluster.functions->init != nullptr) {
        cluster.functions->init(endpoint.endpoint);
      }
    }
  }
}

void emberAfShutdown() {
  for (const EmberAfFixedEndpoint& endpoint : kFixedEndpoints) {
    for (uint8_t c = 0; c < endpoint.endpointType->clusterCount; c++) {
      const EmberAfCluster& cluster = endpoint.endpointType->cluster[c];
      // Shutdown runs only hooks whose mask flag is set and whose function pointer exists; stored
      // values are left as they are.
      if ((cluster.mask & CLUSTER_MASK_SHUTDOWN_FUNCTION) != 0 && cluster.functions != nullptr &&
          cluster.functions->shutdown != nullptr) {
        cluster.functions->shutdown(endpoint.endpoint);
      }
    }
  }
}

uint16_t emberAfEndpointCount() { return kFixedEndpointCount; }

uint16_t emberAfIndexFromEndpoint(EndpointId endpoint) {
  for (uint16_t i = 0; i < kFixedEndpointCount; i++) {
    if (kFixedEndpoints[i].endpoint == endpoint) {
      return i;
    }
  }
  // 0xFFFF is the not-found sentinel that emberAfFindEndpoint checks for.
  return 0xFFFF;
}

EndpointId emberAfEndpointFromIndex(uint16_t index) {
  // Out-of-range indexes give kInvalidEndpointId instead of reading past the table.
  return index < kFixedEndpointCount ? kFixedEndpoints[index].endpoint : kInvalidEndpointId;
}

const EmberAfFixedEndpoint* emberAfFindEndpoint(EndpointId endpoint) {
  const uint16_t index = emberAfIndexFromEndpoint(endpoint);
  return index == 0xFFFF ? nullptr : &kFixedEndpoints[index];
}

const EmberAfCluster* emberAfFindServerCluster(EndpointId endpoint, ClusterId cluster) {
  const EmberAfFixedEndpoint* found = emberAfFindEndpoint(endpoint);
  if (found == nullptr) {
    return nullptr;
  }
  // The first cluster with a matching id wins.
  for (uint8_t c = 0; c < found->endpointType->clusterCount; c++) {
    if (found->endpointType->cluster[c].clusterId == cluster) {
      return &found->endpointType->cluster[c];
    }
  }
  return nullptr;
}

bool emberAfContainsServer(EndpointId endpoint, ClusterId cluster) {
  return emberAfFindServerCluster(endpoint, cluster) != nullptr;
}

const EmberAfAttributeMetadata* emberAfLocateAttributeMetadata(EndpointId endpoint,
                                                               ClusterId cluster,
                                                               AttributeId attribute) {
  const EmberAfCluster* found = emberAfFindServerCluster(endpoint, cluster);
  if (found == nullptr) {
    return nullptr;
  }
  for (uint16_t a = 0; a < found->attributeCount; a++) {
    if (found->attributes[a].attributeId == attribute) {
      return &found->attributes[a];
    }
  }
  return nullptr;
}

Span<const EmberAfDeviceType> emberAfDeviceTypeListFromEndpoint(EndpointId endpoint) {
  const EmberAfFixedEndpoint* found = emberAfFindEndpoint(endpoint);
  if (found == nullptr) {
    // An unknown endpoint gives an empty span rather than a failure.
    return Span<const EmberAfDeviceType>();
  }
  return Span<const EmberAfDeviceType>(found->deviceTypes, found->deviceTypeCount);
}

DataVersion* emberAfDataVersionStorage(const ConcreteClusterPath& path) {
  // The index advances per cluster across all endpoints; for example, if endpoint 0 has 3
  // clusters, the second cluster of the next endpoint gets index 4.
  Layout();
  size_t index = 0;
  for (const EmberAfFixedEndpoint& endpoint : kFixedEndpoints) {
    for (uint8_t c = 0; c < endpoint.endpointType->clusterCount; c++) {
      if (endpoint.endpoint == path.mEndpointId &&
          endpoint.endpointType->cluster[c].clusterId == path.mClusterId) {
        return &gDataVersions[index];
      }
      index++;
    }
  }
  return nullptr;
}

uint8_t* emberAfAttributeValuePointer(const ConcreteAttributePath& path,
                                      const EmberAfAttributeMetadata** metadata_out) {
  Layout();
  uint8_t* result = nullptr;
  ForEachAttribute([&](const EmberAfFixedEndpoint& endpoint,
                       const EmberAfCluster& cluster,
                       const EmberAfAttributeMetadata& metadata,
                       size_t index) {
    // Any attribute that does not match keeps the walk going.
    if (endpoint.endpoint != path.mEndpointId || cluster.clusterId != path.mClusterId ||
        metadata.attributeId != path.mAttributeId) {
      return true;
    }
    // The metadata is reported even for an external attribute, so callers can tell an external
    // attribute (metadata set, null result) from an unknown path (metadata left untouched).
    if (metadata_out != nullptr) {
      *metadata_out = &metadata;
    }
    if (gAttributeOffsets[index] != kNoStorage) {
      result = gAttributeData + gAttributeOffsets[index];
    }
    return false;
  });
  return result;
}

void MatterReportingAttributeChangeCallback(const ConcreteAttributePath& path) {
  DataVersion* version = emberAfDataVersionStorage(path);
  // The data version moves on even when no reporting delegate is registered.
  if (version != nullptr) {
    (*version)++;
  }
  if (gReportingDelegate != nullptr) {
    gReportingDelegate->MarkDirty(path);
  }
}

void MatterReportingAttributeChangeCallback(EndpointId endpoint,
                                            ClusterId cluster,
                                            AttributeId attribute) {
  MatterReportingAttributeChangeCallback(ConcreteAttributePath(endpoint, cluster, attribute));
}

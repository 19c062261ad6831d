/*
 * Reads and writes attribute values held by the attribute store in its byte form, on top of
 * emberAfAttributeValuePointer. A read copies the used size of the stored bytes. A write follows
 * this order: type check, constraint checks, an early return when nothing changes, the cluster's
 * pre-change hook and then the global one, the copy into the store, persistence, reporting, and
 * finally the cluster's attribute-changed hook and the global post-change callback. Any failure
 * before the copy leaves the stored value unchanged.
 */
#include "matter/app/util/attribute-table.h"

#include <string.h>

#include "app-common/zap-generated/callback.h"
#include "matter/app/AttributePersistenceProvider.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/core/Logging.h"

using namespace chip;
using namespace chip::app;
using chip::Protocols::InteractionModel::Status;

namespace {

// Called only after the attribute lookup failed, so the status names the first missing level:
// endpoint, then cluster, otherwise the attribute.
Status PathStatus(EndpointId endpoint, ClusterId cluster) {
  if (emberAfFindEndpoint(endpoint) == nullptr) {
    return Status::UnsupportedEndpoint;
  }
  if (!emberAfContainsServer(endpoint, cluster)) {
    return Status::UnsupportedCluster;
  }
  return Status::UnsupportedAttribute;
}

// Little-endian, capped at 8 bytes; for example, 34 12 with size 2 gives 0x1234.
uint64_t ReadUnsigned(const uint8_t* data, uint16_t size) {
  uint64_t value = 0;
  for (uint16_t i = 0; i < size && i < 8; i++) {
    value |= static_cast<uint64_t>(data[i]) << (8 * i);
  }
  return value;
}

}  // namespace

bool emberAfIsNull(const EmberAfAttributeMetadata* metadata, const uint8_t* data) {
  // A non-nullable attribute is never null, whatever its bytes are.
  if (!metadata->IsNullable()) {
    return false;
  }
  if (metadata->IsString()) {
    // For strings only the length prefix is checked: 0xFF, or FF FF for long strings.
    return metadata->IsLongString() ? (data[0] == 0xFF && data[1] == 0xFF) : data[0] == 0xFF;
  }
  if (metadata->attributeType == ZCL_BOOLEAN_ATTRIBUTE_TYPE) {
    return data[0] == 0xFF;
  }
  // Any other type is null only if every byte of its width is 0xFF.
  for (uint16_t i = 0; i < metadata->size; i++) {
    if (data[i] != 0xFF) {
      return false;
    }
  }
  return true;
}

uint16_t emberAfAttributeValueSize(const EmberAfAttributeMetadata* metadata, const uint8_t* data) {
  if (!metadata->IsString()) {
    return metadata->size;
  }
  if (emberAfIsNull(metadata, data)) {
    // A null string's size is just its prefix.
    return metadata->IsLongString() ? 2 : 1;
  }
  if (metadata->IsLongString()) {
    // A long string's prefix is little-endian; for example, 05 00 gives 2+5=7 bytes.
    return static_cast<uint16_t>(2 + (data[0] | (data[1] << 8)));
  }
  return static_cast<uint16_t>(1 + data[0]);
}

Status emberAfReadAttribute(EndpointId endpoint,
                            ClusterId cluster,
                            AttributeId attribute,
                            uint8_t* data,
                            uint16_t read_length) {
  const EmberAfAttributeMetadata* metadata = nullptr;
  uint8_t* stored =
      emberAfAttributeValuePointer(ConcreteAttributePath(endpoint, cluster, attribute), &metadata);
  if (metadata == nullptr) {
    return PathStatus(endpoint, cluster);
  }
  // External attributes have metadata but no slot in the store.
  if (stored == nullptr) {
    return Status::UnsupportedRead;
  }
  const uint16_t size = emberAfAttributeValueSize(metadata, stored);
  // The buffer is checked against the used size, not the slot size, so a short string fits a small
  // buffer.
  if (size > read_length) {
    return Status::ResourceExhausted;
  }
  memcpy(data, stored, size);
  return Status::Success;
}

Status emberAfWriteAttribute(EndpointId endpoint,
                             ClusterId cluster,
                             AttributeId attribute,
                             uint8_t* data,
                             EmberAfAttributeType type) {
  const ConcreteAttributePath path(endpoint, cluster, attribute);
  const EmberAfAttributeMetadata* metadata = nullptr;
  uint8_t* stored = emberAfAttributeValuePointer(path, &metadata);
  if (metadata == nullptr) {
    return PathStatus(endpoint, cluster);
  }
  if (stored == nullptr) {
    return Status::UnsupportedWrite;
  }
  if (type != metadata->attributeType) {
    return Status::InvalidDataType;
  }
  // Null values skip both the string size check and the min/max check below.
  const bool is_null = emberAfIsNull(metadata, data);
  if (metadata->IsString()) {
    const uint16_t size = emberAfAttributeValueSize(metadata, data);
    // For strings, the incoming prefix-derived size must not exceed the slot.
    if (!is_null && size > metadata->size) {
      return Status::ConstraintError;
    }
  } else if (metadata->HasMinMax() && !is_null && metadata->minMax != nullptr) {
    // The bounds are compared as unsigned numbers built from the attribute's width.
    const uint64_t value = ReadUnsigned(data, metadata->size);
    if (value < metadata->minMax->minValue || value > metadata->minMax->maxValue) {
      return Status::ConstraintError;
    }
  }
  // This is the size that is copied, persisted and passed to the callbacks.
  const uint16_t size = emberAfAttributeValueSize(metadata, data);

  // Nothing changes: nothing to tell anyone.
  if (size == emberAfAttributeValueSize(metadata, stored) && memcmp(stored, data, size) == 0) {
    return Status::Success;
  }

  // This lookup cannot fail, because the metadata lookup above already found this endpoint and
  // cluster.
  const EmberAfCluster* cluster_metadata = emberAfFindServerCluster(endpoint, cluster);
  // The cluster's pre-change hook is not gated by a mask flag; a non-Success status from it or
  // from the global callback rejects the write before any byte is stored.
  if (cluster_metadata->functions != nullptr &&
      cluster_metadata->functions->preAttributeChanged != nullptr) {
    const Status status = cluster_metadata->functions->preAttributeChanged(path, type, size, data);
    if (status != Status::Success) {
      return status;
    }
  }
  const Status pre = MatterPreAttributeChangeCallback(path, type, size, data);
  if (pre != Status::Success) {
    return pre;
  }

  memcpy(stored, data, size);
  // A failed persist is only logged; the in-memory value has already changed and the write still
  // reports Success.
  if (metadata->IsAutomaticallyPersisted()) {
    AttributePersistenceProvider* provider = GetAttributePersistenceProvider();
    if (provider != nullptr) {
      const CHIP_ERROR err = provider->WriteValue(path, ByteSpan(stored, size));
      if (err != CHIP_NO_ERROR) {
        ChipLogError(Zcl,
                     "Failed to store attribute " ChipLogFormatMEI ": %s",
                     ChipLogValueMEI(attribute),
                     err.Format());
      }
    }
  }
  // Reporting comes before the post-change hooks, so the data version has already moved when they
  // run.
  MatterReportingAttributeChangeCallback(path);
  if ((cluster_metadata->mask & CLUSTER_MASK_ATTRIBUTE_CHANGED_FUNCTION) != 0 &&
      cluster_metadata->functions != nullptr &&
      cluster_metadata->functions->attributeChanged != nullptr) {
    cluster_metadata->functions->attributeChanged(path);
  }
  // The post-change callback receives the stored copy, not the caller's buffer.
  MatterPostAttributeChangeCallback(path, type, size, stored);
  return Status::Success;
}

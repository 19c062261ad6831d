/// Reading and writing the attributes the store keeps (in the Matter SDK's "ember" vocabulary).
/// Values are in the store's form: little-endian integers of the attribute's width, strings with
/// their length prefix (1 byte, 2 for long strings), null as all ones (0xFF..., length 0xFF...).
/// On the Matter thread, with the stack lock held.
#pragma once

#include <stdint.h>

#include "matter/app/util/af-types.h"

/// Copies the value (at most `read_length` bytes) to `data`. Unknown endpoint, cluster or
/// attribute: UnsupportedEndpoint / UnsupportedCluster / UnsupportedAttribute; an external
/// attribute: UnsupportedRead; a buffer too small: ResourceExhausted.
chip::Protocols::InteractionModel::Status emberAfReadAttribute(chip::EndpointId endpoint,
                                                               chip::ClusterId cluster,
                                                               chip::AttributeId attribute,
                                                               uint8_t* data,
                                                               uint16_t read_length);

/// Writes the value at `data` (of `type`, which must be the attribute's): checks the range,
/// asks the pre-change callbacks, stores it if it differs, persists a non-volatile one, marks it
/// for reporting and runs the post-change callbacks (the cluster's, then
/// MatterPostAttributeChangeCallback). An unchanged value is Success without callbacks. Out of
/// range: ConstraintError; a type that does not match: InvalidDataType.
chip::Protocols::InteractionModel::Status emberAfWriteAttribute(chip::EndpointId endpoint,
                                                                chip::ClusterId cluster,
                                                                chip::AttributeId attribute,
                                                                uint8_t* data,
                                                                EmberAfAttributeType type);

/// The value's size in the store's form (strings: their used length with the prefix).
uint16_t emberAfAttributeValueSize(const EmberAfAttributeMetadata* metadata, const uint8_t* data);
/// True when the stored bytes are the attribute's null.
bool emberAfIsNull(const EmberAfAttributeMetadata* metadata, const uint8_t* data);

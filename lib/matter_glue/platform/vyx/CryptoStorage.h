/// Access to the device-attestation credentials in the key storage, for the identity providers:
/// the records are read, and the attestation key used, without the key leaving the network
/// processor. Implemented with the key storage's API (not yet part of this tree).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"

namespace chip {
namespace DeviceLayer {
namespace VYX {

/// A byte span over a character buffer.
inline MutableByteSpan ToMutableByteSpan(char* buf, size_t size) {
  return MutableByteSpan(reinterpret_cast<uint8_t*>(buf), size);
}

}  // namespace VYX
}  // namespace DeviceLayer
}  // namespace chip

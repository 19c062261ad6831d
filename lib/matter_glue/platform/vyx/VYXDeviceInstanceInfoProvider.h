/// The device's identity from the key storage's factory records (MatterDeviceInfo: vendor and
/// product ids and names, part number, URL, label, serial number, manufacturing date, hardware
/// version). Text records hold their terminating zero byte; a record without one is
/// terminated here when the buffer has room (else CHIP_ERROR_BUFFER_TOO_SMALL), so a caller
/// never gets an unterminated string.
#pragma once

#include "matter/platform/DeviceInstanceInfoProvider.h"

namespace chip {
namespace DeviceLayer {
namespace VYX {

class DeviceInstanceInfoProviderImpl final : public DeviceInstanceInfoProvider {
 public:
  CHIP_ERROR GetVendorName(char* buf, size_t buf_size) override;
  CHIP_ERROR GetVendorId(uint16_t& vendor_id) override;
  CHIP_ERROR GetProductName(char* buf, size_t buf_size) override;
  CHIP_ERROR GetProductId(uint16_t& product_id) override;
  CHIP_ERROR GetPartNumber(char* buf, size_t buf_size) override;
  CHIP_ERROR GetProductURL(char* buf, size_t buf_size) override;
  CHIP_ERROR GetProductLabel(char* buf, size_t buf_size) override;
  CHIP_ERROR GetSerialNumber(char* buf, size_t buf_size) override;
  CHIP_ERROR GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) override;
  CHIP_ERROR GetHardwareVersion(uint16_t& hardware_version) override;
  CHIP_ERROR GetHardwareVersionString(char* buf, size_t buf_size) override;
  /// None on this device: an empty span.
  CHIP_ERROR GetRotatingDeviceIdUniqueId(MutableByteSpan& unique_id) override;
  CHIP_ERROR GetProductFinish(ProductFinishEnum*) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
  CHIP_ERROR GetProductPrimaryColor(ColorEnum*) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
};

DeviceInstanceInfoProvider& GetDeviceInstanceInfoProvider();

}  // namespace VYX
}  // namespace DeviceLayer
}  // namespace chip

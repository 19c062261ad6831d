/// Where the stack reads the device's identity from (DeviceInstanceInfoProvider, as the Matter
/// SDK names it): vendor and product, serial number, manufacturing date, hardware version. Served
/// to Basic Information and put into the pairing codes. Text getters write a zero-terminated
/// string into the caller's buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"

namespace chip {
namespace DeviceLayer {

/// Basic Information's ProductFinishEnum and ColorEnum (subsets).
enum class ProductFinishEnum : uint8_t { kOther = 0, kMatte = 1, kSatin = 2, kPolished = 3 };
enum class ColorEnum : uint8_t { kBlack = 0, kNavy = 1, kGreen = 2, kTeal = 3 };

class DeviceInstanceInfoProvider {
 public:
  virtual ~DeviceInstanceInfoProvider() = default;
  virtual CHIP_ERROR GetVendorName(char* buf, size_t buf_size) = 0;
  virtual CHIP_ERROR GetVendorId(uint16_t& vendor_id) = 0;
  virtual CHIP_ERROR GetProductName(char* buf, size_t buf_size) = 0;
  virtual CHIP_ERROR GetProductId(uint16_t& product_id) = 0;
  virtual CHIP_ERROR GetPartNumber(char* buf, size_t buf_size) = 0;
  virtual CHIP_ERROR GetProductURL(char* buf, size_t buf_size) = 0;
  virtual CHIP_ERROR GetProductLabel(char* buf, size_t buf_size) = 0;
  virtual CHIP_ERROR GetSerialNumber(char* buf, size_t buf_size) = 0;
  /// The outputs are set only on success.
  virtual CHIP_ERROR GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) = 0;
  virtual CHIP_ERROR GetHardwareVersion(uint16_t& hardware_version) = 0;
  virtual CHIP_ERROR GetHardwareVersionString(char* buf, size_t buf_size) = 0;
  virtual CHIP_ERROR GetRotatingDeviceIdUniqueId(MutableByteSpan& unique_id) = 0;
  virtual CHIP_ERROR GetProductFinish(ProductFinishEnum* finish) = 0;
  virtual CHIP_ERROR GetProductPrimaryColor(ColorEnum* color) = 0;
};

DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider();
void SetDeviceInstanceInfoProvider(DeviceInstanceInfoProvider* provider);

}  // namespace DeviceLayer
}  // namespace chip

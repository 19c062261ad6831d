/*
 * Answers the stack's device-identity queries by reading MatterDeviceInfo records from the key
 * storage on every call. Numbers go through LoadFixedRecord. Text goes through LoadText, which
 * reads into the caller's buffer and makes sure the result ends in a zero byte. The manufacturing
 * date is read as one packed 4-byte record and split into its three fields. The rotating-device-id
 * unique id is always empty, and finish and colour are not implemented.
 */
#include "matter_glue/platform/vyx/VYXDeviceInstanceInfoProvider.h"

#include "matter/core/CodeUtils.h"
#include "matter_glue/platform/vyx/CryptoStorage.h"
#include "matter_glue/platform/vyx/VYXCommissionableDataProvider.h"
#include "matter_glue/platform/vyx/VYXFactoryRecords.h"

namespace chip {
namespace DeviceLayer {
namespace VYX {

namespace {

CHIP_ERROR LoadText(MatterDeviceInfoRecord id, char* buf, size_t buf_size) {
  VerifyOrReturnError(buf != nullptr && buf_size > 0, CHIP_ERROR_INVALID_ARGUMENT);
  MutableByteSpan span = ToMutableByteSpan(buf, buf_size);
  ReturnErrorOnFailure(LoadCryptoStorageKey(QoroHalCryptoKeyTypeMatterDeviceInfo, id, span));
  const size_t length = span.size();
  // The record already carries its terminator. Example: the 5 bytes "Acme\0" in a 32-byte buffer
  // leave the span at size 5 with buf[4] == 0, and nothing more is done.
  if (length > 0 && buf[length - 1] == '\0') {
    return CHIP_NO_ERROR;
  }
  // No terminator: one is added after the text, which needs a spare byte. A 32-byte record filling
  // a 32-byte buffer fails here, and an empty record becomes the empty string.
  VerifyOrReturnError(length < buf_size, CHIP_ERROR_BUFFER_TOO_SMALL);
  buf[length] = '\0';
  return CHIP_NO_ERROR;
}

}  // namespace

DeviceInstanceInfoProvider& GetDeviceInstanceInfoProvider() {
  static DeviceInstanceInfoProviderImpl instance;
  return instance;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetVendorName(char* buf, size_t buf_size) {
  return LoadText(VendorName, buf, buf_size);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetVendorId(uint16_t& vendor_id) {
  return LoadFixedRecord(QoroHalCryptoKeyTypeMatterDeviceInfo, VendorId, vendor_id);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductName(char* buf, size_t buf_size) {
  return LoadText(ProductName, buf, buf_size);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductId(uint16_t& product_id) {
  return LoadFixedRecord(QoroHalCryptoKeyTypeMatterDeviceInfo, ProductId, product_id);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetPartNumber(char* buf, size_t buf_size) {
  return LoadText(PartNumber, buf, buf_size);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductURL(char* buf, size_t buf_size) {
  return LoadText(ProductUrl, buf, buf_size);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductLabel(char* buf, size_t buf_size) {
  return LoadText(ProductLabel, buf, buf_size);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetSerialNumber(char* buf, size_t buf_size) {
  return LoadText(SerialNumber, buf, buf_size);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetManufacturingDate(uint16_t& year,
                                                                uint8_t& month,
                                                                uint8_t& day) {
  // Zeroed so that a short record leaves its missing fields 0; the three outputs are written only
  // after the load succeeds.
  ManufacturingDateRecord date{};
  ReturnErrorOnFailure(
      LoadFixedRecord(QoroHalCryptoKeyTypeMatterDeviceInfo, ManufacturingDate, date));
  year = date.year;
  month = date.month;
  day = date.day;
  return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetHardwareVersion(uint16_t& hardware_version) {
  return LoadFixedRecord(QoroHalCryptoKeyTypeMatterDeviceInfo, HardwareVersion, hardware_version);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetHardwareVersionString(char* buf, size_t buf_size) {
  return LoadText(HardwareVersionString, buf, buf_size);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetRotatingDeviceIdUniqueId(MutableByteSpan& unique_id) {
  // Success with an empty span: no unique-id bytes are given.
  unique_id.reduce_size(0);
  return CHIP_NO_ERROR;
}

}  // namespace VYX
}  // namespace DeviceLayer
}  // namespace chip

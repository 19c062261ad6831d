/// The ids of the Matter factory records in the key storage's Main partition (written at
/// production by the key tool; read by the identity providers).
#pragma once

#include <stdint.h>

namespace chip {
namespace DeviceLayer {
namespace VYX {

/// Records of type QoroHalCryptoKeyTypeMatterSetup.
enum MatterSetupRecord : uint32_t {
  SPAKE2PSalt = 0,
  SPAKE2PVerifier = 1,
  SPAKE2PIterCount = 2,
  SetupDiscriminator = 3,
  SetupPasscode = 4,
};

/// Records of type QoroHalCryptoKeyTypeMatterAttestation.
enum MatterAttestationRecord : uint32_t {
  PK = 0,
  DAC = 1,
  PAI = 2,
  CD = 3,
};

/// Records of type QoroHalCryptoKeyTypeMatterDeviceInfo (text records hold their terminating
/// zero byte).
enum MatterDeviceInfoRecord : uint32_t {
  VendorId = 0,
  ProductId = 1,
  VendorName = 2,
  ProductName = 3,
  PartNumber = 4,
  ProductUrl = 5,
  ProductLabel = 6,
  SerialNumber = 7,
  ManufacturingDate = 8,
  HardwareVersion = 9,
  HardwareVersionString = 10,
};

/// Record 8 of the device information: year, month, day.
struct __attribute__((packed)) ManufacturingDateRecord {
  uint16_t year;
  uint8_t month;
  uint8_t day;
};

}  // namespace VYX
}  // namespace DeviceLayer
}  // namespace chip

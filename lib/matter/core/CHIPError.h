/// Result of every operation of the Matter stack: a 32-bit code whose numbers are those the Matter
/// SDK uses, so that logs and callers read the same values ("0xAC" is an internal error
/// everywhere).
///
/// Layout of the integer: bits 24..31 the range (0 the stack itself, 5 the platform), bits 16..23
/// reserved, bits 8..15 the part of the stack inside range 0 (0 core, 2 device layer, ...), bits
/// 0..7 the code. CHIP_NO_ERROR is 0. Plain value type, any thread.
#pragma once

#include <stdint.h>

namespace chip {

class ChipError {
 public:
  using StorageType = uint32_t;

  enum class Range : uint8_t {
    kSDK = 0,
    kOS = 1,
    kPOSIX = 2,
    kLwIP = 3,
    kOpenThread = 4,
    kPlatform = 5,
  };
  enum class SdkPart : uint8_t {
    kCore = 0,
    kInet = 1,
    kDevice = 2,
    kASN1 = 3,
    kBLE = 4,
    kIMGlobalStatus = 5,
    kIMClusterStatus = 6,
    kApplication = 7,
  };

  constexpr ChipError() = default;
  constexpr explicit ChipError(StorageType error) : mError(error) {}
  constexpr ChipError(Range range, StorageType value)
      : mError((static_cast<StorageType>(range) << 24) | (value & 0xFFFFFF)) {}
  constexpr ChipError(SdkPart part, uint8_t code)
      : mError((static_cast<StorageType>(part) << 8) | code) {}

  constexpr StorageType AsInteger() const { return mError; }
  constexpr bool IsSuccess() const { return mError == 0; }
  constexpr Range GetRange() const { return static_cast<Range>(mError >> 24); }
  constexpr uint32_t GetValue() const { return mError & 0xFFFFFF; }
  constexpr bool operator==(const ChipError& other) const { return mError == other.mError; }
  constexpr bool operator!=(const ChipError& other) const { return mError != other.mError; }

  /// A short text for logs: the symbolic name for the codes the stack defines, else
  /// "Error 0x%08lX". The text lives in a static buffer for unknown codes (one thread at a time).
  const char* Format() const;
  const char* AsString() const { return Format(); }

 private:
  StorageType mError = 0;
};

}  // namespace chip

using CHIP_ERROR = ::chip::ChipError;

#define CHIP_CORE_ERROR(code) ::chip::ChipError(::chip::ChipError::SdkPart::kCore, code)
#define CHIP_DEVICE_ERROR(code) ::chip::ChipError(::chip::ChipError::SdkPart::kDevice, code)
#define CHIP_ERROR_PLATFORM(value) ::chip::ChipError(::chip::ChipError::Range::kPlatform, value)

#define CHIP_NO_ERROR ::chip::ChipError(0)
#define CHIP_ERROR_SENDING_BLOCKED CHIP_CORE_ERROR(0x01)
#define CHIP_ERROR_INCORRECT_STATE CHIP_CORE_ERROR(0x03)
#define CHIP_ERROR_MESSAGE_TOO_LONG CHIP_CORE_ERROR(0x04)
#define CHIP_ERROR_RECURSION_DEPTH_LIMIT CHIP_CORE_ERROR(0x05)
#define CHIP_ERROR_NO_MEMORY CHIP_CORE_ERROR(0x0B)
#define CHIP_ERROR_INVALID_MESSAGE_TYPE CHIP_CORE_ERROR(0x0C)
#define CHIP_ERROR_MESSAGE_INCOMPLETE CHIP_CORE_ERROR(0x0D)
#define CHIP_ERROR_KEY_NOT_FOUND CHIP_CORE_ERROR(0x10)
#define CHIP_ERROR_INTEGRITY_CHECK_FAILED CHIP_CORE_ERROR(0x13)
#define CHIP_ERROR_INVALID_SIGNATURE CHIP_CORE_ERROR(0x14)
#define CHIP_ERROR_UNSUPPORTED_SIGNATURE_TYPE CHIP_CORE_ERROR(0x18)
#define CHIP_ERROR_BUFFER_TOO_SMALL CHIP_CORE_ERROR(0x19)
#define CHIP_ERROR_DUPLICATE_KEY_ID CHIP_CORE_ERROR(0x1A)
#define CHIP_ERROR_WRONG_KEY_TYPE CHIP_CORE_ERROR(0x1B)
#define CHIP_ERROR_WELL_UNINITIALIZED CHIP_CORE_ERROR(0x1C)
#define CHIP_ERROR_INVALID_STRING_LENGTH CHIP_CORE_ERROR(0x1E)
#define CHIP_ERROR_INVALID_LIST_LENGTH CHIP_CORE_ERROR(0x1F)
#define CHIP_END_OF_TLV CHIP_CORE_ERROR(0x21)
#define CHIP_ERROR_TLV_UNDERRUN CHIP_CORE_ERROR(0x22)
#define CHIP_ERROR_INVALID_TLV_ELEMENT CHIP_CORE_ERROR(0x23)
#define CHIP_ERROR_INVALID_TLV_TAG CHIP_CORE_ERROR(0x24)
#define CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG CHIP_CORE_ERROR(0x25)
#define CHIP_ERROR_WRONG_TLV_TYPE CHIP_CORE_ERROR(0x26)
#define CHIP_ERROR_TLV_CONTAINER_OPEN CHIP_CORE_ERROR(0x27)
#define CHIP_ERROR_INVALID_MESSAGE_LENGTH CHIP_CORE_ERROR(0x2A)
#define CHIP_ERROR_UNEXPECTED_TLV_ELEMENT CHIP_CORE_ERROR(0x2C)
#define CHIP_ERROR_NOT_IMPLEMENTED CHIP_CORE_ERROR(0x2D)
#define CHIP_ERROR_INVALID_ADDRESS CHIP_CORE_ERROR(0x2E)
#define CHIP_ERROR_INVALID_ARGUMENT CHIP_CORE_ERROR(0x2F)
#define CHIP_ERROR_TIMEOUT CHIP_CORE_ERROR(0x32)
#define CHIP_ERROR_VERSION_MISMATCH CHIP_CORE_ERROR(0x4F)
#define CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE CHIP_CORE_ERROR(0x6C)
#define CHIP_ERROR_CERT_PATH_LEN_CONSTRAINT_EXCEEDED CHIP_CORE_ERROR(0x73)
#define CHIP_ERROR_CERT_USAGE_NOT_ALLOWED CHIP_CORE_ERROR(0x75)
#define CHIP_ERROR_UNSUPPORTED_CERT_FORMAT CHIP_CORE_ERROR(0x78)
#define CHIP_ERROR_UNSUPPORTED_ELLIPTIC_CURVE CHIP_CORE_ERROR(0x79)
#define CHIP_ERROR_CERT_NOT_FOUND CHIP_CORE_ERROR(0x7B)
#define CHIP_ERROR_INVALID_PUBLIC_KEY CHIP_CORE_ERROR(0x7C)
#define CHIP_ERROR_FABRIC_EXISTS CHIP_CORE_ERROR(0x7D)
#define CHIP_ERROR_WRONG_CERT_DN CHIP_CORE_ERROR(0x7E)
#define CHIP_ERROR_NOT_FOUND CHIP_CORE_ERROR(0x83)
#define CHIP_ERROR_CERT_NOT_TRUSTED CHIP_CORE_ERROR(0x84)
#define CHIP_ERROR_INVALID_INTEGER_VALUE CHIP_CORE_ERROR(0x8F)
#define CHIP_ERROR_PERSISTED_STORAGE_FAILED CHIP_CORE_ERROR(0x9F)
#define CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND CHIP_CORE_ERROR(0xA0)
#define CHIP_ERROR_INTERNAL CHIP_CORE_ERROR(0xAC)
#define CHIP_ERROR_WRITE_FAILED CHIP_CORE_ERROR(0xAF)
#define CHIP_ERROR_ACCESS_DENIED CHIP_CORE_ERROR(0xB6)
#define CHIP_ERROR_INVALID_FABRIC_INDEX CHIP_CORE_ERROR(0xC8)
#define CHIP_ERROR_DEVICE_LAYER_CONFIG_NOT_FOUND CHIP_DEVICE_ERROR(0x01)
#define CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND CHIP_DEVICE_ERROR(0x01)

// ASN.1 (X.509 and CSR) errors, part 3.
#define CHIP_ASN1_ERROR(code) ::chip::ChipError(::chip::ChipError::SdkPart::kASN1, code)
#define ASN1_END CHIP_ASN1_ERROR(0x00)
#define ASN1_ERROR_UNDERRUN CHIP_ASN1_ERROR(0x01)
#define ASN1_ERROR_OVERFLOW CHIP_ASN1_ERROR(0x02)
#define ASN1_ERROR_INVALID_STATE CHIP_ASN1_ERROR(0x03)
#define ASN1_ERROR_MAX_DEPTH_EXCEEDED CHIP_ASN1_ERROR(0x04)
#define ASN1_ERROR_INVALID_ENCODING CHIP_ASN1_ERROR(0x05)
#define ASN1_ERROR_UNSUPPORTED_ENCODING CHIP_ASN1_ERROR(0x06)
#define ASN1_ERROR_TAG_OVERFLOW CHIP_ASN1_ERROR(0x07)
#define ASN1_ERROR_LENGTH_OVERFLOW CHIP_ASN1_ERROR(0x08)
#define ASN1_ERROR_VALUE_OVERFLOW CHIP_ASN1_ERROR(0x09)
#define ASN1_ERROR_UNKNOWN_OBJECT_ID CHIP_ASN1_ERROR(0x0A)

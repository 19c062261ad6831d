/// Onboarding codes: the setup payload a commissioner needs (vendor and product id, commissioning
/// flow, rendezvous transports, discriminator, setup passcode) and its two printed forms, as the
/// Matter SDK names them:
///   - the QR-code payload, "MT:" followed by the Base38 text of an 88-bit packed record;
///   - the manual pairing code, 11 decimal digits (21 with vendor and product id, written when the
///     commissioning flow is not standard), the last one a Verhoeff check digit.
/// The manual code carries only the 4-bit short discriminator; a payload parsed from it says so
/// (SetupDiscriminator::IsShortDiscriminator). Generators refuse payloads that are not valid for
/// their form (CHIP_ERROR_INVALID_ARGUMENT); parsers of outside text refuse anything malformed
/// (CHIP_ERROR_INVALID_STRING_LENGTH, CHIP_ERROR_INVALID_INTEGER_VALUE,
/// CHIP_ERROR_INVALID_ARGUMENT) and never read past the text. Value types, any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/BitFlags.h"
#include "matter/core/CHIPError.h"
#include "matter/core/Optional.h"
#include "matter/core/Span.h"

namespace chip {

enum class CommissioningFlow : uint8_t {
  kStandard = 0,
  kUserActionRequired = 1,
  kCustom = 2,
};

enum class RendezvousInformationFlag : uint8_t {
  kNone = 0,
  kSoftAP = 1 << 0,
  kBLE = 1 << 1,
  kOnNetwork = 1 << 2,
  kWiFiPAF = 1 << 3,
};
using RendezvousInformationFlags = BitFlags<RendezvousInformationFlag, uint8_t>;

constexpr uint16_t kMaxDiscriminatorValue = 0xFFF;
constexpr uint32_t kSetupPINCodeMaximumValue = 99999998;
constexpr uint32_t kSetupPINCodeUndefinedValue = 0;
constexpr size_t kQRCodePrefixLength = 3;   // "MT:"
constexpr size_t kQRCodeBase38Length = 19;  // 11 bytes
constexpr size_t kManualSetupShortCodeCharLength = 11;
constexpr size_t kManualSetupLongCodeCharLength = 21;

/// A 12-bit discriminator, or only its upper 4 bits when read from a manual code.
class SetupDiscriminator {
 public:
  void SetLongValue(uint16_t value) {
    mValue = value;
    mIsShort = false;
  }
  void SetShortValue(uint8_t value) {
    mValue = value;
    mIsShort = true;
  }
  bool IsShortDiscriminator() const { return mIsShort; }
  /// The upper 4 bits of a long value, or the short value.
  uint8_t GetShortValue() const {
    return mIsShort ? static_cast<uint8_t>(mValue) : static_cast<uint8_t>((mValue >> 8) & 0xF);
  }
  /// The 12-bit value (misuse-free: 0 meaning unknown for a short one).
  uint16_t GetLongValue() const { return mIsShort ? 0 : mValue; }
  bool operator==(const SetupDiscriminator& other) const {
    return mIsShort == other.mIsShort && mValue == other.mValue;
  }

 private:
  uint16_t mValue = 0;
  bool mIsShort = false;
};

struct PayloadContents {
  uint8_t version = 0;
  uint16_t vendorID = 0;
  uint16_t productID = 0;
  CommissioningFlow commissioningFlow = CommissioningFlow::kStandard;
  /// Present in a QR payload; absent in one parsed from a manual code.
  Optional<RendezvousInformationFlags> rendezvousInformation;
  SetupDiscriminator discriminator;
  uint32_t setUpPINCode = 0;

  /// 1 to 99999998, none of 11111111 ... 99999999, 12345678 or 87654321.
  static bool IsValidSetupPIN(uint32_t setup_pin);
  /// Version 0, a known flow, rendezvous information present without reserved bits, a long
  /// discriminator of at most 12 bits, a valid passcode.
  bool isValidQRCodePayload() const;
  /// A valid passcode, and vendor and product id present in a custom-flow payload's long code.
  bool isValidManualCode() const;
  bool operator==(const PayloadContents& other) const;
};

class SetupPayload : public PayloadContents {};

/// QR payload: "MT:" + Base38 of the packed record (no optional TLV data is written).
class QRCodeSetupPayloadGenerator {
 public:
  explicit QRCodeSetupPayloadGenerator(const SetupPayload& payload) : mPayload(payload) {}
  /// Writes the zero-terminated text into `out` and shrinks it to the text's length
  /// (CHIP_ERROR_BUFFER_TOO_SMALL below 23 bytes).
  CHIP_ERROR payloadBase38Representation(MutableCharSpan& out) const;
  CHIP_ERROR payloadBase38Representation(char* out, size_t out_size) const;

 private:
  SetupPayload mPayload;
};

/// Parses a QR payload text ("MT:" and at least the 19 Base38 characters of the record; optional
/// TLV data after them is checked for Base38 and skipped).
class QRCodeSetupPayloadParser {
 public:
  explicit QRCodeSetupPayloadParser(CharSpan text) : mText(text) {}
  explicit QRCodeSetupPayloadParser(const char* text);
  CHIP_ERROR populatePayload(SetupPayload& out) const;

 private:
  CharSpan mText;
};

/// Manual pairing code: 11 digits, or 21 when the flow is not standard.
class ManualSetupPayloadGenerator {
 public:
  explicit ManualSetupPayloadGenerator(const PayloadContents& payload) : mPayload(payload) {}
  /// Zero-terminated digits into `out`, shrunk to their length (22 bytes hold either form).
  CHIP_ERROR payloadDecimalStringRepresentation(MutableCharSpan& out) const;
  CHIP_ERROR payloadDecimalStringRepresentation(char* out, size_t out_size) const;

 private:
  PayloadContents mPayload;
};

/// Parses an 11- or 21-digit manual code; hyphens and spaces between digits are ignored. The
/// result has a short discriminator and no rendezvous information.
class ManualSetupPayloadParser {
 public:
  explicit ManualSetupPayloadParser(CharSpan text) : mText(text) {}
  explicit ManualSetupPayloadParser(const char* text);
  CHIP_ERROR populatePayload(SetupPayload& out) const;

 private:
  CharSpan mText;
};

/// The QR payload / manual code of `payload` with its rendezvous information replaced by `flags`.
CHIP_ERROR GetQRCode(MutableCharSpan& out,
                     const PayloadContents& payload,
                     RendezvousInformationFlags flags);
CHIP_ERROR GetManualPairingCode(MutableCharSpan& out,
                                const PayloadContents& payload,
                                RendezvousInformationFlags flags);

/// Base38 with the alphabet "0-9A-Z-.": 3 bytes to 5 characters, 2 to 4, 1 to 2, least
/// significant first. `out` needs room for the text and its terminator.
CHIP_ERROR base38Encode(ByteSpan in, MutableCharSpan& out);
/// Inverse of base38Encode; a chunk whose value does not fit its byte count is invalid.
CHIP_ERROR base38Decode(CharSpan in, MutableByteSpan& out);

/// Verhoeff check digit of a string of decimal digits ('0' to '9'; else -1).
int Verhoeff10ComputeCheckChar(const char* digits, size_t len);
bool Verhoeff10ValidateCheckChar(const char* digits_with_check, size_t len);

}  // namespace chip

/*
 * Builds and parses the two onboarding texts of a setup payload. The QR form packs version, vendor
 * and product ids, flow, rendezvous flags, long discriminator and passcode into an 11-byte record,
 * least significant bit first, and Base38-encodes it after the "MT:" prefix. Parsing reads the
 * fields back in the same order and runs the same validity check. The manual form splits the short
 * discriminator and the passcode across three decimal chunks, adds vendor and product ids for a
 * long code, and appends a Verhoeff check digit that the parser verifies before it reads any
 * chunk.
 */
#include "matter/setup_payload/SetupPayload.h"

#include <stdio.h>
#include <string.h>

#include "matter/core/CodeUtils.h"

namespace chip {

namespace {

constexpr char kQRCodePrefix[] = "MT:";
constexpr char kBase38Alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-.";
// Indexed by chunk length in bytes: 1 byte needs 2 characters (38^2 > 255), 2 bytes need 4 (38^3 <
// 65536), and 3 bytes need 5.
constexpr uint8_t kBase38CharsNeeded[] = {0, 2, 4, 5};  // per chunk of 0 to 3 bytes

// The packed QR record: field widths in bits, least significant first.
constexpr unsigned kVersionBits = 3;
constexpr unsigned kVendorIdBits = 16;
constexpr unsigned kProductIdBits = 16;
constexpr unsigned kFlowBits = 2;
constexpr unsigned kRendezvousBits = 8;
constexpr unsigned kDiscriminatorBits = 12;
constexpr unsigned kPasscodeBits = 27;
constexpr unsigned kPaddingBits = 4;
constexpr size_t kRecordBytes = 11;
static_assert(kVersionBits + kVendorIdBits + kProductIdBits + kFlowBits + kRendezvousBits +
                      kDiscriminatorBits + kPasscodeBits + kPaddingBits ==
                  kRecordBytes * 8,
              "the QR record is 88 bits");
// Rendezvous bits outside this mask make isValidQRCodePayload fail.
constexpr uint8_t kRendezvousKnownBits = 0x0F;

// Manual code chunks.
constexpr unsigned kManualDiscriminatorShortBits = 4;
// The passcode's low 14 bits go into chunk 2 and its remaining 13 bits into chunk 3, which
// together match the 27-bit QR field.
constexpr unsigned kManualChunk2PasscodeBits = 14;
// Bit 2 of chunk 1 flags a long code that carries vendor and product ids; bits 3 and up hold the
// version, which must be 0.
constexpr unsigned kManualVidPidPresentBit = 2;

// Writes each value at a running bit position, least significant bit first, into consecutive
// bytes. Put only sets bits, so the target must start zeroed, and only the low `bits` bits of the
// value are used. Example: after the 3 version bits, bit 0 of the vendor id lands in bit 3 of byte
// 0.
class BitPacker {
 public:
  explicit BitPacker(uint8_t* bytes) : mBytes(bytes) {}
  void Put(uint64_t value, unsigned bits) {
    for (unsigned i = 0; i < bits; i++, mPos++) {
      if ((value >> i) & 1) {
        mBytes[mPos / 8] = static_cast<uint8_t>(mBytes[mPos / 8] | (1u << (mPos % 8)));
      }
    }
  }

 private:
  uint8_t* mBytes;
  unsigned mPos = 0;
};

// Reads fields back in the order BitPacker wrote them; the caller must not read past the record.
class BitUnpacker {
 public:
  explicit BitUnpacker(const uint8_t* bytes) : mBytes(bytes) {}
  uint64_t Get(unsigned bits) {
    uint64_t value = 0;
    for (unsigned i = 0; i < bits; i++, mPos++) {
      value |= static_cast<uint64_t>((mBytes[mPos / 8] >> (mPos % 8)) & 1) << i;
    }
    return value;
  }

 private:
  const uint8_t* mBytes;
  unsigned mPos = 0;
};

// These are the Verhoeff scheme's tables, used only through VerhoeffSum and
// Verhoeff10ComputeCheckChar.
constexpr uint8_t kVerhoeffD[10][10] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                                        {1, 2, 3, 4, 0, 6, 7, 8, 9, 5},
                                        {2, 3, 4, 0, 1, 7, 8, 9, 5, 6},
                                        {3, 4, 0, 1, 2, 8, 9, 5, 6, 7},
                                        {4, 0, 1, 2, 3, 9, 5, 6, 7, 8},
                                        {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
                                        {6, 5, 9, 8, 7, 1, 0, 4, 3, 2},
                                        {7, 6, 5, 9, 8, 2, 1, 0, 4, 3},
                                        {8, 7, 6, 5, 9, 3, 2, 1, 0, 4},
                                        {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
constexpr uint8_t kVerhoeffP[8][10] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                                       {1, 5, 7, 6, 2, 8, 3, 0, 9, 4},
                                       {5, 8, 0, 3, 7, 9, 6, 1, 4, 2},
                                       {8, 9, 1, 6, 0, 4, 3, 5, 2, 7},
                                       {9, 4, 5, 3, 1, 2, 6, 8, 7, 0},
                                       {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
                                       {2, 7, 9, 3, 8, 0, 6, 4, 1, 5},
                                       {7, 0, 4, 6, 9, 1, 3, 2, 5, 8}};
constexpr uint8_t kVerhoeffInv[10] = {0, 4, 3, 2, 1, 5, 6, 7, 8, 9};

// Verhoeff sum over `digits` read right to left, the first position being `first_position`.
int VerhoeffSum(const char* digits, size_t len, unsigned first_position) {
  // The digit at index i from the right is permuted by table row (i + first_position) mod 8 and
  // folded into c; any non-digit returns -1.
  unsigned c = 0;
  for (size_t i = 0; i < len; i++) {
    const char ch = digits[len - 1 - i];
    if (ch < '0' || ch > '9') {
      return -1;
    }
    c = kVerhoeffD[c][kVerhoeffP[(i + first_position) % 8][ch - '0']];
  }
  return static_cast<int>(c);
}

// Accumulates without an overflow check; callers pass at most 5 digits, so the value stays below
// 100000.
bool ParseDecimal(const char* digits, size_t len, uint32_t& out) {
  uint32_t value = 0;
  for (size_t i = 0; i < len; i++) {
    if (digits[i] < '0' || digits[i] > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint32_t>(digits[i] - '0');
  }
  out = value;
  return true;
}

}  // namespace

int Verhoeff10ComputeCheckChar(const char* digits, size_t len) {
  // Position 1 is used for the rightmost data digit because the check digit will sit at position
  // 0. The inverse of the sum makes the full string sum to 0, which is what
  // Verhoeff10ValidateCheckChar tests.
  const int sum = VerhoeffSum(digits, len, 1);
  return sum < 0 ? -1 : '0' + kVerhoeffInv[sum];
}

bool Verhoeff10ValidateCheckChar(const char* digits_with_check, size_t len) {
  // An empty string would sum to 0, so the length test is what rejects it.
  return len > 0 && VerhoeffSum(digits_with_check, len, 0) == 0;
}

bool PayloadContents::IsValidSetupPIN(uint32_t pin) {
  // Besides the undefined value and the range limit, a fixed list of repeated-digit and sequential
  // passcodes is refused.
  return pin != kSetupPINCodeUndefinedValue && pin <= kSetupPINCodeMaximumValue &&
         pin != 11111111 && pin != 22222222 && pin != 33333333 && pin != 44444444 &&
         pin != 55555555 && pin != 66666666 && pin != 77777777 && pin != 88888888 &&
         pin != 12345678 && pin != 87654321;
}

bool PayloadContents::isValidQRCodePayload() const {
  // A QR code needs the long discriminator and only known rendezvous bits; the manual code below
  // accepts a short or long discriminator and ignores rendezvous information.
  return version == 0 && commissioningFlow <= CommissioningFlow::kCustom &&
         rendezvousInformation.HasValue() &&
         (rendezvousInformation.Value().Raw() & ~kRendezvousKnownBits) == 0 &&
         !discriminator.IsShortDiscriminator() &&
         discriminator.GetLongValue() <= kMaxDiscriminatorValue && IsValidSetupPIN(setUpPINCode);
}

bool PayloadContents::isValidManualCode() const {
  return version == 0 && commissioningFlow <= CommissioningFlow::kCustom &&
         (discriminator.IsShortDiscriminator() ||
          discriminator.GetLongValue() <= kMaxDiscriminatorValue) &&
         IsValidSetupPIN(setUpPINCode);
}

// Every field is compared, rendezvous information included, so a payload parsed from a manual code
// need not equal a source that had it set.
bool PayloadContents::operator==(const PayloadContents& other) const {
  return version == other.version && vendorID == other.vendorID && productID == other.productID &&
         commissioningFlow == other.commissioningFlow &&
         rendezvousInformation == other.rendezvousInformation &&
         discriminator == other.discriminator && setUpPINCode == other.setUpPINCode;
}

CHIP_ERROR base38Encode(ByteSpan in, MutableCharSpan& out) {
  size_t needed = 0;
  // Example: 11 bytes are three 3-byte chunks and one 2-byte chunk, so 3 * 5 + 4 = 19 characters.
  for (size_t i = 0; i < in.size(); i += 3) {
    needed += kBase38CharsNeeded[in.size() - i >= 3 ? 3 : in.size() - i];
  }
  // The test is strict to leave room for the terminating NUL written below, which the reduced size
  // excludes.
  VerifyOrReturnError(out.size() > needed, CHIP_ERROR_BUFFER_TOO_SMALL);
  char* p = out.data();
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t chunk = in.size() - i >= 3 ? 3 : in.size() - i;
    uint32_t value = 0;
    // Chunk bytes are combined little-endian and digits come out least significant first. Example:
    // the single byte 65 gives 65 % 38 = 27 ('R') and then 1 ('1'), so "R1".
    for (size_t k = 0; k < chunk; k++) {
      value |= static_cast<uint32_t>(in[i + k]) << (8 * k);
    }
    for (uint8_t k = 0; k < kBase38CharsNeeded[chunk]; k++) {
      *p++ = kBase38Alphabet[value % 38];
      value /= 38;
    }
  }
  *p = '\0';
  out.reduce_size(needed);
  return CHIP_NO_ERROR;
}

CHIP_ERROR base38Decode(CharSpan in, MutableByteSpan& out) {
  size_t produced = 0;
  for (size_t i = 0; i < in.size(); i += 5) {
    // A 1- or 3-character tail cannot come from base38Encode and is rejected.
    const size_t chars = in.size() - i >= 5 ? 5 : in.size() - i;
    size_t bytes = 0;
    if (chars == 5) {
      bytes = 3;
    } else if (chars == 4) {
      bytes = 2;
    } else if (chars == 2) {
      bytes = 1;
    } else {
      return CHIP_ERROR_INVALID_STRING_LENGTH;
    }
    uint32_t value = 0;
    // Characters are read from the last back, so the first character is the least significant
    // digit: "R1" gives 1 * 38 + 27 = 65.
    for (size_t k = chars; k > 0; k--) {
      const char* hit = strchr(kBase38Alphabet, in[i + k - 1]);
      // strchr also matches the alphabet's own terminator, so without this test a NUL in the input
      // would decode as digit 38.
      VerifyOrReturnError(hit != nullptr && *hit != '\0', CHIP_ERROR_INVALID_INTEGER_VALUE);
      value = value * 38 + static_cast<uint32_t>(hit - kBase38Alphabet);
    }
    // Five characters can reach 38^5 - 1, which is above 2^24, so a value that does not fit the
    // chunk's bytes is refused instead of truncated.
    VerifyOrReturnError(value < (uint32_t{1} << (8 * bytes)), CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(out.size() - produced >= bytes, CHIP_ERROR_BUFFER_TOO_SMALL);
    for (size_t k = 0; k < bytes; k++) {
      out[produced++] = static_cast<uint8_t>(value >> (8 * k));
    }
  }
  out.reduce_size(produced);
  return CHIP_NO_ERROR;
}

CHIP_ERROR QRCodeSetupPayloadGenerator::payloadBase38Representation(MutableCharSpan& out) const {
  VerifyOrReturnError(mPayload.isValidQRCodePayload(), CHIP_ERROR_INVALID_ARGUMENT);
  // The test is strict to leave room for the NUL that base38Encode writes after the text.
  VerifyOrReturnError(out.size() > kQRCodePrefixLength + kQRCodeBase38Length,
                      CHIP_ERROR_BUFFER_TOO_SMALL);
  // Zeroed because BitPacker only sets bits.
  uint8_t record[kRecordBytes] = {};
  BitPacker packer(record);
  packer.Put(mPayload.version, kVersionBits);
  packer.Put(mPayload.vendorID, kVendorIdBits);
  packer.Put(mPayload.productID, kProductIdBits);
  packer.Put(static_cast<uint8_t>(mPayload.commissioningFlow), kFlowBits);
  packer.Put(mPayload.rendezvousInformation.Value().Raw(), kRendezvousBits);
  packer.Put(mPayload.discriminator.GetLongValue(), kDiscriminatorBits);
  packer.Put(mPayload.setUpPINCode, kPasscodeBits);
  // The 4 padding bits stay zero, and the parser rejects a record whose padding is not zero.
  packer.Put(0, kPaddingBits);
  memcpy(out.data(), kQRCodePrefix, kQRCodePrefixLength);
  MutableCharSpan text(out.data() + kQRCodePrefixLength, out.size() - kQRCodePrefixLength);
  ReturnErrorOnFailure(base38Encode(ByteSpan(record), text));
  // base38Encode has already reduced text to the characters it wrote.
  out.reduce_size(kQRCodePrefixLength + text.size());
  return CHIP_NO_ERROR;
}

CHIP_ERROR QRCodeSetupPayloadGenerator::payloadBase38Representation(char* out,
                                                                    size_t out_size) const {
  MutableCharSpan span(out, out_size);
  return payloadBase38Representation(span);
}

// A null text becomes an empty span, which populatePayload then rejects by length.
QRCodeSetupPayloadParser::QRCodeSetupPayloadParser(const char* text)
    : mText(text, text == nullptr ? 0 : strlen(text)) {}

CHIP_ERROR QRCodeSetupPayloadParser::populatePayload(SetupPayload& out) const {
  VerifyOrReturnError(mText.size() >= kQRCodePrefixLength + kQRCodeBase38Length,
                      CHIP_ERROR_INVALID_STRING_LENGTH);
  VerifyOrReturnError(memcmp(mText.data(), kQRCodePrefix, kQRCodePrefixLength) == 0,
                      CHIP_ERROR_INVALID_ARGUMENT);
  // Only the first payload of a concatenated ("*"-separated) text is read.
  CharSpan text = mText.SubSpan(kQRCodePrefixLength);
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '*') {
      text = text.SubSpan(0, i);
      break;
    }
  }
  VerifyOrReturnError(text.size() >= kQRCodeBase38Length, CHIP_ERROR_INVALID_STRING_LENGTH);
  uint8_t record[kRecordBytes];
  MutableByteSpan bytes(record);
  // Only the record's characters are decoded here, and they must yield exactly 11 bytes.
  ReturnErrorOnFailure(base38Decode(text.SubSpan(0, kQRCodeBase38Length), bytes));
  VerifyOrReturnError(bytes.size() == kRecordBytes, CHIP_ERROR_INVALID_STRING_LENGTH);
  // Optional TLV data after the record: must be valid Base38, is not interpreted.
  CharSpan rest = text.SubSpan(kQRCodeBase38Length);
  // Each trailing 5-character group must decode, so a bad character after the record fails the
  // whole parse even though that data is discarded.
  for (size_t i = 0; i < rest.size(); i += 5) {
    uint8_t chunk[3];
    MutableByteSpan chunk_span(chunk);
    ReturnErrorOnFailure(base38Decode(rest.SubSpan(i, 5), chunk_span));
  }
  BitUnpacker unpacker(record);
  SetupPayload payload;
  payload.version = static_cast<uint8_t>(unpacker.Get(kVersionBits));
  payload.vendorID = static_cast<uint16_t>(unpacker.Get(kVendorIdBits));
  payload.productID = static_cast<uint16_t>(unpacker.Get(kProductIdBits));
  payload.commissioningFlow = static_cast<CommissioningFlow>(unpacker.Get(kFlowBits));
  payload.rendezvousInformation.SetValue(
      RendezvousInformationFlags(static_cast<uint8_t>(unpacker.Get(kRendezvousBits))));
  payload.discriminator.SetLongValue(static_cast<uint16_t>(unpacker.Get(kDiscriminatorBits)));
  payload.setUpPINCode = static_cast<uint32_t>(unpacker.Get(kPasscodeBits));
  // The padding, version and full validity checks all run on the unpacked copy, so out is left
  // untouched on any failure.
  VerifyOrReturnError(unpacker.Get(kPaddingBits) == 0, CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(payload.version == 0, CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(payload.isValidQRCodePayload(), CHIP_ERROR_INVALID_ARGUMENT);
  out = payload;
  return CHIP_NO_ERROR;
}

CHIP_ERROR ManualSetupPayloadGenerator::payloadDecimalStringRepresentation(
    MutableCharSpan& out) const {
  VerifyOrReturnError(mPayload.isValidManualCode(), CHIP_ERROR_INVALID_ARGUMENT);
  // Any flow other than kStandard gives the long code with vendor and product ids, but the parser
  // maps every long code back to kCustom.
  const bool long_code = mPayload.commissioningFlow != CommissioningFlow::kStandard;
  const size_t len = long_code ? kManualSetupLongCodeCharLength : kManualSetupShortCodeCharLength;
  VerifyOrReturnError(out.size() > len, CHIP_ERROR_BUFFER_TOO_SMALL);
  const uint8_t short_discriminator = mPayload.discriminator.GetShortValue();
  const uint32_t pin = mPayload.setUpPINCode;
  // Example: short discriminator 15 and passcode 20202021 give chunk1 = 15 >> 2 = 3, chunk2 = (3
  // << 14) | (20202021 & 0x3FFF) = 49152 + 549 = 49701, and chunk3 = 20202021 >> 14 = 1233, so the
  // digits are 3497011233.
  const uint32_t chunk1 =
      (static_cast<uint32_t>(long_code) << kManualVidPidPresentBit) | (short_discriminator >> 2);
  const uint32_t chunk2 =
      ((static_cast<uint32_t>(short_discriminator) & 0x3) << kManualChunk2PasscodeBits) |
      (pin & ((1u << kManualChunk2PasscodeBits) - 1));
  const uint32_t chunk3 = pin >> kManualChunk2PasscodeBits;
  static_assert(kManualDiscriminatorShortBits == 4, "two bits in chunk 1, two in chunk 2");
  char digits[kManualSetupLongCodeCharLength + 1];
  int written;
  if (long_code) {
    written = snprintf(digits,
                       sizeof(digits),
                       "%01u%05u%04u%05u%05u",
                       static_cast<unsigned>(chunk1),
                       static_cast<unsigned>(chunk2),
                       static_cast<unsigned>(chunk3),
                       static_cast<unsigned>(mPayload.vendorID),
                       static_cast<unsigned>(mPayload.productID));
  } else {
    written = snprintf(digits,
                       sizeof(digits),
                       "%01u%05u%04u",
                       static_cast<unsigned>(chunk1),
                       static_cast<unsigned>(chunk2),
                       static_cast<unsigned>(chunk3));
  }
  // The formats print 10 digits for a short code and 20 for a long one; a chunk wider than its
  // field would print extra digits and fail here.
  VerifyOrReturnError(written == static_cast<int>(len - 1), CHIP_ERROR_INTERNAL);
  // The check digit replaces the NUL that snprintf left after the last digit.
  digits[len - 1] = static_cast<char>(Verhoeff10ComputeCheckChar(digits, len - 1));
  memcpy(out.data(), digits, len);
  // The earlier check out.size() > len guarantees the terminator fits.
  out[len] = '\0';
  out.reduce_size(len);
  return CHIP_NO_ERROR;
}

CHIP_ERROR ManualSetupPayloadGenerator::payloadDecimalStringRepresentation(char* out,
                                                                           size_t out_size) const {
  MutableCharSpan span(out, out_size);
  return payloadDecimalStringRepresentation(span);
}

ManualSetupPayloadParser::ManualSetupPayloadParser(const char* text)
    : mText(text, text == nullptr ? 0 : strlen(text)) {}

CHIP_ERROR ManualSetupPayloadParser::populatePayload(SetupPayload& out) const {
  char digits[kManualSetupLongCodeCharLength];
  size_t len = 0;
  // Dashes and spaces are separators and are skipped; the length check stops reading once a long
  // code's length is exceeded.
  for (char c : mText) {
    if (c == '-' || c == ' ') {
      continue;
    }
    VerifyOrReturnError(c >= '0' && c <= '9', CHIP_ERROR_INVALID_INTEGER_VALUE);
    VerifyOrReturnError(len < sizeof(digits), CHIP_ERROR_INVALID_STRING_LENGTH);
    digits[len++] = c;
  }
  VerifyOrReturnError(
      len == kManualSetupShortCodeCharLength || len == kManualSetupLongCodeCharLength,
      CHIP_ERROR_INVALID_STRING_LENGTH);
  // The check digit is verified before any chunk is read.
  VerifyOrReturnError(Verhoeff10ValidateCheckChar(digits, len), CHIP_ERROR_INTEGRITY_CHECK_FAILED);
  uint32_t chunk1 = 0, chunk2 = 0, chunk3 = 0;
  // These parses cannot fail because every stored character was already checked as a digit.
  ParseDecimal(digits, 1, chunk1);
  ParseDecimal(digits + 1, 5, chunk2);
  ParseDecimal(digits + 6, 4, chunk3);
  const bool long_code = (chunk1 >> kManualVidPidPresentBit) & 1;
  VerifyOrReturnError((chunk1 >> 3) == 0, CHIP_ERROR_INVALID_ARGUMENT);  // version 0
  VerifyOrReturnError(long_code == (len == kManualSetupLongCodeCharLength),
                      CHIP_ERROR_INVALID_STRING_LENGTH);
  // Five digits can reach 99999 and four digits 9999, which are above the 16- and 13-bit fields,
  // so such codes are refused.
  VerifyOrReturnError(chunk2 < (1u << 16) && chunk3 < (1u << 13), CHIP_ERROR_INVALID_INTEGER_VALUE);
  SetupPayload payload;
  // Reverses the generator's split: 3497011233 gives ((3 & 3) << 2) | (49701 >> 14) = 15 and (1233
  // << 14) | 549 = 20202021.
  payload.discriminator.SetShortValue(
      static_cast<uint8_t>(((chunk1 & 0x3) << 2) | (chunk2 >> kManualChunk2PasscodeBits)));
  payload.setUpPINCode =
      (chunk3 << kManualChunk2PasscodeBits) | (chunk2 & ((1u << kManualChunk2PasscodeBits) - 1));
  if (long_code) {
    uint32_t vid = 0, pid = 0;
    ParseDecimal(digits + 10, 5, vid);
    ParseDecimal(digits + 15, 5, pid);
    VerifyOrReturnError(vid <= 0xFFFF && pid <= 0xFFFF, CHIP_ERROR_INVALID_INTEGER_VALUE);
    payload.vendorID = static_cast<uint16_t>(vid);
    payload.productID = static_cast<uint16_t>(pid);
    payload.commissioningFlow = CommissioningFlow::kCustom;
  }
  VerifyOrReturnError(PayloadContents::IsValidSetupPIN(payload.setUpPINCode),
                      CHIP_ERROR_INVALID_ARGUMENT);
  out = payload;
  return CHIP_NO_ERROR;
}

CHIP_ERROR GetQRCode(MutableCharSpan& out,
                     const PayloadContents& payload,
                     RendezvousInformationFlags flags) {
  SetupPayload setup;
  // Assigns only the PayloadContents part of setup; its other members keep their defaults.
  static_cast<PayloadContents&>(setup) = payload;
  setup.rendezvousInformation.SetValue(flags);
  return QRCodeSetupPayloadGenerator(setup).payloadBase38Representation(out);
}

CHIP_ERROR GetManualPairingCode(MutableCharSpan& out,
                                const PayloadContents& payload,
                                RendezvousInformationFlags flags) {
  PayloadContents contents = payload;
  // The manual code does not encode these flags; they are set only on the copy handed to the
  // generator.
  contents.rendezvousInformation.SetValue(flags);
  return ManualSetupPayloadGenerator(contents).payloadDecimalStringRepresentation(out);
}

}  // namespace chip

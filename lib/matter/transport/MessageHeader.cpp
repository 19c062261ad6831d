/*
 * Encodes and decodes the two message-layer headers through a little-endian buffer writer and
 * reader. Encoders derive their flag bits from which optional fields are present, so flags and
 * written fields always agree, and they refuse the extension flags. Decoders chain every read on
 * one reader, check its status once at the end and assign to *this only on success, so a failed
 * decode leaves the object unchanged. PrivacyHeaderLengthOf sizes the privacy-protected part from
 * the first byte alone, so it can be used before the rest of the header is readable.
 */
#include "matter/transport/MessageHeader.h"

#include "matter/core/BufferReader.h"
#include "matter/core/CodeUtils.h"

namespace chip {

namespace {

constexpr uint8_t kVersionShift = 4;
constexpr uint8_t kVersionMask = 0xF0;
// DSIZ occupies bits 0..1; the value 3, with both bits set, is reserved and refused.
constexpr uint8_t kDsizMask = 0x03;
constexpr uint8_t kSourcePresent =
    static_cast<uint8_t>(Header::MsgFlagValues::kSourceNodeIdPresent);
constexpr uint8_t kDsizNodeId = 0x01;
constexpr uint8_t kDsizGroupId = 0x02;
constexpr uint8_t kSessionTypeMask = 0x03;
// Keeps the privacy, control and extension bits; bits 2..4 of a received byte are dropped on
// decode.
constexpr uint8_t kSecFlagsMask = 0xE0;
constexpr size_t kCounterLength = 4;

}  // namespace

// Counts the counter plus any ids, with extensions excluded. Example: a source id and a group
// destination give 4 + 8 + 2 = 14 bytes.
size_t PacketHeader::PrivacyHeaderLength() const {
  return kCounterLength + (mSourceNodeId.HasValue() ? 8 : 0) +
         (mDestinationNodeId.HasValue() ? 8 : 0) + (mDestinationGroupId.HasValue() ? 2 : 0);
}

// Matches what Encode writes, since Encode refuses message extensions.
size_t PacketHeader::EncodeSizeBytes() const { return kFixedPrefixLength + PrivacyHeaderLength(); }

CHIP_ERROR PacketHeader::Encode(uint8_t* data, size_t size, uint16_t* encode_size) const {
  VerifyOrReturnError(data != nullptr && encode_size != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  // Message extensions are never sent (the flag is only understood on receipt).
  VerifyOrReturnError(!mSecFlags.Has(Header::SecFlagValues::kMsgExtensionFlag),
                      CHIP_ERROR_INVALID_ARGUMENT);
  // Version 0 shifted into bits 4..7 leaves the upper nibble zero.
  uint8_t flags = kMsgHeaderVersion << kVersionShift;
  if (mSourceNodeId.HasValue()) {
    flags |= kSourcePresent;
  }
  // Only one destination is written; a node id takes precedence over a group id.
  if (mDestinationNodeId.HasValue()) {
    flags |= kDsizNodeId;
  } else if (mDestinationGroupId.HasValue()) {
    flags |= kDsizGroupId;
  }
  Encoding::LittleEndian::BufferWriter writer(data, size);
  writer.Put8(flags).Put16(mSessionId).Put8(GetSecurityFlagsByte()).Put32(mMessageCounter);
  if (mSourceNodeId.HasValue()) {
    writer.Put64(mSourceNodeId.Value());
  }
  if (mDestinationNodeId.HasValue()) {
    writer.Put64(mDestinationNodeId.Value());
  } else if (mDestinationGroupId.HasValue()) {
    writer.Put16(mDestinationGroupId.Value());
  }
  // Fit is checked once after the whole chain of writes; on failure `encode_size` is left
  // untouched.
  VerifyOrReturnError(writer.Fit(), CHIP_ERROR_BUFFER_TOO_SMALL);
  *encode_size = static_cast<uint16_t>(writer.Needed());
  return CHIP_NO_ERROR;
}

// Reads only byte 0, which privacy never obscures, and checks its version and DSIZ. Example: flags
// 0x05 (source present, node destination) give 4 + 8 + 8 = 20.
CHIP_ERROR PacketHeader::PrivacyHeaderLengthOf(const uint8_t* data, size_t size, size_t& length) {
  VerifyOrReturnError(data != nullptr && size >= kFixedPrefixLength,
                      CHIP_ERROR_INVALID_MESSAGE_LENGTH);
  const uint8_t flags = data[0];
  VerifyOrReturnError((flags & kVersionMask) >> kVersionShift == kMsgHeaderVersion,
                      CHIP_ERROR_VERSION_MISMATCH);
  const uint8_t dsiz = flags & kDsizMask;
  VerifyOrReturnError(dsiz != kDsizMask, CHIP_ERROR_INVALID_ARGUMENT);
  length = kCounterLength + ((flags & kSourcePresent) ? 8 : 0) +
           (dsiz == kDsizNodeId ? 8 : (dsiz == kDsizGroupId ? 2 : 0));
  return CHIP_NO_ERROR;
}

CHIP_ERROR PacketHeader::Decode(const uint8_t* data, size_t size, uint16_t* decode_size) {
  VerifyOrReturnError(data != nullptr && decode_size != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  size_t privacy_length;
  // Also refuses a buffer shorter than the 4-byte prefix before any field is read.
  ReturnErrorOnFailure(PrivacyHeaderLengthOf(data, size, privacy_length));
  Encoding::LittleEndian::Reader reader(data, size);
  uint8_t flags, sec_flags;
  uint16_t session_id;
  uint32_t counter;
  reader.Read8(&flags).Read16(&session_id).Read8(&sec_flags).Read32(&counter);
  // Session types 2 and 3 are refused.
  VerifyOrReturnError((sec_flags & kSessionTypeMask) <= 1, CHIP_ERROR_INVALID_ARGUMENT);
  PacketHeader header;
  header.mSessionId = session_id;
  header.mSessionType = static_cast<Header::SessionType>(sec_flags & kSessionTypeMask);
  header.mSecFlags.SetRaw(static_cast<uint8_t>(sec_flags & kSecFlagsMask));
  header.mMessageCounter = counter;
  if (flags & kSourcePresent) {
    uint64_t source;
    reader.Read64(&source);
    header.mSourceNodeId.SetValue(source);
  }
  if ((flags & kDsizMask) == kDsizNodeId) {
    uint64_t destination;
    reader.Read64(&destination);
    header.mDestinationNodeId.SetValue(destination);
  } else if ((flags & kDsizMask) == kDsizGroupId) {
    uint16_t group;
    reader.Read16(&group);
    header.mDestinationGroupId.SetValue(group);
  }
  // The extension's content is skipped rather than kept, but its bytes count toward `decode_size`,
  // which CryptoContext uses as the authenticated header length.
  if (header.mSecFlags.Has(Header::SecFlagValues::kMsgExtensionFlag)) {
    uint16_t extension_length = 0;
    reader.Read16(&extension_length).Skip(extension_length);
  }
  // One status check covers every read and the skip; if the buffer ends early at any point, the
  // whole decode fails.
  VerifyOrReturnError(reader.IsSuccess(), CHIP_ERROR_INVALID_MESSAGE_LENGTH);
  *decode_size = static_cast<uint16_t>(size - reader.Remaining());
  *this = header;
  return CHIP_NO_ERROR;
}

// A fixed 6 bytes (flags, opcode, exchange id, protocol id), plus 2 for a non-standard vendor id
// and 4 for an ack counter. A vendor protocol with an ack therefore gives 12.
size_t PayloadHeader::EncodeSizeBytes() const {
  return 1 + 1 + 2 + 2 + (mProtocolID.GetVendorId() != Protocols::kStandardVendorId ? 2 : 0) +
         (mAckMessageCounter.HasValue() ? 4 : 0);
}

CHIP_ERROR PayloadHeader::Encode(uint8_t* data, size_t size, uint16_t* encode_size) const {
  VerifyOrReturnError(data != nullptr && encode_size != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(!mExchangeFlags.Has(Header::ExFlagValues::kExchangeFlag_SecuredExtension),
                      CHIP_ERROR_INVALID_ARGUMENT);
  // The vendor and ack bits are recomputed from the fields, overriding whatever mExchangeFlags
  // held.
  Header::ExFlags flags = mExchangeFlags;
  const bool vendor = mProtocolID.GetVendorId() != Protocols::kStandardVendorId;
  flags.Set(Header::ExFlagValues::kExchangeFlag_VendorIdPresent, vendor);
  flags.Set(Header::ExFlagValues::kExchangeFlag_AckMsg, mAckMessageCounter.HasValue());
  Encoding::LittleEndian::BufferWriter writer(data, size);
  writer.Put8(flags.Raw()).Put8(mMessageType).Put16(mExchangeID);
  // On the wire the vendor id comes before the protocol id.
  if (vendor) {
    writer.Put16(mProtocolID.GetVendorId());
  }
  writer.Put16(mProtocolID.GetProtocolId());
  if (mAckMessageCounter.HasValue()) {
    writer.Put32(mAckMessageCounter.Value());
  }
  VerifyOrReturnError(writer.Fit(), CHIP_ERROR_BUFFER_TOO_SMALL);
  *encode_size = static_cast<uint16_t>(writer.Needed());
  return CHIP_NO_ERROR;
}

CHIP_ERROR PayloadHeader::Decode(const uint8_t* data, size_t size, uint16_t* decode_size) {
  VerifyOrReturnError(data != nullptr && decode_size != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  Encoding::LittleEndian::Reader reader(data, size);
  uint8_t flags, type;
  // The vendor id stays the standard one when its flag is absent.
  uint16_t exchange, vendor = Protocols::kStandardVendorId, protocol;
  reader.Read8(&flags).Read8(&type).Read16(&exchange);
  if (flags & static_cast<uint8_t>(Header::ExFlagValues::kExchangeFlag_VendorIdPresent)) {
    reader.Read16(&vendor);
  }
  reader.Read16(&protocol);
  PayloadHeader header;
  // Flags are kept exactly as received.
  header.mExchangeFlags.SetRaw(flags);
  header.mMessageType = type;
  header.mExchangeID = exchange;
  header.mProtocolID = Protocols::Id(vendor, protocol);
  if (flags & static_cast<uint8_t>(Header::ExFlagValues::kExchangeFlag_AckMsg)) {
    uint32_t ack;
    reader.Read32(&ack);
    header.mAckMessageCounter.SetValue(ack);
  }
  // Secured extensions are length-prefixed and skipped, but their bytes still count in
  // `decode_size`.
  if (flags & static_cast<uint8_t>(Header::ExFlagValues::kExchangeFlag_SecuredExtension)) {
    uint16_t extension_length = 0;
    reader.Read16(&extension_length).Skip(extension_length);
  }
  VerifyOrReturnError(reader.IsSuccess(), CHIP_ERROR_INVALID_MESSAGE_LENGTH);
  *decode_size = static_cast<uint16_t>(size - reader.Remaining());
  *this = header;
  return CHIP_NO_ERROR;
}

}  // namespace chip

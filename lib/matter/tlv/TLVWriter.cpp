/*
 * Encodes TLV into a caller-supplied buffer, appending each element at mLenWritten. Every Put
 * funnels into WriteElement, which checks the tag against the open container, encodes the tag
 * through EncodeTag and writes control byte, tag, head and data only if all of it fits.
 * StartContainer and EndContainer keep the open container type in mContainerType, with the caller
 * holding the outer type between the two calls. Finalize only confirms that no container is left
 * open, and CopyElement re-emits an element held by a TLVReader under a new tag.
 */
#include <string.h>

#include "matter/core/BufferReader.h"
#include "matter/core/CodeUtils.h"
#include "matter/tlv/TLV.h"

namespace chip {
namespace TLV {

namespace {

// Largest tag: a fully qualified tag with a 32-bit number.
constexpr uint8_t kMaxTagLength = 8;

// Control byte's tag form and the tag bytes for `tag`; returns the number of tag bytes.
size_t EncodeTag(Tag tag, uint32_t implicit_profile, uint8_t& control, uint8_t* out) {
  const uint32_t num = TagNumFromTag(tag);
  if (tag == AnonymousTag()) {
    control = static_cast<uint8_t>(TLVTagControl::Anonymous);
    return 0;
  }
  if (IsContextTag(tag)) {
    control = static_cast<uint8_t>(TLVTagControl::ContextSpecific);
    out[0] = static_cast<uint8_t>(num);
    return 1;
  }
  const uint32_t profile = ProfileIdFromTag(tag);
  const bool short_num = num <= 0xFFFF;
  // Tags in the common profile or in the writer's implicit profile drop the profile bytes; when a
  // profile is both, the implicit form is used.
  if (profile == kCommonProfileId || (profile == implicit_profile)) {
    const bool common = profile == kCommonProfileId && profile != implicit_profile;
    if (short_num) {
      control = static_cast<uint8_t>(common ? TLVTagControl::CommonProfile_2Bytes
                                            : TLVTagControl::ImplicitProfile_2Bytes);
      Encoding::PutLE16(out, static_cast<uint16_t>(num));
      return 2;
    }
    control = static_cast<uint8_t>(common ? TLVTagControl::CommonProfile_4Bytes
                                          : TLVTagControl::ImplicitProfile_4Bytes);
    Encoding::PutLE32(out, num);
    return 4;
  }
  // Fully qualified: the high 16 bits of the profile, then the low 16, then the number; profile
  // 0xFFF1DEED is written f1 ff ed de.
  Encoding::PutLE16(out, static_cast<uint16_t>(profile >> 16));
  Encoding::PutLE16(out + 2, static_cast<uint16_t>(profile));
  if (short_num) {
    control = static_cast<uint8_t>(TLVTagControl::FullyQualified_6Bytes);
    Encoding::PutLE16(out + 4, static_cast<uint16_t>(num));
    return 6;
  }
  control = static_cast<uint8_t>(TLVTagControl::FullyQualified_8Bytes);
  Encoding::PutLE32(out + 4, num);
  return 8;
}

// Width code (0: 1 byte ... 3: 8 bytes) of a string length.
uint8_t LengthWidthCode(uint64_t len) {
  if (len <= 0xFF) {
    return 0;
  }
  // Example: a length of 300 needs code 1, a two-byte field.
  if (len <= 0xFFFF) {
    return 1;
  }
  if (len <= 0xFFFFFFFF) {
    return 2;
  }
  return 3;
}

}  // namespace

void TLVWriter::Init(uint8_t* buf, size_t max_len) {
  mBuf = buf;
  // A null buffer gives zero capacity, so every element write fails as too small.
  mMaxLen = buf == nullptr ? 0 : max_len;
  mLenWritten = 0;
  mContainerType = kTLVType_NotSpecified;
  mInitialized = true;
  ImplicitProfileId = kProfileIdNotSpecified;
}

CHIP_ERROR TLVWriter::WriteElement(Tag tag,
                                   TLVElementType type,
                                   const uint8_t* head,
                                   size_t head_len,
                                   const uint8_t* data,
                                   size_t data_len) {
  VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
  const bool anonymous = tag == AnonymousTag();
  // Same tag rules the reader enforces: members are tagged in structures and anonymous in arrays.
  if ((mContainerType == kTLVType_Structure && anonymous) ||
      (mContainerType == kTLVType_Array && !anonymous)) {
    return CHIP_ERROR_INVALID_TLV_TAG;
  }
  uint8_t tag_bytes[kMaxTagLength];
  uint8_t control = 0;
  const size_t tag_len = EncodeTag(tag, ImplicitProfileId, control, tag_bytes);
  const size_t total = 1 + tag_len + head_len;
  // Checked in two steps against the space left, so that adding data_len can never overflow; on
  // failure nothing is written.
  if (total > mMaxLen - mLenWritten || data_len > mMaxLen - mLenWritten - total) {
    return CHIP_ERROR_BUFFER_TOO_SMALL;
  }
  uint8_t* p = mBuf + mLenWritten;
  *p++ = static_cast<uint8_t>(control | static_cast<uint8_t>(type));
  memcpy(p, tag_bytes, tag_len);
  p += tag_len;
  if (head_len > 0) {
    memcpy(p, head, head_len);
    p += head_len;
  }
  if (data_len > 0) {
    memcpy(p, data, data_len);
  }
  mLenWritten += total + data_len;
  return CHIP_NO_ERROR;
}

// Picks the narrowest signed width that holds v and writes the low bytes of its little-endian
// two's-complement form; -170000 is outside the 16-bit range, so it becomes an Int32.
CHIP_ERROR TLVWriter::PutSigned(Tag tag, int64_t v) {
  uint8_t bytes[8];
  Encoding::PutLE64(bytes, static_cast<uint64_t>(v));
  if (v >= INT8_MIN && v <= INT8_MAX) {
    return WriteElement(tag, TLVElementType::Int8, bytes, 1, nullptr, 0);
  }
  if (v >= INT16_MIN && v <= INT16_MAX) {
    return WriteElement(tag, TLVElementType::Int16, bytes, 2, nullptr, 0);
  }
  if (v >= INT32_MIN && v <= INT32_MAX) {
    return WriteElement(tag, TLVElementType::Int32, bytes, 4, nullptr, 0);
  }
  return WriteElement(tag, TLVElementType::Int64, bytes, 8, nullptr, 0);
}

// Narrowest unsigned width; 0x1234, for example, takes 2 bytes.
CHIP_ERROR TLVWriter::PutUnsigned(Tag tag, uint64_t v) {
  uint8_t width = 8;
  if (v <= UINT8_MAX) {
    width = 1;
  } else if (v <= UINT16_MAX) {
    width = 2;
  } else if (v <= UINT32_MAX) {
    width = 4;
  }
  return Put(tag, v, true, width);
}

// Writes exactly width bytes, so a caller can keep a fixed width; widths other than 1, 2, 4 and 8
// are refused.
CHIP_ERROR TLVWriter::Put(Tag tag, uint64_t v, bool, uint8_t width) {
  uint8_t bytes[8];
  Encoding::PutLE64(bytes, v);
  switch (width) {
    case 1:
      return WriteElement(tag, TLVElementType::UInt8, bytes, 1, nullptr, 0);
    case 2:
      return WriteElement(tag, TLVElementType::UInt16, bytes, 2, nullptr, 0);
    case 4:
      return WriteElement(tag, TLVElementType::UInt32, bytes, 4, nullptr, 0);
    case 8:
      return WriteElement(tag, TLVElementType::UInt64, bytes, 8, nullptr, 0);
    default:
      return CHIP_ERROR_INVALID_ARGUMENT;
  }
}

CHIP_ERROR TLVWriter::Put(Tag tag, float v) {
  uint32_t bits;
  // The float's bit pattern is written little-endian.
  memcpy(&bits, &v, sizeof(bits));
  uint8_t bytes[4];
  Encoding::PutLE32(bytes, bits);
  return WriteElement(tag, TLVElementType::FloatingPointNumber32, bytes, 4, nullptr, 0);
}

CHIP_ERROR TLVWriter::Put(Tag tag, double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof(bits));
  uint8_t bytes[8];
  Encoding::PutLE64(bytes, bits);
  return WriteElement(tag, TLVElementType::FloatingPointNumber64, bytes, 8, nullptr, 0);
}

CHIP_ERROR TLVWriter::PutBoolean(Tag tag, bool v) {
  return WriteElement(
      tag, v ? TLVElementType::BooleanTrue : TLVElementType::BooleanFalse, nullptr, 0, nullptr, 0);
}

CHIP_ERROR TLVWriter::PutNull(Tag tag) {
  return WriteElement(tag, TLVElementType::Null, nullptr, 0, nullptr, 0);
}

CHIP_ERROR TLVWriter::PutBytes(Tag tag, const uint8_t* data, size_t len) {
  VerifyOrReturnError(data != nullptr || len == 0, CHIP_ERROR_INVALID_ARGUMENT);
  // The width code is added to the base string code, so it lands in the type's low two bits; only
  // the first 1 << code bytes of head are written.
  const uint8_t code = LengthWidthCode(len);
  uint8_t head[8];
  Encoding::PutLE64(head, len);
  return WriteElement(tag,
                      static_cast<TLVElementType>(
                          static_cast<uint8_t>(TLVElementType::ByteString_1ByteLength) + code),
                      head,
                      size_t{1} << code,
                      data,
                      len);
}

CHIP_ERROR TLVWriter::PutString(Tag tag, const char* text) {
  VerifyOrReturnError(text != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  return PutString(tag, text, strlen(text));
}

CHIP_ERROR TLVWriter::PutString(Tag tag, const char* text, size_t len) {
  // Same layout as PutBytes with the UTF-8 base code; the text is not checked as UTF-8 here.
  VerifyOrReturnError(text != nullptr || len == 0, CHIP_ERROR_INVALID_ARGUMENT);
  const uint8_t code = LengthWidthCode(len);
  uint8_t head[8];
  Encoding::PutLE64(head, len);
  return WriteElement(tag,
                      static_cast<TLVElementType>(
                          static_cast<uint8_t>(TLVElementType::UTF8String_1ByteLength) + code),
                      head,
                      size_t{1} << code,
                      reinterpret_cast<const uint8_t*>(text),
                      len);
}

// The start element has no head. Its tag is checked against the enclosing container before the new
// type takes over.
CHIP_ERROR TLVWriter::StartContainer(Tag tag, TLVType type, TLVType& outer) {
  VerifyOrReturnError(TLVTypeIsContainer(type), CHIP_ERROR_WRONG_TLV_TYPE);
  ReturnErrorOnFailure(
      WriteElement(tag, static_cast<TLVElementType>(type), nullptr, 0, nullptr, 0));
  outer = mContainerType;
  mContainerType = type;
  return CHIP_NO_ERROR;
}

// Writes the one-byte anonymous end marker and restores outer; it is refused when no container is
// open.
CHIP_ERROR TLVWriter::EndContainer(TLVType outer) {
  VerifyOrReturnError(mInitialized && TLVTypeIsContainer(mContainerType),
                      CHIP_ERROR_INCORRECT_STATE);
  VerifyOrReturnError(mLenWritten < mMaxLen, CHIP_ERROR_BUFFER_TOO_SMALL);
  mBuf[mLenWritten++] = static_cast<uint8_t>(TLVElementType::EndOfContainer);
  mContainerType = outer;
  return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::CopyElement(const TLVReader& reader) {
  return CopyElement(reader.GetTag(), reader);
}

// Needs a reader that has just read an element's head and not entered it. The copy keeps
// everything after the original tag, including head, data and, for containers, all contents up to
// the end marker, so only the tag changes.
CHIP_ERROR TLVWriter::CopyElement(Tag tag, const TLVReader& reader) {
  VerifyOrReturnError(reader.mControlByte != 0xFF && reader.mElemStart != nullptr,
                      CHIP_ERROR_INCORRECT_STATE);
  VerifyOrReturnError(reader.mElemType != TLVElementType::EndOfContainer,
                      CHIP_ERROR_INCORRECT_STATE);
  // The element's bytes after its tag, up to its end (found by skipping a copy of the reader).
  static constexpr uint8_t kTagLengths[8] = {0, 1, 2, 4, 2, 4, 6, 8};
  const uint8_t* body = reader.mElemStart + 1 + kTagLengths[reader.mControlByte >> 5];
  // Skipping a copy finds the element's end without moving the caller's reader.
  TLVReader end = reader;
  ReturnErrorOnFailure(end.Skip());
  const size_t body_len = static_cast<size_t>(end.GetReadPoint() - body);
  return WriteElement(tag, reader.mElemType, nullptr, 0, body, body_len);
}

// Writes nothing; it only reports whether a container is still open.
CHIP_ERROR TLVWriter::Finalize() {
  VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
  VerifyOrReturnError(mContainerType == kTLVType_NotSpecified, CHIP_ERROR_TLV_CONTAINER_OPEN);
  return CHIP_NO_ERROR;
}

}  // namespace TLV
}  // namespace chip

/*
 * Decodes TLV from a caller-owned byte buffer, one element at a time. Next reads the head of the
 * next element (control byte, tag, and either a fixed value or a string length) into the
 * current-element fields, and leaves the read point at that element's data. The getters read those
 * fields or the bytes at the read point, and the following Next or Skip moves past the data.
 * EnterContainer hands back the outer type that must later be passed to ExitContainer, and a
 * container that is not entered is passed over whole. An error from Next, Skip or ExitContainer is
 * kept in mError and returned by later Next, Skip, EnterContainer and ExitContainer calls.
 */
#include <string.h>

#include "matter/core/BufferReader.h"
#include "matter/core/CodeUtils.h"
#include "matter/tlv/TLV.h"

namespace chip {
namespace TLV {

namespace {

// Held in mControlByte when there is no current element, for example before the first Next, after
// Skip, after entering a container and after an error.
constexpr uint8_t kNoElement = 0xFF;
// Tag byte count for each of the eight tag forms, indexed by control >> 5; form 0 is anonymous and
// takes no bytes.
constexpr uint8_t kTagLengths[8] = {0, 1, 2, 4, 2, 4, 6, 8};

// Relies on the UTF-8 and byte string codes forming one contiguous range.
bool IsStringType(TLVElementType type) {
  return type >= TLVElementType::UTF8String_1ByteLength &&
         type <= TLVElementType::ByteString_8ByteLength;
}

bool IsContainerType(TLVElementType type) {
  return type == TLVElementType::Structure || type == TLVElementType::Array ||
         type == TLVElementType::List;
}

// Bytes that follow the tag: the value of fixed-size types, the length field of strings.
size_t HeadLength(TLVElementType type) {
  switch (type) {
    case TLVElementType::Int8:
    case TLVElementType::UInt8:
      return 1;
    case TLVElementType::Int16:
    case TLVElementType::UInt16:
      return 2;
    case TLVElementType::Int32:
    case TLVElementType::UInt32:
    case TLVElementType::FloatingPointNumber32:
      return 4;
    case TLVElementType::Int64:
    case TLVElementType::UInt64:
    case TLVElementType::FloatingPointNumber64:
      return 8;
    default:
      break;
  }
  if (IsStringType(type)) {
    // The low two bits of a string code give the width of its length field; for example, low bits
    // 01 give 1 << 1 = 2 bytes.
    return size_t{1} << (static_cast<uint8_t>(type) & 0x03);
  }
  // Booleans, null, containers and the end marker carry no head bytes.
  return 0;
}

// Strict UTF-8 check: each lead byte fixes one to three continuation bytes, and the decoded code
// point must not be overlong, above U+10FFFF or a surrogate. Example: C0 AF decodes to 0x2F, which
// is below the two-byte minimum 0x80, so it is refused.
bool IsValidUtf8(const uint8_t* s, size_t len) {
  size_t i = 0;
  while (i < len) {
    const uint8_t c = s[i];
    size_t extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      i++;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The continuation bytes must lie inside len; since i < len here, the subtraction cannot wrap.
    if (extra > len - i - 1) {
      return false;
    }
    for (size_t k = 1; k <= extra; k++) {
      if ((s[i + k] & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Smallest code point each sequence length may encode; anything lower is an overlong form.
    static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

void TLVReader::Init(const uint8_t* data, size_t data_len) {
  mBuf = data;
  // A null buffer is treated as empty, so the first Next reports the end.
  mMaxLen = data == nullptr ? 0 : data_len;
  mLenRead = 0;
  mElemStart = nullptr;
  mElemLenOrVal = 0;
  mElemTag = AnonymousTag();
  mElemType = TLVElementType::EndOfContainer;
  mControlByte = kNoElement;
  mContainerType = kTLVType_NotSpecified;
  mError = CHIP_NO_ERROR;
  // Implicit-profile tags are refused until the caller sets ImplicitProfileId.
  ImplicitProfileId = kProfileIdNotSpecified;
}

bool TLVReader::IsContainerElement() const {
  return mControlByte != kNoElement && IsContainerType(mElemType);
}

// Reads the head of the element at the read point into the current-element fields.
CHIP_ERROR TLVReader::ReadElement() {
  // mLenRead never passes mMaxLen, because every advance is checked against the buffer, so this
  // does not wrap.
  const size_t remaining = mMaxLen - mLenRead;
  VerifyOrReturnError(remaining >= 1, CHIP_ERROR_TLV_UNDERRUN);
  const uint8_t* p = mBuf + mLenRead;
  const uint8_t control = p[0];
  const uint8_t type_bits = control & 0x1F;
  // Type codes above the end marker are reserved.
  if (type_bits > static_cast<uint8_t>(TLVElementType::EndOfContainer)) {
    return CHIP_ERROR_INVALID_TLV_ELEMENT;
  }
  const auto type = static_cast<TLVElementType>(type_bits);
  const uint8_t tag_form = control >> 5;
  // The end marker must be anonymous.
  if (type == TLVElementType::EndOfContainer && tag_form != 0) {
    return CHIP_ERROR_INVALID_TLV_ELEMENT;
  }
  const size_t tag_len = kTagLengths[tag_form];
  const size_t head_len = HeadLength(type);
  // Control byte, tag and head must all be present before any of them is read; a string's data is
  // checked separately below.
  VerifyOrReturnError(remaining >= 1 + tag_len + head_len, CHIP_ERROR_TLV_UNDERRUN);
  const uint8_t* t = p + 1;
  Tag tag = AnonymousTag();
  switch (static_cast<TLVTagControl>(control & 0xE0)) {
    case TLVTagControl::Anonymous:
      break;
    case TLVTagControl::ContextSpecific:
      tag = ContextTag(t[0]);
      break;
    case TLVTagControl::CommonProfile_2Bytes:
      tag = CommonTag(Encoding::GetLE16(t));
      break;
    case TLVTagControl::CommonProfile_4Bytes:
      tag = CommonTag(Encoding::GetLE32(t));
      break;
    case TLVTagControl::ImplicitProfile_2Bytes:
    case TLVTagControl::ImplicitProfile_4Bytes:
      // Implicit tags need a profile to attach to; without one the element is refused.
      VerifyOrReturnError(ImplicitProfileId != kProfileIdNotSpecified,
                          CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG);
      tag =
          ProfileTag(ImplicitProfileId, tag_len == 2 ? Encoding::GetLE16(t) : Encoding::GetLE32(t));
      break;
    case TLVTagControl::FullyQualified_6Bytes:
    case TLVTagControl::FullyQualified_8Bytes:
      // Fully qualified tags carry the profile as two 16-bit halves, high half first, followed by
      // a 16-bit or 32-bit number.
      tag = ProfileTag(Encoding::GetLE16(t),
                       Encoding::GetLE16(t + 2),
                       tag_len == 6 ? Encoding::GetLE16(t + 4) : Encoding::GetLE32(t + 4));
      break;
  }
  const uint8_t* h = t + tag_len;
  uint64_t value = 0;
  // Little-endian head: the fixed value, or the data length for strings.
  for (size_t i = 0; i < head_len; i++) {
    value |= static_cast<uint64_t>(h[i]) << (8 * i);
  }
  // Sign-extend signed integers so that the getters compare ranges on the value itself.
  if (type <= TLVElementType::Int64 && head_len < 8 &&
      (value & (uint64_t{1} << (8 * head_len - 1))) != 0) {
    // Example: the Int8 byte EF has bit 7 set, so bits 8 and up are filled, giving the 64-bit
    // pattern of -17.
    value |= ~uint64_t{0} << (8 * head_len);
  }
  size_t consumed = 1 + tag_len + head_len;
  if (IsStringType(type)) {
    // The string data must fit in what is left after the head; comparing this way avoids adding a
    // length that may be close to 2^64.
    VerifyOrReturnError(value <= remaining - consumed, CHIP_ERROR_TLV_UNDERRUN);
  }
  mElemStart = p;
  mControlByte = control;
  mElemType = type;
  mElemTag = tag;
  mElemLenOrVal = value;
  // The read point now sits at the first data byte of a string, or at the next element otherwise;
  // the string getters read from here.
  mLenRead += consumed;
  return CHIP_NO_ERROR;
}

// Skips the string data of the current element, or the contents of a container not entered.
CHIP_ERROR TLVReader::SkipData() {
  if (mControlByte == kNoElement) {
    return CHIP_NO_ERROR;
  }
  if (IsStringType(mElemType)) {
    mLenRead += static_cast<size_t>(mElemLenOrVal);  // checked against the buffer when read
    mControlByte = kNoElement;
    return CHIP_NO_ERROR;
  }
  if (IsContainerType(mElemType)) {
    const TLVType saved = mContainerType;
    mContainerType = static_cast<TLVType>(mElemType);
    CHIP_ERROR err = SkipToEndOfContainer();
    mContainerType = saved;
    return err;
  }
  // Fixed-size values were consumed with the head, so only the current element is dropped.
  mControlByte = kNoElement;
  return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::SkipToEndOfContainer() {
  // The elements inside are validated for type and bounds as they are passed over; depth is a
  // counter, so nesting costs no stack.
  uint32_t depth = 0;
  for (;;) {
    ReturnErrorOnFailure(ReadElement());
    if (mElemType == TLVElementType::EndOfContainer) {
      if (depth == 0) {
        // The matching end marker is consumed, and no element is left current.
        mControlByte = kNoElement;
        return CHIP_NO_ERROR;
      }
      depth--;
    } else if (IsContainerType(mElemType)) {
      depth++;
    } else if (IsStringType(mElemType)) {
      mLenRead += static_cast<size_t>(mElemLenOrVal);
    }
  }
}

// Moves to the next element at the current level, first skipping the data or unentered contents of
// the current one. CHIP_END_OF_TLV means the end of the enclosing container, or the end of the
// buffer at top level; an end marker at top level is an error.
CHIP_ERROR TLVReader::Next() {
  ReturnErrorOnFailure(mError);
  if (mControlByte != kNoElement && mElemType == TLVElementType::EndOfContainer) {
    return CHIP_END_OF_TLV;  // stays at the end until the container is exited
  }
  CHIP_ERROR err = SkipData();
  // Running out of bytes ends the input only at top level; inside a container, ReadElement reports
  // an underrun instead.
  if (err.IsSuccess() && mLenRead == mMaxLen && mContainerType == kTLVType_NotSpecified) {
    mControlByte = kNoElement;
    return CHIP_END_OF_TLV;
  }
  if (err.IsSuccess()) {
    err = ReadElement();
  }
  if (err.IsSuccess()) {
    const bool anonymous = mElemTag == AnonymousTag();
    if (mElemType == TLVElementType::EndOfContainer) {
      err = mContainerType == kTLVType_NotSpecified ? CHIP_ERROR_INVALID_TLV_ELEMENT
                                                    : CHIP_END_OF_TLV;
      // The end marker stays current and mError is untouched. Repeated Next calls then return the
      // end again, and ExitContainer knows the marker is already consumed.
      if (err == CHIP_END_OF_TLV) {
        return err;
      }
    } else if ((mContainerType == kTLVType_Structure && anonymous) ||
               (mContainerType == kTLVType_Array && !anonymous)) {
      err = CHIP_ERROR_INVALID_TLV_TAG;
    }
  }
  // Failures stick: mError makes later moving calls fail with the same error.
  if (!err.IsSuccess()) {
    mError = err;
    mControlByte = kNoElement;
  }
  return err;
}

CHIP_ERROR TLVReader::Next(Tag expected_tag) {
  ReturnErrorOnFailure(Next());
  // On a mismatch the reader stays on the element it read, and no error is stored.
  VerifyOrReturnError(mElemTag == expected_tag, CHIP_ERROR_UNEXPECTED_TLV_ELEMENT);
  return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Next(TLVType expected_type, Tag expected_tag) {
  ReturnErrorOnFailure(Next(expected_tag));
  // The tag is checked before the type.
  VerifyOrReturnError(GetType() == expected_type, CHIP_ERROR_WRONG_TLV_TYPE);
  return CHIP_NO_ERROR;
}

// Drops the current element and its data without reading the next one. At an end marker it reports
// CHIP_END_OF_TLV and keeps the marker current.
CHIP_ERROR TLVReader::Skip() {
  ReturnErrorOnFailure(mError);
  VerifyOrReturnError(mControlByte != kNoElement, CHIP_ERROR_INCORRECT_STATE);
  VerifyOrReturnError(mElemType != TLVElementType::EndOfContainer, CHIP_END_OF_TLV);
  CHIP_ERROR err = SkipData();
  if (!err.IsSuccess()) {
    mError = err;
  }
  mControlByte = kNoElement;
  return err;
}

// Maps element codes to value types by range, so every width of an integer or string type reads
// alike; for example, codes 0x04 to 0x07 are all unsigned.
TLVType TLVReader::GetType() const {
  if (mControlByte == kNoElement || mElemType == TLVElementType::EndOfContainer) {
    return kTLVType_NotSpecified;
  }
  const uint8_t t = static_cast<uint8_t>(mElemType);
  if (t <= 0x03) {
    return kTLVType_SignedInteger;
  }
  if (t <= 0x07) {
    return kTLVType_UnsignedInteger;
  }
  if (t <= 0x09) {
    return kTLVType_Boolean;
  }
  if (t <= 0x0B) {
    return kTLVType_FloatingPointNumber;
  }
  if (t <= 0x0F) {
    return kTLVType_UTF8String;
  }
  if (t <= 0x13) {
    return kTLVType_ByteString;
  }
  return static_cast<TLVType>(t);  // null and the containers share their codes
}

uint32_t TLVReader::GetLength() const {
  if (mControlByte == kNoElement || !IsStringType(mElemType)) {
    return 0;
  }
  return static_cast<uint32_t>(mElemLenOrVal);
}

CHIP_ERROR TLVReader::Get(bool& v) const {
  if (mControlByte == kNoElement ||
      (mElemType != TLVElementType::BooleanFalse && mElemType != TLVElementType::BooleanTrue)) {
    return CHIP_ERROR_WRONG_TLV_TYPE;
  }
  v = mElemType == TLVElementType::BooleanTrue;
  return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(int64_t& v) const {
  VerifyOrReturnError(GetType() == kTLVType_SignedInteger, CHIP_ERROR_WRONG_TLV_TYPE);
  // The value was sign-extended when read, so the cast yields the encoded number at any width.
  v = static_cast<int64_t>(mElemLenOrVal);
  return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(uint64_t& v) const {
  // Signed elements are refused here even when they are not negative.
  VerifyOrReturnError(GetType() == kTLVType_UnsignedInteger, CHIP_ERROR_WRONG_TLV_TYPE);
  v = mElemLenOrVal;
  return CHIP_NO_ERROR;
}

namespace {
// Reads as int64 and refuses values outside T's range; for int8_t the bounds are -(1 << 7) = -128
// and 127.
template <typename T>
CHIP_ERROR NarrowSigned(const TLVReader& reader, T& v) {
  int64_t wide;
  ReturnErrorOnFailure(reader.Get(wide));
  VerifyOrReturnError(wide >= INT64_C(-1) * (INT64_C(1) << (8 * sizeof(T) - 1)) &&
                          wide <= (INT64_C(1) << (8 * sizeof(T) - 1)) - 1,
                      CHIP_ERROR_INVALID_INTEGER_VALUE);
  v = static_cast<T>(wide);
  return CHIP_NO_ERROR;
}
template <typename T>
CHIP_ERROR NarrowUnsigned(const TLVReader& reader, T& v) {
  uint64_t wide;
  ReturnErrorOnFailure(reader.Get(wide));
  // The cast matters for narrow T: ~T{0} is promoted to the int -1, and casting it back gives the
  // type's maximum, such as 255 for uint8_t.
  VerifyOrReturnError(wide <= static_cast<T>(~T{0}), CHIP_ERROR_INVALID_INTEGER_VALUE);
  v = static_cast<T>(wide);
  return CHIP_NO_ERROR;
}
}  // namespace

CHIP_ERROR TLVReader::Get(int8_t& v) const { return NarrowSigned(*this, v); }
CHIP_ERROR TLVReader::Get(int16_t& v) const { return NarrowSigned(*this, v); }
CHIP_ERROR TLVReader::Get(int32_t& v) const { return NarrowSigned(*this, v); }
CHIP_ERROR TLVReader::Get(uint8_t& v) const { return NarrowUnsigned(*this, v); }
CHIP_ERROR TLVReader::Get(uint16_t& v) const { return NarrowUnsigned(*this, v); }
CHIP_ERROR TLVReader::Get(uint32_t& v) const { return NarrowUnsigned(*this, v); }

CHIP_ERROR TLVReader::Get(float& v) const {
  VerifyOrReturnError(
      mControlByte != kNoElement && mElemType == TLVElementType::FloatingPointNumber32,
      CHIP_ERROR_WRONG_TLV_TYPE);
  // The float bits are the low 32 of the stored value; they are not sign-extended, because floats
  // are not signed integer codes.
  const uint32_t bits = static_cast<uint32_t>(mElemLenOrVal);
  memcpy(&v, &bits, sizeof(v));
  return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(double& v) const {
  // Accepts both widths and widens a 32-bit float.
  VerifyOrReturnError(GetType() == kTLVType_FloatingPointNumber, CHIP_ERROR_WRONG_TLV_TYPE);
  if (mElemType == TLVElementType::FloatingPointNumber32) {
    float f;
    ReturnErrorOnFailure(Get(f));
    v = f;
    return CHIP_NO_ERROR;
  }
  memcpy(&v, &mElemLenOrVal, sizeof(v));
  return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(ByteSpan& v) const {
  VerifyOrReturnError(GetType() == kTLVType_ByteString, CHIP_ERROR_WRONG_TLV_TYPE);
  // The span starts at the read point, the first data byte, and stays within the buffer because
  // ReadElement checked the length.
  v = ByteSpan(mBuf + mLenRead, static_cast<size_t>(mElemLenOrVal));
  return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(CharSpan& v) const {
  VerifyOrReturnError(GetType() == kTLVType_UTF8String, CHIP_ERROR_WRONG_TLV_TYPE);
  const uint8_t* data = mBuf + mLenRead;
  const size_t len = static_cast<size_t>(mElemLenOrVal);
  // Unlike GetBytes and GetString, this getter refuses text that is not valid UTF-8.
  VerifyOrReturnError(IsValidUtf8(data, len), CHIP_ERROR_INVALID_TLV_ELEMENT);
  v = CharSpan(reinterpret_cast<const char*>(data), len);
  return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetDataPtr(const uint8_t*& data) const {
  VerifyOrReturnError(mControlByte != kNoElement && IsStringType(mElemType),
                      CHIP_ERROR_WRONG_TLV_TYPE);
  data = mBuf + mLenRead;
  return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetBytes(uint8_t* buf, size_t buf_size) const {
  VerifyOrReturnError(mControlByte != kNoElement && IsStringType(mElemType),
                      CHIP_ERROR_WRONG_TLV_TYPE);
  VerifyOrReturnError(mElemLenOrVal <= buf_size, CHIP_ERROR_BUFFER_TOO_SMALL);
  // With a zero length nothing is copied, so buf may then be null.
  if (mElemLenOrVal > 0) {
    memcpy(buf, mBuf + mLenRead, static_cast<size_t>(mElemLenOrVal));
  }
  return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetString(char* buf, size_t buf_size) const {
  VerifyOrReturnError(GetType() == kTLVType_UTF8String, CHIP_ERROR_WRONG_TLV_TYPE);
  // Room is needed for the terminator: n text bytes need a buf_size of at least n + 1, so "hi"
  // does not fit in 2.
  VerifyOrReturnError(buf_size > 0 && mElemLenOrVal < buf_size, CHIP_ERROR_BUFFER_TOO_SMALL);
  ReturnErrorOnFailure(GetBytes(reinterpret_cast<uint8_t*>(buf), buf_size));
  buf[mElemLenOrVal] = '\0';
  return CHIP_NO_ERROR;
}

// Only a current, unentered container can be entered. Clearing the current element keeps the next
// Next from skipping the container's contents, and outer must be handed back to ExitContainer.
CHIP_ERROR TLVReader::EnterContainer(TLVType& outer) {
  ReturnErrorOnFailure(mError);
  VerifyOrReturnError(IsContainerElement(), CHIP_ERROR_INCORRECT_STATE);
  outer = mContainerType;
  mContainerType = static_cast<TLVType>(mElemType);
  mControlByte = kNoElement;
  return CHIP_NO_ERROR;
}

// Moves past whatever is left of the current container, however much of it was read, then restores
// the enclosing type.
CHIP_ERROR TLVReader::ExitContainer(TLVType outer) {
  ReturnErrorOnFailure(mError);
  VerifyOrReturnError(TLVTypeIsContainer(mContainerType), CHIP_ERROR_INCORRECT_STATE);
  CHIP_ERROR err = CHIP_NO_ERROR;
  if (mControlByte != kNoElement && mElemType == TLVElementType::EndOfContainer) {
    mControlByte = kNoElement;  // the end marker was read by Next
  } else {
    // Drop the current element first, which skips a nested container that was not entered, then
    // scan to this container's end marker.
    err = SkipData();
    if (err.IsSuccess()) {
      err = SkipToEndOfContainer();
    }
  }
  if (!err.IsSuccess()) {
    mError = err;
    return err;
  }
  mContainerType = outer;
  return CHIP_NO_ERROR;
}

// Works on a copy, so the reader's position and error state are unchanged. It succeeds only if the
// next element is the end of the container, or the end of the input at top level, and passes on
// any error from that Next.
CHIP_ERROR TLVReader::VerifyEndOfContainer() {
  TLVReader probe = *this;
  CHIP_ERROR err = probe.Next();
  if (err == CHIP_END_OF_TLV) {
    return CHIP_NO_ERROR;
  }
  return err.IsSuccess() ? CHIP_ERROR_UNEXPECTED_TLV_ELEMENT : err;
}

}  // namespace TLV
}  // namespace chip

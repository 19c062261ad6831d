/// Matter TLV, the stack's binary encoding (tag, type, length, value), as the Matter SDK names it:
/// chip::TLV::TLVWriter writes elements into a caller's buffer, chip::TLV::TLVReader walks them.
///
/// Element types: signed and unsigned integers of 1, 2, 4 and 8 bytes, booleans, single and
/// double floats, UTF-8 and octet strings with 1-, 2-, 4- or 8-byte lengths, null, structures,
/// arrays, lists and the end-of-container marker. Tags: anonymous, context (0..255), common
/// profile (2 or 4 bytes), implicit profile (2 or 4 bytes, the profile given by ImplicitProfileId)
/// and fully qualified (vendor id, profile number, 2- or 4-byte tag number).
///
/// The reader decodes outside input: it never reads outside its buffer, refuses reserved element
/// types, an end-of-container outside a container or with a tag, untagged structure members and
/// tagged array members, and lengths that run past the end (CHIP_ERROR_TLV_UNDERRUN). It keeps no
/// stack per nesting level, so depth costs nothing. Readers and writers are value types used by
/// one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"

namespace chip {
namespace TLV {

enum TLVType : int8_t {
  kTLVType_NotSpecified = -1,
  kTLVType_UnknownContainer = -2,
  kTLVType_SignedInteger = 0x00,
  kTLVType_UnsignedInteger = 0x04,
  kTLVType_Boolean = 0x08,
  kTLVType_FloatingPointNumber = 0x0A,
  kTLVType_UTF8String = 0x0C,
  kTLVType_ByteString = 0x10,
  kTLVType_Null = 0x14,
  kTLVType_Structure = 0x15,
  kTLVType_Array = 0x16,
  kTLVType_List = 0x17,
};

/// Element types as they appear in the low five bits of the control byte.
enum class TLVElementType : uint8_t {
  Int8 = 0x00,
  Int16 = 0x01,
  Int32 = 0x02,
  Int64 = 0x03,
  UInt8 = 0x04,
  UInt16 = 0x05,
  UInt32 = 0x06,
  UInt64 = 0x07,
  BooleanFalse = 0x08,
  BooleanTrue = 0x09,
  FloatingPointNumber32 = 0x0A,
  FloatingPointNumber64 = 0x0B,
  UTF8String_1ByteLength = 0x0C,
  UTF8String_2ByteLength = 0x0D,
  UTF8String_4ByteLength = 0x0E,
  UTF8String_8ByteLength = 0x0F,
  ByteString_1ByteLength = 0x10,
  ByteString_2ByteLength = 0x11,
  ByteString_4ByteLength = 0x12,
  ByteString_8ByteLength = 0x13,
  Null = 0x14,
  Structure = 0x15,
  Array = 0x16,
  List = 0x17,
  EndOfContainer = 0x18,
};

enum class TLVTagControl : uint8_t {
  Anonymous = 0x00,
  ContextSpecific = 0x20,
  CommonProfile_2Bytes = 0x40,
  CommonProfile_4Bytes = 0x60,
  ImplicitProfile_2Bytes = 0x80,
  ImplicitProfile_4Bytes = 0xA0,
  FullyQualified_6Bytes = 0xC0,
  FullyQualified_8Bytes = 0xE0,
};

constexpr uint32_t kProfileIdNotSpecified = 0xFFFFFFFF;
constexpr uint32_t kCommonProfileId = 0;

/// A tag: a profile id (vendor id << 16 | profile number) and a tag number. Context tags carry
/// the special profile 0xFFFFFFFF; the anonymous tag is 0xFFFFFFFF / 0xFFFFFFFF.
class Tag {
 public:
  constexpr Tag() = default;
  constexpr bool operator==(const Tag& other) const { return mVal == other.mVal; }
  constexpr bool operator!=(const Tag& other) const { return mVal != other.mVal; }

 private:
  constexpr explicit Tag(uint64_t value) : mVal(value) {}
  friend constexpr Tag ProfileTag(uint32_t profile_id, uint32_t tag_num);
  friend constexpr Tag ContextTag(uint8_t tag_num);
  friend constexpr Tag AnonymousTag();
  friend constexpr uint32_t ProfileIdFromTag(Tag tag);
  friend constexpr uint32_t TagNumFromTag(Tag tag);
  friend constexpr bool IsProfileTag(Tag tag);
  friend constexpr bool IsContextTag(Tag tag);
  friend constexpr bool IsSpecialTag(Tag tag);

  static constexpr uint64_t kSpecialProfile = 0xFFFFFFFFull << 32;
  uint64_t mVal = kSpecialProfile | 0xFFFFFFFFull;
};

constexpr Tag ProfileTag(uint32_t profile_id, uint32_t tag_num) {
  return Tag((static_cast<uint64_t>(profile_id) << 32) | tag_num);
}
constexpr Tag ProfileTag(uint16_t vendor_id, uint16_t profile_num, uint32_t tag_num) {
  return ProfileTag((static_cast<uint32_t>(vendor_id) << 16) | profile_num, tag_num);
}
constexpr Tag CommonTag(uint32_t tag_num) { return ProfileTag(kCommonProfileId, tag_num); }
constexpr Tag ContextTag(uint8_t tag_num) { return Tag(Tag::kSpecialProfile | tag_num); }
constexpr Tag AnonymousTag() { return Tag(); }
constexpr uint32_t ProfileIdFromTag(Tag tag) { return static_cast<uint32_t>(tag.mVal >> 32); }
constexpr uint32_t TagNumFromTag(Tag tag) { return static_cast<uint32_t>(tag.mVal); }
constexpr bool IsSpecialTag(Tag tag) { return (tag.mVal >> 32) == 0xFFFFFFFFu; }
constexpr bool IsProfileTag(Tag tag) { return !IsSpecialTag(tag); }
constexpr bool IsContextTag(Tag tag) {
  return IsSpecialTag(tag) && static_cast<uint32_t>(tag.mVal) <= 0xFF;
}
constexpr uint16_t VendorIdFromTag(Tag tag) {
  return static_cast<uint16_t>(ProfileIdFromTag(tag) >> 16);
}
constexpr uint16_t ProfileNumFromTag(Tag tag) {
  return static_cast<uint16_t>(ProfileIdFromTag(tag));
}

inline bool TLVTypeIsContainer(TLVType type) {
  return type == kTLVType_Structure || type == kTLVType_Array || type == kTLVType_List;
}

class TLVReader;

/// Writes TLV into a fixed buffer. Errors: CHIP_ERROR_BUFFER_TOO_SMALL when an element does not
/// fit (nothing of it is written), CHIP_ERROR_INVALID_TLV_TAG for a tag the open container does
/// not allow (untagged structure member, tagged array member, context tag at the top level is
/// allowed), CHIP_ERROR_TLV_CONTAINER_OPEN from Finalize with a container open,
/// CHIP_ERROR_INCORRECT_STATE when not initialised or a container is ended that is not open.
class TLVWriter {
 public:
  void Init(uint8_t* buf, size_t max_len);
  void Init(MutableByteSpan buf) { Init(buf.data(), buf.size()); }

  /// Profile id written in the implicit form (kProfileIdNotSpecified: never).
  uint32_t ImplicitProfileId = kProfileIdNotSpecified;

  /// Integers in their smallest encoding that holds the value (as every Matter implementation
  /// writes them).
  CHIP_ERROR Put(Tag tag, int8_t v) { return PutSigned(tag, v); }
  CHIP_ERROR Put(Tag tag, int16_t v) { return PutSigned(tag, v); }
  CHIP_ERROR Put(Tag tag, int32_t v) { return PutSigned(tag, v); }
  CHIP_ERROR Put(Tag tag, int64_t v) { return PutSigned(tag, v); }
  CHIP_ERROR Put(Tag tag, uint8_t v) { return PutUnsigned(tag, v); }
  CHIP_ERROR Put(Tag tag, uint16_t v) { return PutUnsigned(tag, v); }
  CHIP_ERROR Put(Tag tag, uint32_t v) { return PutUnsigned(tag, v); }
  CHIP_ERROR Put(Tag tag, uint64_t v) { return PutUnsigned(tag, v); }
  /// Integers in exactly the given width (`preserve_size`), for encodings fixed by a format.
  CHIP_ERROR Put(Tag tag, uint64_t v, bool preserve_size, uint8_t width);
  CHIP_ERROR Put(Tag tag, float v);
  CHIP_ERROR Put(Tag tag, double v);
  CHIP_ERROR Put(Tag tag, ByteSpan data) { return PutBytes(tag, data.data(), data.size()); }
  CHIP_ERROR Put(Tag tag, CharSpan text) { return PutString(tag, text.data(), text.size()); }
  CHIP_ERROR PutBoolean(Tag tag, bool v);
  CHIP_ERROR PutBytes(Tag tag, const uint8_t* data, size_t len);
  /// A zero-terminated UTF-8 string (null: invalid argument).
  CHIP_ERROR PutString(Tag tag, const char* text);
  CHIP_ERROR PutString(Tag tag, const char* text, size_t len);
  CHIP_ERROR PutNull(Tag tag);

  /// Opens a structure, array or list; `outer` receives the container that was open.
  CHIP_ERROR StartContainer(Tag tag, TLVType type, TLVType& outer);
  /// Closes the open container; `outer` must be what StartContainer returned.
  CHIP_ERROR EndContainer(TLVType outer);
  /// Copies the reader's current element (a whole container with its contents) under `tag`.
  CHIP_ERROR CopyElement(Tag tag, const TLVReader& reader);
  CHIP_ERROR CopyElement(const TLVReader& reader);
  /// Checks that every container is closed.
  CHIP_ERROR Finalize();

  size_t GetLengthWritten() const { return mLenWritten; }
  TLVType GetContainerType() const { return mContainerType; }

 private:
  CHIP_ERROR PutSigned(Tag tag, int64_t v);
  CHIP_ERROR PutUnsigned(Tag tag, uint64_t v);
  /// Writes control byte, tag, then `head_len` bytes of `head` and `data_len` bytes of `data`.
  CHIP_ERROR WriteElement(Tag tag,
                          TLVElementType type,
                          const uint8_t* head,
                          size_t head_len,
                          const uint8_t* data,
                          size_t data_len);

  uint8_t* mBuf = nullptr;
  size_t mMaxLen = 0;
  size_t mLenWritten = 0;
  TLVType mContainerType = kTLVType_NotSpecified;
  bool mInitialized = false;
};

/// Walks TLV in a caller's buffer. Next() moves to the next element of the current container
/// (CHIP_END_OF_TLV at its end); the getters read the current element.
class TLVReader {
 public:
  void Init(const uint8_t* data, size_t data_len);
  void Init(ByteSpan data) { Init(data.data(), data.size()); }

  /// Profile id of implicit-profile tags (kProfileIdNotSpecified: such tags are refused with
  /// CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG).
  uint32_t ImplicitProfileId = kProfileIdNotSpecified;

  /// Moves to the next element. CHIP_END_OF_TLV at the end of the container or of the buffer
  /// (top level); CHIP_ERROR_TLV_UNDERRUN when an element is cut off;
  /// CHIP_ERROR_INVALID_TLV_ELEMENT for a reserved type or a misplaced end-of-container;
  /// CHIP_ERROR_INVALID_TLV_TAG for a tag the container does not allow. A failed Next leaves the
  /// reader unusable (every later call fails the same way).
  CHIP_ERROR Next();
  /// Next, then checks the element's tag: CHIP_ERROR_UNEXPECTED_TLV_ELEMENT if it differs.
  CHIP_ERROR Next(Tag expected_tag);
  /// Next, then checks type (CHIP_ERROR_WRONG_TLV_TYPE) and tag
  /// (CHIP_ERROR_UNEXPECTED_TLV_ELEMENT).
  CHIP_ERROR Next(TLVType expected_type, Tag expected_tag);
  /// Skips the current element (with the contents of a container).
  CHIP_ERROR Skip();

  TLVType GetType() const;
  TLVElementType GetElementType() const { return mElemType; }
  Tag GetTag() const { return mElemTag; }
  /// Length of a string's value; 0 for other types.
  uint32_t GetLength() const;
  uint8_t GetControlByte() const { return mControlByte; }

  /// Integers: the element must be of the integer kind asked for (signed or unsigned, else
  /// CHIP_ERROR_WRONG_TLV_TYPE) and its value must fit (else CHIP_ERROR_INVALID_INTEGER_VALUE).
  CHIP_ERROR Get(bool& v) const;
  CHIP_ERROR Get(int8_t& v) const;
  CHIP_ERROR Get(int16_t& v) const;
  CHIP_ERROR Get(int32_t& v) const;
  CHIP_ERROR Get(int64_t& v) const;
  CHIP_ERROR Get(uint8_t& v) const;
  CHIP_ERROR Get(uint16_t& v) const;
  CHIP_ERROR Get(uint32_t& v) const;
  CHIP_ERROR Get(uint64_t& v) const;
  /// A single float reads a 4-byte element only; a double reads both widths.
  CHIP_ERROR Get(float& v) const;
  CHIP_ERROR Get(double& v) const;
  /// An octet string's bytes, in place.
  CHIP_ERROR Get(ByteSpan& v) const;
  /// A UTF-8 string's bytes, in place; invalid UTF-8 is CHIP_ERROR_INVALID_TLV_ELEMENT.
  CHIP_ERROR Get(CharSpan& v) const;
  /// Copies a string's bytes (CHIP_ERROR_BUFFER_TOO_SMALL if they do not fit).
  CHIP_ERROR GetBytes(uint8_t* buf, size_t buf_size) const;
  /// Copies a UTF-8 string and terminates it (needs length + 1 bytes).
  CHIP_ERROR GetString(char* buf, size_t buf_size) const;
  CHIP_ERROR GetDataPtr(const uint8_t*& data) const;

  /// Enters the current container; `outer` receives the container that was being read.
  CHIP_ERROR EnterContainer(TLVType& outer);
  /// Leaves the container entered last, skipping what was not read.
  CHIP_ERROR ExitContainer(TLVType outer);
  /// CHIP_NO_ERROR when the container being read has no further element.
  CHIP_ERROR VerifyEndOfContainer();

  TLVType GetContainerType() const { return mContainerType; }
  size_t GetLengthRead() const { return mLenRead; }
  size_t GetRemainingLength() const { return mMaxLen - mLenRead; }
  /// Where the current element starts (its control byte) and the reader's buffer.
  const uint8_t* GetElementStart() const { return mElemStart; }
  const uint8_t* GetReadPoint() const { return mBuf + mLenRead; }

 private:
  friend class TLVWriter;
  CHIP_ERROR ReadElement();
  CHIP_ERROR SkipData();
  /// Skips to the end of the container whose elements are being read (depth counted).
  CHIP_ERROR SkipToEndOfContainer();
  bool IsContainerElement() const;
  uint64_t ValueBits() const { return mElemLenOrVal; }

  const uint8_t* mBuf = nullptr;
  size_t mMaxLen = 0;
  size_t mLenRead = 0;
  const uint8_t* mElemStart = nullptr;
  uint64_t mElemLenOrVal = 0;
  Tag mElemTag;
  TLVElementType mElemType = TLVElementType::EndOfContainer;
  uint8_t mControlByte = 0xFF;  // 0xFF: no current element
  TLVType mContainerType = kTLVType_NotSpecified;
  CHIP_ERROR mError = CHIP_ERROR_INCORRECT_STATE;
};

}  // namespace TLV
}  // namespace chip

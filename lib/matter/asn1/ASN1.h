/// Minimal DER for the stack's X.509 certificates, certificate signing requests and ECDSA
/// signatures: a writer that nests constructed types and a reader over spans.
///
/// The reader decodes outside input strictly: single-byte tags only, definite minimal lengths
/// (DER), every element inside its container; anything else is ASN1_ERROR_INVALID_ENCODING or
/// ASN1_ERROR_UNDERRUN. It holds no state beyond the span it reads, so nesting costs nothing.
/// Value types, one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"

namespace chip {
namespace ASN1 {

// Universal tags used here.
constexpr uint8_t kASN1Tag_Boolean = 0x01;
constexpr uint8_t kASN1Tag_Integer = 0x02;
constexpr uint8_t kASN1Tag_BitString = 0x03;
constexpr uint8_t kASN1Tag_OctetString = 0x04;
constexpr uint8_t kASN1Tag_Null = 0x05;
constexpr uint8_t kASN1Tag_ObjectId = 0x06;
constexpr uint8_t kASN1Tag_UTF8String = 0x0C;
constexpr uint8_t kASN1Tag_PrintableString = 0x13;
constexpr uint8_t kASN1Tag_IA5String = 0x16;
constexpr uint8_t kASN1Tag_UTCTime = 0x17;
constexpr uint8_t kASN1Tag_GeneralizedTime = 0x18;
constexpr uint8_t kASN1Tag_Sequence = 0x30;
constexpr uint8_t kASN1Tag_Set = 0x31;
/// Context-specific constructed [n] and primitive [n].
constexpr uint8_t ContextConstructed(uint8_t n) { return static_cast<uint8_t>(0xA0 | n); }
constexpr uint8_t ContextPrimitive(uint8_t n) { return static_cast<uint8_t>(0x80 | n); }

class ASN1Writer {
 public:
  void Init(uint8_t* buf, size_t max_len);
  void Init(MutableByteSpan buf) { Init(buf.data(), buf.size()); }

  /// Opens a constructed element (SEQUENCE, SET, [n]) or an OCTET STRING / BIT STRING that
  /// encapsulates DER (a BIT STRING gets its 0 unused-bits byte). At most kMaxDepth open.
  CHIP_ERROR StartConstructedType(uint8_t tag);
  CHIP_ERROR StartEncapsulatedType(uint8_t tag);
  CHIP_ERROR EndConstructedType();
  CHIP_ERROR EndEncapsulatedType() { return EndConstructedType(); }

  CHIP_ERROR PutValue(uint8_t tag, const uint8_t* data, size_t len);
  CHIP_ERROR PutValue(uint8_t tag, ByteSpan data) {
    return PutValue(tag, data.data(), data.size());
  }
  /// An INTEGER from unsigned big-endian bytes: leading zeros dropped, a 0 added before a set
  /// high bit (at least one byte).
  CHIP_ERROR PutUnsignedInteger(ByteSpan big_endian);
  CHIP_ERROR PutInteger(int64_t value);
  CHIP_ERROR PutBoolean(bool value);
  CHIP_ERROR PutBitString(uint8_t unused_bits, const uint8_t* data, size_t len);
  /// A BIT STRING of a flags word whose bit 0 is the first (leftmost) bit, minimal (trailing
  /// zero bits dropped), as X.509 encodes key usage.
  CHIP_ERROR PutBitStringFlags(uint32_t flags);
  /// An already-encoded element.
  CHIP_ERROR PutRaw(ByteSpan der);

  size_t GetLengthWritten() const { return mLen; }
  bool IsContainerOpen() const { return mDepth != 0; }

 private:
  static constexpr size_t kMaxDepth = 10;
  CHIP_ERROR WriteHead(uint8_t tag, size_t len);

  uint8_t* mBuf = nullptr;
  size_t mMaxLen = 0;
  size_t mLen = 0;
  size_t mOpen[kMaxDepth] = {};  // offset of each open element's length field
  size_t mDepth = 0;
};

/// One DER element.
struct ASN1Element {
  uint8_t tag = 0;
  ByteSpan value;
  ByteSpan encoded;  // tag, length and value
};

/// Reads the element at the start of `in` and moves `in` past it. Empty input: ASN1_END.
CHIP_ERROR ReadElement(ByteSpan& in, ASN1Element& out);
/// ReadElement and check its tag (another tag: ASN1_ERROR_UNSUPPORTED_ENCODING).
CHIP_ERROR ReadElement(ByteSpan& in, uint8_t tag, ASN1Element& out);
/// The bytes of a DER INTEGER as unsigned big-endian (negative: ASN1_ERROR_INVALID_ENCODING);
/// non-minimal encodings are refused.
CHIP_ERROR ParseUnsignedInteger(const ASN1Element& element, ByteSpan& magnitude);
CHIP_ERROR ParseInteger(const ASN1Element& element, int64_t& value);

}  // namespace ASN1
}  // namespace chip

/*
 * Encodes and decodes the DER subset the header describes. The writer appends to one
 * caller-supplied buffer and keeps mLen <= mMaxLen, which lets every bound check be written as a
 * subtraction that cannot wrap. A constructed element first reserves a single length byte; when it
 * is closed, its contents are moved up if the length needs the long form. The reader is a set of
 * free functions that split a span into elements and strictly parse INTEGER contents.
 */
#include "matter/asn1/ASN1.h"

#include <string.h>

#include "matter/core/CodeUtils.h"

namespace chip {
namespace ASN1 {

namespace {
// For example, 0x7F gives 1 byte, 0xC8 gives 2 (81 C8) and 300 gives 3 (82 01 2C); anything above
// 0xFFFF counts as 4, which the callers cap at 0xFFFFFF.
size_t LengthOfLength(size_t len) {
  if (len < 0x80) {
    return 1;
  }
  if (len <= 0xFF) {
    return 2;
  }
  if (len <= 0xFFFF) {
    return 3;
  }
  return 4;
}

void EncodeLength(uint8_t* p, size_t len) {
  const size_t n = LengthOfLength(len);
  if (n == 1) {
    p[0] = static_cast<uint8_t>(len);
    return;
  }
  // The long form starts with 0x80 plus the count of following bytes, then the length big-endian.
  p[0] = static_cast<uint8_t>(0x80 | (n - 1));
  for (size_t i = 1; i < n; i++) {
    p[i] = static_cast<uint8_t>(len >> (8 * (n - 1 - i)));
  }
}
}  // namespace

void ASN1Writer::Init(uint8_t* buf, size_t max_len) {
  mBuf = buf;
  // A null buffer gets zero capacity, so every later write fails with CHIP_ERROR_BUFFER_TOO_SMALL
  // instead of writing through the null pointer.
  mMaxLen = buf == nullptr ? 0 : max_len;
  mLen = 0;
  mDepth = 0;
}

CHIP_ERROR ASN1Writer::WriteHead(uint8_t tag, size_t len) {
  const size_t head = 1 + LengthOfLength(len);
  VerifyOrReturnError(len <= 0xFFFFFF, ASN1_ERROR_LENGTH_OVERFLOW);
  // Both checks subtract from mMaxLen - mLen rather than add to mLen, so a huge len cannot wrap
  // around and pass.
  VerifyOrReturnError(head <= mMaxLen - mLen && len <= mMaxLen - mLen - head,
                      CHIP_ERROR_BUFFER_TOO_SMALL);
  mBuf[mLen] = tag;
  EncodeLength(mBuf + mLen + 1, len);
  mLen += head;
  return CHIP_NO_ERROR;
}

CHIP_ERROR ASN1Writer::StartConstructedType(uint8_t tag) {
  VerifyOrReturnError(mDepth < kMaxDepth, ASN1_ERROR_MAX_DEPTH_EXCEEDED);
  // Needs room for the tag and the single reserved length byte.
  VerifyOrReturnError(2 <= mMaxLen - mLen, CHIP_ERROR_BUFFER_TOO_SMALL);
  mBuf[mLen++] = tag;
  // mOpen records where the length byte is; EndConstructedType later measures the contents from
  // this position.
  mOpen[mDepth++] = mLen;
  mLen += 1;  // one length byte for now; EndConstructedType makes room for more
  return CHIP_NO_ERROR;
}

CHIP_ERROR ASN1Writer::StartEncapsulatedType(uint8_t tag) {
  ReturnErrorOnFailure(StartConstructedType(tag));
  if (tag == kASN1Tag_BitString) {
    VerifyOrReturnError(mLen < mMaxLen, CHIP_ERROR_BUFFER_TOO_SMALL);
    // This byte sits inside the open element, so EndConstructedType counts it as content.
    mBuf[mLen++] = 0;  // no unused bits
  }
  return CHIP_NO_ERROR;
}

CHIP_ERROR ASN1Writer::EndConstructedType() {
  VerifyOrReturnError(mDepth > 0, ASN1_ERROR_INVALID_STATE);
  const size_t len_pos = mOpen[mDepth - 1];
  // For example, for 300 content bytes n is 3: the contents move up 2 bytes and the header becomes
  // 82 01 2C. Offsets of outer containers lie before len_pos, so the move does not invalidate
  // them.
  const size_t content = mLen - len_pos - 1;
  const size_t n = LengthOfLength(content);
  VerifyOrReturnError(content <= 0xFFFFFF, ASN1_ERROR_LENGTH_OVERFLOW);
  // Long lengths need more than the one byte left for them: move the contents up.
  VerifyOrReturnError(n - 1 <= mMaxLen - mLen, CHIP_ERROR_BUFFER_TOO_SMALL);
  memmove(mBuf + len_pos + n, mBuf + len_pos + 1, content);
  EncodeLength(mBuf + len_pos, content);
  mLen += n - 1;
  mDepth--;
  return CHIP_NO_ERROR;
}

CHIP_ERROR ASN1Writer::PutValue(uint8_t tag, const uint8_t* data, size_t len) {
  VerifyOrReturnError(data != nullptr || len == 0, CHIP_ERROR_INVALID_ARGUMENT);
  ReturnErrorOnFailure(WriteHead(tag, len));
  if (len > 0) {
    memcpy(mBuf + mLen, data, len);
  }
  mLen += len;
  return CHIP_NO_ERROR;
}

CHIP_ERROR ASN1Writer::PutUnsignedInteger(ByteSpan big_endian) {
  size_t skip = 0;
  // At least one byte is always kept; for example, 00 00 80 becomes magnitude 80 with a pad,
  // written as 02 02 00 80, while 00 00 becomes 02 01 00.
  while (skip + 1 < big_endian.size() && big_endian[skip] == 0) {
    skip++;
  }
  ByteSpan magnitude = big_endian.SubSpan(skip);
  // A zero pad keeps a magnitude whose high bit is set from being read as negative; an empty input
  // becomes a single 00 byte.
  const bool pad = magnitude.empty() || (magnitude[0] & 0x80) != 0;
  ReturnErrorOnFailure(WriteHead(kASN1Tag_Integer, magnitude.size() + (pad ? 1 : 0)));
  if (pad) {
    mBuf[mLen++] = 0;
  }
  if (!magnitude.empty()) {
    memcpy(mBuf + mLen, magnitude.data(), magnitude.size());
  }
  mLen += magnitude.size();
  return CHIP_NO_ERROR;
}

CHIP_ERROR ASN1Writer::PutInteger(int64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; i++) {
    // The value is laid out big-endian as two's complement in 8 bytes.
    bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (56 - 8 * i));
  }
  size_t skip = 0;
  // Drop redundant sign bytes.
  while (skip < 7 && ((bytes[skip] == 0x00 && (bytes[skip + 1] & 0x80) == 0) ||
                      (bytes[skip] == 0xFF && (bytes[skip + 1] & 0x80) != 0))) {
    skip++;
  }
  return PutValue(kASN1Tag_Integer, bytes + skip, 8 - skip);
}

CHIP_ERROR ASN1Writer::PutBoolean(bool value) {
  const uint8_t byte = value ? 0xFF : 0x00;
  return PutValue(kASN1Tag_Boolean, &byte, 1);
}

CHIP_ERROR ASN1Writer::PutBitString(uint8_t unused_bits, const uint8_t* data, size_t len) {
  VerifyOrReturnError(unused_bits < 8 && (data != nullptr || len == 0),
                      CHIP_ERROR_INVALID_ARGUMENT);
  // The length counts the leading unused-bits byte.
  ReturnErrorOnFailure(WriteHead(kASN1Tag_BitString, len + 1));
  mBuf[mLen++] = unused_bits;
  if (len > 0) {
    memcpy(mBuf + mLen, data, len);
  }
  mLen += len;
  return CHIP_NO_ERROR;
}

CHIP_ERROR ASN1Writer::PutBitStringFlags(uint32_t flags) {
  uint8_t bytes[4] = {};
  size_t len = 0;
  uint8_t unused = 0;
  for (unsigned bit = 0; bit < 32; bit++) {
    if ((flags >> bit) & 1) {
      // Flag bit 0 maps to the top bit of the first byte, and len and unused follow the highest
      // set flag; for example, flags 0x05 give byte A0, length 1 and 5 unused bits, written as 03
      // 02 05 A0. A zero flags word gives an empty BIT STRING, 03 01 00.
      bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] | (0x80 >> (bit % 8)));
      len = bit / 8 + 1;
      unused = static_cast<uint8_t>(7 - bit % 8);
    }
  }
  return PutBitString(unused, bytes, len);
}

CHIP_ERROR ASN1Writer::PutRaw(ByteSpan der) {
  // The bytes are copied as they are, without any check that they are well-formed DER.
  VerifyOrReturnError(der.size() <= mMaxLen - mLen, CHIP_ERROR_BUFFER_TOO_SMALL);
  if (!der.empty()) {
    memcpy(mBuf + mLen, der.data(), der.size());
  }
  mLen += der.size();
  return CHIP_NO_ERROR;
}

CHIP_ERROR ReadElement(ByteSpan& in, ASN1Element& out) {
  VerifyOrReturnError(!in.empty(), ASN1_END);
  VerifyOrReturnError(in.size() >= 2, ASN1_ERROR_UNDERRUN);
  const uint8_t tag = in[0];
  // Low tag bits of all ones would start a multi-byte tag.
  VerifyOrReturnError((tag & 0x1F) != 0x1F, ASN1_ERROR_UNSUPPORTED_ENCODING);  // multi-byte tag
  size_t pos = 1;
  size_t len = in[pos++];
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    // Length 0x80 alone (the indefinite form) is refused, and lengths are capped at 3 bytes
    // (0xFFFFFF).
    VerifyOrReturnError(n >= 1 && n <= 3, ASN1_ERROR_INVALID_ENCODING);  // no indefinite form
    VerifyOrReturnError(in.size() - pos >= n, ASN1_ERROR_UNDERRUN);
    // A leading zero length byte would be a non-minimal encoding.
    VerifyOrReturnError(in[pos] != 0, ASN1_ERROR_INVALID_ENCODING);
    len = 0;
    for (size_t i = 0; i < n; i++) {
      len = (len << 8) | in[pos++];
    }
    // For example, 81 7F is refused because 0x7F fits the short form, and 82 00 FF was already
    // refused by the leading-zero check.
    VerifyOrReturnError(len >= 0x80 && LengthOfLength(len) == n + 1,
                        ASN1_ERROR_INVALID_ENCODING);  // minimal form only
  }
  VerifyOrReturnError(len <= in.size() - pos, ASN1_ERROR_UNDERRUN);
  out.tag = tag;
  out.value = in.SubSpan(pos, len);
  // The encoded span covers the header as well as the value, so callers can copy the whole element
  // or hash it.
  out.encoded = in.SubSpan(0, pos + len);
  in = in.SubSpan(pos + len);
  return CHIP_NO_ERROR;
}

CHIP_ERROR ReadElement(ByteSpan& in, uint8_t tag, ASN1Element& out) {
  ReturnErrorOnFailure(ReadElement(in, out));
  VerifyOrReturnError(out.tag == tag, ASN1_ERROR_UNSUPPORTED_ENCODING);
  return CHIP_NO_ERROR;
}

CHIP_ERROR ParseUnsignedInteger(const ASN1Element& element, ByteSpan& magnitude) {
  VerifyOrReturnError(element.tag == kASN1Tag_Integer, ASN1_ERROR_UNSUPPORTED_ENCODING);
  const ByteSpan& v = element.value;
  // A set high bit on the first byte would make the value negative.
  VerifyOrReturnError(!v.empty() && (v[0] & 0x80) == 0, ASN1_ERROR_INVALID_ENCODING);
  // Minimal: a leading 0 only before a set high bit.
  VerifyOrReturnError(!(v.size() > 1 && v[0] == 0 && (v[1] & 0x80) == 0),
                      ASN1_ERROR_INVALID_ENCODING);
  // The sign pad is dropped; for example, 00 80 yields magnitude 80.
  magnitude = (v.size() > 1 && v[0] == 0) ? v.SubSpan(1) : v;
  return CHIP_NO_ERROR;
}

CHIP_ERROR ParseInteger(const ASN1Element& element, int64_t& value) {
  VerifyOrReturnError(element.tag == kASN1Tag_Integer, ASN1_ERROR_UNSUPPORTED_ENCODING);
  const ByteSpan& v = element.value;
  VerifyOrReturnError(!v.empty() && v.size() <= 8, ASN1_ERROR_VALUE_OVERFLOW);
  VerifyOrReturnError(!(v.size() > 1 && ((v[0] == 0 && (v[1] & 0x80) == 0) ||
                                         (v[0] == 0xFF && (v[1] & 0x80) != 0))),
                      ASN1_ERROR_INVALID_ENCODING);
  // Starting from all ones sign-extends a negative value; for example, FF gives all ones, which is
  // -1.
  uint64_t bits = (v[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t b : v) {
    bits = (bits << 8) | b;
  }
  value = static_cast<int64_t>(bits);
  return CHIP_NO_ERROR;
}

}  // namespace ASN1
}  // namespace chip

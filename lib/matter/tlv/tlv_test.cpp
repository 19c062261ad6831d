// TLV: encodings checked against reference bytes, round trips, and the reader's refusals of
// malformed input.
#include "matter/tlv/TLV.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>

#include "matter/core/CodeUtils.h"
#include "matter/testing/matter_test_util.h"

namespace {

using namespace chip;
using namespace chip::TLV;
using matter_test::Hex;
using matter_test::ToHex;

// Runs write on a fresh 64-byte writer and returns the written bytes as hex. EXPECT records any
// failure, but the bytes written so far are still returned.
std::string Encode(const std::function<CHIP_ERROR(TLVWriter&)>& write) {
  uint8_t buf[64];
  TLVWriter writer;
  writer.Init(buf, sizeof(buf));
  EXPECT_EQ(write(writer), CHIP_NO_ERROR);
  EXPECT_EQ(writer.Finalize(), CHIP_NO_ERROR);
  return ToHex(buf, writer.GetLengthWritten());
}

TEST(TLVWriter, EncodesEveryTypeAndTagForm) {
  // Profile with high half 0xFFF1 and low half 0xDEED; the fully qualified cases show the high
  // half written first.
  constexpr uint32_t kVendorProfile = (0xFFF1u << 16) | 0xDEED;
  struct Case {
    const char* name;
    std::function<CHIP_ERROR(TLVWriter&)> write;
    const char* hex;
  };
  // Each expected hex is the control byte, the tag bytes, then head and data. Integers appear in
  // the narrowest width that holds them, such as -17 in one byte and 40000000000 in eight, unless
  // a width is given explicitly, as in the uint32 case.
  const Case cases[] = {
      {"false", [](TLVWriter& w) { return w.PutBoolean(AnonymousTag(), false); }, "08"},
      {"true", [](TLVWriter& w) { return w.PutBoolean(AnonymousTag(), true); }, "09"},
      {"int8 42", [](TLVWriter& w) { return w.Put(AnonymousTag(), int8_t{42}); }, "002a"},
      {"int -17", [](TLVWriter& w) { return w.Put(AnonymousTag(), int32_t{-17}); }, "00ef"},
      {"int16 min", [](TLVWriter& w) { return w.Put(AnonymousTag(), int32_t{-32768}); }, "010080"},
      {"int64 -170000",
       [](TLVWriter& w) { return w.Put(AnonymousTag(), int64_t{-170000}); },
       "02f067fdff"},
      {"int64 min",
       [](TLVWriter& w) { return w.Put(AnonymousTag(), INT64_MIN); },
       "030000000000000080"},
      {"uint 42", [](TLVWriter& w) { return w.Put(AnonymousTag(), uint8_t{42}); }, "042a"},
      {"uint16", [](TLVWriter& w) { return w.Put(AnonymousTag(), uint32_t{0x1234}); }, "053412"},
      {"uint 40000000000",
       [](TLVWriter& w) { return w.Put(AnonymousTag(), uint64_t{40000000000}); },
       "0700902f5009000000"},
      {"uint32 preserved",
       [](TLVWriter& w) { return w.Put(AnonymousTag(), 1, true, 4); },
       "0601000000"},
      {"float 17.9", [](TLVWriter& w) { return w.Put(AnonymousTag(), 17.9f); }, "0a33338f41"},
      {"double 17.9",
       [](TLVWriter& w) { return w.Put(AnonymousTag(), 17.9); },
       "0b6666666666e63140"},
      {"utf8",
       [](TLVWriter& w) { return w.PutString(AnonymousTag(), "Tsch\xc3\xbcs"); },
       "0c0754736368c3bc73"},
      {"bytes",
       [](TLVWriter& w) {
         const uint8_t b[] = {0, 1, 2, 3, 4};
         return w.PutBytes(AnonymousTag(), b, sizeof(b));
       },
       "10050001020304"},
      {"null", [](TLVWriter& w) { return w.PutNull(AnonymousTag()); }, "14"},
      {"context tag", [](TLVWriter& w) { return w.Put(ContextTag(1), uint8_t{42}); }, "24012a"},
      {"common 2", [](TLVWriter& w) { return w.Put(CommonTag(1), uint8_t{42}); }, "4401002a"},
      {"common 4",
       [](TLVWriter& w) { return w.Put(CommonTag(100000), uint8_t{42}); },
       "64a08601002a"},
      {"fully qualified 6",
       [](TLVWriter& w) { return w.Put(ProfileTag(kVendorProfile, 1), uint8_t{42}); },
       "c4f1ffedde01002a"},
      {"fully qualified 8",
       [](TLVWriter& w) { return w.Put(ProfileTag(kVendorProfile, 0xAAAAAAAA), uint8_t{42}); },
       "e4f1ffeddeaaaaaaaa2a"},
      {"implicit 2",
       [](TLVWriter& w) {
         w.ImplicitProfileId = kVendorProfile;
         return w.Put(ProfileTag(kVendorProfile, 1), uint8_t{42});
       },
       "8401002a"},
      {"structure",
       [](TLVWriter& w) {
         TLVType outer;
         ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
         ReturnErrorOnFailure(w.Put(ContextTag(0), uint8_t{42}));
         ReturnErrorOnFailure(w.Put(ContextTag(1), int8_t{-17}));
         return w.EndContainer(outer);
       },
       "1524002a2001ef18"},
      {"array and list",
       [](TLVWriter& w) {
         TLVType outer, inner;
         ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_Array, outer));
         ReturnErrorOnFailure(w.Put(AnonymousTag(), uint8_t{1}));
         ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_List, inner));
         ReturnErrorOnFailure(w.PutNull(ContextTag(3)));
         ReturnErrorOnFailure(w.PutNull(AnonymousTag()));
         ReturnErrorOnFailure(w.EndContainer(inner));
         return w.EndContainer(outer);
       },
       "160401173403141818"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.write), c.hex);
  }
}

TEST(TLVWriter, LongStringsTakeWiderLengthFields) {
  std::vector<uint8_t> data(300, 0xAB);
  std::vector<uint8_t> buf(400);
  TLVWriter writer;
  writer.Init(buf.data(), buf.size());
  ASSERT_EQ(writer.PutBytes(ContextTag(2), data.data(), data.size()), CHIP_NO_ERROR);
  // 300 bytes exceed a one-byte length, so LengthWidthCode gives 1, and 300 = 0x012C follows the
  // control and tag bytes little-endian as 2c 01.
  EXPECT_EQ(ToHex(buf.data(), 4), "31022c01");
  TLVReader reader;
  reader.Init(buf.data(), writer.GetLengthWritten());
  ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
  ByteSpan value;
  ASSERT_EQ(reader.Get(value), CHIP_NO_ERROR);
  EXPECT_EQ(value.size(), 300u);
}

TEST(TLVWriter, RefusesWhatDoesNotFitOrIsMisplaced) {
  uint8_t buf[4];
  TLVWriter writer;
  writer.Init(buf, sizeof(buf));
  // A UInt32 element needs 1 + 4 = 5 bytes, one more than the buffer holds, so nothing is written.
  EXPECT_EQ(writer.Put(AnonymousTag(), uint32_t{0x12345678}), CHIP_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(writer.GetLengthWritten(), 0u);
  TLVType outer;
  ASSERT_EQ(writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer), CHIP_NO_ERROR);
  // Structure members must be tagged.
  EXPECT_EQ(writer.PutNull(AnonymousTag()), CHIP_ERROR_INVALID_TLV_TAG);
  EXPECT_EQ(writer.Finalize(), CHIP_ERROR_TLV_CONTAINER_OPEN);
  ASSERT_EQ(writer.EndContainer(outer), CHIP_NO_ERROR);
  EXPECT_EQ(writer.Finalize(), CHIP_NO_ERROR);
  // With the structure closed, there is no open container left to end.
  EXPECT_EQ(writer.EndContainer(outer), CHIP_ERROR_INCORRECT_STATE);

  uint8_t buf2[8];
  writer.Init(buf2, sizeof(buf2));
  ASSERT_EQ(writer.StartContainer(AnonymousTag(), kTLVType_Array, outer), CHIP_NO_ERROR);
  // Array members must be anonymous; the 8-byte buffer has room, so the tag is what is refused.
  EXPECT_EQ(writer.PutNull(ContextTag(1)), CHIP_ERROR_INVALID_TLV_TAG);
}

TEST(TLVWriter, CopiesAWholeElementUnderANewTag) {
  // A structure whose members include a byte string; CopyElement takes it whole, end marker
  // included.
  const auto in = Hex("15 24 00 2a 30 01 02 ab cd 18");
  TLVReader reader;
  reader.Init(in.data(), in.size());
  ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
  uint8_t buf[16];
  TLVWriter writer;
  writer.Init(buf, sizeof(buf));
  ASSERT_EQ(writer.CopyElement(ContextTag(7), reader), CHIP_NO_ERROR);
  // Only the control byte's tag form and the new tag byte 07 differ from the input; the rest is
  // copied unchanged.
  EXPECT_EQ(ToHex(buf, writer.GetLengthWritten()), "350724002a300102abcd18");
}

TEST(TLVReader, DecodesValuesWithTheirTypesAndTags) {
  // A structure of context-tagged members 0 to 8 of various types, with a fully qualified member
  // before the last one, which is an array that is never entered.
  const auto in =
      Hex("15 2400 2a 2001 ef 2502 3412 2a03 33338f41 2c04 02 6869 3005 01 ff 2806 3407 "
          "c4f1ffedde01002a 3608 0401 0402 18 18");
  TLVReader reader;
  reader.Init(in.data(), in.size());
  ASSERT_EQ(reader.Next(kTLVType_Structure, AnonymousTag()), CHIP_NO_ERROR);
  TLVType outer;
  ASSERT_EQ(reader.EnterContainer(outer), CHIP_NO_ERROR);
  uint8_t u8;
  ASSERT_EQ(reader.Next(ContextTag(0)), CHIP_NO_ERROR);
  EXPECT_EQ(reader.Get(u8), CHIP_NO_ERROR);
  EXPECT_EQ(u8, 42);
  int8_t i8;
  ASSERT_EQ(reader.Next(ContextTag(1)), CHIP_NO_ERROR);
  EXPECT_EQ(reader.Get(i8), CHIP_NO_ERROR);
  EXPECT_EQ(i8, -17);
  // A negative value is a signed element, so an unsigned getter refuses its type.
  EXPECT_EQ(reader.Get(u8), CHIP_ERROR_WRONG_TLV_TYPE);
  uint16_t u16;
  ASSERT_EQ(reader.Next(ContextTag(2)), CHIP_NO_ERROR);
  EXPECT_EQ(reader.Get(u16), CHIP_NO_ERROR);
  EXPECT_EQ(u16, 0x1234);
  // 0x1234 has the right type but is above 255, so narrowing fails with a range error rather than
  // a type error.
  EXPECT_EQ(reader.Get(u8), CHIP_ERROR_INVALID_INTEGER_VALUE);
  float f;
  double d;
  ASSERT_EQ(reader.Next(ContextTag(3)), CHIP_NO_ERROR);
  EXPECT_EQ(reader.Get(f), CHIP_NO_ERROR);
  EXPECT_FLOAT_EQ(f, 17.9f);
  // A 32-bit float also reads as a double.
  EXPECT_EQ(reader.Get(d), CHIP_NO_ERROR);
  CharSpan text;
  ASSERT_EQ(reader.Next(ContextTag(4)), CHIP_NO_ERROR);
  EXPECT_EQ(reader.Get(text), CHIP_NO_ERROR);
  EXPECT_EQ(std::string(text.data(), text.size()), "hi");
  char small[2];
  // Two text bytes plus the terminator need three bytes.
  EXPECT_EQ(reader.GetString(small, sizeof(small)), CHIP_ERROR_BUFFER_TOO_SMALL);
  ByteSpan bytes;
  ASSERT_EQ(reader.Next(ContextTag(5)), CHIP_NO_ERROR);
  EXPECT_EQ(reader.Get(bytes), CHIP_NO_ERROR);
  EXPECT_EQ(bytes.size(), 1u);
  // A byte string is not text.
  EXPECT_EQ(reader.Get(text), CHIP_ERROR_WRONG_TLV_TYPE);
  bool b = true;
  ASSERT_EQ(reader.Next(ContextTag(6)), CHIP_NO_ERROR);
  EXPECT_EQ(reader.Get(b), CHIP_NO_ERROR);
  EXPECT_FALSE(b);
  ASSERT_EQ(reader.Next(ContextTag(7)), CHIP_NO_ERROR);
  EXPECT_EQ(reader.GetType(), kTLVType_Null);
  ASSERT_EQ(reader.Next(ProfileTag(0xFFF1, 0xDEED, 1)), CHIP_NO_ERROR);
  ASSERT_EQ(reader.Next(ContextTag(8)), CHIP_NO_ERROR);
  EXPECT_EQ(reader.GetType(), kTLVType_Array);  // not entered: skipped by the next Next
  EXPECT_EQ(reader.Next(), CHIP_END_OF_TLV);
  // The end marker stays current, so a second Next reports the end again.
  EXPECT_EQ(reader.Next(), CHIP_END_OF_TLV);
  // ExitContainer finds the end marker already read and only restores the outer type.
  ASSERT_EQ(reader.ExitContainer(outer), CHIP_NO_ERROR);
  EXPECT_EQ(reader.Next(), CHIP_END_OF_TLV);
  // Every byte was consumed, including the array that was skipped whole.
  EXPECT_EQ(reader.GetLengthRead(), in.size());
}

TEST(TLVReader, ExitContainerSkipsWhatWasNotRead) {
  // A list holding a uint8, a nested list that contains an array, and a byte string, followed by a
  // top-level uint8 of 7.
  const auto in = Hex("17 2401 01 17 16 0401 18 18 10 02 abcd 18 04 07");
  TLVReader reader;
  reader.Init(in.data(), in.size());
  ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
  TLVType outer;
  ASSERT_EQ(reader.EnterContainer(outer), CHIP_NO_ERROR);
  ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
  // After one member has been read, ExitContainer passes over the nested containers and the byte
  // string to reach the list's end.
  ASSERT_EQ(reader.ExitContainer(outer), CHIP_NO_ERROR);
  ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
  uint8_t value;
  EXPECT_EQ(reader.Get(value), CHIP_NO_ERROR);
  EXPECT_EQ(value, 7);
}

// Walks every element, entering containers, as a decoder of outside input would.
CHIP_ERROR WalkAll(const std::vector<uint8_t>& in,
                   uint32_t implicit_profile = kProfileIdNotSpecified) {
  TLVReader reader;
  reader.Init(in.data(), in.size());
  reader.ImplicitProfileId = implicit_profile;
  // Containers deeper than 64 are not entered; Next then skips each one whole using
  // SkipToEndOfContainer's depth counter.
  TLVType outer[64];
  size_t depth = 0;
  for (;;) {
    CHIP_ERROR err = reader.Next();
    if (err == CHIP_END_OF_TLV) {
      if (depth == 0) {
        return CHIP_NO_ERROR;
      }
      ReturnErrorOnFailure(reader.ExitContainer(outer[--depth]));
      continue;
    }
    ReturnErrorOnFailure(err);
    if (TLVTypeIsContainer(reader.GetType()) && depth < 64) {
      ReturnErrorOnFailure(reader.EnterContainer(outer[depth++]));
    }
  }
}

TEST(TLVReader, RefusesMalformedInput) {
  struct Case {
    const char* name;
    std::string hex;
    CHIP_ERROR expected;
  };
  // Each case is walked with WalkAll. Empty input ends at top level at once and so counts as
  // success, and the 8-byte length case checks that a huge length is compared with the bytes left
  // instead of being added to the read point.
  const Case cases[] = {
      {"empty", "", CHIP_NO_ERROR},
      {"reserved type", "19", CHIP_ERROR_INVALID_TLV_ELEMENT},
      {"reserved type in container", "15 3f 18", CHIP_ERROR_INVALID_TLV_ELEMENT},
      {"end of container at top", "18", CHIP_ERROR_INVALID_TLV_ELEMENT},
      {"tagged end of container", "17 38", CHIP_ERROR_INVALID_TLV_ELEMENT},
      {"integer cut short", "01 2a", CHIP_ERROR_TLV_UNDERRUN},
      {"tag cut short", "c4 f1 ff", CHIP_ERROR_TLV_UNDERRUN},
      {"string past the end", "0c 05 4865", CHIP_ERROR_TLV_UNDERRUN},
      {"8-byte length past the end", "13 ffffffffffffffff 00", CHIP_ERROR_TLV_UNDERRUN},
      {"4-byte length past the end", "12 ffffffff", CHIP_ERROR_TLV_UNDERRUN},
      {"container not closed", "15 24 00 2a", CHIP_ERROR_TLV_UNDERRUN},
      {"untagged structure member", "15 04 2a 18", CHIP_ERROR_INVALID_TLV_TAG},
      {"tagged array member", "16 24 00 2a 18", CHIP_ERROR_INVALID_TLV_TAG},
      {"implicit tag without profile", "84 0100 2a", CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG},
      {"string in skipped container past end", "17 17 0c 10 41 18 18", CHIP_ERROR_TLV_UNDERRUN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WalkAll(Hex(c.hex)), c.expected);
  }
  // Deep nesting of lists: walked without recursion, and an unclosed one fails cleanly.
  std::vector<uint8_t> deep(5000, 0x17);
  // 5000 list starts with no end markers run out of bytes inside a container.
  EXPECT_EQ(WalkAll(deep), CHIP_ERROR_TLV_UNDERRUN);
  deep.insert(deep.end(), 5000, 0x18);
  // Closing every list makes the input valid.
  EXPECT_EQ(WalkAll(deep), CHIP_NO_ERROR);
  // The same implicit tag is accepted once a profile is set.
  EXPECT_EQ(WalkAll(Hex("84 0100 2a"), 0x12345678), CHIP_NO_ERROR);
}

TEST(TLVReader, ChecksUtf8AndIntegerRanges) {
  struct Case {
    const char* hex;
    bool valid_utf8;
  };
  // Traced through IsValidUtf8: C3 28 lacks a continuation byte, ED A0 80 decodes to the surrogate
  // 0xD800, and C0 AF is an overlong 0x2F. F0 9F 98 80 decodes to 0x1F600, a valid four-byte
  // sequence, and FF is not a lead byte.
  const Case strings[] = {{"0c 02 c328", false},
                          {"0c 02 c3bc", true},
                          {"0c 03 eda080", false},
                          {"0c 02 c0af", false},
                          {"0c 04 f09f9880", true},
                          {"0c 01 ff", false}};
  for (const Case& c : strings) {
    SCOPED_TRACE(c.hex);
    const auto in = Hex(c.hex);
    TLVReader reader;
    reader.Init(in.data(), in.size());
    ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
    CharSpan text;
    EXPECT_EQ(reader.Get(text).IsSuccess(), c.valid_utf8);
  }
  // An Int64 maximum, a UInt64 maximum, and an Int8 whose byte 0x80 has the sign bit set.
  const auto in = Hex("03 ffffffffffffff7f 07 ffffffffffffffff 00 80");
  TLVReader reader;
  reader.Init(in.data(), in.size());
  int64_t i64;
  int32_t i32;
  uint64_t u64;
  int8_t i8;
  ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
  EXPECT_EQ(reader.Get(i64), CHIP_NO_ERROR);
  EXPECT_EQ(i64, INT64_MAX);
  // INT64_MAX is outside int32_t's range.
  EXPECT_EQ(reader.Get(i32), CHIP_ERROR_INVALID_INTEGER_VALUE);
  ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
  EXPECT_EQ(reader.Get(u64), CHIP_NO_ERROR);
  EXPECT_EQ(u64, UINT64_MAX);
  // An unsigned element is refused by the signed getter even though its width matches.
  EXPECT_EQ(reader.Get(i64), CHIP_ERROR_WRONG_TLV_TYPE);
  ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
  EXPECT_EQ(reader.Get(i8), CHIP_NO_ERROR);
  // Sign extension turns 0x80 into -128.
  EXPECT_EQ(i8, -128);
}

}  // namespace

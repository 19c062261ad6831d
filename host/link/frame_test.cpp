// The host library's frame code against the reference values of the link's check.
#include "vyxel/link/frame.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vyxel::link {
namespace {

// The span borrows the string's bytes and is valid only while the string lives.
std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(HostFrame, CheckValueMatchesReference) {
  EXPECT_EQ(crc16(bytes_of("123456789")), 0xEF6F);
  WireFrame wire = encode_frame(4, bytes_of("abc"));
  const uint8_t header[] = {0x04, 0x03, 0x00, 0x61, 0x62, 0x63};
  EXPECT_TRUE(std::equal(std::begin(header), std::end(header), wire.begin()));
  // The check is stored low byte first in the last two bytes of the 1024-byte frame, here 0x8461.
  EXPECT_EQ(wire[1022], 0x61);
  EXPECT_EQ(wire[1023], 0x84);
}

TEST(HostFrame, RoundTripsEveryPayloadSize) {
  // Covers empty, one byte, one below the maximum, and the maximum of 1019.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1018}, size_t{1019}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> payload(size);
    for (size_t i = 0; i < size; i++) {
      // The multiplication wraps modulo 256, giving a varied pattern so that any misplaced byte
      // shows up.
      payload[i] = static_cast<uint8_t>(i * 7);
    }
    DecodeResult result = decode_frame(encode_frame(9, payload));
    ASSERT_EQ(result.status, DecodeStatus::kOk);
    EXPECT_EQ(result.frame.channel, 9);
    EXPECT_EQ(result.frame.data, payload);
  }
  EXPECT_THROW(encode_frame(0, std::vector<uint8_t>(1020)), std::invalid_argument);
}

TEST(HostFrame, RefusesBrokenFrames) {
  WireFrame bad_check = encode_frame(1, bytes_of("hello"));
  // Flipping one bit of the stored check is enough to fail the comparison.
  bad_check[1022] ^= 1;
  EXPECT_EQ(decode_frame(bad_check).status, DecodeStatus::kBadCheck);

  // A payload byte beyond data_size carries no meaning: changing it keeps the frame valid.
  WireFrame padding = encode_frame(1, bytes_of("hello"));
  // Offset 8 is the first byte after the five-byte payload.
  padding[3 + 5] = 0xFF;
  EXPECT_EQ(decode_frame(padding).status, DecodeStatus::kOk);

  // data_size 1020 is invalid whatever the check says.
  WireFrame too_large = encode_frame(1, std::vector<uint8_t>(1019, 0x20));
  too_large[1] = 1020 & 0xFF;
  too_large[2] = 1020 >> 8;
  // The check is recomputed over the 1019 real payload bytes, so only the size is wrong.
  uint16_t check = crc16(std::span<const uint8_t>(too_large.data(), 3 + 1019));
  too_large[1022] = check & 0xFF;
  too_large[1023] = check >> 8;
  DecodeResult result = decode_frame(too_large);
  EXPECT_EQ(result.status, DecodeStatus::kSizeTooLarge);
  EXPECT_EQ(result.data_size, 1020);
}

TEST(HostFrame, SplitCountsFrames) {
  struct Case {
    size_t size;
    size_t frames;
  };
  // Each frame holds 1019 bytes: 2038 = 2 × 1019 fits in two frames, and 2039 needs three.
  constexpr Case kCases[] = {{0, 1}, {1019, 1}, {1020, 2}, {2038, 2}, {2039, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(frames_for(c.size), c.frames);
  }
}

}  // namespace
}  // namespace vyxel::link

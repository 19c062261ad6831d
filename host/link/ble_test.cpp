// The BLE service's channel-5 messages: frame layout against reference bytes, status, values.
#include "vyxel/link/ble.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vyxel::link::ble {
namespace {

TEST(BleFrame, LayoutMatchesReferenceBytes) {
  Frame f;
  f.source = Source::kService;
  f.type = FrameType::kResponse;
  f.command = 3;
  f.service_index = 0x0204;
  f.result = true;
  f.data = {0xAA, 0xBB};
  // The header is twelve bytes: bytes 0 and 1 are 2 for kService and kResponse, byte 2 is command
  // 3, the service index 0x0204 appears low byte first as 0x04, 0x02, result true is 1 at offset
  // 6, and the data length 2 sits at offset 8.
  const std::vector<uint8_t> expected = {2, 2, 3, 0, 0x04, 0x02, 1, 0, 2, 0, 0, 0, 0xAA, 0xBB};
  EXPECT_EQ(encode_frame(f), expected);
  // Decoding the same bytes must give back every field that was set.
  std::optional<Frame> back = decode_frame(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->source, Source::kService);
  EXPECT_EQ(back->type, FrameType::kResponse);
  EXPECT_EQ(back->command, 3);
  EXPECT_EQ(back->service_index, 0x0204);
  EXPECT_TRUE(back->result);
  EXPECT_EQ(back->data, f.data);
}

TEST(BleFrame, SizesAtTheirLimits) {
  Frame f;
  f.data.assign(500, 1);
  // 500 data bytes plus the twelve-byte header make 512, the largest frame encode_frame accepts;
  // one more data byte throws.
  EXPECT_EQ(encode_frame(f).size(), 512u);
  f.data.assign(501, 1);
  EXPECT_THROW(encode_frame(f), std::invalid_argument);
  // The header announces 3 data bytes at offset 8.
  std::vector<uint8_t> header = {1, 1, 4, 0, 0, 0, 1, 0, 3, 0, 0, 0, 9, 9};
  EXPECT_FALSE(decode_frame(header));  // 3 bytes announced, 2 there
  header.push_back(9);
  EXPECT_TRUE(decode_frame(header));
  // Eleven bytes cannot hold the twelve-byte header.
  EXPECT_FALSE(decode_frame(std::vector<uint8_t>(11, 0)));
}

TEST(BleStatus, DecodesStatePairingAndAddress) {
  std::vector<uint8_t> data(kStatusSize, 0);
  // Byte 0 carries the service state and byte 1 the pairing state, and the address text starts at
  // byte 2.
  data[0] = 4;
  data[1] = 2;
  const std::string address = "C0:11:22:33:44:55";
  std::copy(address.begin(), address.end(), data.begin() + 2);
  std::optional<Status> s = decode_status(data);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, ServiceState::kConnected);
  EXPECT_EQ(s->pairing, PairingState::kPaired);
  EXPECT_EQ(s->address, address);
  // Address bytes that are all zero give an empty address, not a failure.
  std::fill(data.begin() + 2, data.end(), 0);
  EXPECT_EQ(decode_status(data)->address, "");
  // A buffer one byte short of kStatusSize is refused.
  data.pop_back();
  EXPECT_FALSE(decode_status(data));
}

TEST(BleValues, EncodeAndDecodeEntries) {
  const std::vector<Value> values = {{0, {1}}, {2, {'a', 'b', 'c'}}};
  // The count byte 2 comes first, then each entry as index, length and bytes: 0, 1, {1} and 2, 3,
  // 'a', 'b', 'c'.
  const std::vector<uint8_t> expected = {2, 0, 1, 1, 2, 3, 'a', 'b', 'c'};
  EXPECT_EQ(encode_values(values), expected);
  std::optional<std::vector<Value>> back = decode_values(expected);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].index, 2);
  EXPECT_EQ((*back)[1].bytes, values[1].bytes);
  // An empty list still encodes its count byte.
  EXPECT_EQ(encode_values({}), std::vector<uint8_t>{0});
  EXPECT_FALSE(decode_values(std::vector<uint8_t>{1, 0, 5, 1}));  // 5 announced, 1 there
  EXPECT_FALSE(decode_values(std::vector<uint8_t>{}));
  // A length of 256 does not fit in the one length byte, so encoding throws.
  EXPECT_THROW(encode_values({{0, std::vector<uint8_t>(256)}}), std::invalid_argument);
}

TEST(BleNames, ServicesAndCharacteristicsByName) {
  EXPECT_EQ(parse_service("nordic-uart"), ServiceIndex::kNordicUart);
  // Service names must match exactly, so "uart" alone matches nothing.
  EXPECT_FALSE(parse_service("uart"));
  const Characteristic* tx = find_characteristic(ServiceIndex::kNordicUart, "tx");
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(tx->index, 1);
  EXPECT_EQ(tx->capacity, 237);
  // Lookups are per service, and the battery service has no "tx".
  EXPECT_EQ(find_characteristic(ServiceIndex::kBattery, "tx"), nullptr);
  EXPECT_EQ(std::string(find_characteristic(ServiceIndex::kDeviceEvents, uint8_t{0})->name),
            "flags");
  EXPECT_EQ(characteristics().size(), 10u);
}

}  // namespace
}  // namespace vyxel::link::ble

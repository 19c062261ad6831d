// The Wi-Fi service's channel-1 messages as the host library encodes and decodes them.
#include "vyxel/link/wifi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace {

using namespace vyxel::link::wifi;

TEST(WifiMessages, ConnectRequestLayout) {
  // Security mode 2 lands at byte 99, and byte 0 holds kConnect's value, also 2.
  const std::vector<uint8_t> r = encode_request(RequestType::kConnect, "Home", "secret-pass", 2);
  ASSERT_EQ(r.size(), 100u);
  EXPECT_EQ(r[0], 2);
  // Five bytes, so the zero after the SSID is checked too.
  EXPECT_EQ(std::memcmp(&r[1], "Home\0", 5), 0);
  EXPECT_EQ(std::memcmp(&r[35], "secret-pass\0", 12), 0);
  EXPECT_EQ(r[99], 2);
  // Fits exactly / one over.
  EXPECT_NO_THROW(encode_request(RequestType::kConnect, std::string(32, 's'), std::string(63, 'p')));
  EXPECT_THROW(encode_request(RequestType::kConnect, std::string(33, 's')), std::invalid_argument);
  EXPECT_THROW(encode_request(RequestType::kConnect, "s", std::string(64, 'p')),
               std::invalid_argument);
}

TEST(WifiMessages, DecodesScanAndLinkReport) {
  // 1016 bytes is the size decode_response accepts; 1015 is refused below.
  std::vector<uint8_t> scan(1016, 0);
  scan[0] = 1;
  std::memcpy(&scan[4], "First", 5);
  scan[4 + 34] = 5;
  scan[4 + 35] = 41;
  // Entry 27 starts at 4 + 36 × 27 = 976 and ends at 1012, where the count byte sits: the last of
  // 28 entries.
  std::memcpy(&scan[4 + 36 * 27], std::string(34, 'x').data(), 34);  // not terminated
  scan[1012] = 200;  // more than fit: taken as 28
  std::optional<Response> r = decode_response(scan);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->scan.size(), 28u);
  EXPECT_EQ(r->scan[0].ssid, "First");
  // Security byte 5 maps to kWpa3, the sixth name in the table.
  EXPECT_EQ(r->scan[0].security, SecurityMode::kWpa3);
  EXPECT_EQ(r->scan[0].rssi, 41);
  EXPECT_EQ(r->scan[27].ssid.size(), 34u);

  std::vector<uint8_t> report(1016, 0);
  report[0] = 4;
  report[4] = 1;
  const uint8_t bssid[6] = {2, 0x41, 0x50, 0, 0, 3};
  std::memcpy(&report[5], bssid, 6);
  const int32_t rssi = -41;
  // Copying the int32's bytes assumes a little-endian host, matching read_i32.
  std::memcpy(&report[12], &rssi, 4);
  report[16] = 11;
  r = decode_response(report);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->report.state, LinkState::kConnected);
  EXPECT_EQ(mac_to_string(r->report.bssid), "02:41:50:00:00:03");
  EXPECT_EQ(r->report.rssi, -41);
  EXPECT_EQ(r->report.channel, 11);

  EXPECT_FALSE(decode_response(std::vector<uint8_t>(1015, 0)));
  std::vector<uint8_t> unknown(1016, 0);
  // Type 5 lies past LinkReport.
  unknown[0] = 5;
  EXPECT_FALSE(decode_response(unknown));
}

TEST(WifiMessages, SecurityNamesRoundTrip) {
  for (uint8_t i = 0; i < 8; i++) {
    const auto mode = static_cast<SecurityMode>(i);
    EXPECT_EQ(parse_security_mode(to_string(mode)), mode);
  }
  EXPECT_FALSE(parse_security_mode("wpa4"));
}

}  // namespace

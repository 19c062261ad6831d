// The conversions between the host's Wi-Fi vocabulary and the SDK's.
#include <gtest/gtest.h>
#include <string.h>

#include "services/wifi/wifi_backend_util.h"

namespace {

// Table-driven checks of the conversions: each case pairs a raw input with its expected output,
// and SCOPED_TRACE tags any failing expectation with the input that was checked. The security test
// runs each mode through both directions and then checks the fallbacks. The SSID test checks the
// zero padding and the cut at 32 bytes.
TEST(WifiBackendUtil, DecodesStatus) {
  struct Case {
    sl_status_t status;
    WifiStatus expected;
  };
  // Raw SDK status codes paired with the host status expected for each; the last three are
  // expected to fall through to Error.
  constexpr Case kCases[] = {
      {0x00000, WifiStatusOk},
      {0x10002, WifiStatusScanNotPossible},
      {0x10003, WifiStatusAccessPointNotFound},
      {0x10008, WifiStatusAuthenticationFailed},
      {0x10028, WifiStatusAuthenticationFailed},
      {0x00005, WifiStatusError},
      {0x00007, WifiStatusError},
      {0x10004, WifiStatusError},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(wifi_decode_sl_status(c.status), c.expected);
  }
}

TEST(WifiBackendUtil, SecurityModesRoundTripAndUnsupportedIsOpen) {
  struct Case {
    WifiSecurityMode mode;
    sl_wifi_security_t security;
  };
  constexpr Case kCases[] = {
      {WifiSecurityModeOpen, SL_WIFI_OPEN},
      {WifiSecurityModeWpa, SL_WIFI_WPA},
      {WifiSecurityModeWpa2, SL_WIFI_WPA2},
      {WifiSecurityModeWep, SL_WIFI_WEP},
      {WifiSecurityModeWpaWpa2Mixed, SL_WIFI_WPA_WPA2_MIXED},
      {WifiSecurityModeWpa3, SL_WIFI_WPA3},
      {WifiSecurityModeWpa3Transition, SL_WIFI_WPA3_TRANSITION},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(wifi_encode_security_mode(c.mode), c.security);
    EXPECT_EQ(wifi_decode_security_mode(c.security), c.mode);
  }
  // This is the one encoding that is not a round trip: Unsupported goes out as open.
  EXPECT_EQ(wifi_encode_security_mode(WifiSecurityModeUnsupported), SL_WIFI_OPEN);
  // The enterprise modes and an out-of-range raw value all decode as Unsupported, so none of them
  // can round-trip.
  for (sl_wifi_security_t enterprise : {SL_WIFI_WPA_ENTERPRISE,
                                        SL_WIFI_WPA2_ENTERPRISE,
                                        SL_WIFI_WPA3_ENTERPRISE,
                                        SL_WIFI_WPA3_TRANSITION_ENTERPRISE,
                                        static_cast<sl_wifi_security_t>(11)}) {
    EXPECT_EQ(wifi_decode_security_mode(enterprise), WifiSecurityModeUnsupported);
  }
}

// Covers a short name, a name of exactly 32 bytes, and one that is too long.
TEST(WifiBackendUtil, SsidIsCutTo32Bytes) {
  sl_wifi_ssid_t ssid;
  wifi_encode_ssid(&ssid, "Home");
  EXPECT_EQ(ssid.length, 4);
  // Six bytes are compared so that the two bytes after the name show the zero fill.
  EXPECT_EQ(memcmp(ssid.value, "Home\0\0", 6), 0);
  const char* longest = "0123456789abcdef0123456789ABCDEF";  // 32
  wifi_encode_ssid(&ssid, longest);
  EXPECT_EQ(ssid.length, 32);
  // This name is three bytes too long: the length stays 32 and the first 32 bytes match `longest`,
  // so the tail is dropped.
  wifi_encode_ssid(&ssid, "0123456789abcdef0123456789ABCDEFxyz");
  EXPECT_EQ(ssid.length, 32);
  EXPECT_EQ(memcmp(ssid.value, longest, 32), 0);
}

}  // namespace

// Conversions between the host's Wi-Fi vocabulary and the SDK's.
#include "services/wifi/wifi_backend_util.h"

#include <string.h>

#include "qoro/core/check.h"

// Translates between the host's Wi-Fi enums and the SDK's. Status codes decode into the host's
// smaller status set, security modes convert both ways, and an SSID string is packed into the
// SDK's length-plus-bytes form. Each function is a plain switch or copy with no shared state.
extern "C" WifiStatus wifi_decode_sl_status(sl_status_t status) {
  switch (status) {
    case SL_STATUS_OK:
      return WifiStatusOk;
    case SL_STATUS_SI91X_SCAN_NOT_POSSIBLE:
      return WifiStatusScanNotPossible;
    case SL_STATUS_SI91X_NO_AP_FOUND:
      return WifiStatusAccessPointNotFound;
    case SL_STATUS_SI91X_AUTHENTICATION_FAILED:
    // Both of these SDK failures reach the host as the same authentication failure, so the host
    // cannot tell them apart.
    case SL_STATUS_SI91X_HANDSHAKE_FAILED:
      return WifiStatusAuthenticationFailed;
    default:
      return WifiStatusError;
  }
}

extern "C" sl_wifi_security_t wifi_encode_security_mode(WifiSecurityMode mode) {
  switch (mode) {
    case WifiSecurityModeOpen:
      return SL_WIFI_OPEN;
    case WifiSecurityModeWpa:
      return SL_WIFI_WPA;
    case WifiSecurityModeWpa2:
      return SL_WIFI_WPA2;
    case WifiSecurityModeWep:
      return SL_WIFI_WEP;
    case WifiSecurityModeWpaWpa2Mixed:
      return SL_WIFI_WPA_WPA2_MIXED;
    case WifiSecurityModeWpa3:
      return SL_WIFI_WPA3;
    case WifiSecurityModeWpa3Transition:
      return SL_WIFI_WPA3_TRANSITION;
    // WifiSecurityModeUnsupported and any unlisted value land here, so encoding them asks for an
    // open network.
    default:
      return SL_WIFI_OPEN;
  }
}

extern "C" WifiSecurityMode wifi_decode_security_mode(sl_wifi_security_t security) {
  switch (security) {
    case SL_WIFI_OPEN:
      return WifiSecurityModeOpen;
    case SL_WIFI_WPA:
      return WifiSecurityModeWpa;
    case SL_WIFI_WPA2:
      return WifiSecurityModeWpa2;
    case SL_WIFI_WEP:
      return WifiSecurityModeWep;
    case SL_WIFI_WPA_WPA2_MIXED:
      return WifiSecurityModeWpaWpa2Mixed;
    case SL_WIFI_WPA3:
      return WifiSecurityModeWpa3;
    case SL_WIFI_WPA3_TRANSITION:
      return WifiSecurityModeWpa3Transition;
    // Every SDK mode not listed, the enterprise ones included, decodes as Unsupported; encoding
    // that again gives open, so these modes do not round-trip.
    default:
      return WifiSecurityModeUnsupported;
  }
}

extern "C" void wifi_encode_ssid(sl_wifi_ssid_t* out, const char* ssid) {
  qoro_check(out != nullptr && ssid != nullptr);
  // Zero-filling first leaves every byte past the copied length at zero, whatever `out` held
  // before.
  memset(out, 0, sizeof(*out));
  // strnlen stops at the buffer size: a 35-character SSID gives 32, and no terminator is stored
  // when the name fills the buffer.
  const size_t length = strnlen(ssid, sizeof(out->value));
  memcpy(out->value, ssid, length);
  // The cast cannot truncate, because the length is bounded by the 32-byte buffer.
  out->length = static_cast<uint8_t>(length);
}

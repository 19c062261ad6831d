/// Conversions between the host's Wi-Fi vocabulary and the network processor SDK's. Pure
/// functions, callable from any thread.
#pragma once

#include "services/wifi/wifi_backend.h"
#include "sl_status.h"
#include "sl_wifi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The host's status for an SDK status: Ok, ScanNotPossible, AccessPointNotFound,
/// AuthenticationFailed, or Error for anything else.
WifiStatus wifi_decode_sl_status(sl_status_t status);

/// The SDK's security for a host security mode (Unsupported and unknown values: open).
sl_wifi_security_t wifi_encode_security_mode(WifiSecurityMode mode);

/// The host's security mode for an SDK security (enterprise modes and unknown values:
/// Unsupported).
WifiSecurityMode wifi_decode_security_mode(sl_wifi_security_t security);

/// Copies at most 32 bytes of the NUL-terminated `ssid` into `out` (zero-filled) and sets its
/// length. Misuse (crash): null arguments.
void wifi_encode_ssid(sl_wifi_ssid_t* out, const char* ssid);

#ifdef __cplusplus
}
#endif

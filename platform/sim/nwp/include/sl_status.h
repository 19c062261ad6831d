/// Status codes of the network processor's SDK. Every SDK operation returns a 32-bit status:
/// 0 is success, anything else is a failure that callers log in hexadecimal.
#pragma once

#include <stdint.h>

typedef uint32_t sl_status_t;

#define SL_STATUS_OK ((sl_status_t)0x0000)
#define SL_STATUS_FAIL ((sl_status_t)0x0001)
#define SL_STATUS_INVALID_STATE ((sl_status_t)0x0002)
#define SL_STATUS_NOT_READY ((sl_status_t)0x0003)
#define SL_STATUS_BUSY ((sl_status_t)0x0004)
#define SL_STATUS_IN_PROGRESS ((sl_status_t)0x0005)
/// The network processor did not answer a command in time.
#define SL_STATUS_TIMEOUT ((sl_status_t)0x0007)
#define SL_STATUS_NOT_SUPPORTED ((sl_status_t)0x000F)
/// The network processor has not been booted (sl_net_init / sl_wifi_init).
#define SL_STATUS_NOT_INITIALIZED ((sl_status_t)0x0011)
#define SL_STATUS_ALREADY_INITIALIZED ((sl_status_t)0x0012)
#define SL_STATUS_INVALID_PARAMETER ((sl_status_t)0x0021)
#define SL_STATUS_NULL_POINTER ((sl_status_t)0x0022)

// Failures the Wi-Fi part of the network processor reports.
/// A scan cannot start now (another scan runs).
#define SL_STATUS_SI91X_SCAN_NOT_POSSIBLE ((sl_status_t)0x10002)
/// No access point with the requested name (and a usable security) answers.
#define SL_STATUS_SI91X_NO_AP_FOUND ((sl_status_t)0x10003)
/// The access point refused the authentication (security mode, WEP key).
#define SL_STATUS_SI91X_AUTHENTICATION_FAILED ((sl_status_t)0x10008)
/// The key exchange with the access point failed (wrong passphrase).
#define SL_STATUS_SI91X_HANDSHAKE_FAILED ((sl_status_t)0x10028)

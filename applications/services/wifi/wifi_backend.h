/// The Wi-Fi service: makes the co-processor a Wi-Fi station for the host controller. The host
/// sends requests (initialise, scan, connect, disconnect) on intercom channel 1 and gets one
/// response per request, plus unsolicited link reports on the same channel; the station's
/// Ethernet frames travel on channel 2 (wifi_backend_net.h).
///
/// Ownership: the service thread "WifiSrv" (entry `wifi_srv`) creates the one instance and
/// publishes its link-state hub as record "wifi". Subscribers of the hub receive a
/// `const WifiBackendState*` on "WifiSrv", once per real change of the state.
///
/// The wire structures below are packed and little-endian, exactly as they travel.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Name of the record that publishes the link-state hub (a QoroPubSub*).
#define WIFI_RECORD "wifi"

typedef enum : uint8_t {
  WifiBackendStateDisconnected = 0,
  WifiBackendStateConnected = 1,
  WifiBackendStateReconnecting = 2,
  WifiBackendStateMax = 3,
} WifiBackendState;

typedef enum : uint8_t {
  WifiRequestTypeInit = 0,
  WifiRequestTypeScan = 1,
  WifiRequestTypeConnect = 2,
  WifiRequestTypeDisconnect = 3,
  WifiRequestTypeBackendInfo = 4,  ///< only in responses: the unsolicited link report
  WifiRequestTypeMax = 5,
} WifiRequestType;

typedef enum : uint8_t {
  WifiStatusOk = 0,
  WifiStatusError = 1,
  WifiStatusTimeout = 2,
  WifiStatusAlreadyConnected = 3,
  WifiStatusAlreadyDisconnected = 4,
  WifiStatusScanNotPossible = 5,
  WifiStatusAccessPointNotFound = 6,
  WifiStatusAuthenticationFailed = 7,
  WifiStatusMax = 8,
} WifiStatus;

typedef enum : uint8_t {
  WifiSecurityModeOpen = 0,
  WifiSecurityModeWpa = 1,
  WifiSecurityModeWpa2 = 2,
  WifiSecurityModeWep = 3,
  WifiSecurityModeWpaWpa2Mixed = 4,
  WifiSecurityModeWpa3 = 5,
  WifiSecurityModeWpa3Transition = 6,
  WifiSecurityModeUnsupported = 7,
  WifiSecurityModeMax = 8,
} WifiSecurityMode;

#define WIFI_SSID_SIZE 34U
#define WIFI_PASSPHRASE_SIZE 64U
#define WIFI_SCAN_RESULTS_MAX 28U

typedef struct __attribute__((packed)) {
  char ssid[WIFI_SSID_SIZE];              ///< NUL-terminated; at most 32 characters are used
  char passphrase[WIFI_PASSPHRASE_SIZE];  ///< NUL-terminated; ignored for Open
  uint8_t security_mode;                  ///< WifiSecurityMode
} WifiCredentials;

typedef struct __attribute__((packed)) {
  WifiCredentials credentials;
} WifiConnectRequest;

/// Channel 1, host to co-processor: exactly 100 bytes.
typedef struct __attribute__((packed)) {
  uint8_t type;  ///< WifiRequestType, 0 to 3
  union __attribute__((packed)) {
    WifiConnectRequest connect_request;
    uint8_t raw[99];
  };
} WifiRequest;

typedef struct __attribute__((packed)) {
  char ssid[WIFI_SSID_SIZE];
  uint8_t security_mode;  ///< WifiSecurityMode
  uint8_t rssi;           ///< the network processor's signal magnitude (45: -45 dBm)
} WifiScanResult;

typedef struct __attribute__((packed)) {
  WifiScanResult data[WIFI_SCAN_RESULTS_MAX];
  uint8_t count;  ///< valid entries of `data`
} WifiScanResults;

/// The link report: only `state` is filled unless the state is Connected.
typedef struct __attribute__((packed)) {
  uint8_t state;  ///< WifiBackendState
  uint8_t bssid[6];
  uint8_t reserved;
  int32_t rssi;  ///< dBm
  uint16_t channel;
} WifiBackendInfo;

/// Channel 1, co-processor to host: exactly 1016 bytes, unnamed bytes zero.
typedef struct __attribute__((packed)) {
  uint8_t type;    ///< the request type answered, or WifiRequestTypeBackendInfo
  uint8_t status;  ///< WifiStatus
  uint8_t reserved[2];
  union __attribute__((packed)) {
    uint8_t hw_address[6];  ///< Init: the station's MAC address
    WifiScanResults scan_results;
    WifiBackendInfo backend_info;
    uint8_t raw[1012];
  };
} WifiResponse;

#ifdef __cplusplus
static_assert(sizeof(WifiCredentials) == 99, "credentials are 99 bytes");
static_assert(sizeof(WifiRequest) == 100, "a request is 100 bytes");
static_assert(sizeof(WifiScanResult) == 36, "a scan result is 36 bytes");
static_assert(sizeof(WifiResponse) == 1016, "a response is 1016 bytes");
static_assert(offsetof(WifiResponse, scan_results.count) == 1012, "count at 1012");
static_assert(offsetof(WifiResponse, backend_info.rssi) == 12, "rssi at 12");
static_assert(offsetof(WifiResponse, backend_info.channel) == 16, "channel at 16");
#endif

/// Service entry (service table): builds the service and runs its event loop for ever.
int32_t wifi_srv(void* context);

#ifdef __cplusplus
}
#endif

/// Types and constants of the network processor's Wi-Fi API that several Wi-Fi headers share.
#pragma once

#include <stdint.h>

#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/// A 48-bit MAC address, first transmitted octet first.
typedef struct {
  uint8_t octet[6];
} sl_mac_address_t;

/// The Wi-Fi interfaces of the network processor (bit flags).
typedef enum {
  SL_WIFI_CLIENT_INTERFACE = (1 << 0),
  SL_WIFI_AP_INTERFACE = (1 << 1),
  SL_WIFI_2_4GHZ_INTERFACE = (1 << 2),
  SL_WIFI_5GHZ_INTERFACE = (1 << 3),
  SL_WIFI_CLIENT_2_4GHZ_INTERFACE = SL_WIFI_CLIENT_INTERFACE | SL_WIFI_2_4GHZ_INTERFACE,
  SL_WIFI_AP_2_4GHZ_INTERFACE = SL_WIFI_AP_INTERFACE | SL_WIFI_2_4GHZ_INTERFACE,
} sl_wifi_interface_t;

/// The version of the firmware running on the network processor.
typedef struct {
  uint8_t chip_id;
  uint8_t rom_id;
  uint8_t major;
  uint8_t minor;
  uint8_t security_version;
  uint8_t patch_num;
  uint8_t customer_id;
  uint16_t build_num;
} sl_wifi_firmware_version_t;

/// Events the network processor reports: the event group in bits 16 and up, the event within
/// its group below; bit 31 marks a failure report (the data then starts with its 32-bit status).
typedef uint64_t sl_wifi_event_t;

#define SL_WIFI_EVENT_FAIL_INDICATION ((sl_wifi_event_t)1 << 31)

/// The groups of events a callback is registered for (sl_wifi_set_callback).
typedef enum {
  SL_WIFI_SCAN_RESULT_EVENTS = 0,
  SL_WIFI_JOIN_EVENTS = 1,
  SL_WIFI_STATS_RESPONSE_EVENTS = 5,
  SL_WIFI_EVENT_GROUP_COUNT = 6,
} sl_wifi_event_group_t;

/// A scan has ended; the results wait in the network processor (sl_wifi_get_stored_scan_results).
#define SL_WIFI_SCAN_RESULT_EVENT ((sl_wifi_event_t)0x00000)
/// The station's module state changed; data: sl_wifi_module_state_stats_response_t.
#define SL_WIFI_STATS_MODULE_STATE_EVENT ((sl_wifi_event_t)0x50004)

/// Security of a network (a station's profile, an access point in a scan result).
typedef enum {
  SL_WIFI_OPEN = 0,
  SL_WIFI_WPA = 1,
  SL_WIFI_WPA2 = 2,
  SL_WIFI_WEP = 3,
  SL_WIFI_WPA_ENTERPRISE = 4,
  SL_WIFI_WPA2_ENTERPRISE = 5,
  SL_WIFI_WPA_WPA2_MIXED = 6,
  SL_WIFI_WPA3 = 7,
  SL_WIFI_WPA3_TRANSITION = 8,
  SL_WIFI_WPA3_ENTERPRISE = 9,
  SL_WIFI_WPA3_TRANSITION_ENTERPRISE = 10,
  SL_WIFI_SECURITY_UNKNOWN = 0xFFFF,
} sl_wifi_security_t;

/// A network name: `length` bytes of `value` count.
typedef struct {
  uint8_t value[32];
  uint8_t length;
} sl_wifi_ssid_t;

/// Identifies a credential stored with sl_net_set_credential.
typedef uint32_t sl_wifi_credential_id_t;

/// Receives the network processor's asynchronous events; runs on the SDK's event thread.
typedef sl_status_t (*sl_wifi_event_handler_t)(
    sl_wifi_event_t event, sl_status_t status, void* data, uint32_t data_length, void* context);

/// A callback of one event group (sl_wifi_set_callback); runs on the SDK's event thread. Its
/// result tells the SDK whether the event was a failure report it handled (1) or not (0).
typedef sl_status_t (*sl_wifi_callback_function_t)(sl_wifi_event_t event,
                                                    void* data,
                                                    uint32_t data_length,
                                                    void* optional_arg);

#ifdef __cplusplus
}
#endif

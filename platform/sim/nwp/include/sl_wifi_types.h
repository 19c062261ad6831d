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

/// Events the network processor reports to the handler given at boot.
typedef uint32_t sl_wifi_event_t;

/// Receives the network processor's asynchronous events; runs on the SDK's event thread.
typedef sl_status_t (*sl_wifi_event_handler_t)(
    sl_wifi_event_t event, sl_status_t status, void* data, uint32_t data_length, void* context);

#ifdef __cplusplus
}
#endif

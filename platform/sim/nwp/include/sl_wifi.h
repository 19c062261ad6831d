/// The network processor's Wi-Fi API: boot and shut-down of the network processor, and the
/// queries of its identity. Calls block the calling thread until the network processor answers
/// (or a time-out); none is for interrupt context. Every call returns SL_STATUS_OK or a failure
/// status; a call before the network processor is booted returns SL_STATUS_NOT_INITIALIZED.
#pragma once

#include "sl_status.h"
#include "sl_wifi_device.h"
#include "sl_wifi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Boots the network processor with `configuration` (copied); `device_context` is reserved and may
/// be null; `event_handler` (may be null) receives asynchronous events. Returns
/// SL_STATUS_NULL_POINTER without a configuration, SL_STATUS_INVALID_PARAMETER or
/// SL_STATUS_NOT_SUPPORTED for a configuration the chip cannot run, SL_STATUS_ALREADY_INITIALIZED
/// when it is booted already.
sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration,
                         void* device_context,
                         sl_wifi_event_handler_t event_handler);
/// Shuts the network processor down. Returns SL_STATUS_NOT_INITIALIZED when it is not booted.
sl_status_t sl_wifi_deinit(void);

/// Stores the running network processor firmware's version in `version`.
/// Returns SL_STATUS_NULL_POINTER for a null `version`.
sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version);

/// Stores the MAC address of `interface` in `mac`. Returns SL_STATUS_NULL_POINTER for a null
/// `mac`, SL_STATUS_NOT_SUPPORTED for an interface the booted configuration does not run.
sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac);

// ---- The station: configuration, scan, association, link queries and raw frames. ----

/// How the station keeps its association (sl_wifi_set_advanced_client_configuration).
typedef struct {
  uint32_t max_retry_attempts;   ///< rejoin attempts after a loss; 0xFFFFFFFF: without end
  uint32_t scan_interval;        ///< seconds between rejoin attempts
  uint32_t beacon_missed_count;  ///< missed beacons (102.4 ms apart) that mean the link is lost
  uint32_t first_time_retry_enable;
} sl_wifi_advanced_client_configuration_t;

typedef enum {
  SL_WIFI_SCAN_TYPE_ACTIVE = 0x0,
  SL_WIFI_SCAN_TYPE_PASSIVE = 0x1,
  SL_WIFI_SCAN_TYPE_EXTENDED = 0x2,
} sl_wifi_scan_type_t;

typedef struct {
  sl_wifi_scan_type_t type;
  uint32_t flags;
  uint32_t periodic_scan_interval;
  uint16_t channel_bitmap_2g4;
  uint32_t channel_bitmap_5g[8];
  uint8_t lp_mode;
} sl_wifi_scan_configuration_t;

/// The SDK's default scan: every channel of both bands, once.
extern const sl_wifi_scan_configuration_t default_wifi_scan_configuration;

/// One network as an extended scan stores it (44 bytes).
typedef struct __attribute__((packed)) {
  uint8_t rf_channel;
  uint8_t security_mode;  ///< sl_wifi_security_t
  uint8_t rssi;           ///< signal strength as a magnitude: 45 means -45 dBm
  uint8_t network_type;   ///< 1: infrastructure
  uint8_t ssid[34];       ///< NUL-terminated
  uint8_t bssid[6];
} sl_wifi_extended_scan_result_t;

/// Arguments of sl_wifi_get_stored_scan_results: room for `array_length` results; the number
/// stored is written to `*result_count`. The filters (0/null: none) select by channel, security,
/// minimum signal magnitude and name.
typedef struct {
  sl_wifi_extended_scan_result_t* scan_results;
  uint16_t array_length;
  uint16_t* result_count;
  uint8_t channel_filter;
  uint8_t security_mode_filter;
  uint8_t rssi_filter;
  char* network_name_filter;
} sl_wifi_extended_scan_result_parameters_t;

/// What the station joins: a network name, its security and the stored credential to use.
typedef struct {
  sl_wifi_ssid_t ssid;
  uint16_t channel;
  uint8_t bssid[6];
  sl_wifi_security_t security;
  uint32_t client_options;
  sl_wifi_credential_id_t credential_id;
} sl_wifi_client_configuration_t;

/// The station's link (sl_wifi_get_wireless_info).
typedef struct {
  uint16_t wlan_state;  ///< 1 while associated
  uint16_t channel_number;
  uint8_t ssid[34];
  uint8_t mac_address[6];
  uint8_t sec_type;
  uint8_t bssid[6];
} sl_si91x_rsp_wireless_info_t;

/// A module-state report (event SL_WIFI_STATS_MODULE_STATE_EVENT). The class is the upper four
/// bits of `state_code`: 0x80 associated, 0x90 not associated (then `reason_code` says why).
typedef struct {
  uint32_t timestamp;
  uint8_t state_code;
  uint8_t reason_code;
  uint8_t channel;
  uint8_t rssi;
  uint8_t bssid[6];
} sl_wifi_module_state_stats_response_t;

/// Sets how the station keeps its association. Returns SL_STATUS_NULL_POINTER without a
/// configuration.
sl_status_t sl_wifi_set_advanced_client_configuration(
    sl_wifi_interface_t interface, const sl_wifi_advanced_client_configuration_t* configuration);

/// Registers `function` (null: none) with `optional_arg` for the events of `group`.
sl_status_t sl_wifi_set_callback(sl_wifi_event_group_t group,
                                 sl_wifi_callback_function_t function,
                                 void* optional_arg);

/// Starts a scan (`optional_ssid` may be null: every network). Returns SL_STATUS_IN_PROGRESS:
/// the scan-result callback reports its end; SL_STATUS_SI91X_SCAN_NOT_POSSIBLE while another
/// scan runs.
sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface,
                               const sl_wifi_ssid_t* optional_ssid,
                               const sl_wifi_scan_configuration_t* configuration);

/// Copies the results of the last finished scan, strongest first, into `parameters`.
sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t interface,
                                            sl_wifi_extended_scan_result_parameters_t* parameters);

/// Forgets the stored scan results.
void sli_wifi_flush_scan_results_database(void);

/// Joins the network of `configuration`, waiting at most `timeout_ms`. Returns
/// SL_STATUS_SI91X_NO_AP_FOUND, SL_STATUS_SI91X_AUTHENTICATION_FAILED or
/// SL_STATUS_SI91X_HANDSHAKE_FAILED when the join fails; a module-state report follows either way.
sl_status_t sl_wifi_connect(sl_wifi_interface_t interface,
                            const sl_wifi_client_configuration_t* configuration,
                            uint32_t timeout_ms);

/// Leaves the network. Returns SL_STATUS_NOT_READY when not associated (nor rejoining).
sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface);

/// Stores the station's link in `info`. Returns SL_STATUS_NOT_READY when not associated.
sl_status_t sl_wifi_get_wireless_info(sl_si91x_rsp_wireless_info_t* info);

/// Stores the signal strength of the access point in dBm in `rssi`. Returns
/// SL_STATUS_NOT_READY when not associated.
sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t interface, int32_t* rssi);

/// Sends one Ethernet II frame (no frame check sequence, at most 1514 bytes) through the access
/// point. Returns SL_STATUS_NOT_READY when not associated, SL_STATUS_INVALID_PARAMETER for a
/// frame shorter than its header or longer than 1514 bytes.
sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface,
                                        const void* data,
                                        uint16_t data_length);

/// The SDK's own handler of boot-time events (it handles none the firmware needs).
sl_status_t sl_wifi_default_event_handler(
    sl_wifi_event_t event, sl_status_t status, void* data, uint32_t data_length, void* context);

/// Sets the radio's regulatory region for `operation_mode` in `band` (the region's channels and
/// powers apply from then on). SL_STATUS_INVALID_PARAMETER for a region or band the chip does not
/// know.
sl_status_t sl_si91x_set_device_region(sl_si91x_operation_mode_t operation_mode,
                                       sl_si91x_band_mode_t band,
                                       sl_si91x_region_code_t region_code);

/// Turns the Wi-Fi radio off (Bluetooth LE keeps its own): the station leaves its network and
/// can scan and connect no more until the next boot.
sl_status_t sl_si91x_disable_radio(void);

#ifdef __cplusplus
}
#endif

/// The boot configuration of the network processor: which firmware image it loads, its radio
/// band and region, its operating and coexistence modes, its feature bitmaps and the split of its
/// packet buffers. Given to sl_net_init / sl_wifi_init; the SDK copies it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Boot options: load the network processor firmware from flash.
#define LOAD_NWP_FW 0x31
/// Load the default network processor firmware, host wake-up active low.
#define LOAD_DEFAULT_NWP_FW_ACTIVE_LOW 0x71

typedef enum {
  SL_SI91X_WIFI_BAND_2_4GHZ = 0,
  SL_SI91X_WIFI_BAND_5GHZ = 1,
  SL_SI91X_WIFI_DUAL_BAND = 2,
} sl_si91x_band_mode_t;

typedef enum {
  DEFAULT_REGION = 0,
  US = 1,
  EU = 2,
  JP = 3,
  WORLD_DOMAIN = 4,
  KR = 5,
  SG = 6,
  CN = 7,
} sl_si91x_region_code_t;

typedef enum {
  SL_SI91X_CLIENT_MODE = 0,
  SL_SI91X_ENTERPRISE_CLIENT_MODE = 2,
  SL_SI91X_ACCESS_POINT_MODE = 6,
  SL_SI91X_TRANSCEIVER_MODE = 7,
  SL_SI91X_TRANSMIT_TEST_MODE = 8,
  SL_SI91X_CONCURRENT_MODE = 9,
} sl_si91x_operation_mode_t;

typedef enum {
  SL_SI91X_WLAN_ONLY_MODE = 0,
  SL_SI91X_WLAN_MODE = 1,
  SL_SI91X_BLUETOOTH_MODE = 4,
  SL_SI91X_WLAN_BLUETOOTH_MODE = 5,
  SL_SI91X_BLE_MODE = 12,
  SL_SI91X_WLAN_BLE_MODE = 13,
} sl_si91x_coex_mode_t;

/// The feature bitmaps the network processor boots with.
typedef struct {
  sl_si91x_operation_mode_t oper_mode;
  sl_si91x_coex_mode_t coex_mode;
  uint32_t feature_bit_map;
  uint32_t tcp_ip_feature_bit_map;
  uint32_t custom_feature_bit_map;
  uint32_t ext_custom_feature_bit_map;
  uint32_t bt_feature_bit_map;
  uint32_t ext_tcp_ip_feature_bit_map;
  uint32_t ble_feature_bit_map;
  uint32_t ble_ext_feature_bit_map;
  uint32_t config_feature_bit_map;
} sl_si91x_boot_configuration_t;

/// How the network processor splits its packet buffers between transmit, receive and global use.
typedef struct {
  uint8_t tx_ratio_in_buffer_pool;
  uint8_t rx_ratio_in_buffer_pool;
  uint8_t global_ratio_in_buffer_pool;
} sl_si91x_dynamic_pool;

typedef struct {
  uint8_t boot_option;
  sl_si91x_band_mode_t band;
  sl_si91x_region_code_t region_code;
  sl_si91x_boot_configuration_t boot_config;
  sl_si91x_dynamic_pool ta_pool;
} sl_wifi_device_configuration_t;

#ifdef __cplusplus
}
#endif

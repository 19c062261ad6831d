/// The names the Wi-Fi radio test tools take for transmit rates and modes, and the frequency of a
/// channel. Shared by wifi_rf_test and wifi_calibration.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  const char* name;
  uint32_t value;
} WifiRfName;

/// The rate names of both tools ("1", "5.5", "54", "MCS0" ... "MCS7", "MCS7_SG"), then the extra
/// names only wifi_rf_test takes ("802.11b_1", "802.11g", ...).
extern const WifiRfName WIFI_RF_RATES[];
extern const size_t WIFI_RF_RATES_COUNT;
/// How many of WIFI_RF_RATES wifi_calibration takes (the first ones).
extern const size_t WIFI_RF_RATES_COMMON_COUNT;

/// The transmit modes of wifi_rf_test: "burst", "continuous", "cw", "cw_low", "cw_high".
extern const WifiRfName WIFI_RF_MODES[];
extern const size_t WIFI_RF_MODES_COUNT;

/// Looks `name` up among the first `count` entries of `names`; false when it is not there.
bool wifi_rf_name_find(const WifiRfName* names, size_t count, const char* name, uint32_t* value);
/// Prints the first `count` names, separated by ", ", and a line end.
void wifi_rf_names_print(const WifiRfName* names, size_t count);

/// The centre frequency of a 2.4 GHz channel (1 to 14) in MHz.
uint32_t wifi_rf_channel_mhz(uint16_t channel);

#ifdef __cplusplus
}
#endif

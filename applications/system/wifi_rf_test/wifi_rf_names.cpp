// Rate and mode names of the Wi-Fi radio test tools.
#include "system/wifi_rf_test/wifi_rf_names.h"

#include <stdio.h>
#include <string.h>

#include "sl_si91x_rf_test.h"

// The first 21 entries are shared with wifi_calibration; the entries after them are extra names
// that map to values already listed. MCS1 to MCS6 are taken as MCS0 plus their index.
const WifiRfName WIFI_RF_RATES[] = {
    {"1", SL_WIFI_RATE_11B_1},
    {"2", SL_WIFI_RATE_11B_2},
    {"5.5", SL_WIFI_RATE_11B_5_5},
    {"11", SL_WIFI_RATE_11B_11},
    {"6", SL_WIFI_RATE_11G_6},
    {"9", SL_WIFI_RATE_11G_9},
    {"12", SL_WIFI_RATE_11G_12},
    {"18", SL_WIFI_RATE_11G_18},
    {"24", SL_WIFI_RATE_11G_24},
    {"36", SL_WIFI_RATE_11G_36},
    {"48", SL_WIFI_RATE_11G_48},
    {"54", SL_WIFI_RATE_11G_54},
    {"MCS0", SL_WIFI_RATE_11N_MCS0},
    {"MCS1", SL_WIFI_RATE_11N_MCS0 + 1},
    {"MCS2", SL_WIFI_RATE_11N_MCS0 + 2},
    {"MCS3", SL_WIFI_RATE_11N_MCS0 + 3},
    {"MCS4", SL_WIFI_RATE_11N_MCS0 + 4},
    {"MCS5", SL_WIFI_RATE_11N_MCS0 + 5},
    {"MCS6", SL_WIFI_RATE_11N_MCS0 + 6},
    {"MCS7", SL_WIFI_RATE_11N_MCS7},
    {"MCS7_SG", SL_WIFI_RATE_11N_MCS7_SG},
    // wifi_rf_test only.
    {"802.11b_1", SL_WIFI_RATE_11B_1},
    {"802.11b_5.5", SL_WIFI_RATE_11B_5_5},
    {"802.11g", SL_WIFI_RATE_11G_6},
    {"802.11n", SL_WIFI_RATE_11N_MCS0},
};
const size_t WIFI_RF_RATES_COUNT = sizeof(WIFI_RF_RATES) / sizeof(WIFI_RF_RATES[0]);
// Counts the entries "1" through "MCS7_SG"; a new shared rate has to go before the extra names,
// and this count has to go up with it.
const size_t WIFI_RF_RATES_COMMON_COUNT = 21;

const WifiRfName WIFI_RF_MODES[] = {
    {"burst", SL_SI91X_BURST_MODE},
    {"continuous", SL_SI91X_CONTINUOUS_MODE},
    {"cw", SL_SI91X_CW_MODE},
    {"cw_low", SL_SI91X_CW_LOW_MODE},
    {"cw_high", SL_SI91X_CW_HIGH_MODE},
};
const size_t WIFI_RF_MODES_COUNT = sizeof(WIFI_RF_MODES) / sizeof(WIFI_RF_MODES[0]);

// Searches in order and returns the first match; on a miss `value` is left unchanged.
extern "C" bool wifi_rf_name_find(const WifiRfName* names,
                                  size_t count,
                                  const char* name,
                                  uint32_t* value) {
  for (size_t i = 0; i < count; i++) {
    if (strcmp(names[i].name, name) == 0) {
      *value = names[i].value;
      return true;
    }
  }
  return false;
}

// With a count of 0 only the line end is printed.
extern "C" void wifi_rf_names_print(const WifiRfName* names, size_t count) {
  for (size_t i = 0; i < count; i++) {
    printf("%s%s", i == 0 ? "" : ", ", names[i].name);
  }
  printf("\r\n");
}

// Channels 1 to 13 lie 5 MHz apart: channel 1 gives 2407 + 5 = 2412 and channel 13 gives 2472. The
// channel is not range-checked, so 0 gives 2407.
extern "C" uint32_t wifi_rf_channel_mhz(uint16_t channel) {
  // Channel 14 is not on the 5 MHz raster of the others.
  return channel == 14 ? 2484 : 2407 + 5U * channel;
}

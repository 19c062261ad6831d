/// The network processor's radio test and calibration API: the transmit test, the receive
/// statistics, the antenna, and the radio's calibration (gain offsets, crystal trim, frequency
/// offset, EVM offsets, digital predistortion) kept in the network processor's calibration area.
///
/// The transmit test and the calibration calls need the network processor booted in transmit
/// test mode (SL_SI91X_TRANSMIT_TEST_MODE); in another mode they return SL_STATUS_NOT_SUPPORTED.
/// The receive statistics work in every mode that runs Wi-Fi. Calls block the calling thread
/// until the network processor answers; none is for interrupt context. Every call returns
/// SL_STATUS_OK or a failure status: SL_STATUS_NOT_INITIALIZED before the boot,
/// SL_STATUS_NULL_POINTER for a missing argument, SL_STATUS_INVALID_PARAMETER for a value out of
/// range, SL_STATUS_INVALID_STATE for a call the radio's current activity does not allow.
#pragma once

#include <stdint.h>

#include "sl_status.h"
#include "sl_wifi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Transmit test ----

/// Data rates of the transmit test (`rate`).
#define SL_WIFI_RATE_11B_1 0
#define SL_WIFI_RATE_11B_2 2
#define SL_WIFI_RATE_11B_5_5 4
#define SL_WIFI_RATE_11B_11 6
#define SL_WIFI_RATE_11G_6 139
#define SL_WIFI_RATE_11G_9 143
#define SL_WIFI_RATE_11G_12 138
#define SL_WIFI_RATE_11G_18 142
#define SL_WIFI_RATE_11G_24 137
#define SL_WIFI_RATE_11G_36 141
#define SL_WIFI_RATE_11G_48 136
#define SL_WIFI_RATE_11G_54 140
/// MCS0 to MCS7 are consecutive from here (long guard interval).
#define SL_WIFI_RATE_11N_MCS0 256
#define SL_WIFI_RATE_11N_MCS7 263
/// MCS7 with the short guard interval.
#define SL_WIFI_RATE_11N_MCS7_SG 775

/// Transmit modes (`mode`).
typedef enum {
  SL_SI91X_BURST_MODE = 0,       ///< packets of `length` bytes, one after the other
  SL_SI91X_CONTINUOUS_MODE = 1,  ///< modulated packets without gaps
  SL_SI91X_CW_MODE = 2,          ///< an unmodulated carrier at the channel's centre
  SL_SI91X_CW_LOW_MODE = 3,      ///< the carrier 2.5 MHz below the centre
  SL_SI91X_CW_HIGH_MODE = 4,     ///< the carrier 5 MHz above the centre
} sl_si91x_transmit_test_mode_t;

/// The highest transmit power the region allows (`power`).
#define SL_SI91X_TX_POWER_MAX 127

/// What the transmit test sends. Fields not described are reserved and must be 0.
typedef struct {
  uint16_t enable;   ///< 1
  uint16_t power;    ///< dBm: 2 to 18, or SL_SI91X_TX_POWER_MAX
  uint32_t rate;     ///< one of SL_WIFI_RATE_...
  uint16_t length;   ///< bytes of each packet: 24 to 1500 (ignored by the carrier modes)
  uint16_t mode;     ///< sl_si91x_transmit_test_mode_t
  uint16_t channel;  ///< 1 to 14
  uint16_t rate_flags;
  uint16_t channel_bw;
  uint16_t aggr_enable;
  uint16_t reserved;
  uint16_t no_of_pkts;  ///< burst: packets to send, then the transmitter falls silent; 0: no end
  uint32_t delay;       ///< burst: microseconds of silence added after every packet
} sl_si91x_request_tx_test_info_t;

/// Starts transmitting with `info` (copied). SL_STATUS_INVALID_STATE while a transmit test runs
/// or the receive statistics are reported.
sl_status_t sl_si91x_transmit_test_start(const sl_si91x_request_tx_test_info_t* info);
/// Stops transmitting. SL_STATUS_INVALID_STATE when no transmit test runs.
sl_status_t sl_si91x_transmit_test_stop(void);

/// The radio's antenna.
typedef enum {
  SL_WIFI_ANTENNA_INTERNAL = 0,
  SL_WIFI_ANTENNA_EXTERNAL = 1,
} sl_wifi_antenna_t;

/// Selects the antenna of `interface` (a client interface).
sl_status_t sl_wifi_set_antenna(sl_wifi_interface_t interface, sl_wifi_antenna_t antenna);

// ---- Receive statistics ----

/// A channel to listen on: `channel` 1 to 14, band 0 (2.4 GHz), bandwidth 0 (20 MHz).
typedef struct {
  uint16_t channel;
  uint8_t band;
  uint8_t bandwidth;
} sl_wifi_channel_t;

/// A statistics report (event SL_WIFI_STATS_ASYNC_EVENT, data sl_si91x_async_stats_response_t),
/// delivered once a second to the callback registered for SL_WIFI_STATS_RESPONSE_EVENTS.
#define SL_WIFI_STATS_ASYNC_EVENT ((sl_wifi_event_t)0x20004)

/// What the receiver heard on the channel during one report period.
typedef struct {
  uint16_t crc_pass;  ///< frames with a good frame check sequence
  uint16_t crc_fail;  ///< frames with a bad one
  uint16_t cal_rssi;  ///< the strongest signal of the period as a magnitude (45: -45 dBm)
  uint16_t channel;
  uint32_t period_ms;
} sl_si91x_async_stats_response_t;

/// Starts reporting what the receiver hears on `channel`: returns SL_STATUS_IN_PROGRESS, and the
/// reports follow. SL_STATUS_INVALID_STATE while a report or a transmit test runs.
sl_status_t sl_wifi_start_statistic_report(sl_wifi_interface_t interface,
                                           sl_wifi_channel_t channel);
/// Stops the reports; no report is delivered once it has returned. SL_STATUS_OK also when none
/// runs.
sl_status_t sl_wifi_stop_statistic_report(sl_wifi_interface_t interface);

// ---- Calibration ----

/// Where calibration data is written (`target`): the one-time programmable eFuse (a value once
/// burnt cannot change) or the calibration area of the network processor's flash. Data in flash
/// takes precedence over the same data in the eFuse.
#define SL_SI91X_BURN_INTO_EFUSE 0
#define SL_SI91X_BURN_INTO_FLASH 1

/// What sl_si91x_calibration_write writes (`flags`, any combination).
#define SL_SI91X_BURN_GAIN_OFFSET (1U << 0)       ///< the gain offsets of the three sub-bands
#define SL_SI91X_BURN_FREQ_OFFSET (1U << 1)       ///< the frequency correction now applied
#define SL_SI91X_SW_XO_CTUNE_VALID (1U << 2)      ///< the crystal trim `xo_ctune`
#define SL_SI91X_BURN_GAIN_OFFSET_LOW (1U << 4)   ///< channels 1 to 4
#define SL_SI91X_BURN_GAIN_OFFSET_MID (1U << 5)   ///< channels 5 to 9
#define SL_SI91X_BURN_GAIN_OFFSET_HIGH (1U << 6)  ///< channels 10 to 13
#define SL_SI91X_BURN_GAIN_OFFSET_CH14 (1U << 7)  ///< channel 14
#define SL_SI91X_BURN_DPD_COEFF (1U << 8)         ///< the predistortion collected so far

/// Gain offsets are dB added to the transmit power: -8 to 8.
#define SL_SI91X_GAIN_OFFSET_LIMIT 8
/// The crystal trim: 0 to 127 (each step pulls the carrier 2 kHz down).
#define SL_SI91X_XO_CTUNE_MAX 127

typedef struct {
  uint8_t target;  ///< SL_SI91X_BURN_INTO_EFUSE or SL_SI91X_BURN_INTO_FLASH
  uint8_t reserved0[3];
  uint32_t flags;         ///< SL_SI91X_BURN_... / SL_SI91X_SW_XO_CTUNE_VALID
  int8_t gain_offset[3];  ///< low, mid, high sub-band
  uint8_t xo_ctune;       ///< crystal trim
  int8_t gain_offset_ch14;
  uint8_t reserved1[3];
} sl_si91x_calibration_write_t;

/// Calibration data as stored in one target (values never written read as the factory's: gain
/// offsets 0, crystal trim 80, no frequency correction, EVM offsets 0).
typedef struct {
  uint8_t target;  ///< which target to read (set by the caller)
  uint8_t reserved0[3];
  int8_t gain_offset[3];
  uint8_t xo_ctune;
  int8_t gain_offset_ch14;
  int8_t evm_offset[5];  ///< in the order of sl_si91x_evm_write_t
  uint8_t reserved1[2];
  int32_t freq_offset_khz;  ///< the stored frequency correction
  uint32_t written;         ///< the SL_SI91X_BURN_... flags of what the target holds
  uint32_t evm_written;     ///< the SL_SI91X_EVM_... flags of the EVM offsets it holds
} sl_si91x_calibration_read_t;

/// Writes the values that `flags` selects to `target` and applies them. Returns
/// SL_STATUS_INVALID_PARAMETER for an unknown target, no or unknown flags, or a value out of
/// range; SL_STATUS_INVALID_STATE for predistortion data not collected yet, or an eFuse value
/// that was burnt before with another value; SL_STATUS_FAIL when the flash cannot be written.
sl_status_t sl_si91x_calibration_write(sl_si91x_calibration_write_t calibration);
/// Reads what `target.target` holds into `calibration`.
sl_status_t sl_si91x_calibration_read(sl_si91x_calibration_read_t target,
                                      sl_si91x_calibration_read_t* calibration);

/// Corrects the carrier frequency by the offset measured on it: the correction applied grows by
/// `frequency_offset_in_khz`. Needs a running transmit test (SL_STATUS_INVALID_STATE without);
/// a step beyond 100 kHz, or a correction beyond 200 kHz, is SL_STATUS_INVALID_PARAMETER.
typedef struct {
  int32_t frequency_offset_in_khz;
} sl_si91x_freq_offset_t;
sl_status_t sl_si91x_frequency_offset(const sl_si91x_freq_offset_t* frequency_calibration);

/// EVM offsets (dB, -20 to 20) of five groups of rates, in this order (`evm_index`).
typedef enum {
  SL_SI91X_EVM_INDEX_11B = 0,
  SL_SI91X_EVM_INDEX_11G_36M_54M_11N_MCS3_MCS7 = 1,
  SL_SI91X_EVM_INDEX_11G_6M_24M_11N_MCS0_MCS2 = 2,
  SL_SI91X_EVM_INDEX_11N_MCS0 = 3,
  SL_SI91X_EVM_INDEX_11N_MCS7 = 4,
  SL_SI91X_EVM_INDEX_COUNT = 5,
} sl_si91x_evm_index_t;
#define SL_SI91X_EVM_OFFSET_LIMIT 20

/// Applies one EVM offset until the next boot. Not while a transmit test runs
/// (SL_STATUS_INVALID_STATE).
typedef struct {
  int8_t evm_offset_val;
  uint8_t evm_index;  ///< sl_si91x_evm_index_t
} sl_si91x_evm_offset_t;
sl_status_t sl_si91x_evm_offset(const sl_si91x_evm_offset_t* evm_offset);

/// What sl_si91x_evm_write writes (`flags`, any combination).
#define SL_SI91X_EVM_11B (1U << 0)
#define SL_SI91X_EVM_11G_6M_24M_11N_MCS0_MCS2 (1U << 1)
#define SL_SI91X_EVM_11G_36M_54M_11N_MCS3_MCS7 (1U << 2)
#define SL_SI91X_EVM_11N_MCS0 (1U << 3)
#define SL_SI91X_EVM_11N_MCS7 (1U << 4)

typedef struct {
  uint8_t target;  ///< SL_SI91X_BURN_INTO_EFUSE or SL_SI91X_BURN_INTO_FLASH
  uint8_t reserved0[3];
  uint32_t flags;  ///< SL_SI91X_EVM_...
  int8_t evm_offset_11B;
  int8_t evm_offset_11G_36M_54M_11N_MCS3_MCS7;
  int8_t evm_offset_11G_6M_24M_11N_MCS0_MCS2;
  int8_t evm_offset_11N_MCS0;
  int8_t evm_offset_11N_MCS7;
  uint8_t reserved1[3];
} sl_si91x_evm_write_t;

/// Writes the EVM offsets that `flags` selects to the target and applies them (failures as
/// sl_si91x_calibration_write).
sl_status_t sl_si91x_evm_write(const sl_si91x_evm_write_t* evm_write);

/// Measures the predistortion of the channel of the last transmit test at the power index
/// `dpd_power_inx` (0 to 127) and keeps it until it is written (SL_SI91X_BURN_DPD_COEFF).
/// SL_STATUS_INVALID_STATE while a transmit test runs, or when none ran since the boot.
typedef struct {
  uint8_t dpd_power_inx;
} sl_si91x_get_dpd_calib_data_t;
sl_status_t sl_si91x_dpd_calibration(const sl_si91x_get_dpd_calib_data_t* dpd_calib_data);

#ifdef __cplusplus
}
#endif

// wifi_calibration: a nested shell that calibrates the Wi-Fi radio while it transmits.
#include "system/wifi_calibration/wifi_calibration.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli/args.h"
#include "cli/shell/cli_shell.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "qoro/core/string.h"
#include "services/wifi/wifi_radio.h"
#include "sl_net.h"
#include "sl_si91x_rf_test.h"
#include "sl_wifi.h"
#include "system/wifi_rf_test/wifi_rf_names.h"
#include "toolbox_r5k/strint.h"

#define TAG "Calibration"

namespace {

// The name under which the radio is lent to this tool and checked for it. The lend, each command's
// check, the stop and the return all use it.
constexpr const char* kBorrower = "wifi_calibration";
// The pause between transmit steps in the start and restart sequences.
constexpr uint32_t kStepMs = 200;
// The pause after each transmit, stop and collect step of the predistortion sequence, so each
// channel takes at least 3 s.
constexpr uint32_t kDpdStepMs = 1000;
// The channels the predistortion sequence transmits on, in this order.
constexpr uint16_t kDpdChannels[] = {1, 3, 6, 8, 11, 13};
// The transmit power at start, also shown in set_power's usage line.
constexpr uint16_t kDefaultPower = 12;

// The network processor for calibration: transmit test mode in the world domain, Wi-Fi only.
const sl_wifi_device_configuration_t wifi_calibration_configuration = {
    .boot_option = LOAD_NWP_FW,
    .band = SL_SI91X_WIFI_BAND_2_4GHZ,
    .region_code = WORLD_DOMAIN,
    .boot_config =
        {
            .oper_mode = SL_SI91X_TRANSMIT_TEST_MODE,
            .coex_mode = SL_SI91X_WLAN_ONLY_MODE,
            .feature_bit_map = 0x6,
            .tcp_ip_feature_bit_map = 0x4,
            .custom_feature_bit_map = 0x80000000,
            .ext_custom_feature_bit_map = 0x28440000,
            .bt_feature_bit_map = 0,
            .ext_tcp_ip_feature_bit_map = 0x80000000,
            .ble_feature_bit_map = 0,
            .ble_ext_feature_bit_map = 0,
            .config_feature_bit_map = 0x0,
        },
    .ta_pool = {1, 1, 1},
};

// The tool's state, passed to every command. Each packet keeps the values last used, so a command
// parses into a copy and stores it only when all its arguments parse. tx_test_info holds the
// transmit parameters that every restart uses.
struct CalibApp {
  QoroString* msg;
  CliShell* shell;
  sl_si91x_calibration_read_t target;     // which target the read-back reads
  sl_si91x_calibration_read_t read_back;  // what it read
  sl_si91x_calibration_write_t calib_pkt;
  sl_si91x_freq_offset_t freq_calib_pkt;
  sl_si91x_evm_offset_t evm_offset_pkt;
  sl_si91x_evm_write_t evm_write_pkt;
  sl_si91x_get_dpd_calib_data_t dpd_calib_pkt;
  sl_si91x_request_tx_test_info_t tx_test_info;
  // CalibStateTx while the transmit test runs. Stops are issued only in this state.
  CalibState state;
};

// Whether the tool still has the network processor: the Wi-Fi service takes it back when the
// host asks for Wi-Fi after losing the session this tool runs in. Says so when not.
bool radio_held() {
  if (wifi_radio_is_lent_to(kBorrower)) {
    return true;
  }
  printf("\033[31mThe network processor went back to the Wi-Fi service: leave the tool\r\n\033[0m");
  return false;
}

// ---- Arguments ----

// The next word of `args` as a number of the type `parse` reads; false when there is none or it
// is not one (wholly).
template <typename T>
bool next_number(QoroString* args,
                 StrintParseError (*parse)(const char*, char**, T*, uint8_t),
                 uint8_t base,
                 T* value) {
  // The word is consumed even when it does not parse. `*end` must be the terminator, so "5x"
  // fails.
  QoroString* word = qoro_string_alloc();
  bool ok = args_read_string_and_trim(args, word);
  if (ok) {
    char* end = nullptr;
    ok = parse(qoro_string_get_cstr(word), &end, value, base) == StrintParseNoError && *end == '\0';
  }
  qoro_string_free(word);
  return ok;
}

// Signed decimal, as used for the gain and EVM offsets.
bool next_int8(QoroString* args, int8_t* value) {
  return next_number(args, strint_to_int8, 10, value);
}

// ---- Transmitting ----

sl_status_t start_transmit(CalibApp* app, uint16_t mode) {
  // A copy, so the stored mode stays what the user chose while a step transmits in another mode.
  sl_si91x_request_tx_test_info_t info = app->tx_test_info;
  info.mode = mode;
  return sl_si91x_transmit_test_start(&info);
}

// Stops transmitting if it does; prints "Transmit test stop failed" on failure.
bool stop_if_transmitting(CalibApp* app) {
  if (app->state != CalibStateTx) {
    return true;
  }
  const sl_status_t status = sl_si91x_transmit_test_stop();
  // The state turns Idle even when the stop fails, so a later call does not try to stop again.
  app->state = CalibStateIdle;
  if (status != SL_STATUS_OK) {
    printf("Transmit test stop failed: 0x%lx\r\n", static_cast<unsigned long>(status));
    return false;
  }
  return true;
}

// After a change of the transmit parameters: stop, a short continuous transmission, then the
// chosen mode again.
void restart_transmit(CalibApp* app) {
  if (!stop_if_transmitting(app)) {
    return;
  }
  // From Idle the sequence begins here. With kStepMs pauses between steps it runs 200 ms of
  // continuous transmission, stops, then starts the stored mode, about 600 ms in all.
  qoro_delay_ms(kStepMs);
  sl_status_t status = start_transmit(app, SL_SI91X_CONTINUOUS_MODE);
  if (status == SL_STATUS_OK) {
    qoro_delay_ms(kStepMs);
    status = sl_si91x_transmit_test_stop();
    if (status != SL_STATUS_OK) {
      printf("Transmit test stop failed: 0x%lx\r\n", static_cast<unsigned long>(status));
      return;
    }
    qoro_delay_ms(kStepMs);
    status = start_transmit(app, app->tx_test_info.mode);
  }
  if (status != SL_STATUS_OK) {
    printf("Transmit test start failed: 0x%lx\r\n", static_cast<unsigned long>(status));
    // On any failure the state stays Idle, so the next restart skips the stop.
    return;
  }
  app->state = CalibStateTx;
  puts("Transmit test started\r");
}

// ---- Commands ----

void wifi_calibration_freq_offset(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<CalibApp*>(context);
  if (!radio_held()) {
    return;
  }
  int32_t offset;
  // One signed decimal number in kHz and nothing after it.
  if (!next_number(args, strint_to_int32, 10, &offset) || !qoro_string_empty(args)) {
    puts("sl_freq_offset <freq_offset_in_KHz>\r");
    return;
  }
  // Stored before sending, so the packet keeps the last value tried even when the correction
  // fails.
  app->freq_calib_pkt.frequency_offset_in_khz = offset;
  const sl_status_t status = sl_si91x_frequency_offset(&app->freq_calib_pkt);
  if (status == SL_STATUS_OK) {
    puts("Frequency offset correction successful\r");
  } else {
    printf("Frequency offset correction failed: 0x%lx\r\n", static_cast<unsigned long>(status));
  }
}

void wifi_calibration_calib_write(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<CalibApp*>(context);
  if (!radio_held()) {
    return;
  }
  // Parsed into a copy. Flags take C notation, so 0x... is accepted, and the rest are decimal.
  sl_si91x_calibration_write_t pkt = app->calib_pkt;
  // xo_ctune is held signed here because it is parsed as int8, then cast back when stored; -1
  // becomes 255.
  int8_t xo_ctune = static_cast<int8_t>(pkt.xo_ctune);
  bool ok = next_number(args, strint_to_uint8, 10, &pkt.target) &&
            next_number(args, strint_to_uint32, 0, &pkt.flags) &&
            next_int8(args, &pkt.gain_offset[0]) && next_int8(args, &pkt.gain_offset[1]) &&
            next_int8(args, &pkt.gain_offset[2]);
  // The crystal trim and the channel-14 gain come together, or not at all.
  if (ok && !qoro_string_empty(args)) {
    // Six numbers fail here: the crystal trim without the channel-14 gain.
    ok = next_int8(args, &xo_ctune) && next_int8(args, &pkt.gain_offset_ch14) &&
         qoro_string_empty(args);
  }
  if (!ok) {
    puts(
        "sl_calib_write <target> <flags> <gain_offset_low> <gain_offset_mid> <gain_offset_high> "
        "<xo_ctune> <gain_offset_ch14>\r");
    return;
  }
  pkt.xo_ctune = static_cast<uint8_t>(xo_ctune);
  // Kept before sending, so it is the starting point for the next call whether or not the write
  // succeeds.
  app->calib_pkt = pkt;
  sl_status_t status = sl_si91x_calibration_write(app->calib_pkt);
  if (status != SL_STATUS_OK) {
    printf("Calibration data write failed: 0x%lx\r\n", static_cast<unsigned long>(status));
    return;
  }
  puts("Calibration data write successful\r");
  // Read back what the target holds now.
  app->target.target = app->calib_pkt.target;
  // Reads back from the target that was just written.
  status = sl_si91x_calibration_read(app->target, &app->read_back);
  if (status != SL_STATUS_OK) {
    printf("Calibration data read failed: 0x%lx\r\n", static_cast<unsigned long>(status));
    return;
  }
  puts("Calibration data read successful\r");
  printf(
      "target %d, gain_offset_low:%d, gain_offset_2:%d, gain_offset_3:%d,xo_tune:%d,"
      "gain_offset_ch14:%d\r\n",
      app->read_back.target,
      app->read_back.gain_offset[0],
      app->read_back.gain_offset[1],
      app->read_back.gain_offset[2],
      app->read_back.xo_ctune,
      app->read_back.gain_offset_ch14);
}

void wifi_calibration_evm_offset(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<CalibApp*>(context);
  if (!radio_held()) {
    return;
  }
  // The index is unsigned decimal and the offset is signed decimal. Both must parse, with nothing
  // after them.
  sl_si91x_evm_offset_t pkt = app->evm_offset_pkt;
  if (!next_number(args, strint_to_uint8, 10, &pkt.evm_index) ||
      !next_int8(args, &pkt.evm_offset_val) || !qoro_string_empty(args)) {
    puts("sl_evm_offset <index> <evm_offset>\r");
    return;
  }
  app->evm_offset_pkt = pkt;
  // The offset is applied with the transmitter stopped, then it starts again.
  if (app->state == CalibStateTx) {
    const sl_status_t status = sl_si91x_transmit_test_stop();
    app->state = CalibStateIdle;
    if (status == SL_STATUS_OK) {
      puts("Transmit test stopped\r");
    } else {
      printf("Transmit test stop failed: 0x%lx\r\n", static_cast<unsigned long>(status));
    }
  }
  sl_status_t status = sl_si91x_evm_offset(&app->evm_offset_pkt);
  if (status == SL_STATUS_OK) {
    puts("EVM offset correction successful\r");
  } else {
    printf("EVM offset correction failed: 0x%lx\r\n", static_cast<unsigned long>(status));
  }
  // Starts in the stored mode whether or not the transmitter was running before and whether or not
  // the correction succeeded.
  status = start_transmit(app, app->tx_test_info.mode);
  if (status == SL_STATUS_OK) {
    app->state = CalibStateTx;
    puts("Transmit test started\r");
  } else {
    printf("Transmit test start failed: 0x%lx\r\n", static_cast<unsigned long>(status));
  }
}

void wifi_calibration_evm_write(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<CalibApp*>(context);
  if (!radio_held()) {
    return;
  }
  // The usage writes the last two offsets with a comma between them: take either.
  for (size_t i = 0; i < qoro_string_size(args); i++) {
    // Only commas are replaced, so "3,4" and "3 4" read the same.
    if (qoro_string_get_char(args, i) == ',') {
      qoro_string_replace_at(args, i, 1, " ");
    }
  }
  // Seven numbers: target, flags in C notation, and five signed offsets. They are stored only when
  // all of them parse.
  sl_si91x_evm_write_t pkt = app->evm_write_pkt;
  if (!next_number(args, strint_to_uint8, 10, &pkt.target) ||
      !next_number(args, strint_to_uint32, 0, &pkt.flags) ||
      !next_int8(args, &pkt.evm_offset_11B) ||
      !next_int8(args, &pkt.evm_offset_11G_36M_54M_11N_MCS3_MCS7) ||
      !next_int8(args, &pkt.evm_offset_11G_6M_24M_11N_MCS0_MCS2) ||
      !next_int8(args, &pkt.evm_offset_11N_MCS0) || !next_int8(args, &pkt.evm_offset_11N_MCS7) ||
      !qoro_string_empty(args)) {
    puts(
        "sl_evm_write <target> <flags> <evm_offset_11B> <evm_offset_11G_36M_54M_11N_MCS3_MCS7> "
        "<evm_offset_11G_6M_24M_11N_MCS0_MCS2> <evm_offset_11N_MCS0>,<evm_offset_11N_MCS7>\r");
    return;
  }
  app->evm_write_pkt = pkt;
  const sl_status_t status = sl_si91x_evm_write(&app->evm_write_pkt);
  if (status == SL_STATUS_OK) {
    puts("EVM offset correction successful\r");
  } else {
    printf("EVM offset correction failed: 0x%lx\r\n", static_cast<unsigned long>(status));
  }
}

// The predistortion sequence; returns the first failure (with its line printed).
sl_status_t run_dpd(CalibApp* app) {
  sl_status_t status = SL_STATUS_OK;
  // Predistortion starts from a stopped transmitter. The state turns Idle even when the stop
  // fails.
  if (app->state == CalibStateTx) {
    status = sl_si91x_transmit_test_stop();
    app->state = CalibStateIdle;
    if (status != SL_STATUS_OK) {
      printf("Transmit failed to stop %lx\r\n", static_cast<unsigned long>(status));
      return status;
    }
    puts("Transmit command stopped\r");
  }
  for (uint16_t channel : kDpdChannels) {
    // Each channel is sent from a copy, so the stored channel does not change.
    sl_si91x_request_tx_test_info_t info = app->tx_test_info;
    info.channel = channel;
    status = sl_si91x_transmit_test_start(&info);
    if (status != SL_STATUS_OK) {
      printf("Transmit failed with channel num %lx\r\n", static_cast<unsigned long>(status));
      return status;
    }
    printf("Transmit command started with channel num %x\r\n", channel);
    qoro_delay_ms(kDpdStepMs);
    status = sl_si91x_transmit_test_stop();
    if (status != SL_STATUS_OK) {
      printf("Transmit failed to stop %lx\r\n", static_cast<unsigned long>(status));
      return status;
    }
    puts("Transmit command stopped\r");
    qoro_delay_ms(kDpdStepMs);
    // Each pass collects calibration values for the channel just transmitted, using
    // dpd_calib_pkt's power index.
    status = sl_si91x_dpd_calibration(&app->dpd_calib_pkt);
    if (status != SL_STATUS_OK) {
      printf("rsi_calibration_dpd_failed %lx\r\n", static_cast<unsigned long>(status));
      return status;
    }
    puts("calib val collect\r");
    qoro_delay_ms(kDpdStepMs);
  }
  // After all six channels the coefficients are burned into flash. This write carries only target
  // and flags; the other fields are zero.
  sl_si91x_calibration_write_t write = {};
  write.target = SL_SI91X_BURN_INTO_FLASH;
  write.flags = SL_SI91X_BURN_DPD_COEFF;
  status = sl_si91x_calibration_write(write);
  if (status != SL_STATUS_OK) {
    printf("rsi_calib_write failed with error %lx\r\n", static_cast<unsigned long>(status));
    return status;
  }
  printf("calib-write pass\r\n");
  qoro_delay_ms(kDpdStepMs);
  return SL_STATUS_OK;
}

void wifi_calibration_dpd(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  auto* app = static_cast<CalibApp*>(context);
  if (!radio_held()) {
    return;
  }
  // run_dpd never sets CalibStateTx, so afterwards the state is Idle and a set_ command starts the
  // transmitter without stopping it first.
  const sl_status_t status = run_dpd(app);
  if (status == SL_STATUS_OK) {
    puts("DPD calibration successful\r");
  } else {
    printf("DPD calibration failed: 0x%lx\r\n", static_cast<unsigned long>(status));
  }
}

void wifi_calibration_set_mode(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<CalibApp*>(context);
  if (!radio_held()) {
    return;
  }
  int mode;
  // An inclusive range from the burst mode to the high CW mode. A value outside it prints the
  // usage with the mode numbers.
  if (!args_read_int_and_trim(args, &mode) || mode < SL_SI91X_BURST_MODE ||
      mode > SL_SI91X_CW_HIGH_MODE) {
    printf("set_mode <index> %d-Burst, %d-Continuos, %d-CW, %d-CW-2,5, %d-CW+5\r\n",
           SL_SI91X_BURST_MODE,
           SL_SI91X_CONTINUOUS_MODE,
           SL_SI91X_CW_MODE,
           SL_SI91X_CW_LOW_MODE,
           SL_SI91X_CW_HIGH_MODE);
    return;
  }
  // Stored first, so restart_transmit ends in the new mode.
  app->tx_test_info.mode = static_cast<uint16_t>(mode);
  restart_transmit(app);
}

void wifi_calibration_set_channel(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<CalibApp*>(context);
  if (!radio_held()) {
    return;
  }
  int channel;
  if (!args_read_int_and_trim(args, &channel)) {
    puts("set_channel <channel> 1-13, 1-2412Mhz, 6-2437Mhz, 13-2472Mhz\r");
    return;
  }
  // 1 to 13 inclusive, so 0 and 14 are turned down.
  if (channel < 1 || channel > 13) {
    puts("Invalid channel number\r");
    return;
  }
  app->tx_test_info.channel = static_cast<uint16_t>(channel);
  restart_transmit(app);
}

void wifi_calibration_set_power(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<CalibApp*>(context);
  if (!radio_held()) {
    return;
  }
  int power;
  if (!args_read_int_and_trim(args, &power)) {
    printf("set_power <power>  default=%d, 2-18dBm, 127-max power\r\n", kDefaultPower);
    return;
  }
  // Accepted values are 2 to 18 inclusive, or exactly SL_SI91X_TX_POWER_MAX. 1 and 19 are refused.
  if ((power < 2 || power > 18) && power != SL_SI91X_TX_POWER_MAX) {
    puts("Invalid power value\r");
    return;
  }
  app->tx_test_info.power = static_cast<uint16_t>(power);
  restart_transmit(app);
}

void wifi_calibration_set_rate(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<CalibApp*>(context);
  if (!radio_held()) {
    return;
  }
  QoroString* word = qoro_string_alloc();
  uint32_t rate = 0;
  bool ok = args_read_string_and_trim(args, word);
  if (!ok) {
    printf("\033[31mexpected string argument\r\n\033[0m");
  } else if (!wifi_rf_name_find(
                 WIFI_RF_RATES, WIFI_RF_RATES_COMMON_COUNT, qoro_string_get_cstr(word), &rate)) {
    // Only the first WIFI_RF_RATES_COMMON_COUNT names of the rate table are accepted, and that
    // same list is printed.
    printf("\033[31munrecognized variant\r\n\033[0m");
    wifi_rf_names_print(WIFI_RF_RATES, WIFI_RF_RATES_COMMON_COUNT);
    ok = false;
  }
  // Freed on every path before the early return.
  qoro_string_free(word);
  if (!ok) {
    return;
  }
  app->tx_test_info.rate = rate;
  restart_transmit(app);
  puts("Rate set\r");
}

void wifi_calibration_motd(void* context) {
  (void)context;
  printf(
      "\r\n"
      "+---------------------------------------+\r\n"
      "|  Welcome to Wi-Fi calibration shell!  |\r\n"
      "+---------------------------------------+\r\n"
      "The radio transmits a carrier on channel 1. Calibration data and its flags: see the\r\n"
      "calibration chapter of the WiSeConnect SDK documentation (Wi-Fi > RF calibration).\r\n"
      "Run `help` or `?` to list available commands\r\n");
}

// ---- Start and stop ----

bool wifi_calibration_start(CalibApp* app) {
  QORO_LOG_I(TAG, "Starting");
  // Boots the network processor with the calibration configuration. The radio has already been
  // lent to this tool by then.
  sl_status_t status =
      sl_net_init(SL_NET_WIFI_CLIENT_INTERFACE, &wifi_calibration_configuration, nullptr, nullptr);
  if (status != SL_STATUS_OK) {
    printf("Failed to start Wi-Fi client interface: 0x%lx\r\n", static_cast<unsigned long>(status));
    qoro_delay_ms(kStepMs);
    return false;
  }
  printf("Wi-Fi initialization successful\r\n");
  // The same warm-up as restart_transmit: continuous transmission for kStepMs, stop, pause, then
  // the carrier.
  status = start_transmit(app, SL_SI91X_CONTINUOUS_MODE);
  if (status != SL_STATUS_OK) {
    printf("Transmit test start failed: 0x%lx\r\n", static_cast<unsigned long>(status));
    return false;
  }
  QORO_LOG_D(TAG, "Wi-Fi transmit CONTINUOUS_MODE started");
  qoro_delay_ms(kStepMs);
  status = sl_si91x_transmit_test_stop();
  if (status != SL_STATUS_OK) {
    printf("Transmit test stop failed: 0x%lx\r\n", static_cast<unsigned long>(status));
    return false;
  }
  QORO_LOG_D(TAG, "Wi-Fi transmit CONTINUOUS_MODE stopped");
  qoro_delay_ms(kStepMs);
  // CW becomes the stored mode, so later restarts return to the carrier.
  app->tx_test_info.mode = SL_SI91X_CW_MODE;
  status = start_transmit(app, app->tx_test_info.mode);
  if (status != SL_STATUS_OK) {
    printf("Transmit test start failed: 0x%lx\r\n", static_cast<unsigned long>(status));
    return false;
  }
  printf("Transmit test started\r\n");
  // The state becomes Tx only once every step has passed. Any failure leaves it Idle.
  app->state = CalibStateTx;
  QORO_LOG_D(TAG, "Wi-Fi transmit started");
  return true;
}

void wifi_calibration_stop(CalibApp* app) {
  QORO_LOG_I(TAG, "Stopping");
  // Once the Wi-Fi service has taken the radio back, the processor no longer belongs to this tool,
  // so no stop is sent.
  if (app->state == CalibStateTx && wifi_radio_is_lent_to(kBorrower)) {
    sl_si91x_transmit_test_stop();
    app->state = CalibStateIdle;
    QORO_LOG_D(TAG, "Wi-Fi transmit stopped");
  }
}

CalibApp* wifi_calibration_alloc() {
  // malloc does not clear the block. The values set below are what the commands start from; e.g.
  // xo_ctune 80 is kept when sl_calib_write gets only five numbers.
  auto* app = static_cast<CalibApp*>(malloc(sizeof(CalibApp)));
  app->msg = qoro_string_alloc();
  app->target.target = SL_SI91X_BURN_INTO_FLASH;
  app->calib_pkt.target = SL_SI91X_BURN_INTO_FLASH;
  app->calib_pkt.flags = SL_SI91X_BURN_FREQ_OFFSET | SL_SI91X_SW_XO_CTUNE_VALID;
  app->calib_pkt.xo_ctune = 80;
  app->freq_calib_pkt.frequency_offset_in_khz = 30;
  app->evm_offset_pkt.evm_offset_val = 12;
  app->evm_offset_pkt.evm_index = 1;
  app->evm_write_pkt.target = SL_SI91X_BURN_INTO_FLASH;
  app->evm_write_pkt.flags = SL_SI91X_EVM_11G_6M_24M_11N_MCS0_MCS2;
  app->evm_write_pkt.evm_offset_11G_6M_24M_11N_MCS0_MCS2 = 10;
  app->dpd_calib_pkt.dpd_power_inx = SL_SI91X_TX_POWER_MAX;
  app->tx_test_info.enable = 1;
  app->tx_test_info.power = kDefaultPower;
  app->tx_test_info.rate = SL_WIFI_RATE_11G_6;
  app->tx_test_info.length = 30;
  // Continuous for now. wifi_calibration_start switches the stored mode to CW once its warm-up is
  // done.
  app->tx_test_info.mode = SL_SI91X_CONTINUOUS_MODE;
  // Channel 1, matching what the greeting says.
  app->tx_test_info.channel = 1;
  app->state = CalibStateIdle;
  return app;
}

void wifi_calibration_free(CalibApp* app) {
  qoro_string_free(app->msg);
  free(app);
}

}  // namespace

extern "C" void wifi_calibration_app(PipeSide* pipe, QoroString* args, void* context) {
  (void)args;
  (void)context;
  // The radio is borrowed until it is returned. If another tool holds it, nothing is allocated and
  // the command ends here.
  if (!wifi_radio_lend(kBorrower, WifiRadioLoanUntilReturned)) {
    printf("\033[31mThe network processor is in use by another tool\r\n\033[0m");
    return;
  }
  CalibApp* app = wifi_calibration_alloc();
  // On a failed start the shell is skipped, and the tool goes straight to stop, free and return.
  if (wifi_calibration_start(app)) {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(
        registry, "sl_freq_offset", CliCommandFlagDefault, wifi_calibration_freq_offset, app);
    cli_registry_add_command(
        registry, "sl_calib_write", CliCommandFlagDefault, wifi_calibration_calib_write, app);
    cli_registry_add_command(
        registry, "sl_evm_offset", CliCommandFlagDefault, wifi_calibration_evm_offset, app);
    cli_registry_add_command(
        registry, "sl_evm_write", CliCommandFlagDefault, wifi_calibration_evm_write, app);
    cli_registry_add_command(
        registry, "sl_process_dpd_calibration", CliCommandFlagDefault, wifi_calibration_dpd, app);
    cli_registry_add_command(
        registry, "set_mode", CliCommandFlagDefault, wifi_calibration_set_mode, app);
    cli_registry_add_command(
        registry, "set_channel", CliCommandFlagDefault, wifi_calibration_set_channel, app);
    cli_registry_add_command(
        registry, "set_power", CliCommandFlagDefault, wifi_calibration_set_power, app);
    cli_registry_add_command(
        registry, "set_rate", CliCommandFlagDefault, wifi_calibration_set_rate, app);
    // The shell is kept in the app that every command receives.
    app->shell = cli_shell_alloc(wifi_calibration_motd, app, pipe, registry, nullptr);
    cli_shell_set_prompt(app->shell, "wifi_calibration");
    cli_shell_start(app->shell);
    // Blocks until the user leaves the nested shell.
    cli_shell_join(app->shell);
    cli_shell_free(app->shell);
    cli_registry_free(registry);
  }
  // Leaving the shell (or a failed start) stops the tool.
  wifi_calibration_stop(app);
  // Freed only after the stop, which still reads its state.
  wifi_calibration_free(app);
  // The network processor is shut down (sl_net_deinit) and booted for the Wi-Fi service again.
  if (wifi_radio_return(kBorrower) == SL_STATUS_OK) {
    // Logged only when the return succeeds.
    QORO_LOG_D(TAG, "Wi-Fi deinitialization successful");
  }
}

// wifi_rf_test: a nested shell that drives the Wi-Fi radio's transmit test and reports its
// receive statistics.
#include "system/wifi_rf_test/wifi_rf_test.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli/args.h"
#include "cli/shell/cli_shell.h"
#include "qoro/core/check.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "qoro/core/message_queue.h"
#include "qoro/core/mutex.h"
#include "qoro/core/semaphore.h"
#include "qoro/core/string.h"
#include "qoro/core/thread.h"
#include "services/wifi/wifi_radio.h"
#include "sl_net.h"
#include "sl_si91x_rf_test.h"
#include "sl_wifi.h"
#include "system/wifi_rf_test/wifi_rf_names.h"
#include "toolbox_r5k/strint.h"

#define TAG "WifiRfTestApp"

namespace {

constexpr const char* kBorrower = "wifi_rf_test";
constexpr uint16_t kDefaultReports = 10;
constexpr size_t kStatusStack = 2048;
constexpr uint32_t kMessageSlots = 4;
constexpr uint32_t kExitPollMs = 100;
constexpr uint32_t kPreheatMs = 200;

// The network processor for the test: transmit test mode in the world domain, Wi-Fi only.
const sl_wifi_device_configuration_t wifi_rf_test_configuration = {
    .boot_option = LOAD_NWP_FW,
    .band = SL_SI91X_WIFI_BAND_2_4GHZ,
    .region_code = WORLD_DOMAIN,
    .boot_config =
        {
            .oper_mode = SL_SI91X_TRANSMIT_TEST_MODE,
            .coex_mode = SL_SI91X_WLAN_ONLY_MODE,
            .feature_bit_map = 0x81,
            .tcp_ip_feature_bit_map = 0x80000004,
            .custom_feature_bit_map = 0x80000000,
            .ext_custom_feature_bit_map = 0x20000000,
            .bt_feature_bit_map = 0x40000000,
            .ext_tcp_ip_feature_bit_map = 0x80000000,
            .ble_feature_bit_map = 0,
            .ble_ext_feature_bit_map = 0,
            .config_feature_bit_map = 0x1,
        },
    .ta_pool = {1, 1, 1},
};

// One built statistics message for the status thread; `last` ends the report `generation`.
struct StatsMessage {
  QoroString* text;
  uint32_t generation;
  bool last;
};

struct WifiRfTestApp {
  QoroString* msg;  // the message being built by the statistics callback
  CliShell* shell;
  WifiTestState state;
  float pass_avg;
  float fail_avg;
  uint16_t stats_count;
  volatile bool exit;
  sl_status_t callback_status;
  uint16_t total_crc_pass;
  uint16_t total_crc_fail;
  uint16_t max_receive_stats_count;
  sl_si91x_request_tx_test_info_t tx_test_info;
  QoroMessageQueue* msg_send;  // StatsMessage, from the callback to the status thread
  QoroThread* thread;          // the status thread once started, else null
  QoroMutex* mutex;            // the state, between the commands and the status thread
  uint32_t generation;         // of the receive test, under stats_lock: stale reports are dropped
};

// The statistics callback runs on the SDK's thread: it reaches the running tool through this
// pointer, which the tool clears under the lock before it goes away.
QoroMutex* stats_lock = nullptr;
WifiRfTestApp* stats_app = nullptr;
// Released once the status thread's object is freed (on the reaper, which knows only the thread).
QoroSemaphore* status_thread_gone = nullptr;

void lock(WifiRfTestApp* app) {
  qoro_check(qoro_mutex_acquire(app->mutex, QoroWaitForever) == QoroStatusOk);
}

void unlock(WifiRfTestApp* app) { qoro_check(qoro_mutex_release(app->mutex) == QoroStatusOk); }

void print_red(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_red(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("\033[31m");
  vprintf(format, args);
  printf("\033[0m");
  va_end(args);
}

// Whether the tool still has the network processor: the Wi-Fi service takes it back when the
// host asks for Wi-Fi after losing the session this tool runs in. Says so when not.
bool radio_held() {
  if (wifi_radio_is_lent_to(kBorrower)) {
    return true;
  }
  print_red("The network processor went back to the Wi-Fi service: leave the tool\r\n");
  return false;
}

// ---- Arguments ----

// Parameter commands: only while idle. Prints why not and returns false.
bool check_idle(WifiRfTestApp* app) {
  lock(app);
  const WifiTestState state = app->state;
  unlock(app);
  if (state != WifiTestStateIdle) {
    print_red("invalid state %d; expected to be in state %d\r\n", state, WifiTestStateIdle);
    return false;
  }
  return true;
}

// Reads a number within [min, max] (out of bounds: the bounds message, unless `quiet`).
bool read_number(QoroString* args, int min, int max, bool quiet, int* value) {
  if (!args_read_int_and_trim(args, value)) {
    print_red("expected numeric argument\r\n");
    return false;
  }
  if (*value < min || *value > max) {
    if (!quiet) {
      print_red("argument out of bounds; expected >= %d, <= %d\r\n", min, max);
    }
    return false;
  }
  return true;
}

// Reads a name of `names` (first `count`).
bool read_name(QoroString* args, const WifiRfName* names, size_t count, uint32_t* value) {
  QoroString* word = qoro_string_alloc();
  bool ok = args_read_string_and_trim(args, word);
  if (!ok) {
    print_red("expected string argument\r\n");
  } else if (!wifi_rf_name_find(names, count, qoro_string_get_cstr(word), value)) {
    print_red("unrecognized variant\r\n");
    wifi_rf_names_print(names, count);
    ok = false;
  }
  qoro_string_free(word);
  return ok;
}

// ---- Statistics ----

// On the SDK's thread: one statistics report.
sl_status_t wifi_rf_test_stats_callback(sl_wifi_event_t event,
                                        void* data,
                                        uint32_t data_length,
                                        void* optional_arg) {
  (void)optional_arg;
  qoro_check(qoro_mutex_acquire(stats_lock, QoroWaitForever) == QoroStatusOk);
  WifiRfTestApp* app = stats_app;
  sl_status_t result = SL_STATUS_OK;
  if (app == nullptr) {
    // The tool has gone: a late report is dropped.
  } else if ((event & SL_WIFI_EVENT_FAIL_INDICATION) != 0) {
    app->callback_status = SL_STATUS_FAIL;
    if (data != nullptr && data_length >= sizeof(sl_status_t)) {
      memcpy(&app->callback_status, data, sizeof(sl_status_t));
    }
    result = 1;
  } else if (event != SL_WIFI_STATS_ASYNC_EVENT || data == nullptr ||
             data_length < sizeof(sl_si91x_async_stats_response_t)) {
    // Not a receive statistics report.
  } else if (app->stats_count++ > 0) {
    // The first report covers the time before the receiver settled: it is skipped.
    const auto* report = static_cast<const sl_si91x_async_stats_response_t*>(data);
    const uint16_t n = app->stats_count - 1;
    const uint32_t frames = report->crc_pass + report->crc_fail;
    qoro_string_printf(app->msg, "WIFI STATS Recieved packet# %d\r\n", n);
    qoro_string_cat_printf(app->msg,
                           "Rx Stats\r\ncrc_fail_cnt: %d\r\ncrc_pass_cnt: %d\r\nrssi: -%d",
                           report->crc_fail,
                           report->crc_pass,
                           report->cal_rssi);
    // A period without any frame adds nothing to either share (rather than 0/0).
    if (frames > 0) {
      app->pass_avg += 100.0f * report->crc_pass / frames;
      app->fail_avg += 100.0f * report->crc_fail / frames;
    }
    app->total_crc_pass += report->crc_pass;
    app->total_crc_fail += report->crc_fail;
    const bool last = n == app->max_receive_stats_count;
    if (last) {
      qoro_string_cat_printf(app->msg,
                             "\r\nCRC Average pass%% = %.6f,         CRC Average fail%% = %.6f\r\n",
                             static_cast<double>(app->pass_avg / n),
                             static_cast<double>(app->fail_avg / n));
      qoro_string_cat_printf(app->msg,
                             "Total : total_crc_pass %d, total_crc_fail %d",
                             app->total_crc_pass,
                             app->total_crc_fail);
      app->pass_avg = 0;
      app->fail_avg = 0;
    }
    StatsMessage message = {qoro_string_alloc_set(app->msg), app->generation, last};
    // Never wait here: the status thread may itself be stopping the reports.
    if (qoro_message_queue_put(app->msg_send, &message, 0) != QoroStatusOk) {
      QORO_LOG_W(TAG, "Statistics report %d dropped", n);
      qoro_string_free(message.text);
    }
  }
  qoro_check(qoro_mutex_release(stats_lock) == QoroStatusOk);
  return result;
}

// A receive test begins or ends: the counters start again, and reports of an earlier test
// that are still on their way are dropped.
void clear_counters(WifiRfTestApp* app) {
  qoro_check(qoro_mutex_acquire(stats_lock, QoroWaitForever) == QoroStatusOk);
  app->stats_count = 0;
  app->pass_avg = 0;
  app->fail_avg = 0;
  app->total_crc_pass = 0;
  app->total_crc_fail = 0;
  app->callback_status = SL_STATUS_OK;
  app->generation++;
  qoro_check(qoro_mutex_release(stats_lock) == QoroStatusOk);
}

uint32_t current_generation(WifiRfTestApp* app) {
  qoro_check(qoro_mutex_acquire(stats_lock, QoroWaitForever) == QoroStatusOk);
  const uint32_t generation = app->generation;
  qoro_check(qoro_mutex_release(stats_lock) == QoroStatusOk);
  return generation;
}

void drain_messages(WifiRfTestApp* app) {
  StatsMessage message;
  while (qoro_message_queue_get(app->msg_send, &message, 0) == QoroStatusOk) {
    qoro_string_free(message.text);
  }
}

// After the last report of receive test `generation`: the report stops and the tool is idle
// again, unless a command has ended that test meanwhile.
void end_receiving(WifiRfTestApp* app, uint32_t generation) {
  cli_shell_notification_print(app->shell, "Stop Statistics Report\r");
  sl_wifi_stop_statistic_report(SL_WIFI_CLIENT_INTERFACE);
  cli_shell_notification_print(app->shell, "Start Statistic Report Success\r");
  lock(app);
  if (current_generation(app) == generation && app->state == WifiTestStateReceive) {
    app->state = WifiTestStateIdle;
    clear_counters(app);
  }
  unlock(app);
}

// "WifiRfTestShowStatus", from the first receive test until the tool stops: prints the reports
// as they come and ends each test after its last report. Printing waits while a command runs,
// so no command ever waits for this thread.
int32_t wifi_rf_test_show_status(void* context) {
  auto* app = static_cast<WifiRfTestApp*>(context);
  while (!app->exit) {
    StatsMessage message;
    if (qoro_message_queue_get(app->msg_send, &message, qoro_ms_to_ticks(kExitPollMs)) !=
        QoroStatusOk) {
      continue;
    }
    const bool current = message.generation == current_generation(app);
    if (current) {
      cli_shell_notification_print(app->shell, qoro_string_get_cstr(message.text));
    }
    qoro_string_free(message.text);
    if (current && message.last) {
      end_receiving(app, message.generation);
    }
  }
  return 0;
}

// Runs on the reaper once the status thread has ended: its object goes, and the tool's stop may
// go on.
void wifi_rf_test_status_thread_state(QoroThread* thread, QoroThreadState state, void* context) {
  (void)context;
  if (state != QoroThreadStateStopped) {
    return;
  }
  qoro_thread_free(thread);
  QORO_LOG_I(TAG, "Stop");
  qoro_check(qoro_semaphore_release(status_thread_gone) == QoroStatusOk);
}

// At the tool's stop, once its shell has ended (so printing no longer waits): tells the status
// thread to end and waits until it has.
void stop_status_thread(WifiRfTestApp* app) {
  if (app->thread == nullptr) {
    return;
  }
  app->exit = true;
  qoro_check(qoro_semaphore_acquire(status_thread_gone, QoroWaitForever) == QoroStatusOk);
  app->thread = nullptr;
  drain_messages(app);
}

void start_status_thread(WifiRfTestApp* app) {
  if (app->thread != nullptr) {
    return;
  }
  app->thread =
      qoro_thread_alloc_ex("WifiRfTestShowStatus", kStatusStack, wifi_rf_test_show_status, app);
  qoro_thread_set_state_callback(app->thread, wifi_rf_test_status_thread_state);
  qoro_thread_start(app->thread);
}

// Ends a receive test: the report stops, what it still sends is dropped.
void stop_receiving(WifiRfTestApp* app) {
  sl_wifi_stop_statistic_report(SL_WIFI_CLIENT_INTERFACE);
  clear_counters(app);
  drain_messages(app);
}

// ---- Commands ----

void wifi_rf_test_set_rate(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<WifiRfTestApp*>(context);
  uint32_t rate;
  if (!check_idle(app) || !read_name(args, WIFI_RF_RATES, WIFI_RF_RATES_COUNT, &rate)) {
    return;
  }
  app->tx_test_info.rate = rate;
  puts("Rate set\r");
}

void wifi_rf_test_set_mode(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<WifiRfTestApp*>(context);
  uint32_t mode;
  if (!check_idle(app) || !read_name(args, WIFI_RF_MODES, WIFI_RF_MODES_COUNT, &mode)) {
    return;
  }
  app->tx_test_info.mode = static_cast<uint16_t>(mode);
  puts("Mode set\r");
}

void wifi_rf_test_set_channel(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<WifiRfTestApp*>(context);
  int channel;
  if (!check_idle(app) || !read_number(args, 1, 14, false, &channel)) {
    return;
  }
  app->tx_test_info.channel = static_cast<uint16_t>(channel);
  printf("Channel set: %zu MHz\r\n",
         static_cast<size_t>(wifi_rf_channel_mhz(app->tx_test_info.channel)));
}

void wifi_rf_test_set_power(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<WifiRfTestApp*>(context);
  int power;
  if (!check_idle(app) || !read_number(args, INT32_MIN, INT32_MAX, true, &power)) {
    return;
  }
  if ((power < 2 || power > 18) && power != SL_SI91X_TX_POWER_MAX) {
    print_red("argument out of bounds; expected >= 2, <= 18, or 127\r\n");
    return;
  }
  app->tx_test_info.power = static_cast<uint16_t>(power);
  printf("Power set to %d\r\n", power);
}

void wifi_rf_test_tx_start(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  auto* app = static_cast<WifiRfTestApp*>(context);
  if (!radio_held()) {
    return;
  }
  lock(app);
  const bool receiving = app->state == WifiTestStateReceive;
  unlock(app);
  if (receiving) {
    stop_receiving(app);
  }
  lock(app);
  app->state = WifiTestStateTransmit;
  unlock(app);
  sl_status_t status;
  if (app->tx_test_info.mode != SL_SI91X_BURST_MODE) {
    // The modulated and carrier modes start from a short continuous transmission.
    sl_si91x_request_tx_test_info_t preheat = app->tx_test_info;
    preheat.mode = SL_SI91X_CONTINUOUS_MODE;
    status = sl_si91x_transmit_test_start(&preheat);
    if (status != SL_STATUS_OK) {
      print_red("Transmit test start failed 0x%lX\r\n", static_cast<unsigned long>(status));
      return;
    }
    qoro_delay_ms(kPreheatMs);
    status = sl_si91x_transmit_test_stop();
    if (status != SL_STATUS_OK) {
      print_red("Transmit failed to stop %lx\r\n", static_cast<unsigned long>(status));
      return;
    }
  }
  status = sl_si91x_transmit_test_start(&app->tx_test_info);
  if (status != SL_STATUS_OK) {
    print_red("Transmit test start failed 0x%lX\r\n", static_cast<unsigned long>(status));
    return;
  }
  puts("Transmit test start Success\r");
}

void wifi_rf_test_tx_stop(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  auto* app = static_cast<WifiRfTestApp*>(context);
  if (!radio_held()) {
    return;
  }
  lock(app);
  const bool transmitting = app->state == WifiTestStateTransmit;
  unlock(app);
  if (!transmitting) {
    puts("Transmit test not started\r");
    return;
  }
  const sl_status_t status = sl_si91x_transmit_test_stop();
  if (status == SL_STATUS_OK) {
    puts("Transmit test stop Success\r");
  } else {
    print_red("Transmit test stop failed 0x%lX\r\n", static_cast<unsigned long>(status));
  }
  lock(app);
  app->state = WifiTestStateIdle;
  unlock(app);
}

void wifi_rf_test_rx(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<WifiRfTestApp*>(context);
  if (!radio_held()) {
    return;
  }
  lock(app);
  const WifiTestState state = app->state;
  unlock(app);
  if (state == WifiTestStateTransmit) {
    const sl_status_t status = sl_si91x_transmit_test_stop();
    if (status == SL_STATUS_OK) {
      puts("Transmit test stop Success\r");
    } else {
      print_red("Transmit test stop failed 0x%lX\r\n", static_cast<unsigned long>(status));
    }
    lock(app);
    app->state = WifiTestStateIdle;
    unlock(app);
  } else if (state == WifiTestStateReceive) {
    puts("Receive test already enabled\r");
    return;
  }
  lock(app);
  app->state = WifiTestStateReceive;
  unlock(app);
  uint16_t count = kDefaultReports;
  if (!qoro_string_empty(args)) {
    char* end = nullptr;
    if (strint_to_uint16(qoro_string_get_cstr(args), &end, &count, 10) != StrintParseNoError ||
        *end != '\0') {
      print_red("invalid argument\r\n");
      return;
    }
  }
  clear_counters(app);
  app->max_receive_stats_count = count;
  sl_wifi_channel_t channel = {app->tx_test_info.channel, 0, 0};
  const sl_status_t status = sl_wifi_start_statistic_report(SL_WIFI_CLIENT_INTERFACE, channel);
  if (status == SL_STATUS_IN_PROGRESS) {
    puts("Receive Statistics...\r");
    start_status_thread(app);
  } else {
    print_red("Failed to start the statistics report 0x%lX\r\n",
              static_cast<unsigned long>(status));
    lock(app);
    app->state = WifiTestStateIdle;
    unlock(app);
  }
  printf(
      "NOTE: Receive stats testing should be done in a controlled environment (RF shield box or "
      "chamber).\r\n");
}

void wifi_rf_test_motd(void* context) {
  (void)context;
  printf(
      "\r\n"
      "+-----------------------------------+\r\n"
      "|  Welcome to Wi-Fi RF test shell!  |\r\n"
      "+-----------------------------------+\r\n"
      "Transmit tests and receive statistics of the Wi-Fi radio: see the RF test chapter of the\r\n"
      "WiSeConnect SDK documentation (Wi-Fi > Transmit test) for the rates, modes and powers.\r\n"
      "Run `help` or `?` to list available commands\r\n");
}

// ---- Start and stop ----

// Starts the test; false (with what failed printed) when the tool cannot run.
bool wifi_rf_test_start(WifiRfTestApp* app) {
  QORO_LOG_I(TAG, "Starting");
  sl_status_t status =
      sl_net_init(SL_NET_WIFI_CLIENT_INTERFACE, &wifi_rf_test_configuration, nullptr, nullptr);
  if (status != SL_STATUS_OK) {
    print_red("Failed to start Wi-Fi client interface: 0x%lx", static_cast<unsigned long>(status));
    printf("\r\n");
    return false;
  }
  printf("Wi-Fi initialization successful\r\n");
  status = sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, wifi_rf_test_stats_callback, app);
  if (status != SL_STATUS_OK) {
    print_red("Failed to set stats callback: 0x%lx", static_cast<unsigned long>(status));
    printf("\r\n");
    return false;
  }
  status = sl_wifi_set_antenna(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, SL_WIFI_ANTENNA_INTERNAL);
  if (status != SL_STATUS_OK) {
    print_red("Failed to start set Antenna: 0x%lx", static_cast<unsigned long>(status));
    printf("\r\n");
    return false;
  }
  printf("start_app: 1\r\n");
  return true;
}

// Leaving the tool: the test stops (when the radio is still the tool's); the callback finds the
// tool gone from here on. The Wi-Fi service registers its own callbacks when it takes the radio
// back.
void wifi_rf_test_stop(WifiRfTestApp* app) {
  QORO_LOG_I(TAG, "Stopping");
  lock(app);
  const WifiTestState state = app->state;
  unlock(app);
  stop_status_thread(app);
  if (wifi_radio_is_lent_to(kBorrower)) {
    if (state == WifiTestStateReceive) {
      sl_wifi_stop_statistic_report(SL_WIFI_CLIENT_INTERFACE);
    } else if (state == WifiTestStateTransmit) {
      sl_si91x_transmit_test_stop();
    }
  }
  qoro_check(qoro_mutex_acquire(stats_lock, QoroWaitForever) == QoroStatusOk);
  stats_app = nullptr;
  qoro_check(qoro_mutex_release(stats_lock) == QoroStatusOk);
  drain_messages(app);
}

WifiRfTestApp* wifi_rf_test_alloc() {
  auto* app = static_cast<WifiRfTestApp*>(malloc(sizeof(WifiRfTestApp)));
  app->msg = qoro_string_alloc();
  app->state = WifiTestStateIdle;
  app->max_receive_stats_count = kDefaultReports;
  app->tx_test_info.enable = 1;
  app->tx_test_info.power = SL_SI91X_TX_POWER_MAX;
  app->tx_test_info.rate = SL_WIFI_RATE_11G_6;
  app->tx_test_info.length = 100;
  app->tx_test_info.mode = SL_SI91X_BURST_MODE;
  app->tx_test_info.channel = 1;
  app->msg_send = qoro_message_queue_alloc(kMessageSlots, sizeof(StatsMessage));
  app->mutex = qoro_mutex_alloc(QoroMutexTypeNormal);
  if (stats_lock == nullptr) {
    stats_lock = qoro_mutex_alloc(QoroMutexTypeNormal);
    status_thread_gone = qoro_semaphore_alloc(1, 0);
  }
  qoro_check(qoro_mutex_acquire(stats_lock, QoroWaitForever) == QoroStatusOk);
  stats_app = app;
  qoro_check(qoro_mutex_release(stats_lock) == QoroStatusOk);
  return app;
}

void wifi_rf_test_free(WifiRfTestApp* app) {
  qoro_mutex_free(app->mutex);
  qoro_message_queue_free(app->msg_send);
  qoro_string_free(app->msg);
  free(app);
}

}  // namespace

extern "C" void wifi_rf_test_app(PipeSide* pipe, QoroString* args, void* context) {
  (void)args;
  (void)context;
  if (!wifi_radio_lend(kBorrower, WifiRadioLoanUntilReturned)) {
    print_red("The network processor is in use by another tool\r\n");
    return;
  }
  WifiRfTestApp* app = wifi_rf_test_alloc();
  if (wifi_rf_test_start(app)) {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(
        registry, "set_rate", CliCommandFlagDefault, wifi_rf_test_set_rate, app);
    cli_registry_add_command(
        registry, "set_mode", CliCommandFlagDefault, wifi_rf_test_set_mode, app);
    cli_registry_add_command(
        registry, "set_channel", CliCommandFlagDefault, wifi_rf_test_set_channel, app);
    cli_registry_add_command(
        registry, "set_power", CliCommandFlagDefault, wifi_rf_test_set_power, app);
    cli_registry_add_command(
        registry, "tx_start", CliCommandFlagDefault, wifi_rf_test_tx_start, app);
    cli_registry_add_command(registry, "tx_stop", CliCommandFlagDefault, wifi_rf_test_tx_stop, app);
    cli_registry_add_command(registry, "rx", CliCommandFlagDefault, wifi_rf_test_rx, app);
    app->shell = cli_shell_alloc(wifi_rf_test_motd, app, pipe, registry, nullptr);
    cli_shell_set_prompt(app->shell, "wifi_rf_test");
    cli_shell_start(app->shell);
    cli_shell_join(app->shell);
    // The status thread prints to the shell: it ends before the shell goes.
    stop_status_thread(app);
    cli_shell_free(app->shell);
    cli_registry_free(registry);
  }
  // Leaving the shell, or a failed start, stops the tool.
  wifi_rf_test_stop(app);
  wifi_rf_test_free(app);
  // The network processor is shut down (sl_net_deinit) and booted for the Wi-Fi service again.
  wifi_radio_return(kBorrower);
}

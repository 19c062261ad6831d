// ble_per_test: the Bluetooth LE packet error rate test in a nested shell.
#include "system/ble_per_test/ble_per_test.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli/shell/cli_shell.h"
#include "qoro/core/check.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "qoro/core/message_queue.h"
#include "qoro/core/string.h"
#include "qoro/core/thread.h"
#include "rsi_ble_apis.h"
#include "rsi_bt_common_apis.h"
#include "services/wifi/wifi_radio.h"
#include "sl_wifi.h"
#include "system/ble_tool_common/ble_tool_common.h"

// Runs the Bluetooth LE packet error rate test on a borrowed network processor. The command
// borrows the radio, boots it with the WLAN radio off, and opens a nested shell. The shell's
// commands edit a stored transmit block and receive block and switch the test on and off. At most
// one test runs at a time, tracked in `state` (Idle, Tx or Rx); the parameter commands hand that
// state to the shared reader. While a test runs, a status thread reads statistics every 500 ms and
// queues the text for a printer thread, which prints it into the shell. On exit the threads are
// joined, any running test is switched off, the processor is shut down and the radio is returned.
#define TAG "BLEPerTestApp"

namespace {

constexpr const char* kBorrower = "ble_per_test";
// ANSI colour codes placed around the error lines.
constexpr const char* kRed = "\033[31m";
constexpr const char* kOff = "\033[0m";
// Stack size for both the status thread and the printer thread.
constexpr size_t kThreadStack = 2048;
// The statistics period. It is also the status thread's wait timeout, so an exit flag cuts the
// wait short.
constexpr uint32_t kStatusPeriodMs = 500;
constexpr uint32_t kExitFlag = 0x1;
// Queue depth: up to four reports (two seconds' worth at 500 ms) wait for the printer; after that,
// new reports are dropped.
constexpr uint32_t kPrintSlots = 4;
// The printer's receive timeout, which bounds how long it takes to notice printer_exit.
constexpr uint32_t kPrintPollMs = 100;

// The network processor for the test: Wi-Fi and Bluetooth LE (the Wi-Fi radio is turned off).
constexpr sl_wifi_device_configuration_t ble_per_test_configuration =
    ble_tool_configuration(SL_SI91X_WLAN_BLE_MODE, 0x80000000, 0x1);

// Argument index -> value sent.
constexpr uint8_t kPhyRates[] = {1, 2, 4, 8};
// Mode and hopping indexes map to themselves; cmd_mode and cmd_hopping still read through these
// tables, as phy_rate does.
constexpr uint8_t kTransmitModes[] = {0, 1, 2};
constexpr uint8_t kHoppingModes[] = {0, 1, 2};

// One test session, allocated for each run and shared by the shell commands, the status thread and
// the printer.
struct BLEPerTestApp {
  // Scratch text that holds the firmware version line during start.
  QoroString* msg;
  CliShell* shell;
  // Written by the commands and read by the status thread to choose between the Tx and Rx report.
  volatile BLEPerTestState state;
  // One byte longer than the longest local name, so the copied name can be terminated.
  char name[RSI_BT_MAX_LOCAL_NAME + 1];
  uint8_t address[RSI_DEV_ADDR_LEN];
  char address_text[18];
  // The transmit and receive blocks persist between commands: the parameter commands edit them,
  // and tx, rx and stop send them.
  rsi_ble_per_transmit_t transmit;
  rsi_ble_per_receive_t receive;
  // Filled by the status thread on each poll.
  rsi_bt_per_stats_t per_stats;
  QoroThread* status_thread;  // while it runs, else null
  // Set by stop_status_thread and tested by the status thread around each wait.
  volatile bool exit;
  // The statistics travel to the printer: printing waits while a command runs, and a command
  // (stop) waits for the status thread, which therefore never prints itself.
  QoroMessageQueue* prints;  // QoroString*
  // Started before the shell and joined after it ends.
  QoroThread* printer;
  // The printer checks this at least every 100 ms.
  volatile bool printer_exit;
};

void print_red(const char* text) { printf("%s%s%s", kRed, text, kOff); }

// The parameters of its own (channel, phy_rate and payload_type are the shared ones).
constexpr BleToolParameter kPayloadLen = {
    1, 255, "Usage: payload_len <1..255>\r\n  Payload length"};
constexpr BleToolParameter kMode = {
    0, 2, "Usage: mode <0..3>\r\n  Transmit mode\r\n  0: Burst, 1: Continuous 2: Cw"};
constexpr BleToolParameter kHopping = {
    0,
    2,
    "Usage: hopping <0..2>\r\n  Frequency hopping\r\n  0: No hopping, 1: Fixed "
    "Hopping, 2: Random Hopping"};
// 1..127 as read; beyond 10 only 127 (the most the region allows).
constexpr BleToolParameter kTxPower = {1,
                                       RSI_BLE_PER_TX_POWER_MAX,
                                       "Usage: tx_power <1..10 | 127>\r\n  Transmit power\r\n  "
                                       "1..10: 1dBm..10dBm, 127: Max Power Supported by Country "
                                       "region"};

// Forwards to the shared reader with the tool's current state, the Idle state and the parameter's
// limits; each command acts only when it returns true.
bool read_parameter(BLEPerTestApp* app,
                    QoroString* args,
                    const BleToolParameter& parameter,
                    int* value) {
  return ble_tool_read_parameter(app->state, BLEPerTestStateIdle, args, &parameter, value);
}

// Turns the Tx or Rx test (`test`) on (`enable` 1) or off (0); the radio's status.
int32_t switch_test(BLEPerTestApp* app, BLEPerTestState test, uint8_t enable) {
  // Anything other than Tx is treated as Rx. The enable byte is written into the stored block
  // before it is sent, so the same block, with the user's parameters, both starts and stops the
  // test.
  if (test == BLEPerTestStateTx) {
    app->transmit.transmit_enable = enable;
    return rsi_ble_per_transmit(&app->transmit);
  }
  app->receive.receive_enable = enable;
  return rsi_ble_per_receive(&app->receive);
}

// ---- Statistics ----

int32_t printer_thread(void* context) {
  // Prints each queued string as a shell notification and frees it, so ownership passes along with
  // the pointer. Example: once printer_exit is set and the queue is empty, the loop ends after at
  // most one 100 ms wait.
  auto* app = static_cast<BLEPerTestApp*>(context);
  while (!app->printer_exit) {
    QoroString* text = nullptr;
    if (qoro_message_queue_get(app->prints, &text, qoro_ms_to_ticks(kPrintPollMs)) ==
        QoroStatusOk) {
      cli_shell_notification_print(app->shell, qoro_string_get_cstr(text));
      qoro_string_free(text);
    }
  }
  return 0;
}

// Non-blocking: empties the queue and frees each string without printing it.
void drain_prints(BLEPerTestApp* app) {
  QoroString* text = nullptr;
  while (qoro_message_queue_get(app->prints, &text, 0) == QoroStatusOk) {
    qoro_string_free(text);
  }
}

// "BLEPerTestShowStatus": the statistics every 500 ms until told to exit.
int32_t show_status_thread(void* context) {
  auto* app = static_cast<BLEPerTestApp*>(context);
  while (!app->exit) {
    // The flag wait doubles as the 500 ms period. A timeout returns an error-flagged value and
    // falls through to the poll, while a real exit flag breaks out of the loop.
    const uint32_t flags = qoro_thread_flags_wait(kExitFlag, QoroFlagWaitAny, kStatusPeriodMs);
    // `exit` is tested as well, because the flag bits count only when the wait reported no error.
    if (app->exit || ((flags & QoroFlagError) == 0 && (flags & kExitFlag) != 0)) {
      break;
    }
    // A failed read is logged, and that period is skipped with nothing queued.
    const int32_t status = rsi_bt_per_stats(RSI_BT_PER_STATS_CMD_ID, &app->per_stats);
    if (status != RSI_SUCCESS) {
      QORO_LOG_W(TAG, "Statistics failed: 0x%08lX", static_cast<unsigned long>(status));
      continue;
    }
    QoroString* text = qoro_string_alloc();
    // The report follows the state at the moment of printing; the Rx report gives both CRC counts
    // and the RSSI.
    if (app->state == BLEPerTestStateTx) {
      qoro_string_printf(text, "Tx Stats\r\ntx_dones: %d", app->per_stats.tx_dones);
    } else {
      qoro_string_printf(text,
                         "Rx Stats\r\ncrc_fail_cnt: %d\r\ncrc_pass_cnt: %d\r\nrssi: %d",
                         app->per_stats.crc_fail_cnt,
                         app->per_stats.crc_pass_cnt,
                         app->per_stats.rssi);
    }
    // A zero timeout means this thread never blocks on a slow shell; when four reports are already
    // queued, the new one is freed here.
    if (qoro_message_queue_put(app->prints, &text, 0) != QoroStatusOk) {
      qoro_string_free(text);  // the shell is behind: this period is skipped
    }
  }
  return 0;
}

void start_status_thread(BLEPerTestApp* app) {
  // Reset first, because a previous stop left it true and the new thread would otherwise end at
  // once.
  app->exit = false;
  app->status_thread =
      qoro_thread_alloc_ex("BLEPerTestShowStatus", kThreadStack, show_status_thread, app);
  qoro_thread_start(app->status_thread);
}

// Sets the flag and joins the thread; what it left for the printer is dropped.
void stop_status_thread(BLEPerTestApp* app) {
  // Null when no status thread runs (no test, or a Tx in continuous or carrier mode), so stopping
  // then does nothing.
  if (app->status_thread == nullptr) {
    return;
  }
  app->exit = true;
  // The flag wakes the thread out of its 500 ms wait, so the join does not have to wait for the
  // period to run out.
  qoro_thread_flags_set(qoro_thread_get_id(app->status_thread), kExitFlag);
  qoro_thread_join(app->status_thread);
  qoro_thread_free(app->status_thread);
  app->status_thread = nullptr;
  // Drained only after the join, so no new report can be queued behind it.
  drain_prints(app);
}

// ---- Parameter commands ----

void cmd_channel(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<BLEPerTestApp*>(context);
  int value;
  if (read_parameter(app, args, kBleToolChannel, &value)) {
    // One value sets both channel numbers in both blocks, so Tx and Rx use the same channel.
    app->transmit.rx_chnl_num = app->transmit.tx_chnl_num = static_cast<uint8_t>(value);
    app->receive.rx_chnl_num = app->receive.tx_chnl_num = static_cast<uint8_t>(value);
    printf("BLE channel set to %d\r\n", value);
  }
}

void cmd_phy_rate(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<BLEPerTestApp*>(context);
  int value;
  if (read_parameter(app, args, kBleToolPhyRate, &value)) {
    // The argument is an index: 2, for instance, sends kPhyRates[2] = 4 to the radio, while the
    // message echoes 2.
    app->transmit.phy_rate = app->receive.phy_rate = kPhyRates[value];
    printf("PHY rate set to %d\r\n", value);
  }
}

void cmd_payload_len(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<BLEPerTestApp*>(context);
  int value;
  if (read_parameter(app, args, kPayloadLen, &value)) {
    // Only the transmit block carries a payload length.
    app->transmit.pkt_len = static_cast<uint16_t>(value);
    printf("Payload length set to %d\r\n", value);
  }
}

void cmd_payload_type(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<BLEPerTestApp*>(context);
  int value;
  if (read_parameter(app, args, kBleToolPayloadType, &value)) {
    app->transmit.payload_type = static_cast<uint8_t>(value);
    printf("Payload type set to %d\r\n", value);
  }
}

void cmd_mode(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<BLEPerTestApp*>(context);
  int value;
  // The usage lists 0..3, but there are three modes.
  if (read_parameter(app, args, kMode, &value)) {
    app->transmit.transmit_mode = kTransmitModes[value];
    printf("Transmit mode set to %d\r\n", value);
  }
}

void cmd_hopping(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<BLEPerTestApp*>(context);
  int value;
  if (read_parameter(app, args, kHopping, &value)) {
    // The index goes through kHoppingModes, which maps 0..2 to the same values.
    app->transmit.freq_hop_en = kHoppingModes[value];
    printf("Hopping set to %d\r\n", value);
  }
}

void cmd_tx_power(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<BLEPerTestApp*>(context);
  int value;
  if (!read_parameter(app, args, kTxPower, &value)) {
    return;
  }
  // The shared reader accepts 1..RSI_BLE_PER_TX_POWER_MAX; this second check leaves only 1..10 and
  // the maximum. Example: 12 passes the reader, then the 1..10 bounds and the usage are printed
  // and nothing changes.
  if (value > 10 && value != RSI_BLE_PER_TX_POWER_MAX) {
    ble_tool_print_out_of_bounds(1, 10);
    printf("%s\r\n", kTxPower.usage);
    return;
  }
  app->transmit.tx_power = static_cast<uint8_t>(value);
  printf("Tx power set to %d\r\n", value);
}

// ---- Tests ----

// Starts the Tx or Rx test (`test`) from idle; false, with why printed, when it does not run.
bool start_test(BLEPerTestApp* app, BLEPerTestState test) {
  // Only from Idle: a second tx or rx while a test runs is refused without touching the radio.
  if (app->state != BLEPerTestStateIdle) {
    print_red("Invalid state\r\n");
    return false;
  }
  const int32_t status = switch_test(app, test, 1);
  if (status == RSI_SUCCESS) {
    // The state changes only once the radio has accepted; on failure it stays Idle.
    app->state = test;
    return true;
  }
  // (the Tx line ends its colour before the line end, the Rx line after it)
  if (test == BLEPerTestStateTx) {
    printf("%sFailed to start BLE PER TX test, error code: 0x%08lX%s\r\n",
           kRed,
           static_cast<unsigned long>(status),
           kOff);
  } else {
    printf("%sFailed to start BLE PER RX test, error code: 0x%08lX\r\n%s",
           kRed,
           static_cast<unsigned long>(status),
           kOff);
  }
  return false;
}

void cmd_tx(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  auto* app = static_cast<BLEPerTestApp*>(context);
  if (!start_test(app, BLEPerTestStateTx)) {
    return;
  }
  const rsi_ble_per_transmit_t& t = app->transmit;
  // Only bursts are packets to count: the continuous and carrier modes have no statistics.
  if (t.transmit_mode == RSI_BLE_PER_BURST_MODE) {
    start_status_thread(app);
  }
  // Echoes the whole block as sent, including the enable byte that switch_test just set.
  printf(
      "BLE PER test Tx started\r\ncmd id: 0x%X\r\nenable: %d\r\naccess_addr: 0x%lX\r\npkt_len: "
      "%d\r\nphy_rate: %d\r\nrx_chnl_num: %d\r\ntx_chnl_num: %d\r\nscrambler_seed: "
      "%d\r\npayload_type: %d\r\nle_chnl_type: %d\r\ntx_power: %d\r\ntransmit_mode: "
      "%d\r\nfreq_hop_en: %d\r\nant_sel: %d\r\ninter_pkt_gap: %d\r\npll_mode: %d\r\nrf_type: "
      "%d\r\nrf_chain: %d\r\n",
      t.cmd_ix,
      t.transmit_enable,
      static_cast<unsigned long>(t.access_addr),
      t.pkt_len,
      t.phy_rate,
      t.rx_chnl_num,
      t.tx_chnl_num,
      t.scrambler_seed,
      t.payload_type,
      t.le_chnl_type,
      t.tx_power,
      t.transmit_mode,
      t.freq_hop_en,
      t.ant_sel,
      t.inter_pkt_gap,
      t.pll_mode,
      t.rf_type,
      t.rf_chain);
}

void cmd_rx(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  auto* app = static_cast<BLEPerTestApp*>(context);
  if (!start_test(app, BLEPerTestStateRx)) {
    return;
  }
  const rsi_ble_per_receive_t& r = app->receive;
  // Rx always starts the statistics, whereas Tx starts them only in burst mode.
  start_status_thread(app);
  printf(
      "BLE PER test Rx started\r\ncmd id: 0x%X\r\nenable: %d\r\naccess_addr: "
      "0x%lX\r\next_data_len_indication: %d\r\nphy_rate: %d\r\nrx_chnl_num: %d\r\ntx_chnl_num: "
      "%d\r\nscrambler_seed: %d\r\nle_chnl_type: %d\r\nloop_back_mode: %d\r\nfreq_hop_en: "
      "%d\r\nant_sel: %d\r\nduty_cycling_en: %d\r\npll_mode: %d\r\nrf_type: %d\r\nrf_chain: "
      "%d\r\n",
      r.cmd_ix,
      r.receive_enable,
      static_cast<unsigned long>(r.access_addr),
      r.ext_data_len_indication,
      r.phy_rate,
      r.rx_chnl_num,
      r.tx_chnl_num,
      r.scrambler_seed,
      r.le_chnl_type,
      r.loop_back_mode,
      r.freq_hop_en,
      r.ant_sel,
      r.duty_cycling_en,
      r.pll_mode,
      r.rf_type,
      r.rf_chain);
}

void cmd_stop(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  auto* app = static_cast<BLEPerTestApp*>(context);
  // Read once, so the test that gets switched off is the one that was running.
  const BLEPerTestState test = app->state;
  if (test != BLEPerTestStateTx && test != BLEPerTestStateRx) {
    printf("Invalid state\r\n");
    return;
  }
  // The status thread is joined before the radio is told to stop, so no statistics read overlaps
  // the stop.
  stop_status_thread(app);
  const bool tx = test == BLEPerTestStateTx;
  const int32_t status = switch_test(app, test, 0);
  if (status == RSI_SUCCESS) {
    printf("BLE PER test %s stopped\r\n", tx ? "Tx" : "Rx");
  } else {
    printf("%sFailed to stop BLE PER %s test, error code: 0x%08lX\r\n%s",
           kRed,
           tx ? "TX" : "RX",
           static_cast<unsigned long>(status),
           kOff);
  }
  // Back to Idle even when the stop failed, so tx and rx are accepted again.
  app->state = BLEPerTestStateIdle;
}

void ble_per_test_motd(void* context) {
  (void)context;
  printf(
      "\r\n"
      "+-----------------------------+\r\n"
      "|  Welcome to BLE PER shell!  |\r\n"
      "+-----------------------------+\r\n"
      "Tests the BLE PER peripheral role.\r\n"
      "See the WiSeConnect SDK documentation (Bluetooth LE > PER test) for the parameters.\r\n"
      "Run `help` or `?` to list available commands\r\n");
}

// ---- Start and stop ----

BLEPerTestApp* ble_per_test_alloc() {
  // Sets defaults for both blocks, which the parameter commands later edit. phy_rate 2 is
  // kPhyRates[1], and both channels start at 10 in both blocks.
  auto* app = static_cast<BLEPerTestApp*>(malloc(sizeof(BLEPerTestApp)));
  app->msg = qoro_string_alloc();
  app->state = BLEPerTestStateIdle;
  rsi_ble_per_transmit_t& t = app->transmit;
  t.cmd_ix = RSI_BLE_PER_TRANSMIT_CMD_ID;
  t.transmit_enable = 1;
  t.access_addr = 0x71764129;
  t.phy_rate = 2;
  t.rx_chnl_num = 10;
  t.tx_chnl_num = 10;
  t.scrambler_seed = 0;
  t.le_chnl_type = 1;
  t.freq_hop_en = 0;
  t.ant_sel = 2;
  t.pll_mode = 0;
  t.rf_type = 1;
  t.rf_chain = 2;
  t.pkt_len = 32;
  t.payload_type = 0;
  // Starts at the maximum power, a value that cmd_tx_power also accepts.
  t.tx_power = RSI_BLE_PER_TX_POWER_MAX;
  // Burst mode by default, so a plain tx also starts the statistics.
  t.transmit_mode = RSI_BLE_PER_BURST_MODE;
  t.inter_pkt_gap = 0;
  rsi_ble_per_receive_t& r = app->receive;
  r.cmd_ix = RSI_BLE_PER_RECEIVE_CMD_ID;
  r.receive_enable = 1;
  r.access_addr = 0x71764129;
  r.ext_data_len_indication = 1;
  r.phy_rate = 2;
  r.rx_chnl_num = 10;
  r.tx_chnl_num = 10;
  r.scrambler_seed = 0;
  r.le_chnl_type = 1;
  r.loop_back_mode = 0;
  r.freq_hop_en = 0;
  r.ant_sel = 2;
  r.duty_cycling_en = 0;
  r.pll_mode = 0;
  r.rf_type = 1;
  r.rf_chain = 2;
  // The slots hold QoroString pointers, not the strings themselves.
  app->prints = qoro_message_queue_alloc(kPrintSlots, sizeof(QoroString*));
  // The threads start as null, which the null check in stop_status_thread depends on.
  app->status_thread = nullptr;
  app->printer = nullptr;
  app->exit = false;
  app->printer_exit = false;
  return app;
}

void ble_per_test_free(BLEPerTestApp* app) {
  // Strings still queued are freed before the queue itself is freed.
  drain_prints(app);
  qoro_message_queue_free(app->prints);
  qoro_string_free(app->msg);
  free(app);
}

// A step of the start: true when it succeeded (`ok`), else false with `failure` and the step's
// `code` printed.
bool step(bool ok, const char* failure, unsigned long code) {
  // Example: a failure with code 0x21 prints "Wireless initialization failed, error code:
  // 0x00000021".
  if (!ok) {
    printf("%s, error code: 0x%08lX\r\n", failure, code);
  }
  return ok;
}

// Each step printed; the first failure printed with its code. False when the test cannot run.
bool ble_per_test_start(BLEPerTestApp* app) {
  QORO_LOG_I(TAG, "Starting");
  // Booting comes first, since every later call goes to the processor it starts; each step ends
  // the start at its first failure.
  sl_status_t status =
      sl_wifi_init(&ble_per_test_configuration, nullptr, sl_wifi_default_event_handler);
  if (!step(status == SL_STATUS_OK, "Wireless initialization failed", status)) {
    return false;
  }
  printf("Wireless Initialization Success\r\n");
  status = sl_si91x_set_device_region(SL_SI91X_CLIENT_MODE, SL_SI91X_WIFI_BAND_2_4GHZ, US);
  if (!step(status == SL_STATUS_OK, "Failed to set region", status)) {
    return false;
  }
  printf("Set Region Success\r\n");
  // The WLAN radio is turned off so that only Bluetooth LE transmits during the test.
  status = sl_si91x_disable_radio();
  if (!step(status == SL_STATUS_OK, "Failed to disable WLAN radio", status)) {
    return false;
  }
  printf("Disable WLAN radio success\r\n");
  // The version text lands in app->msg and is printed on success.
  status = ble_tool_firmware_version(app->msg);
  if (!step(status == SL_STATUS_OK, "Failed to fetch firmware version", status)) {
    return false;
  }
  printf("%s\r\n", qoro_string_get_cstr(app->msg));
  int32_t result = rsi_bt_get_local_device_address(app->address);
  if (!step(result == RSI_SUCCESS,
            "Failed to get local device address",
            static_cast<unsigned long>(result))) {
    return false;
  }
  rsi_6byte_dev_address_to_ascii(reinterpret_cast<uint8_t*>(app->address_text), app->address);
  printf("Local device address : %s\r\n", app->address_text);
  // A writable array for the name, terminator included.
  uint8_t name[] = "BLE_PERIPHERAL";
  result = rsi_bt_set_local_name(name);
  if (!step(
          result == RSI_SUCCESS, "Failed to set local name", static_cast<unsigned long>(result))) {
    return false;
  }
  rsi_bt_resp_get_local_name_t local = {};
  result = rsi_bt_get_local_name(&local);
  if (!step(
          result == RSI_SUCCESS, "Failed to get local name", static_cast<unsigned long>(result))) {
    return false;
  }
  // Copies the buffer's full size and forces the last byte to zero, so a name that fills the
  // buffer still prints terminated.
  memcpy(app->name, local.name, sizeof(app->name));
  app->name[sizeof(app->name) - 1] = '\0';
  printf("Local name set to: %s\r\n", app->name);
  printf("start_app: 1\r\n");
  return true;
}

// Leaving the tool (or a failed start): the test ends, the network processor shuts down.
void ble_per_test_stop(BLEPerTestApp* app) {
  QORO_LOG_I(TAG, "Stopping");
  stop_status_thread(app);
  // A test still running when the tool ends is switched off before the processor goes down; the
  // result is not checked.
  if (app->state == BLEPerTestStateTx || app->state == BLEPerTestStateRx) {
    switch_test(app, app->state, 0);
  }
  ble_per_test_free(app);
  // Shut down here, so the radio reaches wifi_radio_return already stopped.
  const sl_status_t status = sl_wifi_deinit();
  QORO_LOG_I(TAG, "Wi-Fi deinit status: 0x%08lX", static_cast<unsigned long>(status));
}

}  // namespace

extern "C" void ble_per_test_app(PipeSide* pipe, QoroString* args, void* context) {
  (void)args;
  (void)context;
  // Nothing is allocated when the radio cannot be borrowed.
  if (!ble_tool_borrow_radio(kBorrower)) {
    return;
  }
  BLEPerTestApp* app = ble_per_test_alloc();
  if (!ble_per_test_start(app)) {
    // No test context: the tool ends without its shell.
    printf("Failed to start BLE PER test\r\n");
    // After a failed start the state is Idle and no thread runs, so stopping only frees the app
    // and shuts the processor down.
    ble_per_test_stop(app);
    wifi_radio_return(kBorrower);
    return;
  }
  // A static table; the registry passes `app` to each command as its context.
  static const BleToolCommand kCommands[] = {{"tx", cmd_tx},
                                             {"rx", cmd_rx},
                                             {"stop", cmd_stop},
                                             {"channel", cmd_channel},
                                             {"phy_rate", cmd_phy_rate},
                                             {"payload_len", cmd_payload_len},
                                             {"payload_type", cmd_payload_type},
                                             {"mode", cmd_mode},
                                             {"hopping", cmd_hopping},
                                             {"tx_power", cmd_tx_power}};
  CliRegistry* registry =
      ble_tool_registry_alloc(kCommands, sizeof(kCommands) / sizeof(kCommands[0]), app);
  app->shell = cli_shell_alloc(ble_per_test_motd, app, pipe, registry, nullptr);
  cli_shell_set_prompt(app->shell, "ble_per");
  // Started before the shell, so that reports queued by the first test have a reader.
  app->printer = qoro_thread_alloc_ex("BLEPerTestPrinter", kThreadStack, printer_thread, app);
  qoro_thread_start(app->printer);
  cli_shell_start(app->shell);
  cli_shell_join(app->shell);
  // Printing no longer waits once the shell has ended.
  stop_status_thread(app);
  // Set only after the status thread is joined, so no new report can arrive once the printer
  // stops.
  app->printer_exit = true;
  qoro_thread_join(app->printer);
  qoro_thread_free(app->printer);
  // The shell is freed only after the printer, which prints into it, has been joined.
  cli_shell_free(app->shell);
  cli_registry_free(registry);
  // Switches off any test left running, frees the app and shuts the processor down before the
  // radio goes back.
  ble_per_test_stop(app);
  wifi_radio_return(kBorrower);
}

// ble_test: the Bluetooth LE direct test mode in a nested shell.
#include "system/ble_test/ble_test.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli/shell/cli_shell.h"
#include "qoro/core/log.h"
#include "qoro/core/string.h"
#include "rsi_ble_apis.h"
#include "rsi_bt_common_apis.h"
#include "services/wifi/wifi_radio.h"
#include "sl_wifi.h"
#include "system/ble_tool_common/ble_tool_common.h"

// Log tag for the tool's start and stop lines.
#define TAG "BLETestApp"

namespace {

// The name under which the tool borrows and returns the network processor; ble_tool_borrow_radio
// and wifi_radio_return both get this constant, so the two calls always name the same borrower.
constexpr const char* kBorrower = "ble_test";
// ANSI escape that turns the terminal text red; each red line ends with kOff so the colour does
// not carry over onto the prompt.
constexpr const char* kRed = "\033[31m";
constexpr const char* kOff = "\033[0m";

// The network processor for the test: Bluetooth LE alone.
constexpr sl_wifi_device_configuration_t ble_test_configuration =
    ble_tool_configuration(SL_SI91X_BLE_MODE, 0x80000004, 0x1);

// Argument index -> name and value of the PHYs and payload types.
struct Named {
  const char* name;
  uint8_t value;
};
// The shell stores the argument index (phy_rate 0..3) and the radio calls get `value`; for example
// phy_rate 2 selects "125Kbps" and passes 3. The order must match the usage text of
// kBleToolPhyRate.
constexpr Named kPhys[] = {{"1Mbps", 1}, {"2Mbps", 2}, {"125Kbps", 3}, {"500Kbps", 4}};
// payload_type 0..7 indexes this table and each value equals its index; the names serve only the
// start message. Eight entries match kBleToolPayloadType's bounds, so an accepted index stays
// inside the table.
constexpr Named kPayloadTypes[] = {{"PRBS9", 0},
                                   {"Four Ones Four Zeros", 1},
                                   {"Alt Ones and Zeros", 2},
                                   {"PRBS15", 3},
                                   {"All Ones", 4},
                                   {"All Zeros", 5},
                                   {"Four Zeros Four Ones", 6},
                                   {"Alt Zero Alt One", 7}};

// State of one run of the tool, allocated by ble_test_alloc and handed as context to the motd and
// to every command of the nested shell.
struct BLETestApp {
  QoroString* msg;
  CliShell* shell;
  // Idle admits the parameter commands, tx and rx; Tx or Rx admits only stop.
  BLETestState state;
  uint8_t address[RSI_DEV_ADDR_LEN];
  // Text form of `address`, filled by rsi_6byte_dev_address_to_ascii in ble_test_start.
  char address_text[18];
  uint8_t channel;
  uint8_t phy;  // argument index into kPhys
  uint8_t payload_len;
  uint8_t payload_type;  // argument index into kPayloadTypes
  bool exit;
};

// A red line: `text` between the colour and its end, then the line end.
void print_red_line(const char* text) { printf("%s%s%s\r\n", kRed, text, kOff); }

// The parameters of its own (channel, phy_rate and payload_type are the shared ones).
constexpr BleToolParameter kPayloadLen = {
    1, 251, "Usage: payload_len <1..251>\r\n  Payload length"};

// Parameter commands: idle, then a number within [min, max]; otherwise why not and the usage.
bool read_parameter(BLETestApp* app,
                    QoroString* args,
                    const BleToolParameter& parameter,
                    int* value) {
  // The enum state goes in as an int beside the idle value, so one shared check serves the state
  // enums of both test tools.
  return ble_tool_read_parameter(app->state, BLETestStateIdle, args, &parameter, value);
}

void cmd_channel(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<BLETestApp*>(context);
  int value;
  // The field is written only when the read succeeds, so a refused argument keeps the old value;
  // `channel 40` prints the bounds 0..39 and the usage, and the channel stays as it was.
  if (read_parameter(app, args, kBleToolChannel, &value)) {
    app->channel = static_cast<uint8_t>(value);
  }
}

void cmd_phy_rate(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<BLETestApp*>(context);
  int value;
  if (read_parameter(app, args, kBleToolPhyRate, &value)) {
    app->phy = static_cast<uint8_t>(value);
  }
}

void cmd_payload_len(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<BLETestApp*>(context);
  int value;
  if (read_parameter(app, args, kPayloadLen, &value)) {
    app->payload_len = static_cast<uint8_t>(value);
  }
}

void cmd_payload_type(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  auto* app = static_cast<BLETestApp*>(context);
  int value;
  if (read_parameter(app, args, kBleToolPayloadType, &value)) {
    app->payload_type = static_cast<uint8_t>(value);
  }
}

void cmd_tx(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  auto* app = static_cast<BLETestApp*>(context);
  // Only one test at a time: a running Tx or Rx has to be stopped before a new start.
  if (app->state != BLETestStateIdle) {
    print_red_line("Invalid state");
    return;
  }
  // The state stays Tx even when the start fails: `stop` ends it.
  app->state = BLETestStateTx;
  const int32_t status = rsi_ble_tx_test_mode(app->channel,
                                              kPhys[app->phy].value,
                                              app->payload_len,
                                              kPayloadTypes[app->payload_type].value);
  if (status != RSI_SUCCESS) {
    print_red_line("Failed to start Tx test mode");
    return;
  }
  // Frequency from the channel: channel 16, the default, gives 2402 + 32 = 2434 MHz, and channel
  // 39 gives 2480 MHz.
  printf("Tx test mode started. Channel:%dMhz, Phy:%s, Payload_len:%d, Payload_type:%s\r\n",
         2402 + 2 * app->channel,
         kPhys[app->phy].name,
         app->payload_len,
         kPayloadTypes[app->payload_type].name);
}

void cmd_rx(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  auto* app = static_cast<BLETestApp*>(context);
  if (app->state != BLETestStateIdle) {
    print_red_line("Invalid state");
    return;
  }
  // As in cmd_tx, the state is set before the call and stays Rx when the start fails, so `stop` is
  // needed before another test or any parameter change.
  app->state = BLETestStateRx;
  // Uses the same channel and PHY mapping as cmd_tx; the payload settings play no part in
  // reception.
  const int32_t status = rsi_ble_rx_test_mode(app->channel, kPhys[app->phy].value, 0);
  if (status != RSI_SUCCESS) {
    print_red_line("Failed to start Rx test mode");
    return;
  }
  printf("Rx test mode started. Channel:%dMhz, Phy:%s\r\n",
         2402 + 2 * app->channel,
         kPhys[app->phy].name);
}

void cmd_stop(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  auto* app = static_cast<BLETestApp*>(context);
  if (app->state != BLETestStateTx && app->state != BLETestStateRx) {
    print_red_line("Invalid state");
    return;
  }
  uint16_t packets = 0;
  // The controller reports a packet count when the test ends; only the Rx branch prints it.
  const int32_t status = rsi_ble_end_test_mode(&packets);
  if (status != RSI_SUCCESS) {
    print_red_line("Failed to stop test mode");
  } else if (app->state == BLETestStateTx) {
    printf("Tx mode stopped\r\n");
  } else {
    printf("Rx mode stopped, number of packets: %d\r\n", packets);
  }
  // Idle is restored even when ending fails, so the parameter commands, tx and rx are accepted
  // again.
  app->state = BLETestStateIdle;
}

void ble_test_motd(void* context) {
  (void)context;
  printf(
      "\r\n"
      "+------------------------------+\r\n"
      "|  Welcome to BLE Test shell!  |\r\n"
      "+------------------------------+\r\n"
      "Tests the BLE GAP peripheral role.\r\n"
      "Run `help` or `?` to list available commands\r\n");
}

// Defaults are channel 16 (2434 MHz), PHY index 0, a 32-byte payload and payload type 0 (PRBS9).
// `shell` and the address fields are filled in later by ble_test_app and ble_test_start.
BLETestApp* ble_test_alloc() {
  auto* app = static_cast<BLETestApp*>(malloc(sizeof(BLETestApp)));
  app->msg = qoro_string_alloc();
  app->state = BLETestStateIdle;
  app->channel = 16;
  app->phy = 0;  // 1Mbps
  app->payload_len = 32;
  app->payload_type = 0;
  return app;
}

// Frees only the string and the struct; the shell and the registry are freed in ble_test_app.
void ble_test_free(BLETestApp* app) {
  qoro_string_free(app->msg);
  free(app);
}

// Boots the network processor and reads what the test prints about it; false when the tool
// cannot run (the reason printed).
bool ble_test_start(BLETestApp* app) {
  QORO_LOG_I(TAG, "Starting");
  sl_status_t status =
      sl_wifi_init(&ble_test_configuration, nullptr, sl_wifi_default_event_handler);
  if (status != SL_STATUS_OK) {
    printf("Wi-Fi Initialization Failed, Error Code : 0x%lX\r\n",
           static_cast<unsigned long>(status));
    return false;
  }
  printf("Wi-Fi initialization is successful\r\n");
  // A failed firmware-version read is only printed, and the start goes on.
  status = ble_tool_firmware_version(app->msg);
  if (status != SL_STATUS_OK) {
    printf("Firmware version Failed, Error Code : 0x%lX\r\n", static_cast<unsigned long>(status));
  } else {
    printf("%s\r\n", qoro_string_get_cstr(app->msg));
  }
  // Unlike the version read, a failed address read fails the whole start, so the tool ends without
  // opening its shell.
  const int32_t address = rsi_bt_get_local_device_address(app->address);
  if (address != RSI_SUCCESS) {
    printf("Get local device address failed = %lx\r\n", static_cast<unsigned long>(address));
    return false;
  }
  rsi_6byte_dev_address_to_ascii(reinterpret_cast<uint8_t*>(app->address_text), app->address);
  printf("Local device address %s\r\n", app->address_text);
  return true;
}

}  // namespace

extern "C" void ble_test_app(PipeSide* pipe, QoroString* args, void* context) {
  (void)args;
  (void)context;
  // The radio is borrowed before anything else; when another tool holds it, nothing is allocated
  // and nothing is returned.
  if (!ble_tool_borrow_radio(kBorrower)) {
    return;
  }
  BLETestApp* app = ble_test_alloc();
  // After a failed start there is no test to run: the tool ends without its shell.
  if (ble_test_start(app)) {
    static const BleToolCommand kCommands[] = {{"tx", cmd_tx},
                                               {"rx", cmd_rx},
                                               {"stop", cmd_stop},
                                               {"channel", cmd_channel},
                                               {"phy_rate", cmd_phy_rate},
                                               {"payload_len", cmd_payload_len},
                                               {"payload_type", cmd_payload_type}};
    // Every command gets `app` as its context; the sizeof division counts the seven entries.
    CliRegistry* registry =
        ble_tool_registry_alloc(kCommands, sizeof(kCommands) / sizeof(kCommands[0]), app);
    app->shell = cli_shell_alloc(ble_test_motd, app, pipe, registry, nullptr);
    cli_shell_set_prompt(app->shell, "ble_per");
    cli_shell_start(app->shell);
    // Blocks until the user leaves the nested shell; every command has run by the time it returns.
    cli_shell_join(app->shell);
    // The shell is freed before the registry it was created with.
    cli_shell_free(app->shell);
    cli_registry_free(registry);
    QORO_LOG_I(TAG, "Stopping");
    // A test still running ends with the tool.
    if (app->state != BLETestStateIdle) {
      uint16_t packets = 0;
      // The count and the status are ignored because the tool is ending.
      rsi_ble_end_test_mode(&packets);
    }
  }
  ble_test_free(app);
  // Runs after a failed start too, and before the radio is returned, so the Wi-Fi service always
  // gets back a processor that is shut down.
  sl_wifi_deinit();
  // The Wi-Fi service boots the network processor for itself again; the BLE service follows.
  wifi_radio_return(kBorrower);
}

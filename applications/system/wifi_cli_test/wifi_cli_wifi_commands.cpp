// wifi_cli_test's subcommands: boot the network processor in a mode, scan, shut it down.
#include <stdio.h>
#include <string.h>

#include "cli/args.h"
#include "qoro/core/check.h"
#include "qoro/core/event_flag.h"
#include "qoro/core/kernel.h"
#include "qoro/core/mutex.h"
#include "qoro/core/string.h"
#include "services/wifi/wifi_radio.h"
#include "sl_wifi.h"
#include "system/wifi_cli_test/wifi_cli_test.h"

namespace {

// The name the loan from the Wi-Fi service is held under; init, scan and deinit run as separate
// commands and recognise the same loan only through this name.
constexpr const char* kBorrower = "wifi_cli_test";
// The mode used when wifi_init has no argument, and also when its argument cannot be read as a
// number.
constexpr int kDefaultMode = 2;
constexpr uint32_t kScanTimeoutMs = 10000;
// Caps how many results one scan keeps; further results in the same report are dropped.
constexpr size_t kMaxScanResults = 16;
constexpr uint32_t kScanDone = 0x1;

// The one custom feature bitmap shared by every mode, so configuration_of sets it directly instead
// of reading it from the table.
constexpr uint32_t kCustomFeatures = 0x80000000;

// One wifi_init mode: its number, the line printed on success, and the region, operating mode and
// boot bitmaps that configuration_of copies unchanged.
struct ModeConfiguration {
  int mode;
  const char* started;
  sl_si91x_region_code_t region;
  sl_si91x_operation_mode_t oper_mode;
  uint32_t feature;
  uint32_t tcp_ip;
  uint32_t ext_custom;
  uint32_t bt;
  uint32_t ext_tcp_ip;
  uint32_t config;
};

// Only modes 0, 1, 2, 3 and 6 have rows, so any other number, 4 and 5 included, gets the
// not-supported status.
constexpr ModeConfiguration kModes[] = {
    {0,
     "Started client mode",
     US,
     SL_SI91X_CLIENT_MODE,
     0x81,
     0x80020D0C,
     0x28480000,
     0,
     0x8000A100,
     0x4000001},
    {1, "Started AP mode", US, SL_SI91X_ACCESS_POINT_MODE, 0x1, 0x10, 0x80000, 0, 0, 0},
    {2,
     "Started STA + AP mode",
     US,
     SL_SI91X_CONCURRENT_MODE,
     0x4,
     0x80000814,
     0x20480000,
     0,
     0x80000000,
     0x1},
    {3,
     "Started enterprise client mode",
     US,
     SL_SI91X_ENTERPRISE_CLIENT_MODE,
     0x5,
     0x80000804,
     0x28480000,
     0,
     0xA100,
     0},
    {6,
     "Started Transmit Test mode",
     WORLD_DOMAIN,
     SL_SI91X_TRANSMIT_TEST_MODE,
     0x81,
     0x80000004,
     0x20000000,
     0x40000000,
     0x80000000,
     0x1},
};

// The configuration starts zeroed, so any field not set here (the BLE bitmaps, for example) boots
// as 0; boot option, band, Wi-Fi-only coexistence and task pool are the same for every mode.
sl_wifi_device_configuration_t configuration_of(const ModeConfiguration& m) {
  sl_wifi_device_configuration_t c = {};
  c.boot_option = LOAD_NWP_FW;
  c.band = SL_SI91X_WIFI_BAND_2_4GHZ;
  c.region_code = m.region;
  c.boot_config.oper_mode = m.oper_mode;
  c.boot_config.coex_mode = SL_SI91X_WLAN_ONLY_MODE;
  c.boot_config.feature_bit_map = m.feature;
  c.boot_config.tcp_ip_feature_bit_map = m.tcp_ip;
  c.boot_config.custom_feature_bit_map = kCustomFeatures;
  c.boot_config.ext_custom_feature_bit_map = m.ext_custom;
  c.boot_config.bt_feature_bit_map = m.bt;
  c.boot_config.ext_tcp_ip_feature_bit_map = m.ext_tcp_ip;
  c.boot_config.config_feature_bit_map = m.config;
  c.ta_pool = {1, 1, 1};
  return c;
}

// The one scan waited for. The callback runs on the SDK's thread and may come after the command
// gave up waiting: it finds the waiter (or none) under the lock.
struct ScanWait {
  // Allocated by scan for each call and freed before scan returns.
  QoroEventFlag* done;
  // Preset to SL_STATUS_TIMEOUT, so a wait that runs out returns that status.
  sl_status_t status;
  size_t count;
  sl_wifi_extended_scan_result_t results[kMaxScanResults];
};
QoroMutex* scan_lock = nullptr;
ScanWait* scan_wait = nullptr;

// The lock is held from reading scan_wait until after the flag is set, so scan cannot free the
// flag in between.
sl_status_t wifi_cli_scan_callback(sl_wifi_event_t event,
                                   void* data,
                                   uint32_t data_length,
                                   void* optional_arg) {
  (void)optional_arg;
  qoro_check(qoro_mutex_acquire(scan_lock, QoroWaitForever) == QoroStatusOk);
  ScanWait* wait = scan_wait;
  sl_status_t result = SL_STATUS_OK;
  if (wait != nullptr) {
    // On a failure indication the status is the code the SDK sent when the data holds one, else
    // SL_STATUS_FAIL, and the callback returns 1.
    if ((event & SL_WIFI_EVENT_FAIL_INDICATION) != 0) {
      wait->status = SL_STATUS_FAIL;
      if (data != nullptr && data_length >= sizeof(sl_status_t)) {
        memcpy(&wait->status, data, sizeof(sl_status_t));
      }
      result = 1;
    } else {
      wait->status = SL_STATUS_OK;
      // Integer division ignores a trailing partial record; e.g. 20 records fill only the 16
      // slots.
      const size_t count =
          data == nullptr ? 0 : data_length / sizeof(sl_wifi_extended_scan_result_t);
      wait->count = count < kMaxScanResults ? count : kMaxScanResults;
      if (wait->count > 0) {
        memcpy(wait->results, data, wait->count * sizeof(sl_wifi_extended_scan_result_t));
      }
    }
    qoro_event_flag_set(wait->done, kScanDone);
  }
  qoro_check(qoro_mutex_release(scan_lock) == QoroStatusOk);
  return result;
}

void set_scan_wait(ScanWait* wait) {
  // The lock is created on first use and never freed, because a late callback may still take it.
  if (scan_lock == nullptr) {
    scan_lock = qoro_mutex_alloc(QoroMutexTypeNormal);
  }
  qoro_check(qoro_mutex_acquire(scan_lock, QoroWaitForever) == QoroStatusOk);
  scan_wait = wait;
  qoro_check(qoro_mutex_release(scan_lock) == QoroStatusOk);
}

// Scans and waits for the results in `wait`; returns the scan's status.
sl_status_t scan(ScanWait* wait) {
  wait->done = qoro_event_flag_alloc();
  wait->status = SL_STATUS_TIMEOUT;
  wait->count = 0;
  // The waiter is published before the callback is registered and the scan started, so even an
  // early result finds it.
  set_scan_wait(wait);
  sl_status_t status =
      sl_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, wifi_cli_scan_callback, nullptr);
  if (status == SL_STATUS_OK) {
    const sl_wifi_scan_configuration_t configuration = default_wifi_scan_configuration;
    status = sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr, &configuration);
  }
  // Only SL_STATUS_IN_PROGRESS means results will come through the callback; any other status from
  // registration or start returns at once with a count of 0.
  if (status == SL_STATUS_IN_PROGRESS) {
    puts("Scanning...\r");
    const uint32_t flags = qoro_event_flag_wait(
        wait->done, kScanDone, QoroFlagWaitAny, qoro_ms_to_ticks(kScanTimeoutMs));
    (void)flags;  // a time-out leaves the status at SL_STATUS_TIMEOUT
    // Read under the lock because a callback that arrives right after a time-out may still be
    // writing the status.
    qoro_check(qoro_mutex_acquire(scan_lock, QoroWaitForever) == QoroStatusOk);
    status = wait->status;
    qoro_check(qoro_mutex_release(scan_lock) == QoroStatusOk);
  }
  // The callback stays registered (it finds no waiter now): the Wi-Fi service registers its own
  // when it takes the radio back, which may have happened meanwhile.
  set_scan_wait(nullptr);
  // Freed only after the waiter is cleared, so a late callback finds no waiter and never touches
  // this flag.
  qoro_event_flag_free(wait->done);
  return status;
}

// The tool works on the interface it booted; the Wi-Fi service's is not its to stop or scan.
// Says so (the `failure` line with SL_STATUS_NOT_INITIALIZED, and how to start one) when not.
bool holds_radio(const char* failure) {
  // Only this tool's own loan counts; while the Wi-Fi service holds the radio, the command prints
  // the failure and does nothing.
  if (wifi_radio_is_lent_to(kBorrower)) {
    return true;
  }
  printf("%s: 0x%lx\r\n", failure, static_cast<unsigned long>(SL_STATUS_NOT_INITIALIZED));
  printf(
      "The network processor runs for the Wi-Fi service: start it with "
      "`wifi_cli_test wifi_init` first\r\n");
  return false;
}

}  // namespace

extern "C" void wifi_cli_wifi_init(QoroString* args) {
  int mode = kDefaultMode;
  // An unreadable argument prints the usage but still boots the default mode instead of stopping.
  if (!qoro_string_empty(args) && !args_read_int_and_trim(args, &mode)) {
    wifi_cli_test_usage();
    mode = kDefaultMode;
  }
  const ModeConfiguration* found = nullptr;
  for (const ModeConfiguration& m : kModes) {
    if (m.mode == mode) {
      found = &m;
    }
  }
  if (found == nullptr) {
    printf("Selected Wi-Fi mode is not supported. Try 'help'\r\n");
    printf("Failed to start Wi-Fi interface: 0x%lx\r\n",
           static_cast<unsigned long>(WIFI_CLI_TEST_STATUS_MODE_NOT_SUPPORTED));
    return;
  }
  // A second wifi_init while the loan is held boots again without lending again; on failure only a
  // loan taken by this call is given back, so an earlier loan survives.
  const bool held = wifi_radio_is_lent_to(kBorrower);
  if (!held && !wifi_radio_lend(kBorrower, WifiRadioLoanUntilHostAsks)) {
    printf("\033[31mThe network processor is in use by another tool\r\n\033[0m");
    return;
  }
  const sl_wifi_device_configuration_t configuration = configuration_of(*found);
  // Runs even when the tool already held the radio, so an earlier mode is replaced by the new one.
  const sl_status_t status = sl_wifi_init(&configuration, nullptr, sl_wifi_default_event_handler);
  if (status != SL_STATUS_OK) {
    printf("Failed to start Wi-Fi interface: 0x%lx\r\n", static_cast<unsigned long>(status));
    if (!held) {
      wifi_radio_return(kBorrower);
    }
    return;
  }
  printf("%s\r\n", found->started);
}

extern "C" void wifi_cli_wifi_deinit(QoroString* args) {
  (void)args;
  if (!holds_radio("Failed to stop Wi-Fi interface")) {
    return;
  }
  // The Wi-Fi service shuts it down (sl_wifi_deinit, through sl_net_deinit) as it takes it back.
  const sl_status_t status = wifi_radio_return(kBorrower);
  if (status != SL_STATUS_OK) {
    printf("Failed to stop Wi-Fi interface: 0x%lx\r\n", static_cast<unsigned long>(status));
  }
}

extern "C" void wifi_cli_wifi_scan(QoroString* args) {
  // Extra arguments are only reported; the scan still runs.
  if (!qoro_string_empty(args)) {
    puts("wifi_cli_test wifi_scan not used arg\r");
  }
  if (!holds_radio("Failed to scan Wi-Fi")) {
    return;
  }
  // Static so the array of scan results stays off the 2048-byte command stack; each call
  // overwrites the previous results.
  static ScanWait wait;
  const sl_status_t status = scan(&wait);
  if (status != SL_STATUS_OK) {
    printf("Failed to scan Wi-Fi: 0x%lx\r\n", static_cast<unsigned long>(status));
    return;
  }
  printf("%lu scan results:\r\n", static_cast<unsigned long>(wait.count));
  if (wait.count > 0) {
    // The header row is printed only when there are results, but the column line is always
    // printed.
    printf("\r\n   %s %24s %s", "SSID", "SECURITY", "NETWORK");
  }
  printf("%12s %12s %s\r\n", "BSSID", "CHANNEL", "RSSI");
  for (size_t i = 0; i < wait.count; i++) {
    const sl_wifi_extended_scan_result_t& r = wait.results[i];
    printf("%-24s %4u,  %4u, ",
           reinterpret_cast<const char*>(r.ssid),
           r.security_mode,
           r.network_type);
    // The RSSI is printed after a minus sign, so a stored 60 shows as -60.
    printf("  %02x:%02x:%02x:%02x:%02x:%02x, %4u,  -%u\r\n",
           r.bssid[0],
           r.bssid[1],
           r.bssid[2],
           r.bssid[3],
           r.bssid[4],
           r.bssid[5],
           r.rf_channel,
           r.rssi);
  }
  printf("End\r\n");
}

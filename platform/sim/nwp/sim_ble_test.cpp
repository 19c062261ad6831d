// The simulated BLE controller and the scripted central on the air, without the firmware: a small
// application on the SDK's calls and callbacks (as the firmware's worker uses them) against the
// central's board lines and answers.
#include "sim_ble.h"

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "rsi_ble_apis.h"
#include "sim_nwp.h"
#include "sl_wifi.h"
#include "tests/harness/qoro_test.h"

namespace {

using namespace std::chrono_literals;

// ---- The central's lines ----

std::mutex lines_mutex;
std::condition_variable lines_changed;
std::deque<std::string> lines;

// Report function handed to the central: every line it reports is queued in arrival order for
// line_starting and run, and waiters are woken.
void collect(const char* line) {
  std::lock_guard<std::mutex> lock(lines_mutex);
  lines.push_back(line);
  lines_changed.notify_all();
}

// Sends a board line; returns the board's refusal, or "".
std::string board(const std::string& line) {
  // Splits on single spaces and drops empty words, so "ble  scan" gives the two words "ble" and
  // "scan".
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) {
      end = line.size();
    }
    if (end > at) {
      words.push_back(line.substr(at, end - at));
    }
    at = end + 1;
  }
  std::vector<const char*> argv;
  for (const std::string& w : words) {
    argv.push_back(w.c_str());
  }
  // The argv pointers point into `words`, which lives until this function returns.
  const char* error = sim_ble_board_command(static_cast<int>(argv.size()), argv.data(), nullptr);
  return error != nullptr ? error : "";
}

// The next line starting with `prefix` (earlier ones are dropped); "" on time-out.
std::string line_starting(const std::string& prefix, std::chrono::milliseconds timeout = 20s) {
  // One deadline covers the whole search: lines that arrive after a non-matching line get only the
  // time that is left.
  std::unique_lock<std::mutex> lock(lines_mutex);
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (!lines.empty()) {
      std::string line = lines.front();
      lines.pop_front();
      if (line.rfind(prefix, 0) == 0) {
        return line;
      }
    }
    // A wake-up at the deadline still drains lines that arrived just before it; "" comes back only
    // if the queue is empty after the time-out.
    if (lines_changed.wait_until(lock, end) == std::cv_status::timeout && lines.empty()) {
      return "";
    }
  }
}

// Runs a command and returns its answer: the first line starting with `answer` or "ble error".
std::string run(const std::string& command, const std::string& answer) {
  // A refused line is reported as a test failure, but the wait below still runs and ends with ""
  // after 30 seconds.
  EXPECT_EQ(board(command), "") << command;
  std::unique_lock<std::mutex> lock(lines_mutex);
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    while (!lines.empty()) {
      std::string line = lines.front();
      lines.pop_front();
      // Also stopping at "ble error" returns a failed command's answer at once, instead of waiting
      // out the 30 seconds for an answer that never comes.
      if (line.rfind(answer, 0) == 0 || line.rfind("ble error", 0) == 0) {
        return line;
      }
    }
    if (lines_changed.wait_until(lock, end) == std::cv_status::timeout && lines.empty()) {
      return "";
    }
  }
}

// ---- A small application on the SDK ----

struct App {
  // Guards every field below, because the SDK callbacks arrive on a thread other than the test's.
  // Each change notifies `changed`, which wake-ups from wait_app depend on.
  std::mutex mutex;
  std::condition_variable changed;
  // The connected peer's address as the connection event gives it; after a private reconnection it
  // is the resolved identity address.
  uint8_t peer[6] = {};
  bool connected = false;
  uint16_t mtu = 0;
  std::vector<std::vector<uint8_t>> writes;
  // Set by the first key distribution and cleared by the test to forget the bond; on_ltk_request
  // answers from it.
  bool bonded = false;
  // The first encryption seen while not bonded; its localltk is what a later LTK request is
  // answered with.
  rsi_bt_event_encryption_enabled_t encryption{};
  rsi_bt_event_le_security_keys_t keys{};
  int encryptions = 0;
  int key_events = 0;
  int ltk_requests = 0;
  int confirmations = 0;
  int more_data = 0;
  std::vector<uint16_t> failures;
};
App app;

void on_connect(rsi_ble_event_conn_status_t* e) {
  std::lock_guard<std::mutex> lock(app.mutex);
  memcpy(app.peer, e->dev_addr, 6);
  app.connected = true;
  app.changed.notify_all();
}
void on_enhanced(rsi_ble_event_enhance_conn_status_t* e) {
  std::lock_guard<std::mutex> lock(app.mutex);
  memcpy(app.peer, e->dev_addr, 6);
  app.connected = true;
  app.changed.notify_all();
}
void on_disconnect(rsi_ble_event_disconnect_t*, uint16_t) {
  std::lock_guard<std::mutex> lock(app.mutex);
  app.connected = false;
  app.changed.notify_all();
}
void on_mtu(rsi_ble_event_mtu_t* e) {
  std::lock_guard<std::mutex> lock(app.mutex);
  app.mtu = e->mtu_size;
  app.changed.notify_all();
}
// The written bytes are recorded under the lock, but the response is sent after the lock is
// released.
void on_write(uint16_t, rsi_ble_event_write_t* e) {
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    app.writes.emplace_back(e->att_value, e->att_value + e->length);
    app.changed.notify_all();
  }
  // Values (not client configurations, which the controller answers) wait for our answer.
  const uint16_t handle = static_cast<uint16_t>(e->handle[0] | e->handle[1] << 8);
  // A 2-byte write request is taken as a client configuration write and gets no response from
  // here.
  if (e->pkt_type == RSI_BLE_WRITE_REQUEST_EVENT && e->length != 2) {
    EXPECT_EQ(rsi_ble_gatt_write_response(e->dev_addr, 0), RSI_SUCCESS) << handle;
  }
}
// Accepts every pairing request with no input and no output, which leaves no user step in the
// pairing.
void on_pairing_response(rsi_bt_event_smp_resp_t* e) {
  EXPECT_EQ(rsi_ble_smp_pair_response(e->dev_addr, RSI_BLE_SMP_IO_NO_INPUT_NO_OUTPUT, 1),
            RSI_SUCCESS);
}
void on_encrypted(uint16_t, rsi_bt_event_encryption_enabled_t* e) {
  std::lock_guard<std::mutex> lock(app.mutex);
  // After bonding, later encryptions must not replace the stored LTK, or the next LTK request
  // would be answered with another link's key.
  if (!app.bonded) {
    app.encryption = *e;
  }
  app.encryptions++;
  app.changed.notify_all();
}
// Also takes the identity address and IRKs that advertise(true) and the private reconnection use
// later.
void on_keys(rsi_bt_event_le_security_keys_t* e) {
  std::lock_guard<std::mutex> lock(app.mutex);
  app.keys = *e;
  app.bonded = true;
  app.key_events++;
  app.changed.notify_all();
}
// Copies the bond state under the lock, then replies outside it.
void on_ltk_request(rsi_bt_event_le_ltk_request_t* e) {
  bool bonded;
  rsi_bt_event_encryption_enabled_t encryption;
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    app.ltk_requests++;
    bonded = app.bonded;
    encryption = app.encryption;
  }
  if (bonded) {
    EXPECT_EQ(rsi_ble_ltk_req_reply(e->dev_addr, 0x81, encryption.localltk), RSI_SUCCESS);
  } else {
    // Replies with no key; the forgetting part of the pairing test expects the central to report
    // this as "key missing (0x06)".
    EXPECT_EQ(rsi_ble_ltk_req_reply(e->dev_addr, 0, nullptr), RSI_SUCCESS);
  }
}
// Only collects the status. No waiter is notified, so a wait_app cannot wake on a pairing failure.
void on_failed(uint16_t status, rsi_bt_event_smp_failed_t*) {
  std::lock_guard<std::mutex> lock(app.mutex);
  app.failures.push_back(status);
}
void on_confirmation(uint16_t, rsi_ble_set_att_resp_t*) {
  std::lock_guard<std::mutex> lock(app.mutex);
  app.confirmations++;
  app.changed.notify_all();
}
// Counted when the controller reports buffer room after rsi_ble_set_wo_resp_notify_buf_info.
void on_more_data(rsi_ble_event_le_dev_buf_ind_t*) {
  std::lock_guard<std::mutex> lock(app.mutex);
  app.more_data++;
  app.changed.notify_all();
}

// Returns false if the predicate still fails after 20 seconds, so callers either assert on the
// result or take it as an expectation.
template <typename Predicate>
bool wait_app(Predicate predicate) {
  std::unique_lock<std::mutex> lock(app.mutex);
  return app.changed.wait_for(lock, 20s, predicate);
}

// Client mode together with WLAN+BLE coexistence, booting the network processor's firmware.
sl_wifi_device_configuration_t configuration() {
  sl_wifi_device_configuration_t c{};
  c.boot_option = LOAD_NWP_FW;
  c.band = SL_SI91X_WIFI_BAND_2_4GHZ;
  c.region_code = WORLD_DOMAIN;
  c.boot_config.oper_mode = SL_SI91X_CLIENT_MODE;
  c.boot_config.coex_mode = SL_SI91X_WLAN_BLE_MODE;
  c.ta_pool = {1, 1, 1};
  return c;
}

uuid_t uuid16(uint16_t value) {
  uuid_t u{};
  u.size = 2;
  u.val.val16 = value;
  return u;
}

// Adds a characteristic declaration and value (and its client configuration with notify or
// indicate); returns the value handle.
uint16_t add_characteristic(const rsi_ble_resp_add_serv_t& service,
                            uint16_t* last,
                            uint16_t type,
                            uint8_t properties,
                            std::vector<uint8_t> value) {
  // First attribute: the characteristic declaration (UUID 0x2803), which names the properties, the
  // value's handle and its 16-bit type.
  rsi_ble_req_add_att_t a{};
  a.serv_handler = service.serv_handler;
  a.handle = static_cast<uint16_t>(*last + 1);
  a.att_uuid = uuid16(0x2803);
  a.property = RSI_BLE_ATT_PROPERTY_READ;
  char_serv_data_t declaration{};
  declaration.char_property = properties;
  declaration.char_handle = static_cast<uint16_t>(*last + 2);
  declaration.char_uuid.val16 = type;
  // Six bytes are copied into the declaration's data: property, value handle and the 16-bit UUID.
  memcpy(a.data, &declaration, 6);
  a.data_len = 6;
  EXPECT_EQ(rsi_ble_add_attribute(&a), RSI_SUCCESS);
  // Second attribute: the value itself. Application response means writes to it are passed to
  // on_write and wait for an answer from there.
  a = rsi_ble_req_add_att_t{};
  a.serv_handler = service.serv_handler;
  a.handle = static_cast<uint16_t>(*last + 2);
  a.att_uuid = uuid16(type);
  a.property = properties;
  memcpy(a.data, value.data(), value.size());
  a.data_len = static_cast<uint16_t>(value.size());
  a.config_bitmap = RSI_BLE_ATT_CONFIG_APP_RESPONSE;
  EXPECT_EQ(rsi_ble_add_attribute(&a), RSI_SUCCESS);
  *last = static_cast<uint16_t>(*last + 2);
  // Notify (0x10) or indicate (0x20) adds a client configuration descriptor (0x2902) right after
  // the value.
  if ((properties & 0x30) != 0) {
    a = rsi_ble_req_add_att_t{};
    a.serv_handler = service.serv_handler;
    a.handle = static_cast<uint16_t>(*last + 1);
    a.att_uuid = uuid16(0x2902);
    a.property = RSI_BLE_ATT_PROPERTY_READ | RSI_BLE_ATT_PROPERTY_WRITE;
    a.data_len = 2;
    a.config_bitmap = RSI_BLE_ATT_CONFIG_APP_RESPONSE;
    EXPECT_EQ(rsi_ble_add_attribute(&a), RSI_SUCCESS);
    *last = static_cast<uint16_t>(*last + 1);
  }
  // Takes the handle of the last attribute added and steps back over the descriptor. With *last at
  // 10, the level characteristic uses 11, 12 and 13 and returns 12 (0x000C); the rx one uses 14
  // and 15 and returns 15 (0x000F).
  return static_cast<uint16_t>(a.handle - ((properties & 0x30) != 0 ? 1 : 0));
}

// The local name; the advertising data below carries the same six characters, which the scan
// reports as name=SimBle.
uint8_t kName[] = "SimBle";
uint16_t level_handle = 0;
uint16_t rx_handle = 0;

// Directed advertising targets the identity address from the last key event, so it only makes
// sense once a pairing has delivered keys.
void advertise(bool directed) {
  uint8_t data[] = {0x02, 0x01, 0x06, 0x07, 0x09, 'S', 'i', 'm', 'B', 'l', 'e'};
  ASSERT_EQ(rsi_ble_set_advertise_data(data, sizeof(data)), RSI_SUCCESS);
  rsi_ble_req_adv_t p{};
  p.status = 1;
  p.adv_type = directed ? DIR_CONN_LOW_DUTY_CYCLE : UNDIR_CONN;
  p.adv_int_min = 0x100;
  p.adv_int_max = 0x200;
  // Bit mask of all three advertising channels.
  p.adv_channel_map = 7;
  if (directed) {
    std::lock_guard<std::mutex> lock(app.mutex);
    p.direct_addr_type = app.keys.Identity_addr_type;
    memcpy(p.direct_addr, app.keys.Identity_addr, 6);
    p.own_addr_type = LE_RESOLVABLE_RANDOM_ADDRESS;
  }
  ASSERT_EQ(rsi_ble_start_advertising_with_values(&p), RSI_SUCCESS);
}

class SimBle : public testing::Test {
 protected:
  // Runs once for all tests: the central, the controller and the GATT database are shared, so the
  // tests rely on TearDown to leave no connection, no advertising and no queued lines behind.
  static void SetUpTestSuite() {
    // No state directory: the central gets a fresh identity and no bond for this run.
    sim_ble_central_start(nullptr, collect);
    sim_nwp_set_state_dir(nullptr);
    sim_nwp_reset();
    ASSERT_EQ(sl_wifi_init(new sl_wifi_device_configuration_t(configuration()), nullptr, nullptr),
              SL_STATUS_OK);
    rsi_ble_gap_register_callbacks(
        nullptr, on_connect, on_disconnect, nullptr, nullptr, on_enhanced, nullptr, nullptr);
    rsi_ble_gap_extended_register_callbacks(nullptr, on_more_data);
    rsi_ble_smp_register_callbacks(nullptr,
                                   on_pairing_response,
                                   nullptr,
                                   on_failed,
                                   on_encrypted,
                                   on_ltk_request,
                                   on_keys,
                                   nullptr,
                                   nullptr);
    rsi_ble_gatt_register_callbacks(on_write, on_mtu, on_confirmation);
    ASSERT_EQ(rsi_bt_set_local_name(kName), RSI_SUCCESS);
    uint8_t address[6];
    ASSERT_EQ(rsi_bt_get_local_device_address(address), RSI_SUCCESS);
    // Advertises with the device's own address set as the random address.
    ASSERT_EQ(rsi_ble_set_random_address_with_value(address), RSI_SUCCESS);
    rsi_ble_resp_add_serv_t service{};
    ASSERT_EQ(rsi_ble_add_service(uuid16(0x180F), &service), RSI_SUCCESS);
    // Handles 1 to 9 belong to the two services the controller provides, as the discovery test
    // lists, so this service starts at 10.
    EXPECT_EQ(service.start_handle, 10);
    uint16_t last = service.start_handle;
    // 0x12 is read and notify, so the value is followed by a descriptor; 0x0A is read and write,
    // so it is not.
    level_handle = add_characteristic(service, &last, 0x2A19, 0x12, {80});
    rx_handle = add_characteristic(service, &last, 0xFFE2, 0x0A, std::vector<uint8_t>(20, 0));
  }
  // The disconnect is sent even without a connection. Clearing the lines keeps a test's unread
  // lines from matching in the next test.
  void TearDown() override {
    board("ble disconnect");
    wait_app([] { return !app.connected; });
    rsi_ble_stop_advertising();
    std::lock_guard<std::mutex> lock(lines_mutex);
    lines.clear();
  }

  // `how` is appended as is, so it must begin with a space, as in " mtu=64".
  void connect(const std::string& how = "") {
    ASSERT_EQ(run("ble connect" + how, "ble connected").rfind("ble connected", 0), 0u);
    ASSERT_TRUE(wait_app([] { return app.connected; }));
  }
};

TEST_F(SimBle, DiscoveryReadsWritesAndTheirErrors) {
  advertise(false);
  const std::string adv = run("ble scan 0.2", "ble adv");
  EXPECT_NE(adv.find(" public connectable "), std::string::npos) << adv;
  EXPECT_NE(adv.find("name=SimBle"), std::string::npos) << adv;
  // The central offers 64 and the application 240, so both sides settle on 64.
  connect(" mtu=64");
  ASSERT_EQ(rsi_ble_mtu_exchange_event(app.peer, 240), RSI_SUCCESS);
  EXPECT_EQ(line_starting("ble mtu"), "ble mtu 64");
  EXPECT_TRUE(wait_app([] { return app.mtu == 64; }));

  // Sent with board rather than run, so each line below is checked in order with line_starting.
  ASSERT_EQ(board("ble discover"), "");
  const std::vector<std::string> expected = {"ble service 0x0001-0x0005 1800",
                                             "ble char 0x0003 2A00 read",
                                             "ble char 0x0005 2A01 read",
                                             "ble service 0x0006-0x0009 1801",
                                             "ble char 0x0008 2A05 indicate",
                                             "ble desc 0x0009 2902",
                                             "ble service 0x000A-0x000F 180F",
                                             "ble char 0x000C 2A19 read,notify",
                                             "ble desc 0x000D 2902",
                                             "ble char 0x000F FFE2 read,write",
                                             "ble discover done 3 services 5 characteristics"};
  for (const std::string& want : expected) {
    EXPECT_EQ(line_starting("ble "), want);
  }
  // A read by type (2A19) reports the handle it resolved to, 0x000C, with the initial value 80
  // shown as "P".
  EXPECT_EQ(run("ble read 0x0003", "ble read"), "ble read 0x0003 53696D426C65 \"SimBle\"");
  EXPECT_EQ(run("ble read 2A19", "ble read"), "ble read 0x000C 50 \"P\"");

  struct Case {
    const char* command;
    const char* answer;
  };
  // Each command is given an answer prefix that only the first case produces, so the others come
  // back through their "ble error" line. 41*20 fills the 20-byte value; 41*21 is one byte too long
  // for it. 62 bytes fail before reaching the device, because a write carries 3 bytes of header
  // and the MTU of 64 leaves room for 61.
  const Case cases[] = {
      {"ble write 0x000F 41*20", "ble write 0x000F ok"},
      {"ble write 0x000F 41*21", "ble error write 0x000F: att 0x0D invalid attribute value length"},
      {"ble write 0x000C 01", "ble error write 0x000C: att 0x03 write not permitted"},
      {"ble read 0x0008", "ble error read 0x0008: att 0x02 read not permitted"},
      {"ble read 0x0040", "ble error read 0x0040: att 0x01 invalid handle"},
      {"ble write 0x000F 42*62", "ble error write 0x000F: 62 bytes do not fit the ATT MTU 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(run(c.command, "ble write 0x000F ok"), c.answer);
  }
  // The value written in full, never a cut one.
  std::string hex;
  // The 20 'A' bytes of the accepted write must still be there after the refused longer writes.
  for (int i = 0; i < 20; i++) {
    hex += "41";
  }
  EXPECT_EQ(run("ble read 0x000F", "ble read"),
            "ble read 0x000F " + hex + " \"" + std::string(20, 'A') + "\"");
}

TEST_F(SimBle, NotificationsAndIndicationsReachTheCentral) {
  advertise(false);
  connect();
  ASSERT_EQ(run("ble discover", "ble discover done").rfind("ble discover done", 0), 0u);
  EXPECT_EQ(run("ble subscribe 2A19 notify", "ble subscribe"), "ble subscribe 0x000D notify ok");
  // Gives the link buffer room, so on_more_data fires after the notification below.
  ASSERT_EQ(rsi_ble_set_wo_resp_notify_buf_info(app.peer, 1, 1), RSI_SUCCESS);
  uint8_t value[] = {42};
  ASSERT_EQ(rsi_ble_notify_value(app.peer, level_handle, 1, value), RSI_SUCCESS);
  EXPECT_EQ(line_starting("ble notification"), "ble notification 0x000C 2A");
  EXPECT_TRUE(wait_app([] { return app.more_data >= 1; }));
  // An indication counts as confirmed only when on_confirmation has run, which the wait below
  // checks.
  ASSERT_EQ(rsi_ble_indicate_value(app.peer, level_handle, 1, value), RSI_SUCCESS);
  // A second indication waits for the first one's confirmation. The central confirms at once
  // on its own thread, so the confirmation may already be in: then the second one goes out too.
  const int32_t second = rsi_ble_indicate_value(app.peer, level_handle, 1, value);
  ASSERT_TRUE(second == RSI_ERROR_BT_COMMAND_DISALLOWED || second == RSI_SUCCESS) << second;
  const int indications = second == RSI_SUCCESS ? 2 : 1;
  for (int i = 0; i < indications; i++) {
    EXPECT_EQ(line_starting("ble indication"), "ble indication 0x000C 2A");
  }
  EXPECT_TRUE(wait_app([indications] { return app.confirmations == indications; }));
  // Longer than the MTU allows: refused by the controller.
  std::vector<uint8_t> long_value(21, 1);
  // The MTU is left at the default of 23 here, which fits 20 bytes of value, so 21 are refused.
  EXPECT_EQ(rsi_ble_notify_value(app.peer, level_handle, 21, long_value.data()),
            RSI_ERROR_BLE_ATT_INVALID_LENGTH);
}

TEST_F(SimBle, PairingBondingAndReconnectionWithPrivateAddresses) {
  // Clears any bond the central kept from an earlier run of this test, so the pairing below starts
  // afresh.
  board("ble forget");
  advertise(false);
  // Connects from the central's identity address; "sc bonded" shows a Secure Connections pairing
  // that kept a bond.
  connect(" identity");
  EXPECT_EQ(run("ble pair", "ble paired"), "ble paired sc bonded");
  ASSERT_TRUE(wait_app([] { return app.key_events == 1 && app.encryptions == 1; }));
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    EXPECT_EQ(app.encryption.sc_enable, 1);
    // A zero first and last byte is taken as the sign of an IRK that was never filled in.
    EXPECT_NE(app.keys.remote_irk[0] | app.keys.remote_irk[15], 0);
  }
  const std::string status = run("ble status", "ble status");
  EXPECT_NE(status.find(" encrypted=yes"), std::string::npos) << status;
  board("ble disconnect");
  ASSERT_TRUE(wait_app([] { return !app.connected; }));

  // The application puts the peer into the resolving list and advertises at it, privately.
  uint8_t local_irk[16];
  uint8_t peer_irk[16];
  uint8_t identity[6];
  uint8_t identity_type;
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    memcpy(local_irk, app.keys.local_irk, 16);
    memcpy(peer_irk, app.keys.remote_irk, 16);
    memcpy(identity, app.keys.Identity_addr, 6);
    identity_type = app.keys.Identity_addr_type;
  }
  // The local IRK, the resolving list entry and address resolution together let the controller
  // recognise the peer's private addresses as its identity address.
  ASSERT_EQ(rsi_ble_set_local_irk_value(local_irk), RSI_SUCCESS);
  ASSERT_EQ(
      rsi_ble_resolvlist(RSI_BLE_ADD_TO_RESOLVE_LIST, identity_type, identity, peer_irk, local_irk),
      RSI_SUCCESS);
  ASSERT_EQ(rsi_ble_set_addr_resolution_enable(1, 900), RSI_SUCCESS);
  // Network privacy mode: the peer's identity address is refused, and only resolvable private
  // addresses are taken from it.
  ASSERT_EQ(rsi_ble_set_privacy_mode(identity_type, identity, RSI_BLE_NETWORK_PRIVACY_MODE),
            RSI_SUCCESS);
  advertise(true);
  const std::string adv = run("ble scan 0.2", "ble adv");
  EXPECT_NE(adv.find(" random directed "), std::string::npos) << adv;
  EXPECT_NE(adv.find(" for-us"), std::string::npos) << adv;
  EXPECT_NE(adv.find(" peer="), std::string::npos) << adv;
  // Network privacy: the bonded peer's identity address is not taken.
  EXPECT_EQ(run("ble connect identity timeout=0.3", "ble connected"),
            "ble error connect: the device ignores this address");
  // Connects from a resolvable private address; the application must see the identity address, not
  // the private one.
  connect(" rpa");
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    EXPECT_EQ(memcmp(app.peer, identity, 6), 0);  // resolved to the identity
  }
  // Encryption without pairing: on_ltk_request answers from the stored bond, so the count of key
  // events stays at 1.
  EXPECT_EQ(run("ble encrypt", "ble encrypted"), "ble encrypted");
  EXPECT_TRUE(wait_app([] { return app.encryptions == 2; }));
  EXPECT_EQ(app.key_events, 1);  // no new pairing
  board("ble disconnect");
  ASSERT_TRUE(wait_app([] { return !app.connected; }));

  // The application forgets: its key request is refused, and pairing works afresh.
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    // From here the application no longer recognises the bond, while the central still has its
    // keys.
    app.bonded = false;
  }
  // Resolution is switched off and the list cleared, so the central's identity address is accepted
  // again.
  ASSERT_EQ(rsi_ble_set_addr_resolution_enable(0, 900), RSI_SUCCESS);
  ASSERT_EQ(rsi_ble_resolvlist(RSI_BLE_CLEAR_RESOLVE_LIST, 0, identity, peer_irk, local_irk),
            RSI_SUCCESS);
  advertise(false);
  connect();
  // The central still has its bond, but the application answers the LTK request with no key.
  EXPECT_EQ(run("ble encrypt", "ble encrypted"), "ble error encrypt: key missing (0x06)");
  // A legacy pairing replaces the bond on both sides; on_encrypted keeps its encryption because
  // `bonded` is false again, so sc_enable reads 0.
  EXPECT_EQ(run("ble pair legacy", "ble paired"), "ble paired legacy bonded");
  EXPECT_TRUE(wait_app([] { return app.key_events == 2; }));
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    EXPECT_EQ(app.encryption.sc_enable, 0);
  }
  board("ble disconnect");
  ASSERT_TRUE(wait_app([] { return !app.connected; }));
  advertise(false);
  connect();
  EXPECT_EQ(run("ble encrypt", "ble encrypted"), "ble encrypted");
}

// Each line is refused by board() when it is handed over, so none of them is queued for the
// central.
TEST(SimBleLines, MalformedLinesAreRefusedWithTheirUsage) {
  const char* lines[] = {"ble",
                         "ble fly",
                         "ble scan -1",
                         "ble connect nowhere",
                         "ble read 12",
                         "ble write 0x0010 4",
                         "ble write 0x0010 41*0",
                         "ble subscribe 2A19 loud",
                         "ble pair quickly",
                         "ble mtu 22"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_NE(board(line), "");
  }
}

}  // namespace

// The simulated network processor: boot checks, identity queries, failure controls and the
// identity kept in the state directory.
#include "sim_nwp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "rsi_bt_common_apis.h"
#include "sl_net.h"
#include "sl_wifi.h"
#include "tests/harness/state_dir.h"

namespace {

// Builds a client-mode, WLAN plus BLE boot configuration that the simulator accepts (the first
// boot below asserts SL_STATUS_OK with it), so each refusal case in the table further down can
// start from it and change a single field.
sl_wifi_device_configuration_t client_configuration() {
  sl_wifi_device_configuration_t c{};
  c.boot_option = LOAD_NWP_FW;
  c.band = SL_SI91X_WIFI_BAND_2_4GHZ;
  c.region_code = WORLD_DOMAIN;
  c.boot_config.oper_mode = SL_SI91X_CLIENT_MODE;
  c.boot_config.coex_mode = SL_SI91X_WLAN_BLE_MODE;
  c.boot_config.feature_bit_map = 0x37;
  c.boot_config.tcp_ip_feature_bit_map = 0x80000001;
  c.boot_config.custom_feature_bit_map = 0x81000400;
  c.boot_config.ext_custom_feature_bit_map = 0xA0402000;
  c.boot_config.bt_feature_bit_map = 0xC0000000;
  c.boot_config.ext_tcp_ip_feature_bit_map = 0x80000000;
  c.boot_config.ble_feature_bit_map = 0xE81E1A50;
  c.boot_config.ble_ext_feature_bit_map = 0x4A02;
  c.boot_config.config_feature_bit_map = 0x1;
  // Every buffer pool ratio is nonzero; the "no receive buffers" case shows that a zero receive
  // ratio makes the boot fail with SL_STATUS_INVALID_PARAMETER.
  c.ta_pool = {1, 1, 1};
  return c;
}

// Compares the version field by field instead of with memcmp, so any bytes between the fields play
// no part in the result.
bool same_version(const sl_wifi_firmware_version_t& a, const sl_wifi_firmware_version_t& b) {
  return a.chip_id == b.chip_id && a.rom_id == b.rom_id && a.major == b.major &&
         a.minor == b.minor && a.security_version == b.security_version &&
         a.patch_num == b.patch_num && a.customer_id == b.customer_id && a.build_num == b.build_num;
}

// Two identities match when the Wi-Fi MAC and BLE address bytes are identical and every firmware
// version field agrees.
bool same_identity(const SimNwpIdentity& a, const SimNwpIdentity& b) {
  return memcmp(&a.wifi_mac, &b.wifi_mac, sizeof(a.wifi_mac)) == 0 &&
         memcmp(a.ble_address, b.ble_address, sizeof(a.ble_address)) == 0 &&
         same_version(a.firmware_version, b.firmware_version);
}

// Returns the whole file as text; a file that cannot be opened yields an empty string rather than
// an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test starts and ends with no state directory and a reset simulator, so no boot, identity or
// failure setting carries over, and a directory set by one test is never used by the next.
class SimNwp : public testing::Test {
 protected:
  void SetUp() override {
    sim_nwp_set_state_dir(nullptr);
    sim_nwp_reset();
  }
  void TearDown() override {
    sim_nwp_set_state_dir(nullptr);
    sim_nwp_reset();
  }
};

// Before the first boot every query, and even a shutdown, reports SL_STATUS_NOT_INITIALIZED rather
// than returning data.
TEST_F(SimNwp, AnswersOnlyWhileBooted) {
  sl_wifi_firmware_version_t version{};
  sl_mac_address_t mac{};
  uint8_t address[RSI_DEV_ADDR_LEN] = {};
  EXPECT_EQ(sl_wifi_get_firmware_version(&version), SL_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac), SL_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(rsi_bt_get_local_device_address(address),
            static_cast<int32_t>(SL_STATUS_NOT_INITIALIZED));
  EXPECT_EQ(sl_net_deinit(SL_NET_WIFI_CLIENT_INTERFACE), SL_STATUS_NOT_INITIALIZED);

  const sl_wifi_device_configuration_t configuration = client_configuration();
  ASSERT_EQ(sl_net_init(SL_NET_WIFI_CLIENT_INTERFACE, &configuration, nullptr, nullptr),
            SL_STATUS_OK);
  EXPECT_TRUE(sim_nwp_is_booted());
  sl_wifi_device_configuration_t booted{};
  // The simulator keeps the configuration it booted with, field for field, so later code can check
  // what the network processor was started with.
  ASSERT_TRUE(sim_nwp_get_boot_configuration(&booted));
  EXPECT_EQ(booted.boot_option, configuration.boot_option);
  EXPECT_EQ(booted.region_code, configuration.region_code);
  EXPECT_EQ(booted.boot_config.coex_mode, configuration.boot_config.coex_mode);
  EXPECT_EQ(booted.boot_config.ble_feature_bit_map, configuration.boot_config.ble_feature_bit_map);
  EXPECT_EQ(booted.boot_config.config_feature_bit_map,
            configuration.boot_config.config_feature_bit_map);
  EXPECT_EQ(booted.ta_pool.global_ratio_in_buffer_pool,
            configuration.ta_pool.global_ratio_in_buffer_pool);
  // A second boot while already booted is refused, and it does not count as a boot: the count
  // checked at the end is 2, from this test's first sl_net_init call and the later sl_wifi_init
  // call.
  EXPECT_EQ(sl_net_init(SL_NET_WIFI_CLIENT_INTERFACE, &configuration, nullptr, nullptr),
            SL_STATUS_ALREADY_INITIALIZED);

  SimNwpIdentity identity{};
  // Reads the identity straight from the simulator so the answers of the public query functions
  // can be checked against it.
  sim_nwp_get_identity(&identity);
  ASSERT_EQ(sl_wifi_get_firmware_version(&version), SL_STATUS_OK);
  ASSERT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac), SL_STATUS_OK);
  ASSERT_EQ(rsi_bt_get_local_device_address(address), RSI_SUCCESS);
  EXPECT_TRUE(same_version(version, identity.firmware_version));
  EXPECT_EQ(memcmp(&mac, &identity.wifi_mac, sizeof(mac)), 0);
  EXPECT_EQ(memcmp(address, identity.ble_address, sizeof(address)), 0);
  // Only the client interface has a MAC here; asking for the access point interface is refused
  // even while booted.
  EXPECT_EQ(sl_wifi_get_mac_address(SL_WIFI_AP_2_4GHZ_INTERFACE, &mac), SL_STATUS_NOT_SUPPORTED);
  // Null output pointers are caught while booted, after the not-initialized check has passed.
  EXPECT_EQ(sl_wifi_get_firmware_version(nullptr), SL_STATUS_NULL_POINTER);
  EXPECT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, nullptr), SL_STATUS_NULL_POINTER);
  EXPECT_EQ(rsi_bt_get_local_device_address(nullptr), static_cast<int32_t>(SL_STATUS_NULL_POINTER));

  // A shut-down network processor answers nothing until the next boot.
  EXPECT_EQ(sl_net_deinit(SL_NET_WIFI_CLIENT_INTERFACE), SL_STATUS_OK);
  EXPECT_FALSE(sim_nwp_is_booted());
  EXPECT_EQ(sl_wifi_get_firmware_version(&version), SL_STATUS_NOT_INITIALIZED);
  // sl_wifi_init boots the simulator just as sl_net_init does, and sl_wifi_deinit shuts it down.
  EXPECT_EQ(sl_wifi_init(&configuration, nullptr, nullptr), SL_STATUS_OK);
  EXPECT_EQ(sl_wifi_get_firmware_version(&version), SL_STATUS_OK);
  EXPECT_EQ(sl_wifi_deinit(), SL_STATUS_OK);
  EXPECT_EQ(sim_nwp_boot_count(), 2U);
}

TEST_F(SimNwp, RefusesConfigurationsTheChipCannotRun) {
  struct Case {
    const char* what;
    void (*change)(sl_wifi_device_configuration_t*);
    sl_status_t status;
  };
  // Each case changes one field of the accepted base configuration and names the status the boot
  // must return, so a refusal can be traced to that single field.
  const Case kCases[] = {
      {"default firmware, active-low wake-up",
       [](sl_wifi_device_configuration_t* c) { c->boot_option = LOAD_DEFAULT_NWP_FW_ACTIVE_LOW; },
       SL_STATUS_OK},
      {"unknown boot option",
       [](sl_wifi_device_configuration_t* c) { c->boot_option = 0x30; },
       SL_STATUS_INVALID_PARAMETER},
      {"5 GHz band",
       [](sl_wifi_device_configuration_t* c) { c->band = SL_SI91X_WIFI_BAND_5GHZ; },
       SL_STATUS_NOT_SUPPORTED},
      {"last region", [](sl_wifi_device_configuration_t* c) { c->region_code = CN; }, SL_STATUS_OK},
      {"region beyond the last",
       [](sl_wifi_device_configuration_t* c) {
         // CN is the last accepted region, so CN + 1 is the first value out of range.
         c->region_code = static_cast<sl_si91x_region_code_t>(CN + 1);
       },
       SL_STATUS_INVALID_PARAMETER},
      {"transmit test mode",
       [](sl_wifi_device_configuration_t* c) {
         c->boot_config.oper_mode = SL_SI91X_TRANSMIT_TEST_MODE;
       },
       SL_STATUS_OK},
      {"unknown operating mode",
       [](sl_wifi_device_configuration_t* c) {
         c->boot_config.oper_mode = static_cast<sl_si91x_operation_mode_t>(1);
       },
       SL_STATUS_INVALID_PARAMETER},
      {"Bluetooth Classic",
       [](sl_wifi_device_configuration_t* c) {
         c->boot_config.coex_mode = SL_SI91X_WLAN_BLUETOOTH_MODE;
       },
       SL_STATUS_NOT_SUPPORTED},
      {"unknown coexistence mode",
       [](sl_wifi_device_configuration_t* c) {
         c->boot_config.coex_mode = static_cast<sl_si91x_coex_mode_t>(3);
       },
       SL_STATUS_INVALID_PARAMETER},
      {"no receive buffers",
       [](sl_wifi_device_configuration_t* c) { c->ta_pool.rx_ratio_in_buffer_pool = 0; },
       SL_STATUS_INVALID_PARAMETER},
  };
  // Every case starts from a fresh copy of the base configuration, so one case's change never
  // leaks into the next.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    sl_wifi_device_configuration_t configuration = client_configuration();
    c.change(&configuration);
    EXPECT_EQ(sl_wifi_init(&configuration, nullptr, nullptr), c.status);
    // A refused configuration must leave the simulator unbooted.
    EXPECT_EQ(sim_nwp_is_booted(), c.status == SL_STATUS_OK);
    if (c.status == SL_STATUS_OK) {
      // A successful case is shut down again; otherwise the next case's boot would fail with
      // SL_STATUS_ALREADY_INITIALIZED instead of the status it is testing.
      EXPECT_EQ(sl_wifi_deinit(), SL_STATUS_OK);
    }
  }
  EXPECT_EQ(sl_wifi_init(nullptr, nullptr, nullptr), SL_STATUS_NULL_POINTER);
  const sl_wifi_device_configuration_t configuration = client_configuration();
  // Booting through the access point interface is refused and, as the next check shows, leaves
  // nothing booted.
  EXPECT_EQ(sl_net_init(SL_NET_WIFI_AP_INTERFACE, &configuration, nullptr, nullptr),
            SL_STATUS_NOT_SUPPORTED);
  EXPECT_FALSE(sim_nwp_is_booted());
}

// The coexistence mode decides which radios answer: WLAN-only refuses the BLE address, BLE-only
// refuses the Wi-Fi MAC, and both still boot.
TEST_F(SimNwp, AnswersOnlyForThePartsItRuns) {
  sl_wifi_device_configuration_t configuration = client_configuration();
  configuration.boot_config.coex_mode = SL_SI91X_WLAN_ONLY_MODE;
  ASSERT_EQ(sl_wifi_init(&configuration, nullptr, nullptr), SL_STATUS_OK);
  // These buffers are only written by calls that succeed.
  uint8_t address[RSI_DEV_ADDR_LEN];
  sl_mac_address_t mac;
  EXPECT_EQ(rsi_bt_get_local_device_address(address),
            static_cast<int32_t>(SL_STATUS_NOT_SUPPORTED));
  EXPECT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac), SL_STATUS_OK);
  ASSERT_EQ(sl_wifi_deinit(), SL_STATUS_OK);

  // The same configuration is reused after the shutdown, so only the coexistence mode differs from
  // the first boot; the simulator is left booted here and the fixture's reset clears it.
  configuration.boot_config.coex_mode = SL_SI91X_BLE_MODE;
  ASSERT_EQ(sl_wifi_init(&configuration, nullptr, nullptr), SL_STATUS_OK);
  EXPECT_EQ(rsi_bt_get_local_device_address(address), RSI_SUCCESS);
  EXPECT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac), SL_STATUS_NOT_SUPPORTED);
}

TEST_F(SimNwp, SilentProcessorTimesOutEveryCall) {
  const sl_wifi_device_configuration_t configuration = client_configuration();
  // With answering off, the boot call times out and nothing boots.
  sim_nwp_set_answering(false);
  EXPECT_EQ(sl_net_init(SL_NET_WIFI_CLIENT_INTERFACE, &configuration, nullptr, nullptr),
            SL_STATUS_TIMEOUT);
  EXPECT_FALSE(sim_nwp_is_booted());
  sim_nwp_set_answering(true);
  ASSERT_EQ(sl_net_init(SL_NET_WIFI_CLIENT_INTERFACE, &configuration, nullptr, nullptr),
            SL_STATUS_OK);
  // Turning answering off after a boot makes every query time out, and so does the shutdown, which
  // therefore leaves the simulator booted.
  sim_nwp_set_answering(false);
  sl_wifi_firmware_version_t version{};
  sl_mac_address_t mac{};
  uint8_t address[RSI_DEV_ADDR_LEN] = {};
  EXPECT_EQ(sl_wifi_get_firmware_version(&version), SL_STATUS_TIMEOUT);
  EXPECT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac), SL_STATUS_TIMEOUT);
  EXPECT_EQ(rsi_bt_get_local_device_address(address), static_cast<int32_t>(SL_STATUS_TIMEOUT));
  EXPECT_EQ(sl_net_deinit(SL_NET_WIFI_CLIENT_INTERFACE), SL_STATUS_TIMEOUT);
  EXPECT_TRUE(sim_nwp_is_booted());
  // Once answering is restored, the still-booted simulator answers queries again without a new
  // boot.
  sim_nwp_set_answering(true);
  EXPECT_EQ(sl_wifi_get_firmware_version(&version), SL_STATUS_OK);
}

TEST_F(SimNwp, IdentityIsStablePerStateDirectory) {
  StateDir first;
  StateDir second;
  // The first identity request with a state directory set creates the identity file in that
  // directory.
  sim_nwp_set_state_dir(first.path().c_str());
  SimNwpIdentity created{};
  sim_nwp_get_identity(&created);
  ASSERT_TRUE(std::filesystem::exists(first.file(SIM_NWP_IDENTITY_FILE)));
  // Unicast, locally administered addresses (the BLE address is stored least significant octet
  // first, so its kind bits are in the last byte).
  EXPECT_EQ(created.wifi_mac.octet[0] & 0x03, 0x02);
  EXPECT_EQ(created.ble_address[5] & 0x03, 0x02);

  // A different directory gets a different Wi-Fi MAC and BLE address.
  sim_nwp_set_state_dir(second.path().c_str());
  SimNwpIdentity other{};
  sim_nwp_get_identity(&other);
  EXPECT_NE(memcmp(&created.wifi_mac, &other.wifi_mac, sizeof(other.wifi_mac)), 0);
  EXPECT_NE(memcmp(created.ble_address, other.ble_address, sizeof(other.ble_address)), 0);

  // The next start with the first directory reads its identity back.
  const std::string stored = read_file(first.file(SIM_NWP_IDENTITY_FILE));
  // Switching back to the first directory reads its file instead of making a new identity.
  sim_nwp_set_state_dir(first.path().c_str());
  SimNwpIdentity again{};
  sim_nwp_get_identity(&again);
  EXPECT_TRUE(same_identity(created, again));
  // Reading the identity back leaves the file's text unchanged.
  EXPECT_EQ(read_file(first.file(SIM_NWP_IDENTITY_FILE)), stored);

  // What is in the file is what the network processor reports.
  const sl_wifi_device_configuration_t configuration = client_configuration();
  // After a boot, the MAC and BLE address the queries report are the ones kept in the first
  // directory's file.
  ASSERT_EQ(sl_wifi_init(&configuration, nullptr, nullptr), SL_STATUS_OK);
  sl_mac_address_t mac{};
  uint8_t address[RSI_DEV_ADDR_LEN] = {};
  ASSERT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac), SL_STATUS_OK);
  ASSERT_EQ(rsi_bt_get_local_device_address(address), RSI_SUCCESS);
  EXPECT_EQ(memcmp(&mac, &created.wifi_mac, sizeof(mac)), 0);
  EXPECT_EQ(memcmp(address, created.ble_address, sizeof(address)), 0);
}

TEST_F(SimNwp, IdentityFileIsReadAsWritten) {
  StateDir dir;
  {
    // The inner scope closes the stream, so the whole text is on disk before the simulator reads
    // it.
    std::ofstream out(dir.file(SIM_NWP_IDENTITY_FILE));
    out << R"({"wifi_mac": "0a:0b:0c:0d:0e:0f", "ble_address": "c1:22:33:44:55:66",
               "firmware_version": {"chip_id": 10, "rom_id": 0, "major": 1, "minor": 2,
                                    "security_version": 3, "patch_num": 4, "customer_id": 5,
                                    "build_num": 65535}})";
  }
  // The identity is read from the file that was written above, not generated.
  sim_nwp_set_state_dir(dir.path().c_str());
  SimNwpIdentity identity{};
  sim_nwp_get_identity(&identity);
  // The file gives the BLE address most significant octet first, but it is held least significant
  // first: "c1:22:33:44:55:66" becomes the bytes 66 55 44 33 22 c1. The Wi-Fi MAC keeps the file's
  // order.
  const SimNwpIdentity expected = {
      .wifi_mac = {{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}},
      .ble_address = {0x66, 0x55, 0x44, 0x33, 0x22, 0xc1},
      .firmware_version = {.chip_id = 10,
                           .rom_id = 0,
                           .major = 1,
                           .minor = 2,
                           .security_version = 3,
                           .patch_num = 4,
                           .customer_id = 5,
                           .build_num = 65535},
  };
  EXPECT_TRUE(same_identity(identity, expected));
}

TEST_F(SimNwp, UnreadableIdentityFileIsKeptAsideAndReplaced) {
  // The files refused here are an empty file, broken JSON, a five-octet MAC, a chip_id of 256, and
  // a file with no firmware_version.
  const char* const kBadFiles[] = {
      "",
      "{not json",
      R"({"wifi_mac": "0a:0b:0c:0d:0e", "ble_address": "c1:22:33:44:55:66",
          "firmware_version": {"chip_id": 1, "rom_id": 1, "major": 1, "minor": 1,
          "security_version": 1, "patch_num": 1, "customer_id": 1, "build_num": 1}})",
      R"({"wifi_mac": "0a:0b:0c:0d:0e:0f", "ble_address": "c1:22:33:44:55:66",
          "firmware_version": {"chip_id": 256, "rom_id": 1, "major": 1, "minor": 1,
          "security_version": 1, "patch_num": 1, "customer_id": 1, "build_num": 1}})",
      R"({"wifi_mac": "0a:0b:0c:0d:0e:0f", "ble_address": "c1:22:33:44:55:66"})",
  };
  for (const char* bad : kBadFiles) {
    SCOPED_TRACE(bad);
    // Each bad file gets its own directory, so there is never an earlier ".bad" file to collide
    // with.
    StateDir dir;
    {
      std::ofstream out(dir.file(SIM_NWP_IDENTITY_FILE));
      out << bad;
    }
    sim_nwp_set_state_dir(dir.path().c_str());
    // Setting the directory checks the file at once and moves a file it cannot read to a ".bad"
    // name, with its contents unchanged.
    ASSERT_TRUE(std::filesystem::exists(dir.file(SIM_NWP_IDENTITY_FILE ".bad")));
    EXPECT_EQ(read_file(dir.file(SIM_NWP_IDENTITY_FILE ".bad")), bad);
    SimNwpIdentity fresh{};
    sim_nwp_get_identity(&fresh);
    // Setting the same directory again must read back the replacement identity. Because no
    // ".bad.1" file appears, the replacement file was read without error.
    sim_nwp_set_state_dir(dir.path().c_str());
    SimNwpIdentity again{};
    sim_nwp_get_identity(&again);
    EXPECT_TRUE(same_identity(fresh, again));
    EXPECT_FALSE(std::filesystem::exists(dir.file(SIM_NWP_IDENTITY_FILE ".bad.1")));
  }
}

TEST_F(SimNwp, ResetRestoresPowerOnState) {
  SimNwpIdentity changed{};
  sim_nwp_get_identity(&changed);
  // Flipping every bit of the last octet makes sure the set identity differs from the one the
  // simulator made.
  changed.wifi_mac.octet[5] ^= 0xFF;
  sim_nwp_set_identity(&changed);
  sim_nwp_set_answering(false);
  // The reset discards the identity that was set, the silent setting and the boot count.
  sim_nwp_reset();
  SimNwpIdentity identity{};
  sim_nwp_get_identity(&identity);
  EXPECT_FALSE(same_identity(identity, changed));
  const sl_wifi_device_configuration_t configuration = client_configuration();
  // This boot succeeds only because answering was turned back on, and the count of 1 shows the
  // reset started the count again from zero.
  EXPECT_EQ(sl_wifi_init(&configuration, nullptr, nullptr), SL_STATUS_OK);
  EXPECT_EQ(sim_nwp_boot_count(), 1U);
}

}  // namespace

// Device information: the pairs, their order and formats, the network processor's failures and
// the boot record's flags.
#include "qoro_hal/qoro_hal_info.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "qoro/core/record.h"
#include "sim_boot_record.h"
#include "sim_nwp.h"
#include "sl_net.h"
#include "sl_wifi.h"
#include "tests/harness/qoro_test.h"
#include "version/version.h"

namespace {

// Drives qoro_hal_info_get through a collecting callback. info_get keeps the pairs in order with
// their last flags, and info_map indexes them by key. The fixture resets the simulated network
// processor and boot record, sets a known identity and starts Wi-Fi client mode, so the
// processor's queries succeed unless a case breaks them. kFreshMbr is the expected decode of the
// reset boot record. BootRecordFlagsDecode overlays it with the expected change for each single
// byte it writes.
struct Pair {
  std::string key;
  std::string value;
  bool last;
};

void collect(const char* key, const char* value, bool last, void* context) {
  static_cast<std::vector<Pair>*>(context)->push_back({key, value, last});
}

std::vector<Pair> info_get(char sep = '_') {
  std::vector<Pair> pairs;
  // The callback appends straight into the local vector through the context pointer, so the pairs
  // are complete when the run returns.
  qoro_test_run([&] { qoro_hal_info_get(collect, sep, &pairs); });
  return pairs;
}

// A repeated key would keep its later value; the listed keys are all distinct.
std::map<std::string, std::string> info_map() {
  std::map<std::string, std::string> values;
  for (const Pair& pair : info_get()) {
    values[pair.key] = pair.value;
  }
  return values;
}

sl_wifi_device_configuration_t client_configuration() {
  sl_wifi_device_configuration_t c{};
  // Loads the network processor firmware in client, Wi-Fi plus BLE mode, so both the MAC and the
  // BLE address queries have a booted processor to answer them.
  c.boot_option = LOAD_NWP_FW;
  c.band = SL_SI91X_WIFI_BAND_2_4GHZ;
  c.region_code = WORLD_DOMAIN;
  c.boot_config.oper_mode = SL_SI91X_CLIENT_MODE;
  c.boot_config.coex_mode = SL_SI91X_WLAN_BLE_MODE;
  c.ta_pool = {1, 1, 1};
  return c;
}

// The BLE bytes are stored in reverse of how they print, and the build number has a high byte that
// the formatting drops.
const SimNwpIdentity kIdentity = {
    .wifi_mac = {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
    .ble_address = {0x66, 0x77, 0x88, 0x99, 0xAA, 0xCB},
    .firmware_version = {.chip_id = 0x17,
                         .rom_id = 0x0B,
                         .major = 2,
                         .minor = 13,
                         .security_version = 3,
                         .patch_num = 4,
                         .customer_id = 5,
                         .build_num = 0x0106},
};

// The boot record's values on a fresh chip.
const std::map<std::string, std::string> kFreshMbr = {
    {"sl_nwp_antirollback", "false"},
    {"sl_nwp_signature", "false"},
    {"sl_nwp_encrypt", "none"},
    {"sl_nwp_secureboot", "false"},
    {"sl_m4_antirollback", "false"},
    {"sl_m4_signature", "false"},
    {"sl_m4_encrypt", "false"},
    {"sl_m4_secureboot", "false"},
    {"sl_m4_encryptionmode", "none"},
    {"sl_m4_accessfromtass", "true"},
    {"sl_m4_debug", "true"},
    {"sl_nwp_debug", "true"},
    {"sl_mbr_variant", "01"},
};

class QoroHalInfo : public testing::Test {
 protected:
  void SetUp() override {
    sim_nwp_reset();
    sim_mbr_reset();
    sim_nwp_set_identity(&kIdentity);
    const sl_wifi_device_configuration_t configuration = client_configuration();
    ASSERT_EQ(sl_net_init(SL_NET_WIFI_CLIENT_INTERFACE, &configuration, nullptr, nullptr),
              SL_STATUS_OK);
  }
  void TearDown() override {
    sim_nwp_reset();
    sim_mbr_reset();
  }
};

TEST_F(QoroHalInfo, ListsThePairsInOrder) {
  const Version* v = version_get();
  ASSERT_NE(v, nullptr);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"sl_firmware_commit", v->git_hash},
      {"sl_firmware_commit_dirty", v->build_is_dirty ? "true" : "false"},
      {"sl_firmware_branch", v->git_branch},
      {"sl_firmware_version", v->version},
      {"sl_firmware_builddate", v->build_date},
      {"sl_firmware_target", std::to_string(v->target)},
      {"sl_firmware_api_major", "0"},
      {"sl_firmware_api_minor", "0"},
      {"sl_firmware_origin_fork", "Official"},
      {"sl_firmware_origin_git", v->git_origin},
      {"sl_wifi_mac", "02:11:22:33:44:55"},
      {"sl_ble_mac", "cb:aa:99:88:77:66"},
      // chip and ROM id in hex, then major, minor, security, patch, customer, build's low byte
      {"sl_nwp_firmware", "17b.2.13.3.4.5.6"},
      {"sl_nwp_antirollback", "false"},
      {"sl_nwp_signature", "false"},
      {"sl_nwp_encrypt", "none"},
      {"sl_nwp_secureboot", "false"},
      {"sl_m4_antirollback", "false"},
      {"sl_m4_signature", "false"},
      {"sl_m4_encrypt", "false"},
      {"sl_m4_secureboot", "false"},
      {"sl_m4_encryptionmode", "none"},
      {"sl_m4_accessfromtass", "true"},
      {"sl_m4_debug", "true"},
      {"sl_nwp_debug", "true"},
      {"sl_mbr_variant", "01"},
  };
  // Drains the log left by SetUp, so the later check sees only what this listing logged.
  qoro_test_take_log();
  const std::vector<Pair> pairs = info_get();
  ASSERT_EQ(pairs.size(), expected.size());
  for (size_t i = 0; i < pairs.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pairs[i].key, expected[i].first);
    EXPECT_EQ(pairs[i].value, expected[i].second);
    EXPECT_EQ(pairs[i].last, i + 1 == pairs.size());
  }
  // A successful listing logs nothing under the layer's tag.
  EXPECT_EQ(qoro_test_take_log().find("QoroHalInfo"), std::string::npos);

  // The separator joins every key's parts.
  const std::vector<Pair> dotted = info_get('.');
  ASSERT_EQ(dotted.size(), expected.size());
  EXPECT_EQ(dotted.front().key, "sl.firmware.commit");
  EXPECT_EQ(dotted[1].key, "sl.firmware.commit.dirty");
  EXPECT_EQ(dotted.back().key, "sl.mbr.variant");
}

TEST_F(QoroHalInfo, AddressesPrintInTheirOwnByteOrder) {
  SimNwpIdentity identity = kIdentity;
  // Using the same bytes for both addresses shows that only the BLE address is reversed.
  const uint8_t bytes[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  memcpy(identity.wifi_mac.octet, bytes, 6);
  memcpy(identity.ble_address, bytes, 6);
  sim_nwp_set_identity(&identity);
  const std::map<std::string, std::string> values = info_map();
  EXPECT_EQ(values.at("sl_wifi_mac"), "01:02:03:04:05:06");
  EXPECT_EQ(values.at("sl_ble_mac"), "06:05:04:03:02:01");
}

TEST_F(QoroHalInfo, SilentNetworkProcessorLeavesUnknownAndLogs) {
  struct Case {
    const char* what;
    void (*arrange)();
    const char* code;
  };
  // Each case makes every network-processor query fail with the status code the layer then logs.
  const Case kCases[] = {
      {"not answering", [] { sim_nwp_set_answering(false); }, "0x00000007"},
      {"not booted", [] { ASSERT_EQ(sl_wifi_deinit(), SL_STATUS_OK); }, "0x00000011"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The cases share one test, so each re-runs the fixture's setup itself, and the first case
    // repeats the automatic one.
    SetUp();
    c.arrange();
    qoro_test_take_log();
    const std::vector<Pair> pairs = info_get();
    const std::string log = qoro_test_take_log();
    // The count stays at 26, and the processor values sit at indexes 10 to 12, right after the ten
    // version fields.
    ASSERT_EQ(pairs.size(), 26U);
    EXPECT_EQ(pairs[10].key, "sl_wifi_mac");
    EXPECT_EQ(pairs[10].value, "unknown");
    EXPECT_EQ(pairs[11].key, "sl_ble_mac");
    EXPECT_EQ(pairs[11].value, "unknown");
    EXPECT_EQ(pairs[12].key, "sl_nwp_firmware");
    EXPECT_EQ(pairs[12].value, "unknown");
    EXPECT_EQ(pairs[25].value, "01");  // the listing goes on

    // The log prefix ends with the terminal colour-reset sequence.
    const std::string prefix = "[E][QoroHalInfo] \x1b[0m";
    const std::string lines[] = {
        prefix + "Failed to get firmware version: " + c.code + "\r\n",
        prefix + "Failed to get local device address: " + c.code + "\r\n",
        prefix + "Failed to get WiFi MAC address: " + c.code + "\r\n",
    };
    // Each search starts after the previous match, so the three lines must appear in order. A
    // missing line does not move the start.
    size_t from = 0;
    for (const std::string& line : lines) {
      const size_t at = log.find(line, from);
      EXPECT_NE(at, std::string::npos) << line << " in " << log;
      from = at == std::string::npos ? from : at + line.size();
    }
    // Nothing else is logged under the tag after the third line.
    EXPECT_EQ(log.find("QoroHalInfo", from), std::string::npos) << log;
    TearDown();
  }
}

TEST_F(QoroHalInfo, BootRecordFlagsDecode) {
  struct Case {
    uint32_t offset;
    uint8_t byte;
    std::map<std::string, std::string> changed;  // from the fresh chip's values
  };
  // Each flag is set alone, then every other bit of its byte is set, and the expectation is no
  // change. For example, 0xEB at 354 keeps bits 2 and 4 clear, and 0xF9 at 343 leaves mode bits
  // 1-2 at zero, which is "none".
  const Case kCases[] = {
      {337, 0x80, {{"sl_nwp_antirollback", "true"}}},
      {337, 0x40, {{"sl_nwp_secureboot", "true"}}},
      {337, 0x3F, {}},
      {338, 0x01, {{"sl_nwp_signature", "true"}}},
      {338, 0x02, {{"sl_m4_antirollback", "true"}}},
      {338, 0x04, {{"sl_m4_signature", "true"}}},
      {338, 0xF8, {}},
      {343, 0x02, {{"sl_nwp_encrypt", "ctr"}}},
      {343, 0x04, {{"sl_nwp_encrypt", "xts"}}},
      {343, 0x06, {{"sl_nwp_encrypt", "unknown"}}},
      {343, 0xF9, {}},
      {345, 0x20, {{"sl_m4_encrypt", "true"}}},
      {345, 0x10, {{"sl_m4_secureboot", "true"}}},
      {345, 0xCF, {}},
      {357, 0x10, {{"sl_m4_encryptionmode", "ctr"}}},
      {357, 0x20, {{"sl_m4_encryptionmode", "xts"}}},
      {357, 0x30, {{"sl_m4_encryptionmode", "unknown"}}},
      {357, 0xCF, {}},
      {354, 0x10, {{"sl_m4_accessfromtass", "false"}}},
      {354, 0x04, {{"sl_m4_debug", "false"}}},
      {354, 0xEB, {}},
      {351, 0x10, {{"sl_nwp_debug", "false"}}},
      {351, 0xEF, {}},
      {404, 0xAB, {{"sl_mbr_variant", "ab"}}},
      {404, 0x00, {{"sl_mbr_variant", "00"}}},
      // Bytes beside the flags change nothing.
      {336, 0xFF, {}},
      {339, 0xFF, {}},
      {344, 0xFF, {}},
      {352, 0xFF, {}},
      {403, 0xFF, {}},
      {405, 0xFF, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.offset << " = 0x" << std::hex << int{c.byte});
    // Starts each case from the fresh record, so only the one written byte differs.
    sim_mbr_reset();
    sim_mbr_write(c.offset, &c.byte, 1);
    std::map<std::string, std::string> expected = kFreshMbr;
    for (const auto& [key, value] : c.changed) {
      expected[key] = value;
    }
    const std::map<std::string, std::string> values = info_map();
    // All thirteen boot-record keys are compared, so a byte that changes an unexpected key also
    // fails.
    for (const auto& [key, value] : expected) {
      EXPECT_EQ(values.at(key), value) << key;
    }
  }
}

using QoroHalInfoDeathTest = testing::Test;

TEST(QoroHalInfoDeathTest, MisuseCrashes) {
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_hal_info_get(nullptr, '_', nullptr); }),
                    "qoro_check failed");
  // The same call made from an interrupt handler run trips the context check.
  EXPECT_QORO_CRASH(qoro_test_run_as_isr([] { qoro_hal_info_get(collect, '_', nullptr); }, 16 + 5),
                    "qoro_check failed");
}

}  // namespace

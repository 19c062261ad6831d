// The BLE service's parts on their own: the advertising data, characteristics, UUIDs in the SDK's
// form, the command engine and the bonding record in NVM (missing, wrong sizes, saved, deleted).
#include <string.h>

#include <string>

#include "qoro/core/record.h"
#include "services/ble/ble_command_engine.h"
#include "services/ble/service/ble_characteristic.h"
#include "services/ble/worker/ble_advertise.h"
#include "services/ble/worker/ble_security.h"
#include "services/ble/worker/ble_worker_i.h"
#include "services/nvm/nvm.h"
#include "tests/harness/qoro_test.h"

namespace {

// For a five-letter name, the advertise buffer must be exactly the fixed bytes followed by the
// name, and actual_size must count nothing after it.
TEST(BleAdvertise, DataHoldsTheFixedStructuresAndTheName) {
  qoro_test_run([] {
    BleAdvertiseContext* a = ble_advertise_alloc();
    ble_advertise_set_name(a, "VYXEL");
    const uint8_t expected[] = {0x02, 0x01, 0x06, 0x03, 0x19, 0x80, 0x08, 0x03, 0xFF, 0xFF, 0xFF,
                                0x03, 0x02, 0x8A, 0x30, 0x06, 0x09, 'V',  'Y',  'X',  'E',  'L'};
    ASSERT_EQ(a->actual_size, sizeof(expected));
    EXPECT_EQ(memcmp(a->advertise_config, expected, sizeof(expected)), 0);
  });
}

// Names of up to 14 characters are advertised whole. Longer names become their first 11 characters
// plus "...", 14 in all.
TEST(BleAdvertise, NamesBeyondFourteenCharactersAreCut) {
  struct Case {
    const char* name;
    const char* advertised;
  };
  // The 31-character name is the longest SetDeviceName takes. The empty name leaves only the fixed
  // part.
  const Case cases[] = {{"Fourteen-chars", "Fourteen-chars"},
                        {"Fifteen-chars-x", "Fifteen-cha..."},
                        {"A-name-of-31-characters-at-most", "A-name-of-3..."},
                        {"", ""}};
  qoro_test_run([&] {
    BleAdvertiseContext* a = ble_advertise_alloc();
    // A long name is set first, so each case also checks that a shorter name replaces it.
    ble_advertise_set_name(a, "Something-long-first");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ble_advertise_set_name(a, c.name);
      const size_t length = strlen(c.advertised);
      // There are 17 fixed bytes before the name. "Fifteen-chars-x" is advertised as 14
      // characters, giving 31; the empty name gives 17.
      EXPECT_EQ(a->actual_size, 17 + length);
      // Index 15 holds the name length plus one: 15 for a 14-character name, 1 for the empty one.
      EXPECT_EQ(a->advertise_config[15], length + 1);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a->advertise_config[17]), length),
                c.advertised);
      // The name's bytes beyond it are cleared, so a shorter name leaves nothing behind.
      for (size_t i = 17 + length; i < 31; i++) {
        // For a 14-character name the range starts at 31, so nothing is checked.
        EXPECT_EQ(a->advertise_config[i], 0) << i;
      }
    }
  });
}

// A descriptor with a non-zero size (3 here) fixes the capacity. One with size 0 takes its
// capacity from the first value set.
TEST(BleCharacteristic, CapacityIsFixedOrSetByTheFirstValue) {
  qoro_test_run([] {
    const BleCharacteristicDescriptor fixed = {
        0, {.Char_UUID_16 = 0x2A19}, 2, BLE_CHAR_PROPERTY_READ, 3, 0, "fixed"};
    BleCharacteristicObject* ch = ble_characteristic_alloc(&fixed);
    EXPECT_EQ(ble_characteristic_get_data_size(ch), 3);
    const uint8_t four[] = {1, 2, 3, 4};
    // A refused value leaves the characteristic unmodified.
    EXPECT_FALSE(ble_characteristic_set_data(ch, four, 4));  // one over
    EXPECT_FALSE(ble_characteristic_is_modified(ch));
    EXPECT_TRUE(ble_characteristic_set_data(ch, four, 3));  // fits exactly
    EXPECT_TRUE(ble_characteristic_is_modified(ch));
    // A shorter value is accepted, and the size follows it down to 1.
    EXPECT_TRUE(ble_characteristic_set_data(ch, four, 1));
    EXPECT_EQ(ble_characteristic_get_data_size(ch), 1);
    // An empty value is refused.
    EXPECT_FALSE(ble_characteristic_set_data(ch, four, 0));

    const BleCharacteristicDescriptor sized = {
        0, {.Char_UUID_16 = 0x2A25}, 2, BLE_CHAR_PROPERTY_READ, 0, 0, "sized"};
    BleCharacteristicObject* text = ble_characteristic_alloc(&sized);
    // Before any value is set, a size-0 characteristic has no data.
    EXPECT_EQ(ble_characteristic_get_data(text), nullptr);
    EXPECT_TRUE(ble_characteristic_set_data(text, four, 2));
    // The first 2-byte value set the capacity, so 2 bytes fit again and 3 do not.
    EXPECT_TRUE(ble_characteristic_set_data(text, four, 2));
    EXPECT_FALSE(ble_characteristic_set_data(text, four, 3));

    // The update entry: index, length, value; writing it clears `modified`.
    uint8_t entry[8] = {};
    // Three bytes are written: index 0, length 1, then the one byte last set, which is four[0],
    // value 1.
    EXPECT_EQ(ble_characteristic_fill_update_struct(ch, entry), 3u);
    EXPECT_EQ(entry[0], 0);
    EXPECT_EQ(entry[1], 1);
    EXPECT_EQ(entry[2], 1);
    EXPECT_FALSE(ble_characteristic_is_modified(ch));
  });
}

TEST(BleCharacteristic, HandlesAreSetOnce) {
  const BleCharacteristicDescriptor d = {0, {.Char_UUID_16 = 1}, 2, 0, 1, 0, "d"};
  EXPECT_QORO_CRASH(qoro_test_run([&] {
                      BleCharacteristicObject* ch = ble_characteristic_alloc(&d);
                      // Setting a handle a second time must trip a check and crash.
                      ble_characteristic_set_handle(ch, 12);
                      ble_characteristic_set_handle(ch, 13);
                    }),
                    "qoro_check failed");
}

// data1 to data3 take the first eight bytes as big-endian numbers; data4 holds the last eight in
// the order listed below.
TEST(BleUuid, SdkFormOf128BitUuids) {
  // 6E400001-B5A3-F393-E0A9-E50E24DCCA9E, most significant byte first.
  const uint8_t uuid[16] = {0x6E,
                            0x40,
                            0x00,
                            0x01,
                            0xB5,
                            0xA3,
                            0xF3,
                            0x93,
                            0xE0,
                            0xA9,
                            0xE5,
                            0x0E,
                            0x24,
                            0xDC,
                            0xCA,
                            0x9E};
  uuid128_t out = {};
  ble_worker_prepare_128bit_uuid(uuid, &out);
  EXPECT_EQ(out.data1, 0x6E400001U);
  EXPECT_EQ(out.data2, 0xB5A3);
  EXPECT_EQ(out.data3, 0xF393);
  const uint8_t data4[8] = {0xA9, 0xE0, 0x0E, 0xE5, 0x9E, 0xCA, 0xDC, 0x24};
  EXPECT_EQ(memcmp(out.data4, data4, 8), 0);
  // A 16-bit UUID keeps its value in val16 with size 2.
  Char_UUID_t sixteen = {.Char_UUID_16 = 0x180F};
  const uuid_t short_form = ble_prepare_uuid(sixteen, 2);
  EXPECT_EQ(short_form.size, 2);
  EXPECT_EQ(short_form.val.val16, 0x180F);
  // The same value prepared with size 16 must not compare equal to the 16-bit form.
  EXPECT_FALSE(ble_compare_uuid(short_form, ble_prepare_uuid(sixteen, 16)));
}

// Counts calls in the int that the context points to.
bool handled(BleIntercomFrameGeneric* frame, void* context) {
  (void)frame;
  ++*static_cast<int*>(context);
  return true;
}

TEST(BleCommandEngine, RunsTheHandlerOfCodeAndTypeAndRefusesTheRest) {
  // Code 1 has only a request handler, and code 2 has only a response handler.
  const BleCommandItem items[3] = {{nullptr, nullptr}, {handled, nullptr}, {nullptr, handled}};
  qoro_test_run([&] {
    BleCommandEngine* engine = ble_command_engine_alloc(items, 3, nullptr, nullptr);
    int calls = 0;
    BleIntercomFrameGeneric frame = {};
    struct Case {
      uint8_t command;
      uint8_t type;
      bool result;
    };
    // The wrong type for a code, code 0, code 3 (equal to the count of 3) and an unknown type are
    // all refused. Only the first and third cases reach a handler.
    const Case cases[] = {{1, BleIntercomFrameTypeRequest, true},
                          {1, BleIntercomFrameTypeResponse, false},
                          {2, BleIntercomFrameTypeResponse, true},
                          {2, BleIntercomFrameTypeRequest, false},
                          {0, BleIntercomFrameTypeRequest, false},
                          {3, BleIntercomFrameTypeRequest, false},
                          {1, BleIntercomFrameTypeUnknown, false}};
    for (const Case& c : cases) {
      // Tags each case as command times ten plus type: code 2 as a response is 22.
      SCOPED_TRACE(c.command * 10 + c.type);
      frame.command = c.command;
      frame.frame_type = c.type;
      EXPECT_EQ(ble_command_engine_run(engine, &frame, &calls), c.result);
    }
    // Refused frames must not call any handler, so only the two accepted cases count.
    EXPECT_EQ(calls, 2);
  });
}

// ---- The bonding record in NVM ----

Nvm* nvm() {
  // NVM is started once for the whole test program; later calls only open its record.
  static bool started = false;
  Nvm* instance = nullptr;
  qoro_test_run([&] {
    if (!started) {
      static int wifi;
      qoro_record_create("wifi", &wifi);
      nvm_on_system_start();
      started = true;
    }
    instance = static_cast<Nvm*>(qoro_record_open("nvm"));
  });
  return instance;
}

TEST(BleSecurity, RecordIsLoadedOnlyWithItsOwnSize) {
  Nvm* store = nvm();
  struct Case {
    size_t size;  // 0: no object
    bool loaded;
    const char* log;
  };
  // The loader accepts only 116 bytes, the size named in the log lines. One byte short or one byte
  // over is refused, and the wrong size is logged.
  const Case cases[] = {{0, false, "Security data missing"},
                        {115, false, "Wrong entity size 115 != 116"},
                        {117, false, "Wrong entity size 117 != 116"},
                        {116, true, "Privacy:"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    qoro_test_run([&] {
      // Each case starts with no record under the key.
      nvm_delete(store, NvmKeyBlePairingData);
      uint8_t bytes[117];
      // The content does not matter here; only the size decides the outcome.
      memset(bytes, 0x5A, sizeof(bytes));
      if (c.size > 0) {
        ASSERT_TRUE(nvm_write(store, NvmKeyBlePairingData, bytes, c.size));
      }
      // Discards earlier log lines so that the search below sees only the load's output.
      qoro_test_take_log();
      BleSecurityData* security = ble_security_alloc();
      EXPECT_EQ(ble_security_load_data(security), c.loaded);
      EXPECT_NE(qoro_test_take_log().find(c.log), std::string::npos);
      // A record of the wrong size is no bond, and it stays in NVM until a save or a delete.
      EXPECT_EQ(ble_security_rpa_present(security), c.loaded);
      size_t stored = 0;
      // Loading never removes the object: after a refused load, NVM still holds the size that was
      // written.
      EXPECT_EQ(nvm_exists(store, NvmKeyBlePairingData, &stored), c.size > 0);
      EXPECT_EQ(stored, c.size);
    });
  }
}

TEST(BleSecurity, SavedRecordComesBackAndDeleteErasesItWithoutLoggingKeys) {
  Nvm* store = nvm();
  qoro_test_run([&] {
    BleSecurityData* security = ble_security_alloc();
    rsi_bt_event_le_security_keys_t keys = {};
    memset(keys.local_irk, 0xA1, sizeof(keys.local_irk));
    memset(keys.remote_irk, 0xB2, sizeof(keys.remote_irk));
    keys.Identity_addr_type = 1;
    memcpy(keys.Identity_addr, "\x01\x02\x03\x04\x05\xC6", 6);
    ble_security_set_rpa_data(security, &keys);
    rsi_bt_event_encryption_enabled_t encryption = {};
    encryption.enabled = 1;
    encryption.sc_enable = 1;
    memset(encryption.localltk, 0xC3, sizeof(encryption.localltk));
    ble_security_set_pairing_data(security, &encryption);
    qoro_test_take_log();
    ASSERT_TRUE(ble_security_save_data(security));
    const std::string log = qoro_test_take_log();
    // The identity address and the encryption flags are logged, but the keys' fill bytes A1 and C3
    // must not appear.
    EXPECT_NE(log.find("Identity addr: 01 02 03 04 05 C6"), std::string::npos) << log;
    EXPECT_NE(log.find("Encryption: 01, sc: 01"), std::string::npos) << log;
    EXPECT_EQ(log.find("A1 A1"), std::string::npos) << log;  // no key in the log
    EXPECT_EQ(log.find("C3 C3"), std::string::npos) << log;

    BleSecurityData* loaded = ble_security_alloc();
    ASSERT_TRUE(ble_security_load_data(loaded));
    // The loaded record must equal the saved one byte for byte.
    EXPECT_EQ(memcmp(loaded, security, sizeof(BleSecurityData)), 0);
    EXPECT_TRUE(ble_security_rpa_present(loaded));

    // Delete clears the bond in memory and removes the object from NVM. A second delete finds
    // nothing and returns false.
    EXPECT_TRUE(ble_security_delete_data(loaded));
    EXPECT_FALSE(ble_security_rpa_present(loaded));
    EXPECT_FALSE(nvm_exists(store, NvmKeyBlePairingData, nullptr));
    EXPECT_FALSE(ble_security_delete_data(loaded));
  });
}

}  // namespace

// The Matter platform port on the runtime, with the real NVM service and lwIP beneath it: the
// platform manager's queue, loop and lock, the system layer's timers, the clocks, the log back
// end, SilabsConfig, the configuration manager, the key-value store with its map and migrations,
// the factory reset, the connectivity manager's events, the diagnostics and the UDP end points.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/inet/UDPEndPointImplLwIP.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/ConnectivityManager.h"
#include "matter/platform/KeyValueStoreManager.h"
#include "matter/platform/PlatformManager.h"
#include "matter_glue/platform/vyx/ConfigurationManagerImpl.h"
#include "matter_glue/platform/vyx/DiagnosticDataProviderImpl.h"
#include "matter_glue/platform/vyx/KeyValueStoreManagerImpl.h"
#include "matter_glue/platform/vyx/MigrationManager.h"
#include "matter_glue/platform/vyx/PlatformManagerImpl.h"
#include "matter_glue/platform/vyx/SilabsConfig.h"
#include "matter_glue/platform/vyx/SystemLayerImplQoro.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "qoro/core/pubsub.h"
#include "qoro/core/record.h"
#include "qoro/core/semaphore.h"
#include "qoro/core/thread.h"
#include "qoro_hal/qoro_hal_random.h"
#include "services/network/network.h"
#include "services/nvm/nvm.h"
#include "services/wifi/wifi_backend.h"
#include "tests/harness/qoro_test.h"
#include "tests/harness/wait_until.h"

// Sets up the random source before the scheduler starts, ahead of any thread that could draw from
// it.
void qoro_test_before_scheduler() { qoro_hal_random_init(); }

namespace {

using namespace chip;
using namespace chip::DeviceLayer;
using Internal::SilabsConfig;
using PersistedStorage::KeyValueStoreMgrImpl;

// Created as the Wi-Fi record in EnsureStack; the connectivity test publishes backend states into
// it.
QoroPubSub* gWifi = nullptr;
Nvm* gNvm = nullptr;
// Set once InitChipStack has returned, whatever its result, so EnsureStack can stop waiting and
// then check gInitError.
std::atomic<bool> gStackUp{false};
CHIP_ERROR gInitError = CHIP_NO_ERROR;

// Entry of the Matter thread: it initialises the stack and then runs the event loop for the rest
// of the program.
int32_t MatterThread(void*) {
  gInitError = PlatformMgr().InitChipStack();
  gStackUp = true;
  if (gInitError == CHIP_NO_ERROR) {
    PlatformMgr().RunEventLoop();
  }
  // Reached when init failed or the loop ended; the thread then sleeps forever instead of
  // returning from its entry function.
  for (;;) {
    qoro_delay_tick(QoroWaitForever);
  }
}

// The NVM service, lwIP and the Matter stack on its own thread, once per program, on a fresh
// store.
void EnsureStack() {
  // One stack and one store are shared by the whole process, so state left by one test is seen by
  // the later ones, such as the boot count and the used key slots.
  static bool started = false;
  if (started) {
    return;
  }
  started = true;
  qoro_test_run([] {
    gWifi = qoro_pubsub_alloc();
    qoro_record_create(WIFI_RECORD, gWifi);
    nvm_on_system_start();
    network_on_system_start();
    gNvm = static_cast<Nvm*>(qoro_record_open("nvm"));
    // Erased before the Matter thread starts, so that initialisation sees a first boot; the first
    // configuration test expects a boot count of 1.
    ASSERT_TRUE(nvm_erase_all(gNvm));
    QoroThread* thread = qoro_thread_alloc_service("MatterSrv", 8192, MatterThread, nullptr);
    qoro_thread_start(thread);
  });
  // Waits outside qoro_test_run, for up to 60 seconds, for the Matter thread to finish
  // initialising.
  ASSERT_TRUE(wait_until([] { return gStackUp.load(); }, std::chrono::seconds(60)));
  ASSERT_EQ(gInitError, CHIP_NO_ERROR);
}

// Runs `body` on a test thread holding the stack lock.
void Locked(const std::function<void()>& body) {
  qoro_test_run([&] {
    // The stack lock is held for all of body, so body must not block on work that the Matter loop
    // has to do under the same lock.
    StackLock lock;
    body();
  });
}

// Runs `body` on the Matter thread (as scheduled work) and waits for it.
void OnMatterThread(const std::function<void()>& body) {
  qoro_test_run([&] {
    QoroSemaphore* done = qoro_semaphore_alloc(1, 0);
    // job lives on this frame; the wait on done keeps the frame alive until the scheduled work has
    // run and released the semaphore.
    struct Job {
      const std::function<void()>* body;
      QoroSemaphore* done;
    } job{&body, done};
    ASSERT_EQ(PlatformMgr().ScheduleWork(
                  [](intptr_t arg) {
                    auto* j = reinterpret_cast<Job*>(arg);
                    (*j->body)();
                    qoro_semaphore_release(j->done);
                  },
                  reinterpret_cast<intptr_t>(&job)),
              CHIP_NO_ERROR);
    qoro_semaphore_acquire(done, QoroWaitForever);
    qoro_semaphore_free(done);
  });
}

// Raw NVM bytes under key, or "<absent>" when the key does not exist, so tests can compare stored
// layouts byte by byte.
std::string Stored(uint32_t key) {
  std::string out;
  qoro_test_run([&] {
    size_t length = 0;
    if (nvm_exists(gNvm, key, &length)) {
      out.resize(length);
      nvm_read(gNvm, key, out.data(), length);
    } else {
      out = "<absent>";
    }
  });
  return out;
}

// ---- configuration
// -------------------------------------------------------------------------------

TEST(MatterConfig, FirstBootCountsOneWithAUniqueIdAndTheNextKeepsTheId) {
  EnsureStack();
  Locked([] {
    uint32_t boots = 0;
    ASSERT_EQ(ConfigurationMgr().GetRebootCount(boots), CHIP_NO_ERROR);
    // 1 only if this is the first test after the erase in EnsureStack; the count carries over from
    // test to test.
    EXPECT_EQ(boots, 1u);
    char id[33] = {};
    ASSERT_EQ(ConfigurationMgr().GetUniqueId(id, sizeof(id)), CHIP_NO_ERROR);
    EXPECT_EQ(strlen(id), 16u);
    EXPECT_EQ(strspn(id, "0123456789ABCDEF"), 16u) << id;
    // What the next start does.
    ASSERT_EQ(ConfigurationMgrImpl().Init(), CHIP_NO_ERROR);
    ASSERT_EQ(ConfigurationMgr().GetRebootCount(boots), CHIP_NO_ERROR);
    EXPECT_EQ(boots, 2u);
    char again[33] = {};
    ASSERT_EQ(ConfigurationMgr().GetUniqueId(again, sizeof(again)), CHIP_NO_ERROR);
    EXPECT_STREQ(again, id);
    // The fixed answers.
    char name[13];
    EXPECT_EQ(ConfigurationMgr().GetCommissionableDeviceName(name, sizeof(name)), CHIP_NO_ERROR);
    EXPECT_STREQ(name, "Test Kitchen");
    // 12 bytes cannot hold the 12 characters plus the terminator, so the call is refused.
    EXPECT_EQ(ConfigurationMgr().GetCommissionableDeviceName(name, 12),
              CHIP_ERROR_BUFFER_TOO_SMALL);
    uint16_t hint = 0;
    ConfigurationMgr().GetInitialPairingHint(hint);
    EXPECT_EQ(hint, 0x21);
    ConfigurationMgr().GetSecondaryPairingHint(hint);
    EXPECT_EQ(hint, 0x24);
    uint8_t location = 0xFF;
    // The regulatory location is absent until its first read, and that read stores the value 0, so
    // the key exists afterwards.
    EXPECT_FALSE(SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_RegulatoryLocation));
    EXPECT_EQ(ConfigurationMgr().GetRegulatoryLocation(location), CHIP_NO_ERROR);
    EXPECT_EQ(location, 0);  // the capability, stored from now on
    EXPECT_TRUE(SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_RegulatoryLocation));
    uint8_t mac[6];
    EXPECT_EQ(ConfigurationMgr().GetPrimaryWiFiMACAddress(mac),
              CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
  });
}

TEST(MatterConfig, SilabsConfigValuesAndTheirErrors) {
  EnsureStack();
  qoro_test_run([] {
    constexpr uint32_t key = SilabsConfig::kConfigKey_CountryCode;
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    // The unknown key 0x90000 gives a different error for each operation, and each one is pinned
    // here.
    EXPECT_EQ(SilabsConfig::ReadConfigValue(0x90000, u32), CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
    EXPECT_EQ(SilabsConfig::WriteConfigValue(0x90000, u32), CHIP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(SilabsConfig::WriteConfigValueStr(0x90000, "x"), CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
    EXPECT_EQ(SilabsConfig::ReadConfigValue(key, u32), CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
    // Integers: little-endian of their width, read back only with that width.
    ASSERT_EQ(SilabsConfig::WriteConfigValue(key, static_cast<uint32_t>(0x01020304)),
              CHIP_NO_ERROR);
    EXPECT_EQ(Stored(key), std::string("\x04\x03\x02\x01", 4));
    // A 4-byte value read with a 2-byte width is refused rather than cut down.
    EXPECT_EQ(SilabsConfig::ReadConfigValue(key, u16), CHIP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(SilabsConfig::ReadConfigValue(key, u32), CHIP_NO_ERROR);
    EXPECT_EQ(u32, 0x01020304u);
    // Strings: no terminator; the empty string as one 0 byte, read back empty.
    char text[8];
    size_t length = 99;
    ASSERT_EQ(SilabsConfig::WriteConfigValueStr(key, "CH"), CHIP_NO_ERROR);
    EXPECT_EQ(Stored(key), "CH");
    EXPECT_EQ(SilabsConfig::ReadConfigValueStr(key, text, sizeof(text), length), CHIP_NO_ERROR);
    EXPECT_STREQ(text, "CH");
    // A 2-byte buffer has no room for "CH" plus its terminator.
    EXPECT_EQ(SilabsConfig::ReadConfigValueStr(key, text, 2, length), CHIP_ERROR_BUFFER_TOO_SMALL);
    ASSERT_EQ(SilabsConfig::WriteConfigValueStr(key, ""), CHIP_NO_ERROR);
    // The empty string is stored as a single zero byte and reads back with length 0, even into a
    // null buffer of size 0.
    EXPECT_EQ(Stored(key), std::string(1, '\0'));
    EXPECT_EQ(SilabsConfig::ReadConfigValueStr(key, text, sizeof(text), length), CHIP_NO_ERROR);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(SilabsConfig::ReadConfigValueStr(key, nullptr, 0, length), CHIP_NO_ERROR);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(SilabsConfig::WriteConfigValueStr(key, nullptr), CHIP_NO_ERROR);
    // Binary, read from an offset; a value that does not fit fills the buffer and says so.
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(SilabsConfig::WriteConfigValueBin(key, bytes, sizeof(bytes)), CHIP_NO_ERROR);
    uint8_t out[8] = {};
    // Offset 1 with a 3-byte buffer: bytes 2, 3 and 4 are copied and length is 3, with
    // BUFFER_TOO_SMALL because byte 5 did not fit.
    EXPECT_EQ(SilabsConfig::ReadConfigValueBin(key, out, 3, length, 1),
              CHIP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[2], 4);
    // Offset 2 with room to spare: the three remaining bytes 3, 4 and 5 come back, and the read
    // succeeds.
    EXPECT_EQ(SilabsConfig::ReadConfigValueBin(key, out, sizeof(out), length, 2), CHIP_NO_ERROR);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(SilabsConfig::WriteConfigValueBin(key, nullptr, 3), CHIP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(SilabsConfig::ClearConfigValue(key), CHIP_NO_ERROR);
    EXPECT_EQ(SilabsConfig::ClearConfigValue(key), CHIP_NO_ERROR);  // missing is fine
    EXPECT_FALSE(SilabsConfig::ConfigValueExists(key));
  });
}

// ---- key-value store
// -----------------------------------------------------------------------------

TEST(MatterKvs, RecordIsKeyThenValueAndTheMapNamesIt) {
  EnsureStack();
  Locked([] {
    auto& kvs = PersistedStorage::KeyValueStoreMgr();
    const uint8_t value[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(kvs.Put("abcdefg", value, sizeof(value)), CHIP_NO_ERROR);
    // The slot is the first free one: find it through the map.
    const uint16_t hash = KeyValueStoreMgrImpl().HashKvsKey("abcdefg");
    size_t slot = 255;
    for (size_t i = 0; i < 255; i++) {
      if (KeyValueStoreMgrImpl().KeyMapEntry(i) == hash) {
        slot = i;
      }
    }
    ASSERT_LT(slot, 255u);
    // A slot record is the key text followed directly by the value, with no separator: 7 + 10 = 17
    // bytes here.
    EXPECT_EQ(Stored(SilabsConfig::kConfigKey_KvsFirstKeySlot + slot),
              std::string("abcdefg") + std::string(reinterpret_cast<const char*>(value), 10));
    // A new key's map entry is stored at once.
    const std::string map = Stored(SilabsConfig::kConfigKey_KvsStringKeyMap);
    // 510 bytes: one little-endian 16-bit hash for each of the 255 slots.
    ASSERT_EQ(map.size(), 510u);
    EXPECT_EQ(static_cast<uint8_t>(map[2 * slot]) | (static_cast<uint8_t>(map[2 * slot + 1]) << 8),
              hash);
    uint8_t out[10] = {};
    size_t read = 0;
    // A 9-byte buffer for a 10-byte value: the first 9 bytes come back together with
    // BUFFER_TOO_SMALL.
    EXPECT_EQ(kvs.Get("abcdefg", out, 9, &read), CHIP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(read, 9u);
    EXPECT_EQ(out[8], 8);
    // Offset 6, 4 bytes: the values 6 to 9, exactly the rest of the value, so the read succeeds.
    EXPECT_EQ(kvs.Get("abcdefg", out, 4, &read, 6), CHIP_NO_ERROR);
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(kvs.Get("missing", out, sizeof(out), &read),
              CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    EXPECT_EQ(kvs.Get(nullptr, out, sizeof(out), &read), CHIP_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(kvs.Delete("abcdefg"), CHIP_NO_ERROR);
    EXPECT_EQ(kvs.Delete("abcdefg"), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    // Deleting sets the slot's map entry back to 0, which marks the slot free.
    EXPECT_EQ(KeyValueStoreMgrImpl().KeyMapEntry(slot), 0);
  });
}

TEST(MatterKvs, KeysWithTheSameHashTakeTwoSlots) {
  EnsureStack();
  // Two key strings whose 16-bit hashes collide (the birthday bound makes it quick).
  std::string first;
  std::string second;
  qoro_test_run([&] {
    std::vector<uint16_t> hashes;
    for (int i = 0; i < 5000 && second.empty(); i++) {
      const std::string key = "k/" + std::to_string(i);
      const uint16_t hash = KeyValueStoreMgrImpl().HashKvsKey(key.c_str());
      // hashes[j] is the hash of "k/j", because the hashes are pushed in key order; that is what
      // lets first be rebuilt from j.
      for (size_t j = 0; j < hashes.size(); j++) {
        if (hashes[j] == hash) {
          first = "k/" + std::to_string(j);
          second = key;
        }
      }
      hashes.push_back(hash);
    }
  });
  ASSERT_FALSE(second.empty());
  Locked([&] {
    auto& kvs = PersistedStorage::KeyValueStoreMgr();
    // Keys with the same hash still get separate slots and are told apart by the key text stored
    // in each record.
    ASSERT_EQ(kvs.Put(first.c_str(), "one", 3), CHIP_NO_ERROR);
    ASSERT_EQ(kvs.Put(second.c_str(), "two", 3), CHIP_NO_ERROR);
    char out[4] = {};
    ASSERT_EQ(kvs.Get(first.c_str(), out, 3), CHIP_NO_ERROR);
    EXPECT_EQ(std::string(out, 3), "one");
    ASSERT_EQ(kvs.Get(second.c_str(), out, 3), CHIP_NO_ERROR);
    EXPECT_EQ(std::string(out, 3), "two");
    EXPECT_EQ(kvs.Delete(first.c_str()), CHIP_NO_ERROR);
    EXPECT_EQ(kvs.Delete(second.c_str()), CHIP_NO_ERROR);
  });
}

TEST(MatterKvs, The256thKeyHasNoSlot) {
  EnsureStack();
  Locked([] {
    auto& kvs = PersistedStorage::KeyValueStoreMgr();
    size_t free_slots = 0;
    // Free slots are map entries equal to 0; the stack and earlier tests may already hold some of
    // the others.
    for (size_t i = 0; i < 255; i++) {
      free_slots += KeyValueStoreMgrImpl().KeyMapEntry(i) == 0 ? 1 : 0;
    }
    for (size_t i = 0; i < free_slots; i++) {
      const std::string key = "fill/" + std::to_string(i);
      ASSERT_EQ(kvs.Put(key.c_str(), "v", 1), CHIP_NO_ERROR) << i;
    }
    // With all 255 slots taken, the next new key is refused with PERSISTED_STORAGE_FAILED.
    EXPECT_EQ(kvs.Put("one/too/many", "v", 1), CHIP_ERROR_PERSISTED_STORAGE_FAILED);
    for (size_t i = 0; i < free_slots; i++) {
      const std::string key = "fill/" + std::to_string(i);
      ASSERT_EQ(kvs.Delete(key.c_str()), CHIP_NO_ERROR);
    }
  });
}

TEST(MatterKvs, MigrationsRunOnceInOrder) {
  EnsureStack();
  qoro_test_run([] {
    using Silabs::MigrationManager;
    // Stored by an older layout: boot count and hours among the counters, the hardware version
    // among the configuration.
    const uint32_t old_boots = 7;
    const uint32_t old_hours = 9;
    const uint16_t old_hardware = 3;
    auto write = [](uint32_t key, const void* data, size_t size) {
      ASSERT_TRUE(nvm_write(gNvm, key, data, size));
    };
    write(0x87400, &old_boots, 4);
    write(0x87401, &old_hours, 4);
    write(0x87308, &old_hardware, 2);
    // Everything applied already: nothing moves.
    ASSERT_EQ(SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_MigrationCounter,
                                             static_cast<uint32_t>(4)),
              CHIP_NO_ERROR);
    // A counter of 4 means every migration has already run, so the old boot-count key stays where
    // it is.
    MigrationManager::GetMigrationInstance().applyMigrations();
    EXPECT_NE(Stored(0x87400), "<absent>");
    // From 2: migrations 3 and 4 run.
    const std::string boots_before = Stored(SilabsConfig::kConfigKey_BootCount);
    ASSERT_EQ(SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_MigrationCounter,
                                             static_cast<uint32_t>(2)),
              CHIP_NO_ERROR);
    // From 2, migrations 3 and 4 move the three old values into the current keys, delete the old
    // keys and raise the counter to 4.
    MigrationManager::GetMigrationInstance().applyMigrations();
    EXPECT_EQ(Stored(0x87400), "<absent>");
    EXPECT_EQ(Stored(0x87401), "<absent>");
    EXPECT_EQ(Stored(0x87308), "<absent>");
    EXPECT_EQ(Stored(SilabsConfig::kConfigKey_BootCount), std::string("\x07\0\0\0", 4));
    EXPECT_EQ(Stored(SilabsConfig::kConfigKey_TotalOperationalHours), std::string("\x09\0\0\0", 4));
    EXPECT_EQ(Stored(SilabsConfig::kConfigKey_HardwareVersion), std::string("\x03\0", 2));
    EXPECT_EQ(Stored(SilabsConfig::kConfigKey_MigrationCounter), std::string("\x04\0\0\0", 4));
    // Put the boot count back for the other tests.
    ASSERT_TRUE(nvm_write(gNvm, SilabsConfig::kConfigKey_BootCount, boots_before.data(), 4));
  });
}

TEST(MatterKvs, FactoryResetErasesConfigurationAndStoreOnly) {
  EnsureStack();
  Locked([] {
    ASSERT_EQ(PersistedStorage::KeyValueStoreMgr().Put("f/1/n", "noc", 3), CHIP_NO_ERROR);
    ASSERT_EQ(SilabsConfig::WriteConfigValueStr(SilabsConfig::kConfigKey_CountryCode, "CH"),
              CHIP_NO_ERROR);
    ASSERT_EQ(SilabsConfig::WriteConfigValueStr(SilabsConfig::kConfigKey_SerialNum, "S1"),
              CHIP_NO_ERROR);
    // A key outside the Matter ranges, used to show that the reset leaves it alone.
    ASSERT_TRUE(nvm_write(gNvm, 0x10000, "mine", 4));
    ConfigurationManagerImpl::DoFactoryReset(0);
  });
  for (uint32_t key = SilabsConfig::kMinConfigKey_MatterConfig;
       key <= SilabsConfig::kMaxConfigKey_MatterConfig;
       key++) {
    EXPECT_EQ(Stored(key), "<absent>") << std::hex << key;
  }
  for (uint32_t key = SilabsConfig::kConfigKey_KvsStringKeyMap;
       key <= SilabsConfig::kConfigKey_KvsLastKeySlot;
       key++) {
    EXPECT_EQ(Stored(key), "<absent>") << std::hex << key;
  }
  // These survivors show that the reset clears only the configuration range and the store's map
  // and slots; the serial number and the migration counter lie outside both.
  EXPECT_EQ(Stored(SilabsConfig::kConfigKey_SerialNum), "S1");
  EXPECT_EQ(Stored(SilabsConfig::kConfigKey_MigrationCounter), std::string("\x04\0\0\0", 4));
  EXPECT_EQ(Stored(0x10000), "mine");
  Locked([] {
    char out[4];
    EXPECT_EQ(PersistedStorage::KeyValueStoreMgr().Get("f/1/n", out, sizeof(out)),
              CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    ASSERT_EQ(ConfigurationMgrImpl().Init(), CHIP_NO_ERROR);  // the configuration comes back
  });
}

// ---- platform manager, system layer, clock, log
// --------------------------------------------------

TEST(MatterPlatform, A65thEventDoesNotFitWhileTheLoopIsBusy) {
  EnsureStack();
  qoro_test_run([] {
    QoroSemaphore* blocked = qoro_semaphore_alloc(1, 0);
    QoroSemaphore* release = qoro_semaphore_alloc(1, 0);
    struct Gate {
      QoroSemaphore* blocked;
      QoroSemaphore* release;
    } gate{blocked, release};
    // This first work item blocks the loop until release is signalled, so the events posted below
    // pile up in the queue.
    ASSERT_EQ(PlatformMgr().ScheduleWork(
                  [](intptr_t arg) {
                    auto* g = reinterpret_cast<Gate*>(arg);
                    qoro_semaphore_release(g->blocked);
                    qoro_semaphore_acquire(g->release, QoroWaitForever);
                  },
                  reinterpret_cast<intptr_t>(&gate)),
              CHIP_NO_ERROR);
    qoro_semaphore_acquire(blocked, QoroWaitForever);
    // Clears earlier log output, so the search below finds only the failed post's message.
    qoro_test_take_log();
    ChipDeviceEvent noop = {};
    noop.Type = DeviceEventType::kNoOp;
    // 64 events fill the queue while the loop is blocked.
    for (int i = 0; i < 64; i++) {
      ASSERT_EQ(PlatformMgr().PostEvent(&noop), CHIP_NO_ERROR) << i;
    }
    const uint32_t before = qoro_get_tick();
    const CHIP_ERROR err = PlatformMgr().PostEvent(&noop);
    EXPECT_NE(err, CHIP_NO_ERROR);
    EXPECT_EQ(err.GetRange(), ChipError::Range::kPlatform);
    // The failing post waits at least one tick before giving up, and it logs the failure.
    EXPECT_GE(qoro_get_tick() - before, 1u);
    EXPECT_NE(qoro_test_take_log().find("Failed to post event to CHIP Platform event queue"),
              std::string::npos);
    // The 50 ms let the blocked work return from its wait before the semaphores it uses are freed.
    qoro_semaphore_release(release);
    qoro_delay_ms(50);
    qoro_semaphore_free(blocked);
    qoro_semaphore_free(release);
  });
}

// Tick at which the timer callback ran, 0 until then. It is atomic because the callback runs on
// the Matter thread while the test thread polls it.
std::atomic<uint32_t> gFiredAt{0};

TEST(MatterPlatform, ATimerStartedElsewhereWakesTheLoop) {
  EnsureStack();
  uint32_t started = 0;
  Locked([&] {
    gFiredAt = 0;
    started = qoro_get_tick();
    // Started from a test thread under the lock, not from inside the loop, so the loop has to be
    // woken to take the new deadline into account.
    ASSERT_EQ(SystemLayer().StartTimer(
                  System::Clock::Timeout(100),
                  [](System::Layer*, void*) { gFiredAt = qoro_get_tick(); },
                  nullptr),
              CHIP_NO_ERROR);
  });
  ASSERT_TRUE(wait_until([] { return gFiredAt.load() != 0; }));
  // At least 100 ticks: the 100 ms timeout counted on the 1 ms tick.
  EXPECT_GE(gFiredAt - started, 100u);
}

void Nothing(System::Layer*, void*) {}

TEST(MatterPlatform, TimersExtendOnlyLaterAndThereAre32) {
  EnsureStack();
  Locked([] {
    System::Layer& layer = SystemLayer();
    int anchor = 0;
    ASSERT_EQ(layer.StartTimer(System::Clock::Timeout(5000), Nothing, &anchor), CHIP_NO_ERROR);
    // Extending to an earlier time leaves the 5000 ms deadline in place.
    EXPECT_EQ(layer.ExtendTimerTo(System::Clock::Timeout(100), Nothing, &anchor), CHIP_NO_ERROR);
    EXPECT_GT(layer.GetRemainingTime(Nothing, &anchor).count(), 4000u);
    EXPECT_EQ(layer.ExtendTimerTo(System::Clock::Timeout(0), Nothing, &anchor),
              CHIP_ERROR_INVALID_ARGUMENT);
    // A later time does move the deadline.
    EXPECT_EQ(layer.ExtendTimerTo(System::Clock::Timeout(8000), Nothing, &anchor), CHIP_NO_ERROR);
    EXPECT_GT(layer.GetRemainingTime(Nothing, &anchor).count(), 7000u);
    EXPECT_TRUE(layer.IsTimerActive(Nothing, &anchor));
    // Fill the pool: the timers the stack holds itself count too.
    static int contexts[32];
    auto& impl = static_cast<System::LayerImplQoro&>(layer);
    const size_t in_use = impl.ActiveTimerCount();
    size_t added = 0;
    for (; added + in_use < 32; added++) {
      ASSERT_EQ(layer.StartTimer(System::Clock::Timeout(60000), Nothing, &contexts[added]),
                CHIP_NO_ERROR);
    }
    EXPECT_EQ(layer.StartTimer(System::Clock::Timeout(60000), Nothing, &contexts[31]),
              CHIP_ERROR_NO_MEMORY);
    for (size_t i = 0; i < added; i++) {
      // Each timer is identified by its callback and context pair, so each one is cancelled by
      // that pair.
      layer.CancelTimer(Nothing, &contexts[i]);
    }
    layer.CancelTimer(Nothing, &anchor);
    EXPECT_FALSE(layer.IsTimerActive(Nothing, &anchor));
  });
}

TEST(MatterPlatform, RealTimeStartsIn2000AndMicrosecondsAreNotOffered) {
  EnsureStack();
  qoro_test_run([] {
    System::Clock::Milliseconds64 now;
    // Real time has never been set, so it reads 2000-01-01 00:00:00 UTC (946684800000 Unix
    // milliseconds) plus the uptime. The ±5 ms covers the ticks that pass between the two reads.
    ASSERT_EQ(System::Clock::SystemClock().GetClock_RealTimeMS(now), CHIP_NO_ERROR);
    const uint64_t uptime = System::Clock::SystemClock().GetMonotonicMilliseconds64().count();
    EXPECT_GE(now.count(), 946684800000ULL + uptime - 5);
    EXPECT_LE(now.count(), 946684800000ULL + uptime + 5);
    System::Clock::Microseconds64 us;
    EXPECT_EQ(System::Clock::SystemClock().GetClock_RealTime(us),
              CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
  });
}

TEST(MatterPlatform, LogLinesCarryTheModuleAfterABackspace) {
  EnsureStack();
  qoro_test_run([] {
    qoro_log_set_level(QoroLogLevelDebug);
    qoro_test_take_log();
    ChipLogDetail(Test, "detail %d", 5);
    ChipLogProgress(Test, "progress");
    ChipLogError(Test, "error");
    const std::string log = qoro_test_take_log();
    // Each line holds the level and the Matter tag, a colour reset, a backspace, then the module
    // in brackets, and it ends in CRLF.
    EXPECT_NE(log.find("[D][Matter] \x1b[0m\b[Test] detail 5\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[I][Matter] \x1b[0m\b[Test] progress\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[E][Matter] \x1b[0m\b[Test] error\r\n"), std::string::npos) << log;
  });
}

TEST(MatterPlatform, RunningTheLoopTwiceIsRefused) {
  EnsureStack();
  qoro_test_run([] {
    qoro_test_take_log();
    // Called from a test thread while the Matter thread is already running the loop.
    PlatformMgr().RunEventLoop();  // returns at once
    EXPECT_NE(
        qoro_test_take_log().find("Error trying to run the event loop while it is already running"),
        std::string::npos);
  });
}

// ---- connectivity and diagnostics
// ----------------------------------------------------------------

std::mutex gEventsMutex;
std::vector<ChipDeviceEvent> gEvents;

// Keeps only the four connectivity event types, so other stack events cannot upset the count of
// four.
void Capture(const ChipDeviceEvent* event, intptr_t) {
  const uint16_t t = event->Type;
  if (t == DeviceEventType::kWiFiConnectivityChange ||
      t == DeviceEventType::kInternetConnectivityChange ||
      t == DeviceEventType::kInterfaceIpAddressChanged ||
      t == DeviceEventType::kDnssdRestartNeeded) {
    // The handler runs on the Matter thread; the mutex guards gEvents against the reads on the
    // test thread.
    std::lock_guard<std::mutex> lock(gEventsMutex);
    gEvents.push_back(*event);
  }
}

TEST(MatterConnectivity, WifiStatesBecomeTheStacksFourEvents) {
  EnsureStack();
  // Registered under the lock and removed at the end of the test, so no later test keeps
  // collecting events.
  Locked([] { ASSERT_EQ(PlatformMgr().AddEventHandler(Capture, 0), CHIP_NO_ERROR); });
  struct Row {
    WifiBackendState state;
    bool connected;
  };
  // Reconnecting counts as not connected, exactly like disconnected.
  const Row rows[] = {{WifiBackendStateConnected, true},
                      {WifiBackendStateDisconnected, false},
                      {WifiBackendStateReconnecting, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    {
      std::lock_guard<std::mutex> lock(gEventsMutex);
      gEvents.clear();
    }
    qoro_test_run([&] {
      const uint8_t state = row.state;
      // The state is published as a single byte.
      qoro_pubsub_publish(gWifi, &state);
    });
    // Waits for at least four events and then requires exactly four, in a fixed order: Wi-Fi,
    // Internet (IPv6 changes, IPv4 unchanged), address change, DNS-SD restart.
    ASSERT_TRUE(wait_until([] {
      std::lock_guard<std::mutex> lock(gEventsMutex);
      return gEvents.size() >= 4;
    }));
    std::lock_guard<std::mutex> lock(gEventsMutex);
    ASSERT_EQ(gEvents.size(), 4u);
    EXPECT_EQ(gEvents[0].Type, DeviceEventType::kWiFiConnectivityChange);
    EXPECT_EQ(gEvents[0].WiFiConnectivityChange.Result,
              row.connected ? kConnectivity_Established : kConnectivity_Lost);
    EXPECT_EQ(gEvents[1].Type, DeviceEventType::kInternetConnectivityChange);
    EXPECT_EQ(gEvents[1].InternetConnectivityChange.IPv4, kConnectivity_NoChange);
    EXPECT_EQ(gEvents[1].InternetConnectivityChange.IPv6,
              row.connected ? kConnectivity_Established : kConnectivity_Lost);
    EXPECT_EQ(gEvents[2].Type, DeviceEventType::kInterfaceIpAddressChanged);
    EXPECT_EQ(
        gEvents[2].InterfaceIpAddressChanged.Type,
        row.connected ? InterfaceIpChangeType::kIpV6_Assigned : InterfaceIpChangeType::kIpV6_Lost);
    EXPECT_EQ(gEvents[3].Type, DeviceEventType::kDnssdRestartNeeded);
    EXPECT_EQ(ConnectivityMgr().IsWiFiStationConnected(), row.connected);
  }
  Locked([] { PlatformMgr().RemoveEventHandler(Capture, 0); });
}

TEST(MatterDiagnostics, RebootCountAboveSixteenBitsIsRefused) {
  EnsureStack();
  Locked([] {
    auto& diagnostics = DiagnosticDataProviderImpl::GetDefaultInstance();
    uint32_t saved = 0;
    ConfigurationMgr().GetRebootCount(saved);
    // 70000 does not fit the 16-bit attribute, so the diagnostics refuse it instead of wrapping it
    // to 4464.
    ASSERT_EQ(ConfigurationMgr().StoreRebootCount(70000), CHIP_NO_ERROR);
    uint16_t count = 0;
    EXPECT_EQ(diagnostics.GetRebootCount(count), CHIP_ERROR_INVALID_INTEGER_VALUE);
    // The real count is written back for the later tests.
    ASSERT_EQ(ConfigurationMgr().StoreRebootCount(saved), CHIP_NO_ERROR);
    EXPECT_EQ(diagnostics.GetRebootCount(count), CHIP_NO_ERROR);
    EXPECT_EQ(count, saved);
    uint64_t up = 0;
    // Uptime and free heap are not provided, and watermarks are reported as supported.
    EXPECT_EQ(diagnostics.GetUpTime(up), CHIP_ERROR_UPTIME_NOT_PROVIDED);
    uint64_t heap = 0;
    EXPECT_EQ(diagnostics.GetCurrentHeapFree(heap), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
    EXPECT_TRUE(diagnostics.SupportsWatermarks());
  });
}

// A network interface of the test whose IPv6 output comes back in as input (a loop on the
// wire), with one valid link-local address.
struct netif gTestNetif;
// Used both as the address the diagnostics must list and as the UDP destination.
constexpr uint8_t kTestAddress[16] = {
    0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};

err_t LoopOutput(struct netif* nif, struct pbuf* p, const ip6_addr_t*) {
  // The output pbuf stays with lwIP's caller, so a copy goes to input. Input takes the copy when
  // it returns ERR_OK; otherwise the copy is freed here.
  struct pbuf* copy = pbuf_clone(PBUF_RAW, PBUF_RAM, p);
  if (copy != nullptr && nif->input(copy, nif) != ERR_OK) {
    pbuf_free(copy);
  }
  // Reports success even when the copy could not be made, so a dropped packet still looks sent.
  return ERR_OK;
}

err_t LoopInit(struct netif* nif) {
  // The name "tl" is what the diagnostics test searches for.
  nif->name[0] = 't';
  nif->name[1] = 'l';
  nif->output_ip6 = LoopOutput;
  // 1280 bytes, the IPv6 minimum MTU.
  nif->mtu = 1280;
  nif->hwaddr_len = 6;
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(nif->hwaddr, mac, 6);
  return ERR_OK;
}

void EnsureTestNetif() {
  static bool added = false;
  if (added) {
    return;
  }
  added = true;
  qoro_test_run([] {
    // lwIP calls made from outside the tcpip thread need the core lock.
    LOCK_TCPIP_CORE();
    netif_add_noaddr(&gTestNetif, nullptr, LoopInit, tcpip_input);
    ip6_addr_t address;
    memcpy(address.addr, kTestAddress, 16);
    // Ties the link-local address's zone to the test interface.
    ip6_addr_assign_zone(&address, IP6_UNICAST, &gTestNetif);
    netif_ip6_addr_set(&gTestNetif, 0, &address);
    // Marked preferred at once, so the address can be used for sending without waiting for a
    // tentative phase.
    netif_ip6_addr_set_state(&gTestNetif, 0, IP6_ADDR_PREFERRED);
    netif_set_up(&gTestNetif);
    netif_set_link_up(&gTestNetif);
    UNLOCK_TCPIP_CORE();
  });
}

TEST(MatterDiagnostics, NetworkInterfacesListTheStacksInterface) {
  EnsureStack();
  EnsureTestNetif();
  Locked([] {
    auto& diagnostics = DiagnosticDataProviderImpl::GetDefaultInstance();
    NetworkInterface* list = nullptr;
    ASSERT_EQ(diagnostics.GetNetworkInterfaces(&list), CHIP_NO_ERROR);
    ASSERT_NE(list, nullptr);
    const NetworkInterface* found = nullptr;
    for (const NetworkInterface* it = list; it != nullptr; it = it->Next) {
      // Matched by the two letters LoopInit set; other interfaces can be in the list as well.
      if (strncmp(it->Name, "tl", 2) == 0) {
        found = it;
      }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->isOperational);
    // The test interface is reported with the Wi-Fi type.
    EXPECT_EQ(found->type, InterfaceTypeEnum::kWiFi);
    EXPECT_EQ(found->MacAddressLength, 6u);
    ASSERT_EQ(found->Ipv6AddressCount, 1u);
    EXPECT_EQ(memcmp(found->Ipv6AddressesBuffer[0], kTestAddress, 16), 0);
    // The provider built the list, so it is handed back to the provider to release.
    diagnostics.ReleaseNetworkInterfaces(list);
  });
}

// ---- UDP end points
// ------------------------------------------------------------------------------

std::mutex gUdpMutex;
std::string gReceived;
uint16_t gReceivedFromPort = 0;

TEST(MatterUdp, DatagramsReachTheListenerOnTheMatterThread) {
  EnsureStack();
  EnsureTestNetif();
  Inet::UDPEndPoint* receiver = nullptr;
  Inet::UDPEndPoint* sender = nullptr;
  Locked([&] {
    auto* pool = UDPEndPointManager();
    ASSERT_EQ(pool->NewEndPoint(&receiver), CHIP_NO_ERROR);
    ASSERT_EQ(pool->NewEndPoint(&sender), CHIP_NO_ERROR);
    // 5540 is the Matter operational port.
    ASSERT_EQ(receiver->Bind(Inet::IPAddressType::kIPv6, Inet::IPAddress::Any, 5540),
              CHIP_NO_ERROR);
    ASSERT_EQ(receiver->Listen([](Inet::UDPEndPoint*,
                                  System::PacketBufferHandle&& message,
                                  const Inet::IPPacketInfo* info) {
      // Delivered on the loop, with the lock.
      EXPECT_TRUE(PlatformMgr().IsChipStackLockedByCurrentThread());
      std::lock_guard<std::mutex> lock(gUdpMutex);
      gReceived.assign(reinterpret_cast<const char*>(message->Start()), message->DataLength());
      gReceivedFromPort = info->SrcPort;
    }),
              CHIP_NO_ERROR);
    // Port 0 lets the stack pick a port; the receiver sees that port as the datagram's source.
    ASSERT_EQ(sender->Bind(Inet::IPAddressType::kIPv6, Inet::IPAddress::Any, 0), CHIP_NO_ERROR);
    EXPECT_NE(sender->GetBoundPort(), 0);
    Inet::IPAddress to;
    memcpy(to.Addr, kTestAddress, 16);
    // Sent out through the test interface, which loops the packet back into lwIP and on to the
    // receiver.
    ASSERT_EQ(sender->SendTo(to,
                             5540,
                             System::PacketBufferHandle::NewWithData("hello", 5),
                             Inet::InterfaceId(&gTestNetif)),
              CHIP_NO_ERROR);
  });
  // Waits outside the stack lock, because delivery happens on the Matter loop and the callback
  // runs holding that lock.
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> lock(gUdpMutex);
    return !gReceived.empty();
  }));
  Locked([&] {
    std::lock_guard<std::mutex> lock(gUdpMutex);
    EXPECT_EQ(gReceived, "hello");
    EXPECT_EQ(gReceivedFromPort, sender->GetBoundPort());
    receiver->Free();
    sender->Free();
    // With both end points freed, the pool is empty again.
    EXPECT_EQ(UDPEndPointManager()->InUse(), 0u);
  });
}

TEST(MatterUdp, ThePoolHolds64EndPoints) {
  EnsureStack();
  Locked([] {
    auto* pool = UDPEndPointManager();
    std::vector<Inet::UDPEndPoint*> taken;
    Inet::UDPEndPoint* end_point = nullptr;
    // Takes end points until one is refused; the earlier tests freed theirs, so all 64 are free.
    while (pool->NewEndPoint(&end_point) == CHIP_NO_ERROR) {
      taken.push_back(end_point);
    }
    EXPECT_EQ(taken.size(), 64u);
    // Once the pool is full, every further request gets ENDPOINT_POOL_FULL.
    EXPECT_EQ(pool->NewEndPoint(&end_point), CHIP_ERROR_ENDPOINT_POOL_FULL);
    for (Inet::UDPEndPoint* e : taken) {
      e->Free();
    }
    EXPECT_EQ(pool->InUse(), 0u);
  });
}

}  // namespace

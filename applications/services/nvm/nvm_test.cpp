// The NVM service on the simulated store: start-up order, the operations and their results, the
// lock, and misuse.
#include "services/nvm/nvm.h"

#include <string.h>

#include <atomic>
#include <string>

#include "qoro/core/check.h"
#include "qoro/core/kernel.h"
#include "qoro/core/record.h"
#include "qoro/core/thread.h"
#include "tests/harness/qoro_test.h"

namespace {

// The hook runs once per test program (it waits for the Wi-Fi record, which the tests create).
bool service_started = false;

// Returns the "nvm" record for a test. Only the first call in this process creates the "wifi"
// record and runs the start-up hook. Every call opens "nvm" inside qoro_test_run and hands the
// pointer out through the captured local.
Nvm* started_nvm() {
  Nvm* nvm = nullptr;
  qoro_test_run([&] {
    if (!service_started) {
      // Static, so the address handed to the record stays valid after this lambda returns.
      static int wifi;
      qoro_record_create("wifi", &wifi);
      nvm_on_system_start();
      // This is set only once the hook has returned, so later calls skip both the second "wifi"
      // create and the second hook call. The death test shows that a second hook call crashes.
      service_started = true;
    }
    nvm = static_cast<Nvm*>(qoro_record_open("nvm"));
  });
  return nvm;
}

// This test must be the first in the program to start the service. If any earlier test had called
// started_nvm, the assertion on the next line fails.
TEST(NvmService, RecordUsersWaitForTheHookWhichWaitsForWifi) {
  ASSERT_FALSE(service_started);
  // Drops earlier log output, so the search at the end only sees what this run logged.
  qoro_test_take_log();
  // The worker threads store these values while this thread reads them, hence the atomics.
  std::atomic<Nvm*> opened{nullptr};
  std::atomic<bool> hook_done{false};
  qoro_test_run([&] {
    // The user thread only opens "nvm", and that open is expected to block until the hook
    // publishes the record.
    QoroThread* user = qoro_thread_alloc_ex(
        "NvmUser",
        2048,
        [](void* context) -> int32_t {
          static_cast<std::atomic<Nvm*>*>(context)->store(
              static_cast<Nvm*>(qoro_record_open("nvm")));
          return 0;
        },
        &opened);
    qoro_thread_start(user);
    QoroThread* hook = qoro_thread_alloc_ex(
        "NvmHook",
        4096,
        [](void* context) -> int32_t {
          nvm_on_system_start();
          static_cast<std::atomic<bool>*>(context)->store(true);
          return 0;
        },
        &hook_done);
    qoro_thread_start(hook);
    // Gives both threads time to reach their waits, so the two expectations below show that
    // neither has got past them.
    qoro_delay_ms(200);
    // No Wi-Fi record yet: the hook waits, and so does the user of "nvm".
    EXPECT_FALSE(hook_done.load());
    EXPECT_EQ(opened.load(), nullptr);
    static int wifi;
    qoro_record_create("wifi", &wifi);
    // Both threads are joined before they are freed. Creating "wifi" above is what lets the hook,
    // and then the user, finish.
    qoro_thread_join(hook);
    qoro_thread_join(user);
    qoro_thread_free(hook);
    qoro_thread_free(user);
  });
  // Marks the hook as run, so started_nvm in later tests does not run it again.
  service_started = true;
  EXPECT_TRUE(hook_done.load());
  EXPECT_NE(opened.load(), nullptr);
  // The match is on the exact formatted line, including the colour-reset escape the logger puts
  // before the text.
  EXPECT_NE(qoro_test_take_log().find("[I][Nvm] \x1b[0mInit OK\r\n"), std::string::npos);
}

TEST(NvmService, OperationsReportTheStoresResult) {
  Nvm* nvm = started_nvm();
  ASSERT_NE(nvm, nullptr);
  qoro_test_run([nvm] {
    // Starts from an empty store, so entries left by earlier tests cannot change the results.
    ASSERT_TRUE(nvm_erase_all(nvm));
    const char text[] = "Hello World";
    EXPECT_FALSE(nvm_exists(nvm, 0x10000, nullptr));
    // sizeof(text) is 12 and includes the terminator, so the bytes read back form a C string.
    EXPECT_TRUE(nvm_write(nvm, 0x10000, text, sizeof(text)));
    // Existence alone, then with the length.
    EXPECT_TRUE(nvm_exists(nvm, 0x10000, nullptr));
    size_t length = 0;
    EXPECT_TRUE(nvm_exists(nvm, 0x10000, &length));
    EXPECT_EQ(length, sizeof(text));
    char back[sizeof(text)] = {};
    EXPECT_TRUE(nvm_read(nvm, 0x10000, back, sizeof(back)));
    EXPECT_STREQ(back, text);
    char part[5] = {};
    // Offset 6, length 5 covers bytes 6..10, "World". The buffer has no terminator, so it is
    // compared as a 5-character string.
    EXPECT_TRUE(nvm_read_partial(nvm, 0x10000, part, 6, 5));
    EXPECT_EQ(std::string(part, 5), "World");
    // 8 + 5 = 13 reaches past the 12 stored bytes, so the read fails.
    EXPECT_FALSE(nvm_read_partial(nvm, 0x10000, part, 8, 5));
    // Asking for 13 bytes of a 12-byte entry fails.
    EXPECT_FALSE(nvm_read(nvm, 0x10000, back, sizeof(back) + 1));

    uint32_t value = 0;
    EXPECT_FALSE(nvm_read_counter(nvm, 0x10000, &value));       // not a counter
    EXPECT_FALSE(nvm_increment_counter(nvm, 0x20000, &value));  // no such counter
    // The counter must exist before it can be incremented. Incrementing 41 gives 42, reported
    // through the out parameter.
    EXPECT_TRUE(nvm_write_counter(nvm, 0x20000, 41));
    EXPECT_TRUE(nvm_increment_counter(nvm, 0x20000, &value));
    EXPECT_EQ(value, 42U);
    EXPECT_TRUE(nvm_read_counter(nvm, 0x20000, &value));
    EXPECT_EQ(value, 42U);

    EXPECT_TRUE(nvm_delete(nvm, 0x10000));
    // The key is already gone, so the second delete reports false.
    EXPECT_FALSE(nvm_delete(nvm, 0x10000));
    EXPECT_FALSE(nvm_exists(nvm, 0x10000, nullptr));
    // NvmKeyRangeMax itself is rejected and the key just below it is accepted.
    EXPECT_FALSE(nvm_write(nvm, NvmKeyRangeMax, text, 1));
    EXPECT_TRUE(nvm_write(nvm, NvmKeyRangeMax - 1, text, 1));
    // Erasing also removes counters, as the check on 0x20000 shows.
    EXPECT_TRUE(nvm_erase_all(nvm));
    EXPECT_FALSE(nvm_exists(nvm, 0x20000, nullptr));
  });
}

// Increments from several threads at once are serialised: none is lost.
TEST(NvmService, ConcurrentIncrementsAreSerialised) {
  Nvm* nvm = started_nvm();
  qoro_test_run([nvm] {
    // The counter is created first, because incrementing a missing counter fails.
    ASSERT_TRUE(nvm_write_counter(nvm, 0x30000, 0));
    QoroThread* threads[3];
    for (QoroThread*& thread : threads) {
      thread = qoro_thread_alloc_ex(
          "NvmInc",
          2048,
          [](void* context) -> int32_t {
            for (int i = 0; i < 200; i++) {
              uint32_t value;
              // qoro_check crashes the program if any increment reports failure.
              qoro_check(nvm_increment_counter(static_cast<Nvm*>(context), 0x30000, &value));
            }
            return 0;
          },
          nvm);
      qoro_thread_start(thread);
    }
    for (QoroThread* thread : threads) {
      qoro_thread_join(thread);
      qoro_thread_free(thread);
    }
    uint32_t value = 0;
    EXPECT_TRUE(nvm_read_counter(nvm, 0x30000, &value));
    // 3 threads × 200 increments = 600. Any lost update leaves the total below that.
    EXPECT_EQ(value, 600U);
  });
}

// Each statement starts the service in the death test's child, leaving this process as it was.
TEST(NvmServiceDeathTest, MisuseCrashes) {
  // The cases, in order: a null instance, a null data pointer, a null out pointer for the counter,
  // and a second run of the start-up hook.
  EXPECT_QORO_CRASH(
      {
        started_nvm();
        qoro_test_run([] { nvm_exists(nullptr, 1, nullptr); });
      },
      "qoro_check failed");
  EXPECT_QORO_CRASH(
      {
        Nvm* nvm = started_nvm();
        qoro_test_run([nvm] { nvm_write(nvm, 1, nullptr, 0); });
      },
      "qoro_check failed");
  EXPECT_QORO_CRASH(
      {
        Nvm* nvm = started_nvm();
        qoro_test_run([nvm] { nvm_read_counter(nvm, 1, nullptr); });
      },
      "qoro_check failed");
  // started_nvm has already run the hook in this process, so this call is the second one.
  EXPECT_QORO_CRASH(
      {
        started_nvm();
        qoro_test_run([] { nvm_on_system_start(); });
      },
      "qoro_check failed");
}

}  // namespace

// Thread lifecycle, configuration limits, flags and standard streams.
#include "qoro/core/thread.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "sim_libc.h"
#include "tests/harness/qoro_test.h"

namespace {

// A distinctive return code, so the test can see it come back through qoro_thread_get_return_code.
int32_t return_seven(void*) { return 7; }

void record_state(QoroThread*, QoroThreadState state, void* context) {
  static_cast<std::vector<QoroThreadState>*>(context)->push_back(state);
}

// After join returns, all four state callbacks must already have run in lifecycle order, including
// Stopped from the reaper.
TEST(Thread, LifecycleEndsStoppedByTheReaper) {
  qoro_test_run([] {
    std::vector<QoroThreadState> states;
    QoroThread* thread = qoro_thread_alloc_ex("Child", 2048, return_seven, nullptr);
    // The state callback's context is the thread's, never set in this system: use a global.
    static std::vector<QoroThreadState>* seen;
    seen = &states;
    // The lambda captures nothing, so it converts to the plain callback pointer; it reaches the
    // vector only through the static.
    qoro_thread_set_state_callback(
        thread, [](QoroThread* t, QoroThreadState s, void*) { record_state(t, s, seen); });
    EXPECT_EQ(qoro_thread_get_state(thread), QoroThreadStateStopped);
    qoro_thread_start(thread);
    EXPECT_TRUE(qoro_thread_join(thread));
    EXPECT_EQ(qoro_thread_get_return_code(thread), 7);
    EXPECT_EQ(states,
              (std::vector<QoroThreadState>{QoroThreadStateStarting,
                                            QoroThreadStateRunning,
                                            QoroThreadStateStopping,
                                            QoroThreadStateStopped}));
    // A stopped thread can be started again with the same object.
    qoro_thread_start(thread);
    EXPECT_TRUE(qoro_thread_join(thread));
    // The second run adds another four states, for eight in all.
    EXPECT_EQ(states.size(), 8U);
    qoro_thread_free(thread);
  });
}

// Runs as the thread whose appid the test sets; the grandchild writes its own appid into the
// string passed as context, and the test expects it inherited.
int32_t report_child_appid(void* context) {
  QoroThread* child = qoro_thread_alloc_ex(
      "Grandchild",
      1024,
      [](void* appid) -> int32_t {
        *static_cast<std::string*>(appid) = qoro_thread_get_appid(qoro_thread_get_current_id());
        return 0;
      },
      context);
  qoro_thread_start(child);
  qoro_thread_join(child);
  qoro_thread_free(child);
  return 0;
}

TEST(Thread, ApplicationIdIsInherited) {
  qoro_test_run([] {
    // The harness thread was created by a host thread that is no runtime thread.
    EXPECT_STREQ(qoro_thread_get_appid(qoro_thread_get_current_id()), "unknown");
    std::string appid;
    QoroThread* service_like = qoro_thread_alloc_ex("Svc", 2048, report_child_appid, &appid);
    qoro_thread_set_appid(service_like, "wifi");
    qoro_thread_start(service_like);
    qoro_thread_join(service_like);
    EXPECT_EQ(appid, "wifi");
    qoro_thread_free(service_like);
  });
  // Outside any runtime thread, a null id gives "system".
  EXPECT_STREQ(qoro_thread_get_appid(nullptr), "system");
  // Interrupt context also gives "system".
  qoro_test_run_as_isr([] { EXPECT_STREQ(qoro_thread_get_appid(nullptr), "system"); });
}

TEST(Thread, FlagsWaitAllAndAny) {
  qoro_test_run([] {
    QoroThreadId self = qoro_thread_get_current_id();
    EXPECT_EQ(qoro_thread_flags_set(nullptr, 1), QoroFlagErrorParameter);
    EXPECT_EQ(qoro_thread_flags_set(self, 0x80000000U), QoroFlagErrorParameter);
    EXPECT_EQ(qoro_thread_flags_wait(0x80000000U, 0, 0), QoroFlagErrorParameter);

    EXPECT_EQ(qoro_thread_flags_set(self, 0x1), 0x1U);
    // Only bit 0 is set, so a wait for all of 0x3 with time-out 0 fails with ErrorResource.
    EXPECT_EQ(qoro_thread_flags_wait(0x3, QoroFlagWaitAll, 0), QoroFlagErrorResource);
    // Without NoClear the awaited bit 0 was cleared by that failed wait.
    EXPECT_EQ(qoro_thread_flags_wait(0x1, QoroFlagWaitAny, 0), QoroFlagErrorResource);

    EXPECT_EQ(qoro_thread_flags_set(self, 0x6), 0x6U);
    // With NoClear the result is every set flag, 0x6, not just the awaited 0x2.
    EXPECT_EQ(qoro_thread_flags_wait(0x2, QoroFlagWaitAny | QoroFlagNoClear, 0), 0x6U);
    // NoClear kept the bits; a wait returns at the next setting, with every bit received.
    EXPECT_EQ(qoro_thread_flags_set(self, 0x8), 0xEU);
    // 0x6 is fully present, so the wait returns all flags, 0xE, and clears bits 1 and 2, leaving
    // 0x8.
    EXPECT_EQ(qoro_thread_flags_wait(0x6, QoroFlagWaitAll, 10), 0xEU);
    // Bits 1 and 2 were just cleared, so waiting for any of them runs out after 5.
    EXPECT_EQ(qoro_thread_flags_wait(0x6, QoroFlagWaitAny, 5), QoroFlagErrorTimeout);
    qoro_test_run_as_isr([&] {
      // Setting works from an interrupt: 0x8 | 0x10 gives 0x18.
      EXPECT_EQ(qoro_thread_flags_set(self, 0x10), 0x18U);
      // Waiting is refused in interrupt context, whatever the arguments.
      EXPECT_EQ(qoro_thread_flags_wait(0x10, 0, 0), QoroFlagErrorISR);
    });
    // Bit 4 is present, so the wait returns at once with every flag received, 0x18.
    EXPECT_EQ(qoro_thread_flags_wait(0x10, QoroFlagWaitAny, 0), 0x18U);
  });
}

void append_to(const char* data, size_t size, void* context) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(data, size);
}

TEST(Thread, StandardOutputIsLineBuffered) {
  std::vector<std::string> writes;
  qoro_test_run([&] {
    qoro_thread_set_stdout_callback(append_to, &writes);
    qoro_thread_stdout_write("abc", 3);
    EXPECT_TRUE(writes.empty());
    // The newline completes "abcd\n", which is handed on in one call; "ef" stays buffered.
    qoro_thread_stdout_write("d\nef", 4);
    EXPECT_EQ(writes, (std::vector<std::string>{"abcd\n"}));
    qoro_thread_stdout_write("gh\n", 3);  // completes the buffered line: one piece
    EXPECT_EQ(writes, (std::vector<std::string>{"abcd\n", "efgh\n"}));
    qoro_thread_stdout_write("ij\n", 3);  // nothing buffered: straight through
    EXPECT_EQ(writes.back(), "ij\n");
    qoro_thread_stdout_write("tail", 4);
    qoro_thread_stdout_flush();
    EXPECT_EQ(writes.back(), "tail");
    // Restores the default destination before the harness thread ends.
    qoro_thread_set_stdout_callback(nullptr, nullptr);
  });
}

TEST(Thread, StandardInputComesFromTheReadCallback) {
  qoro_test_run([] {
    char buffer[8];
    // With no callback and nothing unread, the read returns 0 at once.
    EXPECT_EQ(qoro_thread_stdin_read(buffer, sizeof(buffer), 0), 0U);
    qoro_thread_set_stdin_callback(
        [](char* out, size_t size, QoroWait, void*) -> size_t {
          size_t n = size < 3 ? size : 3;
          memcpy(out, "xyz", n);
          return n;
        },
        nullptr);
    // The callback supplies 3 bytes, although 8 were asked for.
    EXPECT_EQ(qoro_thread_stdin_read(buffer, sizeof(buffer), 0), 3U);
    EXPECT_EQ(std::string(buffer, 3), "xyz");
    qoro_thread_set_stdin_callback(nullptr, nullptr);
  });
}

// 4 is the smallest accepted size; 65536 is a multiple of 4 below the limit.
TEST(Thread, StackSizeLimits) {
  qoro_test_run([] {
    QoroThread* thread = qoro_thread_alloc();
    qoro_thread_set_stack_size(thread, 4);
    qoro_thread_set_stack_size(thread, 65536);
    qoro_thread_free(thread);
    // Index 2 of the kernel's task states reads "Blocked".
    EXPECT_STREQ(qoro_thread_state_name(2), "Blocked");
    // An index outside the known states gives "?".
    EXPECT_STREQ(qoro_thread_state_name(9), "?");
  });
}

using QoroThreadDeathTest = testing::Test;

// Each case must trip a qoro_check inside a runtime thread. In order: 6 is not a multiple of 4, 0,
// 0x40000 is above the limit, a null callback, stack size 0, joining oneself, and priority 32.
TEST(QoroThreadDeathTest, MisuseCrashes) {
  struct Case {
    void (*body)();
  };
  const Case kCases[] = {
      {[] { qoro_thread_set_stack_size(qoro_thread_alloc(), 6); }},
      {[] { qoro_thread_set_stack_size(qoro_thread_alloc(), 0); }},
      {[] { qoro_thread_set_stack_size(qoro_thread_alloc(), 0x40000); }},
      {[] { qoro_thread_start(qoro_thread_alloc_ex("t", 1024, nullptr, nullptr)); }},
      {[] {
        // qoro_thread_alloc leaves the stack size at 0, so the start fails even with a callback
        // set.
        QoroThread* t = qoro_thread_alloc();
        qoro_thread_set_callback(t, return_seven);
        qoro_thread_start(t);
      }},
      {[] { qoro_thread_join(qoro_thread_get_current()); }},
      {[] { qoro_thread_set_priority(qoro_thread_alloc(), 32); }},
  };
  for (const Case& c : kCases) {
    EXPECT_QORO_CRASH(qoro_test_run(c.body), "qoro_check failed");
  }
  // Called outside qoro_test_run, from a task that is no runtime thread; the message carries the
  // [main] tag.
  EXPECT_QORO_CRASH(qoro_thread_stdout_write("x", 1), "\\[main\\] qoro_check failed");
  // The largest size passes the check; the heap cannot hold it.
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_thread_set_stack_size(qoro_thread_alloc(), 0x3FFFC); }),
                    "\\] out of memory");
}

// return_seven returns, which a service thread is not allowed to do; the crash message names the
// thread.
TEST(QoroThreadDeathTest, ServiceThreadsMustNotReturn) {
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroThread* service =
                          qoro_thread_alloc_service("Svc", 2048, return_seven, nullptr);
                      qoro_thread_start(service);
                      // Gives the service thread time to run and return.
                      qoro_delay_ms(1000);
                    }),
                    "\\[CRASH\\]\\[Svc\\] Service threads MUST NOT return");
}

}  // namespace

namespace {

// Both printing threads can reach the handler at once, so appends to the shared vector are
// serialised.
std::mutex lines_mutex;

void collect_lines(const uint8_t* data, size_t size, void* context) {
  std::lock_guard<std::mutex> lock(lines_mutex);
  static_cast<std::vector<std::string>*>(context)->emplace_back(reinterpret_cast<const char*>(data),
                                                                size);
}

// Prints 100 lines, each of eight copies of the letter, a space and the index.
int32_t print_lines(void* context) {
  const char letter = *static_cast<const char*>(context);
  for (int i = 0; i < 100; i++) {
    qoro_libc_printf(
        "%c%c%c%c%c%c%c%c %d\n", letter, letter, letter, letter, letter, letter, letter, letter, i);
  }
  return 0;
}

// Each chunk of printed output must be exactly one line: eight equal letters, then a non-letter at
// index 8, and a single newline at the end, with 200 lines in all.
TEST(Thread, TwoThreadsNeverInterleaveWithinALine) {
  std::vector<std::string> chunks;
  qoro_test_run([&] {
    QoroLogHandler handler{collect_lines, &chunks};
    qoro_log_add_handler(handler);
    static const char kA = 'a';
    static const char kB = 'b';
    QoroThread* a = qoro_thread_alloc_ex("PrintA", 2048, print_lines, const_cast<char*>(&kA));
    QoroThread* b = qoro_thread_alloc_ex("PrintB", 2048, print_lines, const_cast<char*>(&kB));
    qoro_thread_start(a);
    qoro_thread_start(b);
    qoro_thread_join(a);
    qoro_thread_join(b);
    qoro_log_remove_handler(handler);
    qoro_thread_free(a);
    qoro_thread_free(b);
  });
  size_t lines = 0;
  for (const std::string& chunk : chunks) {
    // Chunks that start with neither letter are other log output and are skipped.
    if (chunk[0] != 'a' && chunk[0] != 'b') {
      continue;  // other log traffic
    }
    lines++;
    EXPECT_EQ(chunk.find_first_not_of(chunk[0]), 8U) << chunk;
    EXPECT_EQ(chunk.back(), '\n');
    EXPECT_EQ(chunk.find('\n'), chunk.size() - 1) << chunk;
  }
  EXPECT_EQ(lines, 200U);
}

}  // namespace

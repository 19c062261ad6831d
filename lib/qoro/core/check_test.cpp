// The crash report: its exact shape, its message codes and the crash sources that funnel into it.
#include "qoro/core/check.h"

#include <assert.h>
#include <gtest/gtest.h>

#include "qoro/core/kernel.h"
#include "sim_libc.h"
#include "tests/harness/qoro_test.h"

namespace {

// The report from a thread, line by line; values vary, labels and layout do not.
const char* const kThreadReport =
    "\r\n\x1b\\[0;31m\\[CRASH\\]\\[Test\\] qoro_check failed"
    "\r\n\tr0 : [0-9a-f]+\r\n\tr1 : [0-9a-f]+\r\n\tr2 : [0-9a-f]+\r\n\tr3 : [0-9a-f]+"
    "\r\n\tr4 : [0-9a-f]+\r\n\tr5 : [0-9a-f]+\r\n\tr6 : [0-9a-f]+\r\n\tr7 : [0-9a-f]+"
    "\r\n\tr8 : [0-9a-f]+\r\n\tr9 : [0-9a-f]+\r\n\tr10 : [0-9a-f]+\r\n\tr11 : [0-9a-f]+"
    "\r\n\tlr : [0-9a-f]+"
    "\r\n\tstack watermark: [0-9]+"
    "\r\n\t     heap total: 156616"
    "\r\n\t      heap free: [0-9]+"
    "\r\n\t heap watermark: [0-9]+"
    "\r\n\nNo additional crash handler defined.\r\n"
    "\r\nSystem halted. Connect debugger for more info\r\n\x1b\\[0m\r\n";

// From an interrupt: the origin names the interrupt and there is no stack watermark line.
const char* const kIsrReport =
    "\\[CRASH\\]\\[ISR TIMER0\\] qoro_assert failed"
    "\r\n\tr0 : [0-9a-f]+(\r\n\tr[0-9]+ : [0-9a-f]+)+"
    "\r\n\tlr : [0-9a-f]+"
    "\r\n\t     heap total: 156616";

using CheckDeathTest = testing::Test;

TEST(CheckDeathTest, ReportFromAThreadHasTheFullShape) {
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_check(qoro_get_tick() == 0xFFFFFFFF); }),
                    kThreadReport);
}

TEST(CheckDeathTest, ReportFromAnInterruptNamesIt) {
  EXPECT_QORO_CRASH(qoro_test_run_as_isr([] { qoro_assert(false); }), kIsrReport);
  EXPECT_QORO_CRASH(qoro_test_run_as_isr([] { qoro_crash("x"); }, 16 + 95),
                    "\\[CRASH\\]\\[ISR 111\\] x");
}

TEST(CheckDeathTest, MessageCodesAndCrashSources) {
  struct Case {
    void (*crash)();
    const char* message;
  };
  const Case kCases[] = {
      {[] { qoro_crash(QORO_CRASH_MESSAGE_FATAL); }, "\\] Fatal Error\r\n"},
      {[] { qoro_crash(QORO_CRASH_MESSAGE_ASSERT); }, "\\] qoro_assert failed\r\n"},
      {[] { qoro_crash(QORO_CRASH_MESSAGE_CHECK); }, "\\] qoro_check failed\r\n"},
      {[] { qoro_crash("own text"); }, "\\] own text\r\n"},
      {[] { qoro_libc_abort(); }, "\\] AbortHandler\r\n"},
      {[] { __assert_func("f.c", 1, "fn", "x == 1"); }, "\\] x == 1\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_QORO_CRASH(qoro_test_run(c.crash), c.message);
  }
}

TEST(CheckDeathTest, CrashBeforeTheSchedulerComesFromMain) {
  // The gtest thread is no runtime thread: the origin is "main".
  EXPECT_QORO_CRASH(qoro_crash("early"), "\\[CRASH\\]\\[main\\] early");
}

TEST(Check, CriticalSectionNestsInThreadsAndInterrupts) {
  qoro_test_run([] {
    __QoroCriticalInfo outer = __qoro_critical_enter();
    EXPECT_FALSE(outer.from_isr);
    EXPECT_TRUE(outer.kernel_running);
    __QoroCriticalInfo inner = __qoro_critical_enter();
    __qoro_critical_exit(inner);
    __qoro_critical_exit(outer);
  });
  qoro_test_run_as_isr([] {
    __QoroCriticalInfo info = __qoro_critical_enter();
    EXPECT_TRUE(info.from_isr);
    EXPECT_EQ(info.isrm, 0U);
    __qoro_critical_exit(info);
  });
}

}  // namespace

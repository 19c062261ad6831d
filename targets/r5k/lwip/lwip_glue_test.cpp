// lwIP's operating-system layer over the runtime: mailboxes, mutexes and protection.
#include <gtest/gtest.h>

#include "lwip/sys.h"
#include "qoro/core/kernel.h"
#include "qoro/core/memmgr.h"
#include "tests/harness/qoro_test.h"

namespace {

// Capacity 2 means two posts fit and a third trypost is refused; fetches then return messages in
// post order.
TEST(LwipGlue, MailboxDeliversInOrderRefusesWhenFullAndTimesOut) {
  qoro_test_run([] {
    sys_mbox_t mbox = {};
    ASSERT_EQ(sys_mbox_new(&mbox, 2), ERR_OK);
    EXPECT_TRUE(sys_mbox_valid(&mbox));
    int a = 1;
    int b = 2;
    int c = 3;
    sys_mbox_post(&mbox, &a);
    EXPECT_EQ(sys_mbox_trypost(&mbox, &b), ERR_OK);
    EXPECT_EQ(sys_mbox_trypost(&mbox, &c), ERR_MEM);  // full
    void* msg = nullptr;
    EXPECT_NE(sys_arch_mbox_fetch(&mbox, &msg, 100), SYS_ARCH_TIMEOUT);
    EXPECT_EQ(msg, &a);
    EXPECT_NE(sys_arch_mbox_fetch(&mbox, nullptr, 100), SYS_ARCH_TIMEOUT);  // discarded
    // msg is preset to a non-null value so the next check proves a timed-out fetch writes nullptr
    // instead of leaving the old pointer.
    msg = &c;
    const uint32_t start = qoro_get_tick();
    EXPECT_EQ(sys_arch_mbox_fetch(&mbox, &msg, 50), SYS_ARCH_TIMEOUT);
    // Unsigned subtraction of ticks gives the elapsed time even if the tick counter wraps between
    // the two reads.
    EXPECT_GE(qoro_get_tick() - start, 50u);
    EXPECT_EQ(msg, nullptr);
    // After the two fetches the mailbox is empty, so tryfetch returns at once with SYS_MBOX_EMPTY
    // rather than waiting.
    EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, &msg), SYS_MBOX_EMPTY);
    sys_mbox_free(&mbox);
    EXPECT_FALSE(sys_mbox_valid(&mbox));
  });
}

TEST(LwipGlue, MutexAndProtectionNest) {
  qoro_test_run([] {
    sys_mutex_t mutex = {};
    ASSERT_EQ(sys_mutex_new(&mutex), ERR_OK);
    sys_mutex_lock(&mutex);
    sys_mutex_unlock(&mutex);
    sys_mutex_free(&mutex);
    // The protection is recursive: lwIP nests its short critical sections.
    sys_init();
    // sys_init comes first so nesting starts from zero; the outermost protect is expected to
    // return 1, and the unprotects run in reverse order, inner before outer.
    const sys_prot_t outer = sys_arch_protect();
    const sys_prot_t inner = sys_arch_protect();
    EXPECT_EQ(outer, 1);
    sys_arch_unprotect(inner);
    sys_arch_unprotect(outer);
  });
}

// Thread body: it signals the semaphore passed as its argument and returns, so the thread ends
// immediately.
void finish(void* arg) { sys_sem_signal(static_cast<sys_sem_t*>(arg)); }

TEST(LwipGlue, ThreadRunsItsFunctionAndIsReapedWhenItReturns) {
  qoro_test_run([] {
    sys_sem_t done = {};
    ASSERT_EQ(sys_sem_new(&done, 0), ERR_OK);
    // Free heap is read after the semaphore exists, so only the thread's own allocations are
    // compared.
    const size_t free_before = memmgr_get_free_heap();
    sys_thread_t thread = sys_thread_new("LwipTest", finish, &done, 2048, 0);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(sys_arch_sem_wait(&done, 5000), SYS_ARCH_TIMEOUT);
    // Its record, object and stack go back to the heap once the reaper has stopped it.
    for (int i = 0; i < 500 && memmgr_get_free_heap() < free_before; i++) {
      qoro_delay_ms(10);
    }
    // The loop gives up after 500 × 10 ms = 5 s; if the heap has not climbed back to its earlier
    // level by then, this expectation fails.
    EXPECT_GE(memmgr_get_free_heap(), free_before);
    sys_sem_free(&done);
  });
}

TEST(LwipGlueDeathTest, EmptyMailboxAndSecondMutexCrash) {
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      sys_mbox_t mbox = {};
                      sys_mbox_new(&mbox, 0);
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      sys_mutex_t mutex = {};
                      sys_mutex_new(&mutex);
                      // A second sys_mutex_new on the same handle, without a free in between,
                      // fails a qoro_check just as a mailbox of size 0 does.
                      sys_mutex_new(&mutex);
                    }),
                    "qoro_check failed");
}

}  // namespace

// The thread list: first refresh, CPU shares, ended threads dropped in order.
#include "qoro/core/thread_list.h"

#include <gtest/gtest.h>

#include <string>

#include "qoro/core/kernel.h"
#include "tests/harness/qoro_test.h"

namespace {

QoroThreadListItem* find(QoroThreadList* list, const std::string& name) {
  for (size_t i = 0; i < qoro_thread_list_size(list); i++) {
    QoroThreadListItem* item = qoro_thread_list_get_at(list, i);
    if (name == item->name) {
      return item;
    }
  }
  return nullptr;
}

struct BusyFlags {
  volatile bool spin = true;
  volatile bool stop = false;
};

// Burns CPU until told to rest, then waits to be stopped.
int32_t busy_then_wait(void* context) {
  auto* flags = static_cast<BusyFlags*>(context);
  while (flags->spin) {
  }
  while (!flags->stop) {
    qoro_delay_ms(1);
  }
  return 0;
}

TEST(ThreadList, SharesDropsAndSystemTasks) {
  qoro_test_run([] {
    BusyFlags flags;
    QoroThread* busy = qoro_thread_alloc_ex("Busy", 2048, busy_then_wait, &flags);
    QoroThreadList* list = qoro_thread_list_alloc();
    qoro_thread_start(busy);
    qoro_delay_ms(5);
    ASSERT_TRUE(qoro_thread_enumerate(list));
    for (size_t i = 0; i < qoro_thread_list_size(list); i++) {
      EXPECT_EQ(qoro_thread_list_get_at(list, i)->cpu, 0.0F);
    }
    QoroThreadListItem* idle = find(list, "IDLE");
    ASSERT_NE(idle, nullptr);
    EXPECT_STREQ(idle->app_id, "system");
    ASSERT_NE(find(list, "Busy"), nullptr);
    EXPECT_EQ(find(list, "Busy")->stack_size, 2048U);

    // It runs and gets a share; how much, and how soon, depends on the host's load.
    bool ran = false;
    for (int i = 0; i < 250 && !ran; i++) {
      qoro_delay_ms(40);
      ASSERT_TRUE(qoro_thread_enumerate(list));
      ran = find(list, "Busy")->cpu > 0.0F;
    }
    EXPECT_TRUE(ran);
    EXPECT_GE(qoro_thread_list_get_isr_time(list), 0.0F);
    flags.spin = false;

    size_t before = qoro_thread_list_size(list);
    flags.stop = true;
    qoro_thread_join(busy);
    ASSERT_TRUE(qoro_thread_enumerate(list));
    EXPECT_EQ(find(list, "Busy"), nullptr);
    EXPECT_EQ(qoro_thread_list_size(list), before - 1);
    qoro_thread_list_free(list);
    qoro_thread_free(busy);
  });
}

}  // namespace

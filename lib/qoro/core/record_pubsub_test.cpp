// The record registry and publish/subscribe hubs.
#include <gtest/gtest.h>

#include <string>

#include "qoro/core/kernel.h"
#include "qoro/core/pubsub.h"
#include "qoro/core/record.h"
#include "qoro/core/thread.h"
#include "tests/harness/qoro_test.h"

namespace {

// Context for an opener thread: the name to open, and the pointer the open returned.
struct Opener {
  const char* name;
  void* result;
};

// Thread body: blocks in qoro_record_open until the name is created, then stores the result.
int32_t open_record(void* context) {
  auto* opener = static_cast<Opener*>(context);
  opener->result = qoro_record_open(opener->name);
  return 0;
}

// Both threads open "late" before it exists, so both block on the same entry's flag; creating it
// must wake each of them with the same object.
TEST(Record, OpenersWaitForCreation) {
  qoro_test_run([] {
    int object = 0;
    Opener first{"late", nullptr};
    Opener second{"late", nullptr};
    QoroThread* a = qoro_thread_alloc_ex("OpenerA", 2048, open_record, &first);
    QoroThread* b = qoro_thread_alloc_ex("OpenerB", 2048, open_record, &second);
    qoro_thread_start(a);
    qoro_thread_start(b);
    // Gives both threads time to start and reach the wait before the state check.
    qoro_delay_ms(20);
    EXPECT_EQ(qoro_thread_get_state(a), QoroThreadStateRunning);  // still waiting
    // Sets the created flag with the lock held; both waiters then re-read `data` and return.
    qoro_record_create("late", &object);
    qoro_thread_join(a);
    qoro_thread_join(b);
    EXPECT_EQ(first.result, &object);
    EXPECT_EQ(second.result, &object);
    // A created record opens at once and survives a close.
    EXPECT_EQ(qoro_record_open("late"), &object);
    qoro_record_close("late");
    EXPECT_EQ(qoro_record_open("late"), &object);
    qoro_thread_free(a);
    qoro_thread_free(b);
  });
}

using RecordDeathTest = testing::Test;

// Each lambda breaks one rule and must end in a qoro_check crash: a second create of one name,
// closing a name never opened or created, and opening a null name.
TEST(RecordDeathTest, MisuseCrashes) {
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      static int x;
                      qoro_record_create("twice", &x);
                      qoro_record_create("twice", &x);
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_record_close("never"); }), "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_record_open(nullptr); }), "qoro_check failed");
}

// Appends the message, read as a C string, to the std::string given as context.
void append_name(const void* message, void* context) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(message));
}

// b subscribes after a, so b runs first: publishing "a" appends "b" then "a", giving "ba"; after b
// leaves only "a" is added, and after a leaves nothing changes.
TEST(PubSub, NewestSubscriberFirstAndUnsubscribe) {
  qoro_test_run([] {
    QoroPubSub* hub = qoro_pubsub_alloc();
    // Publishing to a hub with no subscribers must do nothing.
    qoro_pubsub_publish(hub, "-");  // no subscribers
    std::string seen;
    std::string seen_b;
    QoroPubSubSubscription* a = qoro_pubsub_subscribe(hub, append_name, &seen);
    QoroPubSubSubscription* b = qoro_pubsub_subscribe(
        hub,
        [](const void* message, void* context) {
          static_cast<std::string*>(context)->append("b");
          (void)message;
        },
        &seen);
    qoro_pubsub_publish(hub, "a");
    EXPECT_EQ(seen, "ba");
    qoro_pubsub_unsubscribe(hub, b);
    qoro_pubsub_publish(hub, "a");
    EXPECT_EQ(seen, "baa");
    qoro_pubsub_unsubscribe(hub, a);
    qoro_pubsub_publish(hub, "a");
    EXPECT_EQ(seen, "baa");
    (void)seen_b;
  });
}

// The second unsubscribe walks the whole list without finding `s` and fails the check.
TEST(RecordDeathTest, UnsubscribingTwiceCrashes) {
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroPubSub* hub = qoro_pubsub_alloc();
                      QoroPubSubSubscription* s = qoro_pubsub_subscribe(hub, append_name, nullptr);
                      qoro_pubsub_unsubscribe(hub, s);
                      qoro_pubsub_unsubscribe(hub, s);
                    }),
                    "qoro_check failed");
}

}  // namespace

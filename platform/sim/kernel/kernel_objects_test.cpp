// Tests of the simulated kernel's objects: queues, semaphores, mutexes, event groups, stream
// buffers, software timers and deferred calls.

#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "FreeRTOS.h"
#include "event_groups.h"
#include "kernel_test_util.h"
#include "queue.h"
#include "semphr.h"
#include "sim_core.h"
#include "stream_buffer.h"
#include "task.h"
#include "timers.h"

namespace kernel_test {
namespace {

using std::chrono::milliseconds;

// --- Queues.

class KernelQueue : public testing::Test {
 protected:
  // Checks the simulated kernel's queues, semaphores, mutexes, event groups, stream buffers,
  // software timers and deferred calls against the FreeRTOS API, calling it from the test thread,
  // from helper tasks made by Spawn or RunInTask, and from simulated interrupt handlers run by
  // sim_core_run_as_handler. Each object is created in caller-provided static storage, and several
  // tests check that the returned handle is that storage's address. Calls that may wait run inside
  // a task, because the kernel's Wait asserts when a thread that is no task has to block. Tests
  // that depend on who waits first let each task reach eBlocked with WaitForState before acting,
  // then poll for the outcome with wait_until rather than sleeping a fixed time.
  void SetUp() override {
    queue_ = xQueueCreateStatic(3, sizeof(uint32_t), reinterpret_cast<uint8_t*>(items_), &storage_);
  }
  void TearDown() override { vQueueDelete(queue_); }

  StaticQueue_t storage_;
  // The queue's item area: three uint32_t slots, matching the length 3 given to
  // xQueueCreateStatic, so tests can read the slots directly.
  uint32_t items_[3];
  QueueHandle_t queue_;
};

TEST_F(KernelQueue, HandleIsTheStorageAndItemsLiveInTheCallersArea) {
  // The handle is the caller's StaticQueue_t itself, and the first item sent is found in
  // items_[0], so the kernel writes items straight into the caller's area.
  EXPECT_EQ(queue_, reinterpret_cast<QueueHandle_t>(&storage_));
  const uint32_t item = 0xC0FFEE;
  ASSERT_EQ(xQueueSend(queue_, &item, 0), pdPASS);
  EXPECT_EQ(items_[0], 0xC0FFEEU);
}

// Trace: back-sends give [1, 2]; a front send gives [9, 1, 2], which fills all three slots; peek
// sees 9 without removing it; the receives drain 9, 1, 2.
TEST_F(KernelQueue, ItemsComeOutInOrderWithFrontInsertion) {
  for (uint32_t item : {1U, 2U}) {
    ASSERT_EQ(xQueueSendToBack(queue_, &item, 0), pdPASS);
  }
  const uint32_t urgent = 9;
  ASSERT_EQ(xQueueSendToFront(queue_, &urgent, 0), pdPASS);
  EXPECT_EQ(uxQueueSpacesAvailable(queue_), 0U);
  uint32_t peeked = 0;
  EXPECT_EQ(xQueuePeek(queue_, &peeked, 0), pdPASS);
  EXPECT_EQ(peeked, 9U);
  std::vector<uint32_t> out;
  uint32_t item = 0;
  while (xQueueReceive(queue_, &item, 0) == pdPASS) {
    out.push_back(item);
  }
  EXPECT_EQ(out, (std::vector<uint32_t>{9, 1, 2}));
}

TEST_F(KernelQueue, FullAndEmptyWaitTheirTimeOutThenFail) {
  ASSERT_TRUE(RunInTask([this] {
    uint32_t item = 0;
    const TickType_t start = xTaskGetTickCount();
    // An empty queue with a 15-tick time-out waits at least 15 ticks and then fails.
    EXPECT_EQ(xQueueReceive(queue_, &item, 15), errQUEUE_EMPTY);
    EXPECT_GE(xTaskGetTickCount() - start, 15U);
    for (uint32_t i = 0; i < 3; ++i) {
      ASSERT_EQ(xQueueSend(queue_, &i, 0), pdPASS);
    }
    // With zero wait a full queue fails at once; with 15 ticks the sender waits them out, and the
    // queue still holds its three items.
    EXPECT_EQ(xQueueSend(queue_, &item, 0), errQUEUE_FULL);
    const TickType_t full_start = xTaskGetTickCount();
    EXPECT_EQ(xQueueSend(queue_, &item, 15), errQUEUE_FULL);
    EXPECT_GE(xTaskGetTickCount() - full_start, 15U);
    EXPECT_EQ(uxQueueMessagesWaiting(queue_), 3U);
    // Reset drops the stored items without receiving them.
    xQueueReset(queue_);
    EXPECT_EQ(uxQueueMessagesWaiting(queue_), 0U);
  }));
}

TEST_F(KernelQueue, BlockedSenderGetsInWhenSpaceFrees) {
  // The test thread fills the queue with zero waits, which a non-task thread may do because
  // nothing blocks.
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(xQueueSend(queue_, &i, 0), pdPASS);
  }
  std::atomic<BaseType_t> sent{-1};
  TaskHandle_t sender = Spawn("sender", 5, [&] {
    const uint32_t item = 3;
    sent = xQueueSend(queue_, &item, pdMS_TO_TICKS(5000));
  });
  // The sender must already be blocked on the full queue, so that this receive is what frees the
  // slot it gets.
  ASSERT_TRUE(WaitForState(sender, eBlocked));
  uint32_t item = 0;
  ASSERT_EQ(xQueueReceive(queue_, &item, 0), pdPASS);
  EXPECT_TRUE(wait_until([&] { return sent.load() == pdPASS; }));
  std::vector<uint32_t> out;
  while (xQueueReceive(queue_, &item, 0) == pdPASS) {
    out.push_back(item);
  }
  // The receive took 0 and the waiting sender appended 3 behind the remaining 1 and 2.
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(KernelQueue, WaitingReceiversAreServedByPriorityThenArrival) {
  struct Receiver {
    const char* name;
    UBaseType_t priority;
  };
  // Two receivers share priority 8 so the test also covers first-come-first-served among equals.
  const Receiver receivers[] = {{"low", 3}, {"high-1", 8}, {"mid", 5}, {"high-2", 8}};
  std::mutex mutex;
  std::vector<std::pair<uint32_t, std::string>> got;  // item, receiver
  for (const Receiver& r : receivers) {
    TaskHandle_t task = Spawn(r.name, r.priority, [&, name = std::string(r.name)] {
      uint32_t item = 0;
      ASSERT_EQ(xQueueReceive(queue_, &item, pdMS_TO_TICKS(10000)), pdPASS);
      std::lock_guard<std::mutex> lock(mutex);
      got.emplace_back(item, name);
    });
    // Each receiver is blocked before the next is spawned, which fixes its place in the queue's
    // wait list.
    ASSERT_TRUE(WaitForState(task, eBlocked));  // arrival order is creation order
  }
  // Items go out one at a time, and each delivery is awaited before the next send, so every send
  // wakes exactly one waiter: the most urgent one left (8 then 8 in arrival order, then 5, then
  // 3).
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(xQueueSend(queue_, &i, 0), pdPASS);
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return got.size() == i + 1;
    }));
  }
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {0, "high-1"}, {1, "high-2"}, {2, "mid"}, {3, "low"}};
  EXPECT_EQ(got, expected);
}

TEST_F(KernelQueue, InterruptSendsAndReceivesWithoutWaiting) {
  struct Arg {
    QueueHandle_t queue;
    BaseType_t results[5];
    BaseType_t woken;
  } arg{queue_, {}, pdFALSE};
  std::atomic<uint32_t> received{0};
  TaskHandle_t waiter = Spawn("waiter", 5, [&] {
    uint32_t item = 0;
    if (xQueueReceive(queue_, &item, pdMS_TO_TICKS(10000)) == pdPASS) {
      received = item;
    }
  });
  // The waiter must be blocked first, so that the first send from the handler finds it and sets
  // woken.
  ASSERT_TRUE(WaitForState(waiter, eBlocked));
  sim_core_run_as_handler(
      16 + 6,
      [](void* p) {
        auto* a = static_cast<Arg*>(p);
        for (uint32_t i = 0; i < 5; ++i) {
          const uint32_t item = 100 + i;
          a->results[i] = xQueueSendFromISR(a->queue, &item, &a->woken);
        }
      },
      &arg);
  // pdTRUE because the first send released the blocked waiter.
  EXPECT_EQ(arg.woken, pdTRUE);
  EXPECT_TRUE(wait_until([&] { return received.load() == 100; }));
  // Three slots, and the woken waiter frees at most one while the handler runs.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(arg.results[i], pdPASS);
  }
  // The fifth send finds all three slots taken and fails at once, since a handler cannot wait.
  EXPECT_EQ(arg.results[4], errQUEUE_FULL);
}

// A length-1 queue used as a mailbox: each overwrite replaces the single item instead of failing,
// so only the last value, 3, comes out, and one receive empties it.
TEST(KernelQueueOverwrite, OverwriteReplacesTheSingleItem) {
  static StaticQueue_t storage;
  static uint32_t slot;
  QueueHandle_t mailbox =
      xQueueCreateStatic(1, sizeof(uint32_t), reinterpret_cast<uint8_t*>(&slot), &storage);
  for (uint32_t value : {1U, 2U, 3U}) {
    EXPECT_EQ(xQueueOverwrite(mailbox, &value), pdPASS);
  }
  uint32_t value = 0;
  EXPECT_EQ(xQueueReceive(mailbox, &value, 0), pdPASS);
  EXPECT_EQ(value, 3U);
  EXPECT_EQ(xQueueReceive(mailbox, &value, 0), errQUEUE_EMPTY);
  vQueueDelete(mailbox);
}

// --- Semaphores and mutexes.

TEST(KernelSemaphore, BinaryStartsEmptyAndCountingStopsAtItsMaximum) {
  StaticSemaphore_t binary_storage;
  SemaphoreHandle_t binary = xSemaphoreCreateBinaryStatic(&binary_storage);
  // A binary semaphore starts empty, so a zero-wait take fails; one give fills it and a second
  // give fails because it holds at most one.
  EXPECT_EQ(xSemaphoreTake(binary, 0), pdFALSE);
  EXPECT_EQ(xSemaphoreGive(binary), pdTRUE);
  EXPECT_EQ(xSemaphoreGive(binary), pdFALSE);
  EXPECT_EQ(xSemaphoreTake(binary, 0), pdTRUE);
  vSemaphoreDelete(binary);

  StaticSemaphore_t counting_storage;
  // Maximum 3, initial 1: two gives reach 3 and the third fails.
  SemaphoreHandle_t counting = xSemaphoreCreateCountingStatic(3, 1, &counting_storage);
  EXPECT_EQ(uxSemaphoreGetCount(counting), 1U);
  EXPECT_EQ(xSemaphoreGive(counting), pdTRUE);
  EXPECT_EQ(xSemaphoreGive(counting), pdTRUE);
  EXPECT_EQ(xSemaphoreGive(counting), pdFALSE);
  EXPECT_EQ(uxSemaphoreGetCount(counting), 3U);
  BaseType_t woken = pdFALSE;
  // A take from a handler with a null woken pointer lowers the count from 3 to 2.
  sim_core_run_as_handler(
      16 + 7,
      [](void* s) {
        EXPECT_EQ(xSemaphoreTakeFromISR(static_cast<SemaphoreHandle_t>(s), nullptr), pdTRUE);
      },
      counting);
  EXPECT_EQ(uxSemaphoreGetCount(counting), 2U);
  EXPECT_EQ(woken, pdFALSE);
  vSemaphoreDelete(counting);
}

TEST(KernelMutex, RecursiveMutexCountsItsHolderTakes) {
  ASSERT_TRUE(RunInTask([] {
    StaticSemaphore_t storage;
    SemaphoreHandle_t mutex = xSemaphoreCreateRecursiveMutexStatic(&storage);
    // Giving a recursive mutex nobody holds fails.
    EXPECT_EQ(xSemaphoreGiveRecursive(mutex), pdFAIL);  // not held
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(xSemaphoreTakeRecursive(mutex, 0), pdPASS);
    }
    EXPECT_EQ(xSemaphoreGetMutexHolder(mutex), xTaskGetCurrentTaskHandle());
    // A second task can neither take the held mutex with zero wait nor give it, because it is not
    // the holder.
    ASSERT_TRUE(RunInTask(
        [mutex] {
          EXPECT_EQ(xSemaphoreTakeRecursive(mutex, 0), pdFAIL);
          EXPECT_EQ(xSemaphoreGiveRecursive(mutex), pdFAIL);
        },
        11));
    // Each recursive give undoes one take; the holder stays the same until the third give frees
    // the mutex, and a fourth give fails.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(xSemaphoreGetMutexHolder(mutex), xTaskGetCurrentTaskHandle());
      EXPECT_EQ(xSemaphoreGiveRecursive(mutex), pdPASS);
    }
    EXPECT_EQ(xSemaphoreGetMutexHolder(mutex), nullptr);
    EXPECT_EQ(xSemaphoreGiveRecursive(mutex), pdFAIL);
    vSemaphoreDelete(mutex);
  }));
}

TEST(KernelMutex, GivingAFreeMutexFailsAndTheHolderIsTracked) {
  ASSERT_TRUE(RunInTask([] {
    StaticSemaphore_t storage;
    SemaphoreHandle_t mutex = xSemaphoreCreateMutexStatic(&storage);
    EXPECT_EQ(xSemaphoreGetMutexHolder(mutex), nullptr);
    EXPECT_EQ(xSemaphoreGive(mutex), pdFAIL);
    EXPECT_EQ(xSemaphoreTake(mutex, 0), pdPASS);
    EXPECT_EQ(xSemaphoreGetMutexHolder(mutex), xTaskGetCurrentTaskHandle());
    // The holder taking a plain mutex again does not nest: it waits its 2 ticks and fails.
    EXPECT_EQ(xSemaphoreTake(mutex, 2), pdFAIL);  // not recursive: waits out its time-out
    EXPECT_EQ(xSemaphoreGive(mutex), pdPASS);
    EXPECT_EQ(xSemaphoreGetMutexHolder(mutex), nullptr);
    vSemaphoreDelete(mutex);
  }));
}

// Trace: low (3) holds the mutex; mid (6) waits, raising low to 6; high (9) waits, raising low to
// 9; mid times out and ends, yet low stays at 9 because high still waits; on release low gives,
// drops back to base 3, and high takes the mutex.
TEST(KernelMutex, HolderInheritsTheHighestWaitersPriorityUntilItGives) {
  StaticSemaphore_t storage;
  SemaphoreHandle_t mutex = xSemaphoreCreateMutexStatic(&storage);
  Event held;
  Event release;
  TaskHandle_t low = Spawn("low", 3, [&] {
    // Zero wait: the mutex is free, so this take must succeed at once.
    ASSERT_EQ(xSemaphoreTake(mutex, 0), pdPASS);
    held.Set();
    EXPECT_TRUE(release.Wait());
    // Checked inside low after release, while high is still waiting: the inherited 9, then base 3
    // once it gives.
    EXPECT_EQ(uxTaskPriorityGet(nullptr), 9U);
    EXPECT_EQ(xSemaphoreGive(mutex), pdPASS);
    EXPECT_EQ(uxTaskPriorityGet(nullptr), 3U);
  });
  ASSERT_TRUE(held.Wait());
  std::atomic<bool> high_got{false};
  TaskHandle_t mid = Spawn("mid", 6, [&] {
    EXPECT_EQ(xSemaphoreTake(mutex, 300), pdFAIL);  // gives up: inheritance follows
  });
  ASSERT_TRUE(wait_until([&] { return uxTaskPriorityGet(low) == 6; }));
  TaskHandle_t high = Spawn("high", 9, [&] {
    EXPECT_EQ(xSemaphoreTake(mutex, pdMS_TO_TICKS(10000)), pdPASS);
    high_got = true;
    xSemaphoreGive(mutex);
  });
  ASSERT_TRUE(wait_until([&] { return uxTaskPriorityGet(low) == 9; }));
  // mid has given up its wait and its task has ended, so only high is left waiting.
  ASSERT_TRUE(WaitForState(mid, eDeleted));
  EXPECT_EQ(uxTaskPriorityGet(low), 9U);  // still the highest waiter's
  // The system state shows both numbers: current priority is the inherited 9, base priority stays
  // 3.
  TaskStatus_t status[64];
  const UBaseType_t count = uxTaskGetSystemState(status, 64, nullptr);
  for (UBaseType_t i = 0; i < count; ++i) {
    if (status[i].xHandle == low) {
      EXPECT_EQ(status[i].uxCurrentPriority, 9U);
      EXPECT_EQ(status[i].uxBasePriority, 3U);
    }
  }
  release.Set();
  EXPECT_TRUE(wait_until([&] { return high_got.load(); }));
  EXPECT_TRUE(WaitForState(high, eDeleted));
  vSemaphoreDelete(mutex);
}

// Statics let the capture-less lambdas reach the mutex and event; the holder suspends itself to
// keep the mutex, and a different task giving it must end the process with the kernel's assertion
// message.
TEST(KernelMutexDeathTest, GivingAMutexAnotherTaskHoldsAsserts) {
  EXPECT_DEATH(
      {
        static StaticSemaphore_t storage;
        static SemaphoreHandle_t mutex = xSemaphoreCreateMutexStatic(&storage);
        static Event held;
        Spawn("holder", 5, [] {
          xSemaphoreTake(mutex, 0);
          held.Set();
          vTaskSuspend(nullptr);
        });
        held.Wait();
        RunInTask([] { xSemaphoreGive(mutex); });
      },
      "kernel assertion failed");
}

// --- Event groups.

TEST(KernelEventGroup, WaitAnyAllAndClearOnExit) {
  // Each case sets `initial`, waits up to 3 ticks for `wait_for` in any or all mode, optionally
  // clearing on exit, and states whether the wait is met and the bits left after it.
  struct Case {
    const char* name;
    EventBits_t initial;
    EventBits_t wait_for;
    BaseType_t all;
    BaseType_t clear;
    bool satisfied;
    EventBits_t after;
  };
  // Trace of "all, clear on exit": 0x07 holds both bits of 0x03, so the wait ends at once and
  // clearing leaves 0x07 & ~0x03 = 0x04; "unsatisfied leaves bits" lacks 0x02, times out and
  // clears nothing.
  const Case cases[] = {
      {"any, one present", 0x05, 0x03, pdFALSE, pdFALSE, true, 0x05},
      {"any, none present", 0x04, 0x03, pdFALSE, pdFALSE, false, 0x04},
      {"all, one missing", 0x05, 0x03, pdTRUE, pdFALSE, false, 0x05},
      {"all, present", 0x07, 0x03, pdTRUE, pdFALSE, true, 0x07},
      {"any, clear on exit", 0x05, 0x03, pdFALSE, pdTRUE, true, 0x04},
      {"all, clear on exit", 0x07, 0x03, pdTRUE, pdTRUE, true, 0x04},
      {"unsatisfied leaves bits", 0x01, 0x03, pdTRUE, pdTRUE, false, 0x01},
  };
  ASSERT_TRUE(RunInTask([&] {
    StaticEventGroup_t storage;
    EventGroupHandle_t group = xEventGroupCreateStatic(&storage);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Clears the low 24 bits, all the ones these tests set, so each case starts only from its
      // own initial bits.
      xEventGroupClearBits(group, 0x00FFFFFF);
      xEventGroupSetBits(group, c.initial);
      const TickType_t start = xTaskGetTickCount();
      const EventBits_t result = xEventGroupWaitBits(group, c.wait_for, c.clear, c.all, 3);
      EXPECT_EQ(result, c.initial);  // bits at the end of the wait, before clearing
      // A met wait returns before 3 ticks pass; an unmet one waits out the full 3.
      EXPECT_EQ((xTaskGetTickCount() - start) >= 3, !c.satisfied);
      EXPECT_EQ(xEventGroupGetBits(group), c.after);
    }
    vEventGroupDelete(group);
  }));
}

TEST(KernelEventGroup, SetterWakesEveryWaiterItSatisfiesAndReturnsWhatIsLeft) {
  static StaticEventGroup_t storage;
  EventGroupHandle_t group = xEventGroupCreateStatic(&storage);
  std::atomic<EventBits_t> clearing_saw{0};
  std::atomic<EventBits_t> watching_saw{0};
  // clearing waits for any of 0x01 and clears it on exit; watching waits for all of 0x03 and
  // clears nothing.
  TaskHandle_t clearing = Spawn("clearing", 5, [&] {
    clearing_saw = xEventGroupWaitBits(group, 0x01, pdTRUE, pdFALSE, pdMS_TO_TICKS(10000));
  });
  TaskHandle_t watching = Spawn("watching", 5, [&] {
    watching_saw = xEventGroupWaitBits(group, 0x03, pdFALSE, pdTRUE, pdMS_TO_TICKS(10000));
  });
  ASSERT_TRUE(WaitForState(clearing, eBlocked));
  ASSERT_TRUE(WaitForState(watching, eBlocked));
  // Setting 0x01 satisfies clearing, whose exit clears 0x01 before the setter returns, leaving 0;
  // watching still lacks 0x02.
  EXPECT_EQ(xEventGroupSetBits(group, 0x01), 0x00U);  // the clearing waiter took it
  EXPECT_EQ(eTaskGetState(watching), eBlocked);
  // Now both bits are set, watching is satisfied without clearing, and 0x03 remains.
  EXPECT_EQ(xEventGroupSetBits(group, 0x03), 0x03U);
  EXPECT_TRUE(
      wait_until([&] { return clearing_saw.load() == 0x01 && watching_saw.load() == 0x03; }));
  // Returns the bits as they were before this clear.
  EXPECT_EQ(xEventGroupClearBits(group, 0x01), 0x03U);
  vEventGroupDelete(group);
}

TEST(KernelEventGroup, SetFromInterruptIsDeferredToTheTimerTask) {
  static StaticEventGroup_t storage;
  EventGroupHandle_t group = xEventGroupCreateStatic(&storage);
  std::atomic<EventBits_t> saw{0};
  TaskHandle_t waiter = Spawn("waiter", 5, [&] {
    saw = xEventGroupWaitBits(group, 0x10, pdFALSE, pdFALSE, pdMS_TO_TICKS(10000));
  });
  ASSERT_TRUE(WaitForState(waiter, eBlocked));
  // The handler's set and clear are both deferred to the timer task and run there in order, so the
  // waiter sees 0x30 before 0x20 is cleared and the group ends at 0x10.
  sim_core_run_as_handler(
      16 + 9,
      [](void* g) {
        BaseType_t woken = pdFALSE;
        EXPECT_EQ(xEventGroupSetBitsFromISR(static_cast<EventGroupHandle_t>(g), 0x30, &woken),
                  pdPASS);
        EXPECT_EQ(xEventGroupClearBitsFromISR(static_cast<EventGroupHandle_t>(g), 0x20), pdPASS);
      },
      group);
  EXPECT_TRUE(wait_until([&] { return saw.load() == 0x30; }));
  EXPECT_TRUE(wait_until([&] { return xEventGroupGetBits(group) == 0x10; }));
  vEventGroupDelete(group);
}

TEST(KernelEventGroup, DeferredCallsFailWhenTheTimerQueueIsFull) {
  static StaticEventGroup_t storage;
  EventGroupHandle_t group = xEventGroupCreateStatic(&storage);
  static Event timer_task_busy;
  static Event let_timer_task_go;
  // A zero-wait pended call that blocks the timer task, so later deferred calls pile up in its
  // queue instead of being run.
  ASSERT_EQ(xTimerPendFunctionCall(
                [](void*, uint32_t) {
                  timer_task_busy.Set();
                  let_timer_task_go.Wait();
                },
                nullptr,
                0,
                0),
            pdPASS);
  ASSERT_TRUE(timer_task_busy.Wait());
  struct Arg {
    EventGroupHandle_t group;
    BaseType_t results[configTIMER_QUEUE_LENGTH + 1];
  } arg{group, {}};
  // From a handler, configTIMER_QUEUE_LENGTH deferred sets fill the queue and one more fails
  // without waiting.
  sim_core_run_as_handler(
      16 + 9,
      [](void* p) {
        auto* a = static_cast<Arg*>(p);
        for (int i = 0; i <= configTIMER_QUEUE_LENGTH; ++i) {
          a->results[i] = xEventGroupSetBitsFromISR(a->group, 1U << (i % 24), nullptr);
        }
      },
      &arg);
  for (int i = 0; i < configTIMER_QUEUE_LENGTH; ++i) {
    EXPECT_EQ(arg.results[i], pdPASS);
  }
  EXPECT_EQ(arg.results[configTIMER_QUEUE_LENGTH], pdFAIL);
  let_timer_task_go.Set();
  // Once the blocked call returns, the queued sets run and together leave the low 16 bits set.
  EXPECT_TRUE(wait_until([&] { return xEventGroupGetBits(group) == 0xFFFF; }));
  vEventGroupDelete(group);
}

// --- Stream buffers.

TEST(KernelStreamBuffer, SizeEightHoldsExactlyEight) {
  StaticStreamBuffer_t storage;
  // One byte beyond the size of 8, the area these tests give a stream buffer.
  uint8_t area[8 + 1];
  StreamBufferHandle_t buffer = xStreamBufferCreateStatic(8, 1, area, &storage);
  EXPECT_EQ(buffer, reinterpret_cast<StreamBufferHandle_t>(&storage));
  EXPECT_EQ(xStreamBufferSpacesAvailable(buffer), 8U);
  const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // A 10-byte send with zero wait writes only the 8 that fit and returns that count.
  EXPECT_EQ(xStreamBufferSend(buffer, data, 10, 0), 8U);
  EXPECT_EQ(xStreamBufferIsFull(buffer), pdTRUE);
  EXPECT_EQ(xStreamBufferBytesAvailable(buffer), 8U);
  EXPECT_EQ(xStreamBufferSend(buffer, data, 1, 0), 0U);
  uint8_t out[10] = {};
  // Trace: reading 3 frees room at the front; the 2-byte send wraps to it; a read of up to 10 gets
  // the 7 present, 5 old then 2 new, so out holds 0 to 9 in order.
  EXPECT_EQ(xStreamBufferReceive(buffer, out, 3, 0), 3U);
  EXPECT_EQ(xStreamBufferSend(buffer, data + 8, 2, 0), 2U);  // wraps around the area
  EXPECT_EQ(xStreamBufferReceive(buffer, out + 3, 10, 0), 7U);
  const uint8_t expected[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(memcmp(out, expected, 10), 0);
  EXPECT_EQ(xStreamBufferIsEmpty(buffer), pdTRUE);
  vStreamBufferDelete(buffer);
}

TEST(KernelStreamBuffer, BlockedReaderWakesAtTheTriggerLevel) {
  static StaticStreamBuffer_t storage;
  static uint8_t area[16 + 1];
  // Size 16, trigger level 4: a blocked reader wakes only once 4 bytes are waiting.
  StreamBufferHandle_t buffer = xStreamBufferCreateStatic(16, 4, area, &storage);
  std::atomic<size_t> got{0};
  TaskHandle_t reader = Spawn("reader", 5, [&] {
    uint8_t out[16];
    got = xStreamBufferReceive(buffer, out, sizeof(out), pdMS_TO_TICKS(10000));
  });
  ASSERT_TRUE(WaitForState(reader, eBlocked));
  const uint8_t data[4] = {1, 2, 3, 4};
  // Three bytes are below the trigger level, so the reader must still be blocked after the pause.
  EXPECT_EQ(xStreamBufferSend(buffer, data, 3, 0), 3U);
  std::this_thread::sleep_for(milliseconds(20));  // window for a wrong early wake-up
  EXPECT_EQ(eTaskGetState(reader), eBlocked);
  EXPECT_EQ(xStreamBufferSend(buffer, data + 3, 1, 0), 1U);
  // The fourth byte reaches the level and the reader returns those 4, although it asked for 16.
  EXPECT_TRUE(wait_until([&] { return got.load() == 4; }));
  // A trigger level may equal the size but not exceed it.
  EXPECT_EQ(xStreamBufferSetTriggerLevel(buffer, 16), pdPASS);
  EXPECT_EQ(xStreamBufferSetTriggerLevel(buffer, 17), pdFALSE);
  vStreamBufferDelete(buffer);
}

TEST(KernelStreamBuffer, ReaderTimesOutWithWhatArrivedAndWriterWaitsForRoom) {
  ASSERT_TRUE(RunInTask([] {
    StaticStreamBuffer_t storage;
    uint8_t area[4 + 1];
    StreamBufferHandle_t buffer = xStreamBufferCreateStatic(4, 3, area, &storage);
    uint8_t out[4];
    const TickType_t start = xTaskGetTickCount();
    // Trigger level 3 and nothing arrives: the read waits its 5 ticks and returns 0 bytes.
    EXPECT_EQ(xStreamBufferReceive(buffer, out, 4, 5), 0U);
    EXPECT_GE(xTaskGetTickCount() - start, 5U);
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    // Trace: 6 bytes into an empty 4-byte buffer; 4 fit, the sender waits out its 5 ticks for room
    // for the rest and returns 4, so at least 10 ticks have passed since start.
    EXPECT_EQ(xStreamBufferSend(buffer, data, 6, 5), 4U);  // no room for all: waits, writes 4
    EXPECT_GE(xTaskGetTickCount() - start, 10U);
    EXPECT_EQ(xStreamBufferReset(buffer), pdPASS);
    EXPECT_EQ(xStreamBufferBytesAvailable(buffer), 0U);
    vStreamBufferDelete(buffer);
  }));
}

// --- Software timers and deferred calls.

struct TimerRecord {
  // Both fields are atomics because the callback writes them on the timer task while the test
  // thread reads them.
  std::atomic<int> fired{0};
  std::atomic<TaskHandle_t> ran_on{nullptr};
};

// Reaches its record through the timer ID set at creation, and notes which task ran it and how
// often.
void RecordTimer(TimerHandle_t timer) {
  auto* record = static_cast<TimerRecord*>(pvTimerGetTimerID(timer));
  record->ran_on = xTaskGetCurrentTaskHandle();
  record->fired++;
}

TEST(KernelTimer, OneShotFiresOnceOnTheTimerTaskAfterItsPeriod) {
  StaticTimer_t storage;
  TimerRecord record;
  // One-shot with a 10-tick period; the record is the timer ID that RecordTimer reads back.
  TimerHandle_t timer = xTimerCreateStatic("once", 10, pdFALSE, &record, RecordTimer, &storage);
  EXPECT_EQ(timer, reinterpret_cast<TimerHandle_t>(&storage));
  EXPECT_EQ(xTimerIsTimerActive(timer), pdFALSE);
  const TickType_t start = xTaskGetTickCount();
  ASSERT_EQ(xTimerStart(timer, 0), pdPASS);
  // The expiry is one period past the tick read just before the start.
  EXPECT_EQ(xTimerGetExpiryTime(timer), start + 10);
  ASSERT_TRUE(wait_until([&] { return record.fired.load() == 1; }));
  EXPECT_GE(xTaskGetTickCount() - start, 10U);
  // Callbacks run on the timer daemon task, not on the thread that started the timer.
  EXPECT_EQ(record.ran_on.load(), xTimerGetTimerDaemonTaskHandle());
  EXPECT_EQ(xTimerIsTimerActive(timer), pdFALSE);
  std::this_thread::sleep_for(milliseconds(25));  // window for a wrong second firing
  EXPECT_EQ(record.fired.load(), 1);
  xTimerDelete(timer, 0);
}

TEST(KernelTimer, AutoReloadRepeatsUntilStoppedAndTakesNewPeriods) {
  StaticTimer_t storage;
  TimerRecord record;
  // Auto-reload with a 2-tick period, so five firings come quickly.
  TimerHandle_t timer = xTimerCreateStatic("tick", 2, pdTRUE, &record, RecordTimer, &storage);
  EXPECT_STREQ(pcTimerGetName(timer), "tick");
  ASSERT_EQ(xTimerStart(timer, 0), pdPASS);
  ASSERT_TRUE(wait_until([&] { return record.fired.load() >= 5; }));
  // A long new period, so that however late this thread gets to look, the timer cannot have
  // fired again on its new period.
  ASSERT_EQ(xTimerChangePeriod(timer, 5000, 0), pdPASS);
  EXPECT_EQ(xTimerGetPeriod(timer), 5000U);
  const int after_change = record.fired.load();
  std::this_thread::sleep_for(milliseconds(20));
  // A firing already due at the change may still run, but the new 5000-tick period allows no other
  // within 20 ms.
  EXPECT_LE(record.fired.load(), after_change + 1);  // at most one already due
  ASSERT_EQ(xTimerStop(timer, 0), pdPASS);
  EXPECT_EQ(xTimerIsTimerActive(timer), pdFALSE);
  int other = 0;
  // The ID can be replaced after creation, here once the timer is stopped so RecordTimer does not
  // read it.
  vTimerSetTimerID(timer, &other);
  EXPECT_EQ(pvTimerGetTimerID(timer), &other);
  xTimerDelete(timer, 0);
}

TEST(KernelTimer, PendedCallsRunInOrderOnTheTimerTask) {
  static std::mutex mutex;
  static std::vector<uint32_t> order;
  static std::atomic<TaskHandle_t> ran_on{nullptr};
  // Five zero-wait pended calls, each with a tag pointing at 100 and a value of 0 to 4, so in
  // order they record 100 to 104.
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_EQ(xTimerPendFunctionCall(
                  [](void* tag, uint32_t value) {
                    std::lock_guard<std::mutex> lock(mutex);
                    order.push_back(value + *static_cast<uint32_t*>(tag));
                    ran_on = xTaskGetCurrentTaskHandle();
                  },
                  new uint32_t(100),
                  i,
                  0),
              pdPASS);
  }
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size() == 5;
  }));
  EXPECT_EQ(order, (std::vector<uint32_t>{100, 101, 102, 103, 104}));
  // Deferred calls run on the timer daemon task.
  EXPECT_EQ(ran_on.load(), xTimerGetTimerDaemonTaskHandle());
}

}  // namespace
}  // namespace kernel_test

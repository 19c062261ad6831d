// Tests of the simulated kernel's tasks, scheduler, tick, notifications and the single-core
// guarantees it keeps with the simulated core.

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "event_groups.h"
#include "kernel_test_util.h"
#include "queue.h"
#include "semphr.h"
#include "sim_core.h"
#include "sim_kernel.h"
#include "task.h"

namespace kernel_test {
namespace {

using std::chrono::milliseconds;

// main starts the scheduler once, before any test runs, so the idle and timer-service tasks
// already exist here with the names and priorities the kernel gave them.
TEST(KernelScheduler, StartedSchedulerHasIdleAndTimerTasks) {
  EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_RUNNING);
  TaskHandle_t idle = xTaskGetIdleTaskHandle();
  ASSERT_NE(idle, nullptr);
  EXPECT_STREQ(pcTaskGetName(idle), "IDLE");
  EXPECT_EQ(uxTaskPriorityGet(idle), tskIDLE_PRIORITY);
  TaskHandle_t timer = xTimerGetTimerDaemonTaskHandle();
  ASSERT_NE(timer, nullptr);
  EXPECT_STREQ(pcTaskGetName(timer), "Tmr Svc");
  EXPECT_EQ(uxTaskPriorityGet(timer), static_cast<UBaseType_t>(configTIMER_TASK_PRIORITY));
  EXPECT_EQ(xTaskGetCurrentTaskHandle(), nullptr);  // gtest's thread is no task
}

// The task body is a capture-less lambda so it can convert to the plain function pointer that
// xTaskCreateStatic takes; that is why everything it touches is static.
TEST(KernelTask, HandleIsTheStaticStorageAndTheTaskSeesItself) {
  static StaticTask_t tcb;
  static StackType_t stack[256];
  static std::atomic<TaskHandle_t> seen{nullptr};
  static Event done;
  TaskHandle_t handle = xTaskCreateStatic(
      [](void*) {
        seen = xTaskGetCurrentTaskHandle();
        EXPECT_EQ(eTaskGetState(xTaskGetCurrentTaskHandle()), eRunning);
        done.Set();
        // The task parks itself instead of returning, so the test can see eSuspended and its name
        // while it still exists.
        vTaskSuspend(nullptr);
      },
      "self",
      256,
      nullptr,
      3,
      stack,
      &tcb);
  // With static creation the handle is the address of the caller's StaticTask_t.
  EXPECT_EQ(handle, reinterpret_cast<TaskHandle_t>(&tcb));
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(seen.load(), handle);
  EXPECT_TRUE(WaitForState(handle, eSuspended));
  EXPECT_STREQ(pcTaskGetName(handle), "self");
  // The TCB is static storage, so the handle can still be queried after deletion, and it reports
  // eDeleted.
  vTaskDelete(handle);
  EXPECT_EQ(eTaskGetState(handle), eDeleted);
}

TEST(KernelTask, StatesFollowWhatTheTaskWaitsFor) {
  static StaticQueue_t queue_storage;
  QueueHandle_t queue = xSemaphoreCreateBinaryStatic(&queue_storage);
  // phase lives on the test's stack but is captured by reference; this holds because the test
  // waits for eDeleted before it returns.
  std::atomic<int> phase{0};
  TaskHandle_t task = Spawn("states", 5, [&] {
    vTaskDelay(pdMS_TO_TICKS(60000));  // aborted below
    phase = 1;
    xSemaphoreTake(queue, portMAX_DELAY);
    phase = 2;
    vTaskSuspend(nullptr);
    phase = 3;
  });
  EXPECT_TRUE(WaitForState(task, eBlocked));
  // Aborting a delay that has a time-out succeeds, and the task carries on past vTaskDelay to set
  // phase 1.
  EXPECT_EQ(xTaskAbortDelay(task), pdPASS);
  EXPECT_TRUE(wait_until([&] { return phase.load() == 1; }));
  EXPECT_TRUE(WaitForState(task, eSuspended));  // waiting without time-out
  // A wait with portMAX_DELAY is reported as eSuspended, and aborting it fails.
  EXPECT_EQ(xTaskAbortDelay(task), pdFAIL);
  // Giving the binary semaphore releases the task's take, so phase reaches 2.
  xSemaphoreGive(queue);
  EXPECT_TRUE(wait_until([&] { return phase.load() == 2; }));
  EXPECT_TRUE(WaitForState(task, eSuspended));
  vTaskResume(task);
  EXPECT_TRUE(wait_until([&] { return phase.load() == 3; }));
  EXPECT_TRUE(WaitForState(task, eDeleted));
  // An address that belongs to no task, here the queue's storage, reports eInvalid.
  EXPECT_EQ(eTaskGetState(reinterpret_cast<TaskHandle_t>(&queue_storage)), eInvalid);
  vSemaphoreDelete(queue);
}

TEST(KernelTask, DelayLastsTheRequestedTicks) {
  struct Case {
    TickType_t ticks;
  };
  const Case cases[] = {{1}, {5}, {30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticks);
    TickType_t before = 0;
    TickType_t after = 0;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunInTask([&] {
      before = xTaskGetTickCount();
      vTaskDelay(c.ticks);
      after = xTaskGetTickCount();
    }));
    // Ticks are unsigned, so the difference is right even if the count wraps.
    EXPECT_GE(after - before, c.ticks);
    // One tick is one millisecond, and the tick that is already running may be partly gone when
    // the delay starts; so only ticks - 1 ms is required, e.g. 0 ms for a 1-tick delay and 29 ms
    // for 30.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(c.ticks - 1));
  }
}

TEST(KernelTask, DelayUntilKeepsAFixedPeriodAndSkipsWhenLate) {
  // A period of 50 ticks: a busy machine may hold the task back for a few milliseconds between
  // two calls, which must not make it late.
  static constexpr TickType_t kPeriod = 50;
  ASSERT_TRUE(RunInTask([] {
    // The first wake time is the current tick, so each call below advances it by exactly kPeriod.
    TickType_t wake = xTaskGetTickCount();
    const TickType_t first = wake;
    for (int i = 0; i < 3; ++i) {
      // pdTRUE means the task really blocked until the new wake time.
      EXPECT_EQ(xTaskDelayUntil(&wake, kPeriod), pdTRUE);
      EXPECT_GE(xTaskGetTickCount(), wake);
    }
    // Three calls add three periods: first + 150.
    EXPECT_EQ(wake, first + 3 * kPeriod);
    vTaskDelay(kPeriod + 20);  // now late by more than one period
    // After the 70-tick delay the tick is at least first + 220, already past the next wake time of
    // first + 200, so the call returns pdFALSE without blocking.
    EXPECT_EQ(xTaskDelayUntil(&wake, kPeriod), pdFALSE);
    // The wake time still advances by one period even though the call was late.
    EXPECT_EQ(wake, first + 4 * kPeriod);
  }));
}

TEST(KernelTask, ThreadLocalStoragePointersArePerTaskAndBounded) {
  ASSERT_TRUE(RunInTask([] {
    int a = 0;
    int b = 0;
    // Slots 0 to 2 are valid; slot 1 is left unset on purpose, to check that unset slots read as
    // null.
    vTaskSetThreadLocalStoragePointer(nullptr, 0, &a);
    vTaskSetThreadLocalStoragePointer(nullptr, 2, &b);
    vTaskSetThreadLocalStoragePointer(nullptr, 3, &a);  // out of range: ignored
    EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 0), &a);
    EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 1), nullptr);
    EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 2), &b);
    EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 3), nullptr);
    // The inner task runs at priority 11 and has its own slots, so the pointer set in slot 0 here
    // is not visible to it.
    ASSERT_TRUE(
        RunInTask([] { EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 0), nullptr); }, 11));
  }));
}

// --- Deletion.

struct ThreadEndProbe {
  // The event is shared so that it outlives both the test frame and the host thread that fires it.
  std::shared_ptr<Event> ended;
  // Thread-local destructors run when a host thread ends, so a set event proves that the task's
  // thread really finished.
  ~ThreadEndProbe() {
    if (ended) {
      ended->Set();
    }
  }
};
// Each task thread gets its own probe; only threads that store an event in it report their end.
thread_local ThreadEndProbe t_probe;

TEST(KernelDelete, DeletingAParkedOrBlockedTaskEndsItsHostThread) {
  static StaticQueue_t queue_storage;
  static uint8_t queue_items[4];
  // Four one-byte slots that are never filled, so the receive below blocks for good.
  QueueHandle_t queue = xQueueCreateStatic(4, 1, queue_items, &queue_storage);
  struct Case {
    const char* name;
    std::function<void()> park;
  };
  const Case cases[] = {
      {"suspended itself", [] { vTaskSuspend(nullptr); }},
      {"blocked on a queue",
       [queue] {
         uint8_t item;
         xQueueReceive(queue, &item, portMAX_DELAY);
       }},
      {"delayed", [] { vTaskDelay(pdMS_TO_TICKS(60000)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ended = std::make_shared<Event>();
    std::atomic<bool> returned{false};
    // ended is captured by value so the task keeps its own reference; c is captured by reference,
    // which holds because each iteration waits for the task to end.
    TaskHandle_t task = Spawn("parked", 4, [&, ended] {
      t_probe.ended = ended;
      c.park();
      returned = true;
    });
    // A delay shows eBlocked, while a self-suspension or a wait on the queue with portMAX_DELAY
    // shows eSuspended, so either state means the task is parked.
    ASSERT_TRUE(wait_until([&] {
      eTaskState state = eTaskGetState(task);
      return state == eSuspended || state == eBlocked;
    }));
    // The count is read before deletion so that the drop of exactly one can be checked.
    const UBaseType_t before = uxTaskGetNumberOfTasks();
    vTaskDelete(task);
    EXPECT_TRUE(ended->Wait());
    // The parked call never returns into the body, so nothing after it runs.
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(eTaskGetState(task), eDeleted);
    EXPECT_EQ(uxTaskGetNumberOfTasks(), before - 1);
  }
  vQueueDelete(queue);
}

// A task that makes no kernel call cannot be stopped at once; its deletion takes effect only when
// it next enters the kernel.
TEST(KernelDelete, ARunningTaskDeletedByAnotherEndsAtItsNextKernelCall) {
  auto ended = std::make_shared<Event>();
  std::atomic<bool> go{false};
  std::atomic<bool> started{false};
  std::atomic<bool> after_call{false};
  TaskHandle_t task = Spawn("busy", 4, [&, ended] {
    t_probe.ended = ended;
    started = true;
    // This spin makes no kernel call, so the deletion cannot act while the task is inside it.
    while (!go) {
    }
    // The first kernel call after the deletion ends the thread here, so after_call stays false.
    xTaskGetTickCount();
    after_call = true;
  });
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  // Seen from the test thread, the spinning task reports eReady.
  EXPECT_EQ(eTaskGetState(task), eReady);
  vTaskDelete(task);
  // go is set only after deletion, so the task's next kernel call is sure to come after it.
  go = true;
  EXPECT_TRUE(ended->Wait());
  EXPECT_FALSE(after_call.load());
}

// --- Stack.

__attribute__((noinline)) uint32_t UseStack(size_t bytes) {
  // A volatile variable-length array in a noinline function makes the stack really grow by
  // `bytes`; every byte is written so the whole depth is touched.
  volatile uint8_t area[bytes];
  for (size_t i = 0; i < bytes; ++i) {
    area[i] = static_cast<uint8_t>(i);
  }
  uint32_t sum = 0;
  // Each sampled value is a multiple of 64, so the sum is never 1; callers compare it with 1 only
  // so that the result is used.
  for (size_t i = 0; i < bytes; i += 64) {
    sum += area[i];
  }
  return sum;
}

TEST(KernelStack, HostStackSizeIsSixteenTimesTheRequestWithA64KiBFloor) {
  struct Case {
    uint32_t words;
    size_t bytes;
  };
  // Four-byte words times 16, at least 64 KiB and rounded up to 4 KiB: 256 words gives 16 KiB and
  // so 64 KiB; 1025 words gives 4100 × 16 = 65600, rounded up to 69632.
  const Case cases[] = {{256, 65536}, {1024, 65536}, {1025, 69632}, {4096, 262144}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    auto done = std::make_shared<Event>();
    TaskHandle_t task = Spawn(
        "stack",
        4,
        [done] {
          done->Set();
          // The task stays alive, parked, while its host stack size is read, and is deleted
          // afterwards.
          vTaskSuspend(nullptr);
        },
        c.words);
    EXPECT_EQ(sim_kernel_task_host_stack_bytes(task), c.bytes);
    ASSERT_TRUE(done->Wait());
    vTaskDelete(task);
  }
  // A null handle yields 0.
  EXPECT_EQ(sim_kernel_task_host_stack_bytes(nullptr), 0U);
}

TEST(KernelStack, HighWaterMarkIsTheUnusedPartOfTheDeclaredStack) {
  ASSERT_TRUE(RunInTask([] {
    const UBaseType_t before = uxTaskGetStackHighWaterMark(nullptr);
    // A task that has barely started has used little of its stack.
    EXPECT_LE(before, kStackWords);
    // A task that has just started still has more than half of its declared stack unused.
    EXPECT_GT(before, kStackWords / 2);
    EXPECT_NE(UseStack(2048), 1U);
    const UBaseType_t after = uxTaskGetStackHighWaterMark(nullptr);
    // Most of the 2 KiB is new depth (the task may have been a little deeper before).
    EXPECT_LE(after + 1536 / sizeof(StackType_t), before);
    const size_t used = sim_kernel_task_stack_used_bytes(xTaskGetCurrentTaskHandle());
    // The mark is the declared words minus the used bytes rounded up to words; e.g. 2050 bytes
    // used gives (2053) / 4 = 513 words, so 1024 - 513 = 511.
    EXPECT_EQ(after, kStackWords - (used + 3) / 4);
  }));
}

TEST(KernelStack, DepthBeyondTheDeclaredStackLeavesNoHeadroomAndIsStillMeasured) {
  ASSERT_TRUE(RunInTask([] {
    // Three times the declared stack still fits, since the host stack is 16 times the request.
    EXPECT_NE(UseStack(3 * kStackWords * sizeof(StackType_t)), 1U);
    // The mark does not go below zero once the depth passes the declared size, while the used
    // bytes keep counting past it.
    EXPECT_EQ(uxTaskGetStackHighWaterMark(nullptr), 0U);
    EXPECT_GT(sim_kernel_task_stack_used_bytes(xTaskGetCurrentTaskHandle()),
              3 * kStackWords * sizeof(StackType_t));
  }));
  EXPECT_EQ(sim_kernel_task_stack_used_bytes(nullptr), 0U);
}

// --- System state and run time.

TEST(KernelSystemState, SnapshotListsEveryTaskWithItsFigures) {
  std::atomic<bool> stop{false};
  // Set from the snapshot, so that the check below shows the stack base was filled in.
  static StackType_t* stack_seen = nullptr;
  TaskHandle_t busy = Spawn("busy", 6, [&] {
    while (!stop) {
      xTaskGetTickCount();
    }
  });
  // 64 entries are enough for every task that exists in this program.
  TaskStatus_t status[64];
  // Let it burn over 1 ms of CPU, however long a busy machine takes to give it that.
  ASSERT_TRUE(wait_until([&] {
    const UBaseType_t n = uxTaskGetSystemState(status, 64, nullptr);
    for (UBaseType_t i = 0; i < n; ++i) {
      if (status[i].xHandle == busy) {
        // Polls until the busy task has built up over 1 ms of run time, on the same 180 × 1000
        // threshold as checked below.
        return status[i].ulRunTimeCounter > 180U * 1000U;
      }
    }
    return false;
  }));
  uint32_t total = 0;
  // total receives the total run time, which bounds each task's counter.
  const UBaseType_t count = uxTaskGetSystemState(status, 64, &total);
  // The snapshot lists every task that exists.
  EXPECT_EQ(count, uxTaskGetNumberOfTasks());
  // An array one entry too short gives no list at all, not a partial one.
  EXPECT_EQ(uxTaskGetSystemState(status, count - 1, nullptr), 0U);
  bool found_idle = false;
  bool found_busy = false;
  for (UBaseType_t i = 0; i < count; ++i) {
    if (strcmp(status[i].pcTaskName, "IDLE") == 0) {
      found_idle = true;
      EXPECT_EQ(status[i].xHandle, xTaskGetIdleTaskHandle());
    }
    if (status[i].xHandle == busy) {
      found_busy = true;
      EXPECT_STREQ(status[i].pcTaskName, "busy");
      EXPECT_EQ(status[i].uxCurrentPriority, 6U);
      EXPECT_EQ(status[i].uxBasePriority, 6U);
      EXPECT_GT(status[i].ulRunTimeCounter, 180U * 1000U);  // over 1 ms of CPU
      EXPECT_LE(status[i].ulRunTimeCounter, total);
      // The end of the stack is the last word of the declared stack: base + kStackWords - 1.
      EXPECT_EQ(status[i].pxEndOfStack, status[i].pxStackBase + kStackWords - 1);
      EXPECT_GT(status[i].usStackHighWaterMark, kStackWords / 2);
      EXPECT_LE(status[i].usStackHighWaterMark, kStackWords);
      stack_seen = status[i].pxStackBase;
    }
  }
  EXPECT_TRUE(found_idle);
  EXPECT_TRUE(found_busy);
  EXPECT_NE(stack_seen, nullptr);
  // stop ends the body, and the task then deletes itself; waiting for that keeps the captured stop
  // alive for as long as the task reads it.
  stop = true;
  EXPECT_TRUE(WaitForState(busy, eDeleted));
}

// --- Tick and time-outs.

TEST(KernelTick, TickCountsMillisecondsFromClockMonotonic) {
  const TickType_t before = xTaskGetTickCount();
  const auto start = std::chrono::steady_clock::now();
  // The wait polls the tick until it has moved 50 ticks on.
  ASSERT_TRUE(wait_until([&] { return xTaskGetTickCount() - before >= 50; }));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // 49 ms, not 50, because the starting tick may already have been partly gone.
  EXPECT_GE(elapsed, milliseconds(49));
  // The interrupt-side read returns the same count, even from a thread that is not a task.
  EXPECT_EQ(xTaskGetTickCountFromISR() - before >= 50, true);
}

class KernelTimeOut : public testing::Test {
 protected:
  // The tick offset is reset after every test, so the next test sees the tick unshifted.
  void TearDown() override { sim_kernel_set_tick_offset(0); }
  // Puts the tick `ticks_before_wrap` below the 32-bit wrap.
  static void TickJustBelowWrap(uint32_t ticks_before_wrap) {
    // Clearing the offset first makes the next read return the unshifted tick.
    sim_kernel_set_tick_offset(0);
    // Unsigned arithmetic: unshifted + offset = 2^32 - n, so with n = 200 the tick reads
    // 0xFFFFFF38.
    sim_kernel_set_tick_offset(0U - xTaskGetTickCount() - ticks_before_wrap);
  }
};

TEST_F(KernelTimeOut, CheckForTimeOutCountsAcrossTheTickWrap) {
  // A wide margin below the wrap: a loaded host may take a while between the two steps.
  TickJustBelowWrap(200);
  TimeOut_t timeout;
  vTaskSetTimeOutState(&timeout);
  // 200 below the wrap against a bound of 256 below leaves 56 ticks of slack between setting the
  // offset and recording the state.
  ASSERT_GE(timeout.xTimeOnEntering, 0xFFFFFF00U);
  const BaseType_t overflows_before = timeout.xOverflowCount;
  TickType_t remaining = 300;
  const TickType_t start = timeout.xTimeOnEntering;
  // A 300-tick wait that starts about 200 ticks below the wrap can only expire after the tick has
  // wrapped.
  ASSERT_TRUE(wait_until([&] { return xTaskCheckForTimeOut(&timeout, &remaining) == pdTRUE; }));
  // The unsigned difference spans the wrap; e.g. 0xFFFFFF38 to 0x00000064 is 300.
  EXPECT_GE(static_cast<TickType_t>(xTaskGetTickCount() - start), 300U);
  // On expiry the remaining wait is set to 0.
  EXPECT_EQ(remaining, 0U);
  // The recorded overflow count advanced once, across the wrap.
  EXPECT_EQ(timeout.xOverflowCount, overflows_before + 1);
}

TEST_F(KernelTimeOut, RecordedStatesDecideTheOutcome) {
  // 1000 ticks below the wrap keeps now - entered_ago in the same overflow period for every case
  // with a delta of 0.
  TickJustBelowWrap(1000);
  const TickType_t now = xTaskGetTickCount();
  TimeOut_t current;
  vTaskSetTimeOutState(&current);
  struct Case {
    const char* name;
    BaseType_t overflow_delta;
    TickType_t entered_ago;
    TickType_t wait;
    BaseType_t expired;
  };
  const Case cases[] = {
      {"well within", 0, 10, 500, pdFALSE},
      {"exactly elapsed", 0, 500, 500, pdTRUE},
      {"a hundred left", 0, 400, 500, pdFALSE},
      {"just elapsed", 0, 501, 500, pdTRUE},
      {"forever", 0, 100000, portMAX_DELAY, pdFALSE},
      // Entered in the previous overflow period at a higher tick: less than a wrap ago.
      {"wrapped, entry ahead", -1, 0, 500, pdTRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the real state and forges only the entry tick and the overflow count.
    TimeOut_t timeout = current;
    timeout.xTimeOnEntering = now - c.entered_ago;
    // A delta of -1 records the entry in the overflow period before the current one.
    timeout.xOverflowCount = current.xOverflowCount + c.overflow_delta;
    TickType_t wait = c.wait;
    EXPECT_EQ(xTaskCheckForTimeOut(&timeout, &wait), c.expired);
    // The wait may be cut by more than entered_ago if the tick moved during the test; e.g. in "a
    // hundred left" at most 100 ticks remain.
    if (c.expired == pdFALSE && c.wait != portMAX_DELAY) {
      EXPECT_LE(wait, c.wait - c.entered_ago);
      EXPECT_GT(wait, 0U);
    }
  }
}

TEST_F(KernelTimeOut, BlockingTimeOutSpansTheWrap) {
  // Five ticks below the wrap, so the 20-tick time-out must expire after the wrap.
  TickJustBelowWrap(5);
  ASSERT_TRUE(RunInTask([] {
    static StaticQueue_t storage;
    // A binary semaphore is created empty, so the take cannot succeed and must time out.
    QueueHandle_t queue = xSemaphoreCreateBinaryStatic(&storage);
    const TickType_t before = xTaskGetTickCount();
    EXPECT_EQ(xSemaphoreTake(queue, 20), pdFALSE);
    EXPECT_GE(static_cast<TickType_t>(xTaskGetTickCount() - before), 20U);
    EXPECT_LT(xTaskGetTickCount(), 0x80000000U);  // wrapped
    vSemaphoreDelete(queue);
  }));
}

// --- Notifications.

TEST(KernelNotify, EachActionUpdatesTheSlot) {
  struct Case {
    const char* name;
    bool pending_before;
    uint32_t value_before;
    eNotifyAction action;
    uint32_t argument;
    BaseType_t result;
    uint32_t value_after;
  };
  const Case cases[] = {
      {"no action", false, 7, eNoAction, 99, pdPASS, 7},
      {"set bits", false, 0x11, eSetBits, 0x0F, pdPASS, 0x1F},
      {"increment", false, 41, eIncrement, 0, pdPASS, 42},
      {"overwrite pending", true, 5, eSetValueWithOverwrite, 9, pdPASS, 9},
      {"no overwrite, idle", false, 5, eSetValueWithoutOverwrite, 9, pdPASS, 9},
      {"no overwrite, pending", true, 5, eSetValueWithoutOverwrite, 9, pdFAIL, 5},
  };
  ASSERT_TRUE(RunInTask([&] {
    TaskHandle_t self = xTaskGetCurrentTaskHandle();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The slot is reset to a known state: not pending, with all value bits cleared.
      xTaskNotifyStateClearIndexed(self, 1);
      ulTaskNotifyValueClearIndexed(self, 1, 0xFFFFFFFF);
      // Overwriting sets value_before and marks the slot pending; the next line withdraws the
      // pending state when the case needs an idle slot.
      xTaskNotifyIndexed(self, 1, c.value_before, eSetValueWithOverwrite);
      if (!c.pending_before) {
        xTaskNotifyStateClearIndexed(self, 1);
      }
      uint32_t previous = 0;
      // The value reported is the one from before the action, even when the action is refused.
      EXPECT_EQ(xTaskNotifyAndQueryIndexed(self, 1, c.argument, c.action, &previous), c.result);
      EXPECT_EQ(previous, c.value_before);
      uint32_t value = 0;
      // In every case the slot ends up pending, even with eNoAction or a refused write, so a
      // zero-tick wait returns at once with the value; e.g. set bits: 0x11 | 0x0F = 0x1F.
      EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0, 0, &value, 0), pdTRUE);
      EXPECT_EQ(value, c.value_after);
      EXPECT_EQ(xTaskNotifyStateClearIndexed(self, 0), pdFAIL);  // other slots untouched
    }
  }));
}

TEST(KernelNotify, WaitClearsOnEntryAndExitAndTimesOut) {
  ASSERT_TRUE(RunInTask([] {
    TaskHandle_t self = xTaskGetCurrentTaskHandle();
    xTaskNotifyIndexed(self, 2, 0xF0, eSetValueWithOverwrite);
    // The slot now holds 0xF0 but is not pending.
    xTaskNotifyStateClearIndexed(self, 2);
    uint32_t value = 0;
    const TickType_t before = xTaskGetTickCount();
    // Nothing is pending, so the entry mask 0x30 is applied, 0xF0 becomes 0xC0, and the wait times
    // out after 5 ticks while still reporting that value.
    EXPECT_EQ(xTaskNotifyWaitIndexed(2, 0x30, 0, &value, 5), pdFALSE);  // nothing pending
    EXPECT_GE(xTaskGetTickCount() - before, 5U);
    EXPECT_EQ(value, 0xC0U);  // cleared on entry
    // 0xC0 | 0x0F = 0xCF, now pending.
    xTaskNotifyIndexed(self, 2, 0x0F, eSetBits);
    EXPECT_EQ(xTaskNotifyWaitIndexed(2, 0xFF, 0x03, &value, 0), pdTRUE);  // pending: no entry clear
    // The value is reported before the exit mask is applied.
    EXPECT_EQ(value, 0xCFU);
    // The exit mask 0x03 left 0xCC; a clear with mask 0 changes nothing and returns the current
    // value.
    EXPECT_EQ(ulTaskNotifyValueClearIndexed(self, 2, 0), 0xCCU);  // cleared on exit
  }));
}

TEST(KernelNotify, TakeCountsOrClearsAndWakesOnGiveFromAnInterrupt) {
  ASSERT_TRUE(RunInTask([] {
    TaskHandle_t self = xTaskGetCurrentTaskHandle();
    xTaskNotifyGive(self);
    xTaskNotifyGive(self);
    xTaskNotifyGive(self);
    // Without clearing, the take returns 3 and leaves 2.
    EXPECT_EQ(ulTaskNotifyTake(pdFALSE, 0), 3U);
    // Clearing returns 2 and leaves 0, so the next take returns 0.
    EXPECT_EQ(ulTaskNotifyTake(pdTRUE, 0), 2U);
    EXPECT_EQ(ulTaskNotifyTake(pdTRUE, 0), 0U);
    // A host thread that is not a task plays the interrupt, once the task has blocked in the take
    // below.
    std::thread isr([self] {
      EXPECT_TRUE(WaitForState(self, eBlocked));
      sim_core_run_as_handler(
          16 + 5,
          [](void* task) {
            BaseType_t woken = pdFALSE;
            vTaskNotifyGiveIndexedFromISR(static_cast<TaskHandle_t>(task), 0, &woken);
            // The give woke the blocked task, so the flag reports it.
            EXPECT_EQ(woken, pdTRUE);
          },
          self);
    });
    // 5000 ms is only an upper bound; the take returns as soon as the handler gives.
    EXPECT_EQ(ulTaskNotifyTake(pdTRUE, pdMS_TO_TICKS(5000)), 1U);
    isr.join();
  }));
}

// --- Single-core guarantees.

TEST(KernelExclusion, SuspendedSchedulerHoldsOffOtherTasksButNotHandlers) {
  static StaticQueue_t storage;
  static uint32_t items[4];
  QueueHandle_t queue =
      xQueueCreateStatic(4, sizeof(uint32_t), reinterpret_cast<uint8_t*>(items), &storage);
  Event suspended;
  Event go;
  Event release;
  std::atomic<bool> other_sent{false};
  // Every kernel call of this thread would wait too: set everything up before suspending.
  Spawn("other", 5, [&] {
    EXPECT_TRUE(go.Wait());
    const uint32_t item = 2;
    // With the scheduler held by the suspender, this send waits until xTaskResumeAll.
    xQueueSend(queue, &item, 0);
    other_sent = true;
  });
  Spawn("suspender", 5, [&] {
    vTaskSuspendAll();
    EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_SUSPENDED);
    suspended.Set();
    // A host event is used because a task may not block in the kernel while the scheduler is
    // suspended.
    EXPECT_TRUE(release.Wait());
    // The other task's send is still held off here, after the handler has already run.
    EXPECT_FALSE(other_sent.load());
    xTaskResumeAll();
  });
  ASSERT_TRUE(suspended.Wait());
  go.Set();
  // The handler is not held off: its item goes in first, while the scheduler is still suspended.
  sim_core_run_as_handler(
      16 + 2,
      [](void* q) {
        const uint32_t item = 1;
        EXPECT_EQ(xQueueSendFromISR(static_cast<QueueHandle_t>(q), &item, nullptr), pdPASS);
        EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_SUSPENDED);
        EXPECT_EQ(uxQueueMessagesWaitingFromISR(static_cast<QueueHandle_t>(q)), 1U);
      },
      queue);
  std::this_thread::sleep_for(milliseconds(20));  // window for a wrongly admitted kernel call
  release.Set();
  EXPECT_TRUE(wait_until([&] { return other_sent.load(); }));
  // Both items arrive, in order: the handler's 1, then the other task's 2.
  EXPECT_EQ(uxQueueMessagesWaiting(queue), 2U);
  uint32_t item = 0;
  xQueueReceive(queue, &item, 0);
  EXPECT_EQ(item, 1U);
  xQueueReceive(queue, &item, 0);
  EXPECT_EQ(item, 2U);
  vQueueDelete(queue);
}

TEST(KernelExclusion, CriticalSectionsOfTasksAndHandlersNeverOverlap) {
  // Critical sections exclude handlers and other threads; scheduler-suspended sections exclude
  // other threads only.
  std::atomic<int> masked{0};
  std::atomic<int> threads{0};
  std::atomic<bool> overlap{false};
  // fetch_add returns the earlier count, so anything other than 0 means another section was
  // already inside.
  auto enter = [&](std::atomic<int>& counter) {
    if (counter.fetch_add(1) != 0) {
      overlap = true;
    }
  };
  // A critical section counts on both counters, since it must exclude handlers and other tasks
  // alike.
  auto critical = [&] {
    enter(masked);
    enter(threads);
    std::this_thread::yield();
    threads--;
    masked--;
  };
  // A section with the scheduler suspended counts only on threads, so a handler may run during it
  // without counting as overlap.
  auto suspended = [&] {
    enter(threads);
    std::this_thread::yield();
    threads--;
  };
  std::atomic<int> finished{0};
  for (int t = 0; t < 3; ++t) {
    Spawn("critical", 5, [&] {
      for (int i = 0; i < 500; ++i) {
        // Entered twice, so nesting is tested; the two exits restore the state only after the
        // outer one.
        taskENTER_CRITICAL();
        taskENTER_CRITICAL();
        critical();
        taskEXIT_CRITICAL();
        taskEXIT_CRITICAL();
        vTaskSuspendAll();
        suspended();
        xTaskResumeAll();
      }
      finished++;
    });
  }
  // The handler is a capture-less function pointer, so it gets the counters through this struct
  // and void*.
  struct Arg {
    std::atomic<int>* masked;
    std::atomic<bool>* overlap;
  } arg{&masked, &overlap};
  // The test thread fires handlers until all three tasks finish, so the handlers race with every
  // kind of section.
  while (finished.load() < 3) {
    sim_core_run_as_handler(
        16 + 4,
        [](void* p) {
          auto* a = static_cast<Arg*>(p);
          // The saved mask is handed back on exit, so the handler restores what was set before it.
          const UBaseType_t saved = taskENTER_CRITICAL_FROM_ISR();
          if (a->masked->fetch_add(1) != 0) {
            *a->overlap = true;
          }
          std::this_thread::yield();
          (*a->masked)--;
          taskEXIT_CRITICAL_FROM_ISR(saved);
        },
        &arg);
  }
  EXPECT_FALSE(overlap.load());
}

TEST(KernelExclusion, HandlerMayRunWhileATaskHasTheSchedulerSuspended) {
  // The handler runs on the interrupt context even though the task holds the scheduler. The
  // events outlive the test: the holder may still be leaving its last wait when the test ends.
  static Event suspended;
  static Event release;
  // The holder keeps the scheduler suspended until release is set, and waits on a host event, not
  // in the kernel.
  Spawn("holder", 5, [] {
    vTaskSuspendAll();
    suspended.Set();
    EXPECT_TRUE(release.Wait());
    xTaskResumeAll();
  });
  ASSERT_TRUE(suspended.Wait());
  std::atomic<uint32_t> ipsr{0};
  sim_core_run_as_handler(
      16 + 8, [](void* out) { *static_cast<std::atomic<uint32_t>*>(out) = __get_IPSR(); }, &ipsr);
  // IPSR reports the handler's exception number: 16 + 8 = 24.
  EXPECT_EQ(ipsr.load(), 24U);
  release.Set();
}

// --- Misuse.

TEST(KernelDeathTest, MisuseFailsTheConfigurationAssertion) {
  // Static because the misuse entries are capture-less function pointers.
  static StaticQueue_t storage;
  static StaticEventGroup_t group_storage;
  static QueueHandle_t queue = xSemaphoreCreateBinaryStatic(&storage);
  struct Case {
    const char* name;
    void (*misuse)();
  };
  const Case cases[] = {
      {"blocking outside a task", [] { xSemaphoreTake(queue, 10); }},
      {"null handle", [] { uxQueueMessagesWaiting(nullptr); }},
      {"blocking in a handler",
       [] {
         sim_core_run_as_handler(
             16 + 3, [](void*) { xSemaphoreTake(queue, 10); }, nullptr);
       }},
      {"blocking with the scheduler suspended",
       [] {
         // The task suspends the scheduler and then tries to block, which the kernel must reject.
         RunInTask([] {
           vTaskSuspendAll();
           vTaskDelay(1);
         });
       }},
      {"notification index out of range",
       [] { RunInTask([] { ulTaskNotifyTakeIndexed(3, pdTRUE, 0); }); }},
      {"exit without entering a critical section", [] { taskEXIT_CRITICAL(); }},
      {"event bits reserved for the kernel",
       [] { xEventGroupSetBits(xEventGroupCreateStatic(&group_storage), 0x01000000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each misuse must end the process with the text written by the assertion hook in main.
    EXPECT_DEATH(c.misuse(), "kernel assertion failed");
  }
}

}  // namespace
}  // namespace kernel_test

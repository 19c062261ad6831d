// Status rules of the kernel-object wrappers, their interrupt variants and time-outs.
#include <gtest/gtest.h>

#include <atomic>

#include "qoro/core/event_flag.h"
#include "qoro/core/kernel.h"
#include "qoro/core/message_queue.h"
#include "qoro/core/mutex.h"
#include "qoro/core/semaphore.h"
#include "qoro/core/stream_buffer.h"
#include "qoro/core/thread.h"
#include "tests/harness/qoro_test.h"

namespace {

TEST(Kernel, DelaysAndLocks) {
  qoro_test_run([] {
    EXPECT_EQ(qoro_kernel_get_tick_frequency(), 1000U);
    EXPECT_TRUE(qoro_kernel_is_running());
    EXPECT_FALSE(qoro_kernel_is_irq_or_masked());
    // qoro_delay_ms(1) waits two ticks so that a full millisecond passes.
    uint32_t start = qoro_get_tick();
    qoro_delay_ms(1);
    // qoro_delay_ms(1) becomes qoro_delay_tick(2), so at least two ticks pass.
    EXPECT_GE(qoro_get_tick() - start, 2U);
    // qoro_delay_ms(0) reaches qoro_delay_tick(0), which calls taskYIELD and does not block.
    qoro_delay_ms(0);  // only yields

    EXPECT_EQ(qoro_kernel_lock(), 0);
    EXPECT_FALSE(qoro_kernel_is_running());
    // Because no level is added, the single restore_lock(0) below is enough to run the scheduler
    // again.
    EXPECT_EQ(qoro_kernel_lock(), 1);  // already suspended: no second level
    EXPECT_EQ(qoro_kernel_restore_lock(0), 0);
    EXPECT_TRUE(qoro_kernel_is_running());
    // A state of 1 suspends the scheduler again and reports 1.
    EXPECT_EQ(qoro_kernel_restore_lock(1), 1);
    EXPECT_FALSE(qoro_kernel_is_running());
    EXPECT_EQ(qoro_kernel_restore_lock(0), 0);
    // Any value other than 0 or 1 changes nothing and yields -1.
    EXPECT_EQ(qoro_kernel_restore_lock(7), -1);
  });
  // Run as an interrupt, IPSR is set, so the check holds whatever PRIMASK is.
  qoro_test_run_as_isr([] { EXPECT_TRUE(qoro_kernel_is_irq_or_masked()); });
}

TEST(MessageQueue, FullAndEmptyFollowTheTimeoutRule) {
  qoro_test_run([] {
    QoroMessageQueue* queue = qoro_message_queue_alloc(2, sizeof(uint32_t));
    uint32_t value = 1;
    EXPECT_EQ(qoro_message_queue_put(queue, &value, 0), QoroStatusOk);
    value = 2;
    EXPECT_EQ(qoro_message_queue_put(queue, &value, 0), QoroStatusOk);
    EXPECT_EQ(qoro_message_queue_get_count(queue), 2U);
    EXPECT_EQ(qoro_message_queue_get_space(queue), 0U);
    // A full queue with a zero time-out gives ErrorResource; a nonzero time-out gives
    // ErrorTimeout. This is the timeout_status rule.
    EXPECT_EQ(qoro_message_queue_put(queue, &value, 0), QoroStatusErrorResource);
    uint32_t start = qoro_get_tick();
    // The put blocks for the whole 10 ticks before it fails, which the tick difference below
    // confirms.
    EXPECT_EQ(qoro_message_queue_put(queue, &value, 10), QoroStatusErrorTimeout);
    EXPECT_GE(qoro_get_tick() - start, 10U);
    // A null item is rejected before the queue is touched.
    EXPECT_EQ(qoro_message_queue_put(queue, nullptr, 0), QoroStatusErrorParameter);

    uint32_t out = 0;
    EXPECT_EQ(qoro_message_queue_get(queue, &out, 0), QoroStatusOk);
    EXPECT_EQ(out, 1U);
    EXPECT_EQ(qoro_message_queue_get(queue, &out, 0), QoroStatusOk);
    EXPECT_EQ(out, 2U);
    EXPECT_EQ(qoro_message_queue_get(queue, &out, 0), QoroStatusErrorResource);
    EXPECT_EQ(qoro_message_queue_get(queue, &out, 5), QoroStatusErrorTimeout);

    qoro_test_run_as_isr([&] {
      uint32_t from_isr = 9;
      // From an interrupt, a nonzero time-out is a parameter error and nothing is queued, as the
      // count of 0 shows.
      EXPECT_EQ(qoro_message_queue_put(queue, &from_isr, 1), QoroStatusErrorParameter);
      EXPECT_EQ(qoro_message_queue_get_count(queue), 0U);
      EXPECT_EQ(qoro_message_queue_put(queue, &from_isr, 0), QoroStatusOk);
      // Reset is refused from an interrupt even though put with a zero time-out is allowed there.
      EXPECT_EQ(qoro_message_queue_reset(queue), QoroStatusErrorISR);
    });
    EXPECT_EQ(qoro_message_queue_get(queue, &out, 0), QoroStatusOk);
    EXPECT_EQ(out, 9U);
    EXPECT_EQ(qoro_message_queue_put(queue, &value, 0), QoroStatusOk);
    EXPECT_EQ(qoro_message_queue_reset(queue), QoroStatusOk);
    EXPECT_EQ(qoro_message_queue_get_count(queue), 0U);
    qoro_message_queue_free(queue);
  });
}

TEST(Semaphore, InitialStateAndLimits) {
  qoro_test_run([] {
    QoroSemaphore* available = qoro_semaphore_alloc(1, 1);
    QoroSemaphore* taken = qoro_semaphore_alloc(1, 0);
    EXPECT_EQ(qoro_semaphore_get_count(available), 1U);
    EXPECT_EQ(qoro_semaphore_get_count(taken), 0U);
    // Releasing a semaphore already at its maximum of 1 fails instead of raising the count.
    EXPECT_EQ(qoro_semaphore_release(available), QoroStatusErrorResource);
    EXPECT_EQ(qoro_semaphore_acquire(taken, 0), QoroStatusErrorResource);
    EXPECT_EQ(qoro_semaphore_acquire(taken, 3), QoroStatusErrorTimeout);
    qoro_test_run_as_isr([&] {
      // In interrupt context, acquire with a nonzero time-out is a parameter error, as with
      // queues.
      EXPECT_EQ(qoro_semaphore_acquire(available, 5), QoroStatusErrorParameter);
      EXPECT_EQ(qoro_semaphore_release(taken), QoroStatusOk);
      // After the release from the interrupt, `taken` holds 1 of 1, so no space is left.
      EXPECT_EQ(qoro_semaphore_get_space(taken), 0U);
    });
    EXPECT_EQ(qoro_semaphore_acquire(taken, 0), QoroStatusOk);

    // The first argument is the maximum count (3) and the second the initial count (2), so one
    // release fits.
    QoroSemaphore* counting = qoro_semaphore_alloc(3, 2);
    EXPECT_EQ(qoro_semaphore_get_count(counting), 2U);
    EXPECT_EQ(qoro_semaphore_get_space(counting), 1U);
    EXPECT_EQ(qoro_semaphore_release(counting), QoroStatusOk);
    // The third release would exceed the maximum of 3.
    EXPECT_EQ(qoro_semaphore_release(counting), QoroStatusErrorResource);
    qoro_semaphore_free(available);
    qoro_semaphore_free(taken);
    qoro_semaphore_free(counting);
  });
}

// A request's waiter frees its `done` semaphore as soon as it has it: the release must not touch
// the semaphore after the waiter could take it. The waiter is already polling when it is given,
// so that it takes it at once; the sanitizer build reports a use after free if the release still
// touches it then (the firmware heap's freed blocks are poisoned).
struct Handover {
  // The semaphore or mutex handed from the test thread to the helper thread.
  void* object;
  // Set by the helper just before it starts polling, so the test thread releases only while the
  // helper spins.
  std::atomic<bool> polling;
};

TEST(Semaphore, TheWaiterMayFreeItAsSoonAsItIsReleased) {
  qoro_test_run([] {
    // Many rounds vary the timing of the release against the helper's take.
    for (int round = 0; round < 200; round++) {
      // Maximum 1, initial 0, so the helper spins until the test thread releases.
      Handover handover{qoro_semaphore_alloc(1, 0), {false}};
      QoroThread* waiter = qoro_thread_alloc_ex(
          "Waiter",
          2048,
          [](void* context) -> int32_t {
            auto* handover = static_cast<Handover*>(context);
            auto* semaphore = static_cast<QoroSemaphore*>(handover->object);
            handover->polling = true;
            // A zero time-out poll takes the semaphore the moment the release makes it available,
            // which places the free as close to the release as possible.
            while (qoro_semaphore_acquire(semaphore, 0) != QoroStatusOk) {
            }
            qoro_semaphore_free(semaphore);
            return 0;
          },
          &handover);
      qoro_thread_start(waiter);
      // Spins until the helper is polling, so that the release below races with the take-and-free.
      while (!handover.polling) {
      }
      EXPECT_EQ(qoro_semaphore_release(static_cast<QoroSemaphore*>(handover.object)), QoroStatusOk);
      // Join waits for the helper to finish, so the Handover on this stack outlives its use.
      EXPECT_TRUE(qoro_thread_join(waiter));
      qoro_thread_free(waiter);
    }
  });
}

// The same for a mutex that its next owner frees.
TEST(Mutex, TheNextOwnerMayFreeItAsSoonAsItIsReleased) {
  qoro_test_run([] {
    for (int round = 0; round < 200; round++) {
      Handover handover{qoro_mutex_alloc(QoroMutexTypeNormal), {false}};
      auto* mutex = static_cast<QoroMutex*>(handover.object);
      // The test thread owns the mutex first, so the helper's polls fail until the release below.
      ASSERT_EQ(qoro_mutex_acquire(mutex, 0), QoroStatusOk);
      QoroThread* next = qoro_thread_alloc_ex(
          "Next",
          2048,
          [](void* context) -> int32_t {
            auto* handover = static_cast<Handover*>(context);
            auto* taken = static_cast<QoroMutex*>(handover->object);
            handover->polling = true;
            while (qoro_mutex_acquire(taken, 0) != QoroStatusOk) {
            }
            // The helper becomes owner, then releases before freeing.
            qoro_mutex_release(taken);
            qoro_mutex_free(taken);
            return 0;
          },
          &handover);
      qoro_thread_start(next);
      while (!handover.polling) {
      }
      EXPECT_EQ(qoro_mutex_release(mutex), QoroStatusOk);
      EXPECT_TRUE(qoro_thread_join(next));
      qoro_thread_free(next);
    }
  });
}

TEST(Mutex, OwnershipAndRecursion) {
  qoro_test_run([] {
    QoroMutex* normal = qoro_mutex_alloc(QoroMutexTypeNormal);
    // Releasing a mutex that no one owns is a resource error and leaves no owner.
    EXPECT_EQ(qoro_mutex_release(normal), QoroStatusErrorResource);
    EXPECT_EQ(qoro_mutex_get_owner(normal), nullptr);
    EXPECT_EQ(qoro_mutex_acquire(normal, 0), QoroStatusOk);
    EXPECT_EQ(qoro_mutex_get_owner(normal), qoro_thread_get_current_id());
    // A normal mutex is not recursive: a second acquire by its own owner fails with ErrorResource.
    EXPECT_EQ(qoro_mutex_acquire(normal, 0), QoroStatusErrorResource);
    qoro_test_run_as_isr([&] {
      // Mutex operations from an interrupt give ErrorISR and leave ownership unchanged, so the
      // release below still succeeds.
      EXPECT_EQ(qoro_mutex_acquire(normal, 0), QoroStatusErrorISR);
      EXPECT_EQ(qoro_mutex_release(normal), QoroStatusErrorISR);
    });
    EXPECT_EQ(qoro_mutex_release(normal), QoroStatusOk);

    QoroMutex* recursive = qoro_mutex_alloc(QoroMutexTypeRecursive);
    EXPECT_EQ(qoro_mutex_acquire(recursive, 0), QoroStatusOk);
    // A recursive mutex counts acquires, so it stays owned until the second release.
    EXPECT_EQ(qoro_mutex_acquire(recursive, 0), QoroStatusOk);
    EXPECT_EQ(qoro_mutex_release(recursive), QoroStatusOk);
    EXPECT_EQ(qoro_mutex_get_owner(recursive), qoro_thread_get_current_id());
    EXPECT_EQ(qoro_mutex_release(recursive), QoroStatusOk);
    EXPECT_EQ(qoro_mutex_get_owner(recursive), nullptr);
    qoro_mutex_free(normal);
    qoro_mutex_free(recursive);
  });
}

TEST(EventFlag, SetClearWaitAndDeferredInterruptSet) {
  qoro_test_run([] {
    QoroEventFlag* flag = qoro_event_flag_alloc();
    // Set returns the flags after setting. Bit 23 (0x800000) is accepted, while bit 24 crashes in
    // the death test.
    EXPECT_EQ(qoro_event_flag_set(flag, 0x800000), 0x800000U);
    EXPECT_EQ(qoro_event_flag_set(flag, 0x1), 0x800001U);
    // Only bit 0 of 0x3 is set, so WaitAll fails; with a zero time-out the failure is
    // ErrorResource.
    EXPECT_EQ(qoro_event_flag_wait(flag, 0x3, QoroFlagWaitAll, 0), QoroFlagErrorResource);
    EXPECT_EQ(qoro_event_flag_wait(flag, 0x3, QoroFlagWaitAll, 5), QoroFlagErrorTimeout);
    // NoClear returns the flags seen and leaves them set.
    EXPECT_EQ(qoro_event_flag_wait(flag, 0x3, QoroFlagWaitAny | QoroFlagNoClear, 0), 0x800001U);
    // Without NoClear, the waited bit 0x1 is cleared after the flags are returned, so the clear
    // below reports only 0x800000.
    EXPECT_EQ(qoro_event_flag_wait(flag, 0x1, QoroFlagWaitAny, 0), 0x800001U);
    EXPECT_EQ(qoro_event_flag_clear(flag, 0x800000), 0x800000U);
    // Clear returns the flags before clearing, which are now 0.
    EXPECT_EQ(qoro_event_flag_clear(flag, 0x800000), 0U);

    // From an interrupt the set is deferred to the timer task: a waiter sees it soon after.
    qoro_test_run_as_isr([&] { EXPECT_EQ(qoro_event_flag_set(flag, 0x4), 0x4U); });
    // The long time-out leaves room for the deferred set to land before the wait gives up.
    EXPECT_EQ(qoro_event_flag_wait(flag, 0x4, QoroFlagWaitAny, 1000), 0x4U);
    qoro_event_flag_free(flag);
  });
}

TEST(StreamBuffer, CapacityAndTrigger) {
  qoro_test_run([] {
    QoroStreamBuffer* buffer = qoro_stream_buffer_alloc(8, 1);
    const char data[10] = "abcdefghi";
    // Only 8 of the 10 bytes fit, and send reports the count it accepted.
    EXPECT_EQ(qoro_stream_buffer_send(buffer, data, 10, 0), 8U);
    EXPECT_EQ(qoro_stream_buffer_spaces_available(buffer), 0U);
    // A full buffer with a zero time-out accepts nothing and returns 0.
    EXPECT_EQ(qoro_stream_buffer_send(buffer, data, 1, 0), 0U);
    char out[10] = {};
    EXPECT_EQ(qoro_stream_buffer_receive(buffer, out, 3, 0), 3U);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(qoro_stream_buffer_bytes_available(buffer), 5U);
    EXPECT_EQ(qoro_stream_buffer_receive(buffer, out, 10, 0), 5U);
    // An empty buffer returns 0 after the 5-tick time-out.
    EXPECT_EQ(qoro_stream_buffer_receive(buffer, out, 10, 5), 0U);
    // Unlike a queue put, a stream send from an interrupt with a nonzero time-out is not rejected:
    // both bytes are stored.
    qoro_test_run_as_isr([&] { EXPECT_EQ(qoro_stream_buffer_send(buffer, "xy", 2, 100), 2U); });
    EXPECT_EQ(qoro_stream_buffer_receive(buffer, out, 10, 0), 2U);
    qoro_stream_buffer_free(buffer);
  });
}

using KernelObjectsDeathTest = testing::Test;

TEST(KernelObjectsDeathTest, MisuseCrashes) {
  // An initial count of 3 above the maximum of 2 trips the check.
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_semaphore_alloc(2, 3); }), "qoro_check failed");
  // A maximum count of 0 trips the check.
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_semaphore_alloc(0, 0); }), "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_event_flag_set(qoro_event_flag_alloc(), 0x1000000); }),
                    "qoro_check failed");
  // A capacity of 0 trips the check, as does the stream buffer's 0 below.
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_message_queue_alloc(0, 4); }), "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_stream_buffer_alloc(0, 1); }), "qoro_check failed");
  // 2 is outside the two mutex types used in these tests.
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_mutex_alloc(static_cast<QoroMutexType>(2)); }),
                    "qoro_check failed");
  // Allocation from an interrupt trips the check.
  EXPECT_QORO_CRASH(qoro_test_run_as_isr([] { qoro_event_flag_alloc(); }), "qoro_check failed");
  // qoro_delay_tick checks for interrupt context before anything else.
  EXPECT_QORO_CRASH(qoro_test_run_as_isr([] { qoro_delay_tick(1); }), "qoro_check failed");
}

}  // namespace

// Pipes: transfers, breaking, freeing in either order, event-loop callbacks.
#include "containers/pipe.h"

#include <gtest/gtest.h>

#include "qoro/core/kernel.h"
#include "qoro/core/memmgr.h"
#include "qoro/core/thread.h"
#include "tests/harness/qoro_test.h"

namespace {

// Capacity 16, trigger level 1. Each send fits at once, so nothing here waits.
TEST(Pipe, BytesFlowBothWays) {
  qoro_test_run([] {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateOpen);
    EXPECT_EQ(pipe_send(pipe.alices_side, "hello", 5), 5U);
    EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 5U);
    char buffer[8] = {};
    EXPECT_EQ(pipe_receive(pipe.bobs_side, buffer, 5), 5U);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(pipe_send(pipe.bobs_side, "ok", 2), 2U);
    EXPECT_EQ(pipe_receive(pipe.alices_side, buffer, 2), 2U);
    // A zero length returns 0 without entering the loop or waiting.
    EXPECT_EQ(pipe_receive(pipe.alices_side, buffer, 0), 0U);
    // 16, because Bob read all five bytes Alice sent, emptying Alice's sending buffer.
    EXPECT_EQ(pipe_spaces_available(pipe.alices_side), 16U);
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
  });
}

// Carries the side to free into the thread function.
struct Partial {
  PipeSide* side;
};

// Frees Alice from another thread after 30 ms, breaking the pipe while Bob is blocked in
// pipe_receive.
int32_t free_later(void* context) {
  qoro_delay_ms(30);
  pipe_free(static_cast<Partial*>(context)->side);
  return 0;
}

TEST(Pipe, ReceiveEndsShortOnceTheOtherSideIsGone) {
  qoro_test_run([] {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    pipe_send(pipe.alices_side, "abcd", 4);
    Partial partial{pipe.alices_side};
    QoroThread* freer = qoro_thread_alloc_ex("Freer", 2048, free_later, &partial);
    qoro_thread_start(freer);
    char buffer[10];
    // Bob gets the 4 buffered bytes, then waits one state-check period at a time until free_later
    // frees Alice. The next empty pass then ends the call at 4.
    EXPECT_EQ(pipe_receive(pipe.bobs_side, buffer, 10), 4U);
    EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateBroken);
    // Sending into a broken pipe fills what space is left, then ends short.
    char block[20] = {};
    // Bob's sending buffer is empty with 16 bytes of room, so 16 of the 20 go in.
    EXPECT_EQ(pipe_send(pipe.bobs_side, block, sizeof(block)), 16U);
    qoro_thread_join(freer);
    qoro_thread_free(freer);
    pipe_free(pipe.bobs_side);
  });
}

// A shell whose host hung up still works through the input left in its pipe, writing its echo
// each time: once the other side is gone, neither direction waits for it any more.
TEST(Pipe, ABrokenPipeNeverWaits) {
  qoro_test_run([] {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    char block[16] = {};
    // Fills Bob's sending buffer, so every later send from Bob finds no room.
    EXPECT_EQ(pipe_send(pipe.bobs_side, block, sizeof(block)), 16U);  // full
    pipe_free(pipe.alices_side);
    const uint32_t start = qoro_get_tick();
    // Twenty rounds of one send and one receive: each returns 0 at once, because a broken pipe
    // waits with a zero timeout.
    for (int i = 0; i < 20; i++) {
      EXPECT_EQ(pipe_send(pipe.bobs_side, block, 4), 0U);
      EXPECT_EQ(pipe_receive(pipe.bobs_side, block, 4), 0U);
    }
    // Waiting for the state check each time would take 4,000 ticks.
    EXPECT_LT(qoro_get_tick() - start, 1000U);
    pipe_free(pipe.bobs_side);
  });
}

TEST(Pipe, FreeingInEitherOrderReleasesEverything) {
  qoro_test_run([] {
    for (int bob_first = 0; bob_first < 2; bob_first++) {
      // Measured for each order. An equal heap afterwards shows that both orders release the
      // sides, buffers, semaphores and mutex.
      size_t before = memmgr_get_free_heap();
      PipeSideBundle pipe = pipe_alloc(64, 1);
      if (bob_first) {
        pipe_free(pipe.bobs_side);
        // Freeing either side alone turns the survivor to Broken.
        EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);
        pipe_free(pipe.alices_side);
      } else {
        pipe_free(pipe.alices_side);
        EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateBroken);
        pipe_free(pipe.bobs_side);
      }
      EXPECT_EQ(memmgr_get_free_heap(), before);
    }
  });
}

// Callback context: the loop to stop and counters of calls.
struct Watcher {
  QoroEventLoop* loop;
  int data_calls;
  int broken_calls;
};

TEST(Pipe, EventLoopCallbacksForDataAndBreak) {
  qoro_test_run([] {
    Watcher watcher{qoro_event_loop_alloc(), 0, 0};
    PipeSideBundle pipe = pipe_alloc(16, 1);
    pipe_attach_to_event_loop(pipe.alices_side, watcher.loop);
    pipe_set_callback_context(pipe.alices_side, &watcher);
    // Flags 0 means neither Edge nor Once. Each call consumes one byte.
    pipe_set_data_arrived_callback(
        pipe.alices_side,
        [](PipeSide* side, void* context) {
          char c;
          pipe_receive(side, &c, 1);
          static_cast<Watcher*>(context)->data_calls++;
        },
        0);
    // The broken callback is the only one that stops the loop, so run returns once the break is
    // seen.
    pipe_set_broken_callback(
        pipe.alices_side,
        [](PipeSide*, void* context) {
          auto* w = static_cast<Watcher*>(context);
          w->broken_calls++;
          qoro_event_loop_stop(w->loop);
        },
        QoroEventLoopEventFlagEdge);
    pipe_send(pipe.bobs_side, "ab", 2);
    // Freeing Bob takes both instance semaphores, including the one Alice's broken subscription
    // watches.
    pipe_free(pipe.bobs_side);
    qoro_event_loop_run(watcher.loop);
    EXPECT_EQ(watcher.broken_calls, 1);
    // At most 2, since each data call consumes one of the two bytes. The loop may stop on the
    // break before both are handled.
    EXPECT_LE(watcher.data_calls, 2);
    // Detach before freeing; pipe_free checks that the side has no event loop.
    pipe_detach_from_event_loop(pipe.alices_side);
    pipe_free(pipe.alices_side);
    qoro_event_loop_free(watcher.loop);
  });
}

struct SpaceWatcher {
  QoroEventLoop* loop;
  PipeSide* side;
  int calls;
  size_t space_seen;
};

// Makes room after 30 ms by reading 4 bytes from the full buffer Alice writes into.
int32_t read_four_later(void* context) {
  qoro_delay_ms(30);
  char buffer[4];
  pipe_receive(static_cast<PipeSide*>(context), buffer, sizeof(buffer));
  return 0;
}

// A writer with a full pipe is called back once the reader has made room, not before.
TEST(Pipe, SpaceFreedCallbackWaitsForTheReader) {
  qoro_test_run([] {
    SpaceWatcher watcher{qoro_event_loop_alloc(), nullptr, 0, 0};
    PipeSideBundle pipe = pipe_alloc(16, 1);
    watcher.side = pipe.alices_side;
    char block[16] = {};
    // Alice's sending buffer is now full, so no room exists until the reader runs.
    ASSERT_EQ(pipe_send(pipe.alices_side, block, sizeof(block)), 16U);
    pipe_attach_to_event_loop(pipe.alices_side, watcher.loop);
    pipe_set_callback_context(pipe.alices_side, &watcher);
    pipe_set_space_freed_callback(
        pipe.alices_side,
        [](PipeSide* side, void* context) {
          auto* w = static_cast<SpaceWatcher*>(context);
          w->calls++;
          w->space_seen = pipe_spaces_available(side);
          // The callback removes its own subscription from inside itself, so the loop holds no
          // subscription on the buffer and exactly one call is expected.
          pipe_set_space_freed_callback(side, nullptr, 0);
          qoro_event_loop_stop(w->loop);
        },
        0);
    QoroThread* reader = qoro_thread_alloc_ex("Reader", 2048, read_four_later, pipe.bobs_side);
    qoro_thread_start(reader);
    qoro_event_loop_run(watcher.loop);
    EXPECT_EQ(watcher.calls, 1);
    // The reader took 4 of the 16 bytes, leaving 4 spaces.
    EXPECT_EQ(watcher.space_seen, 4U);
    qoro_thread_join(reader);
    qoro_thread_free(reader);
    pipe_detach_from_event_loop(pipe.alices_side);
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
    qoro_event_loop_free(watcher.loop);
  });
}

using PipeDeathTest = testing::Test;

TEST(PipeDeathTest, MisuseCrashes) {
  // Freeing a side that is still attached fails the event_loop check in pipe_free.
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroEventLoop* loop = qoro_event_loop_alloc();
                      PipeSideBundle pipe = pipe_alloc(8, 1);
                      pipe_attach_to_event_loop(pipe.alices_side, loop);
                      pipe_free(pipe.alices_side);
                    }),
                    "qoro_check failed");
  // Setting a callback with no attached loop fails check_event_flags, even for a null callback.
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      PipeSideBundle pipe = pipe_alloc(8, 1);
                      pipe_set_data_arrived_callback(pipe.alices_side, nullptr, 0);
                    }),
                    "qoro_check failed");
  // A direction bit in event is rejected, because the flag check runs before the null callback is
  // looked at.
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroEventLoop* loop = qoro_event_loop_alloc();
                      PipeSideBundle pipe = pipe_alloc(8, 1);
                      pipe_attach_to_event_loop(pipe.alices_side, loop);
                      pipe_set_data_arrived_callback(
                          pipe.alices_side, nullptr, QoroEventLoopEventIn);
                    }),
                    "qoro_check failed");
}

}  // namespace

// Event loop ordering and coalescing, and its timers.
#include "qoro/core/event_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qoro/core/event_loop_timer.h"
#include "qoro/core/kernel.h"
#include "qoro/core/thread.h"
#include "tests/harness/qoro_test.h"

namespace {

// A loop on a test thread, with a log of what its callbacks saw.
struct Fixture {
  // The loop under test; note() stops it from inside a callback, so each test's run returns once
  // the expected number of callbacks has happened.
  QoroEventLoop* loop = nullptr;
  std::vector<std::string> seen;
  int budget = 0;  // callbacks left before the loop stops itself

  // Logs first and counts down second, so the callback that uses up the budget is still recorded;
  // with budget 5 the fifth note both appears in seen and stops the loop. A budget of 0 or below
  // never reaches zero here, so the loop must then be stopped some other way.
  void note(const std::string& what) {
    seen.push_back(what);
    if (--budget == 0) {
      qoro_event_loop_stop(loop);
    }
  }
};

// Context for on_queue; consume decides whether a dispatch drains one message, and so whether a
// level subscription stays ready and repeats.
struct Subscribed {
  Fixture* fixture;
  QoroMessageQueue* queue;
  const char* name;
  bool consume;
};

// Uses s->queue rather than the object argument; the read has timeout 0, so it never blocks the
// loop's thread.
void on_queue(QoroEventLoopObject*, void* context) {
  auto* s = static_cast<Subscribed*>(context);
  if (s->consume) {
    uint32_t value;
    qoro_message_queue_get(s->queue, &value, 0);
  }
  s->fixture->note(s->name);
}

// Timeout 0 makes a full queue fail the assertion instead of blocking; ASSERT_EQ in a void helper
// only returns from this helper, not from the calling test.
void put(QoroMessageQueue* queue, uint32_t value) {
  ASSERT_EQ(qoro_message_queue_put(queue, &value, 0), QoroStatusOk);
}

// The message is queued before the subscription exists, so no notification reaches the loop after
// subscribing; the test expects the loop to find the ready queue anyway and dispatch it once, the
// budget of 1 then stopping it.
TEST(EventLoop, DataPresentBeforeSubscriptionIsDispatched) {
  qoro_test_run([] {
    Fixture f{qoro_event_loop_alloc(), {}, 1};
    QoroMessageQueue* queue = qoro_message_queue_alloc(4, 4);
    put(queue, 1);
    Subscribed s{&f, queue, "q", true};
    qoro_event_loop_subscribe_message_queue(f.loop, queue, QoroEventLoopEventIn, on_queue, &s);
    qoro_event_loop_run(f.loop);
    EXPECT_EQ(f.seen, std::vector<std::string>{"q"});
    qoro_event_loop_unsubscribe(f.loop, queue);
    qoro_message_queue_free(queue);
    qoro_event_loop_free(f.loop);
  });
}

// Trace with A holding 3 messages and B holding 2: iteration 1 serves A, 2 serves B, 3 serves A, 4
// serves B (now empty), 5 serves A, and the budget of 5 stops the loop. A queue that stays ready
// does not get served again before the other ready queue.
TEST(EventLoop, ReadyObjectsTakeTurnsOneItemPerIteration) {
  qoro_test_run([] {
    Fixture f{qoro_event_loop_alloc(), {}, 5};
    QoroMessageQueue* a = qoro_message_queue_alloc(4, 4);
    QoroMessageQueue* b = qoro_message_queue_alloc(4, 4);
    Subscribed sa{&f, a, "A", true};
    Subscribed sb{&f, b, "B", true};
    qoro_event_loop_subscribe_message_queue(f.loop, a, QoroEventLoopEventIn, on_queue, &sa);
    qoro_event_loop_subscribe_message_queue(f.loop, b, QoroEventLoopEventIn, on_queue, &sb);
    put(a, 1);
    put(a, 2);
    put(a, 3);
    put(b, 1);
    put(b, 2);
    qoro_event_loop_run(f.loop);
    EXPECT_EQ(f.seen, (std::vector<std::string>{"A", "B", "A", "B", "A"}));
    qoro_event_loop_unsubscribe(f.loop, a);
    qoro_event_loop_unsubscribe(f.loop, b);
    qoro_message_queue_free(a);
    qoro_message_queue_free(b);
    qoro_event_loop_free(f.loop);
  });
}

// The level subscription never reads, so its queue stays readable and the callback repeats on
// every iteration until the budget of 3 stops the loop.
TEST(EventLoop, LevelCallbackRepeatsUntilDrainedEdgeOncePerBurst) {
  qoro_test_run([] {
    Fixture f{qoro_event_loop_alloc(), {}, 3};
    QoroMessageQueue* level = qoro_message_queue_alloc(4, 4);
    Subscribed s{&f, level, "L", false};  // never reads
    qoro_event_loop_subscribe_message_queue(f.loop, level, QoroEventLoopEventIn, on_queue, &s);
    put(level, 1);
    qoro_event_loop_run(f.loop);
    EXPECT_EQ(f.seen.size(), 3U);
    qoro_event_loop_unsubscribe(f.loop, level);

    // Two puts before the loop wakes: one edge-triggered callback.
    QoroMessageQueue* edge = qoro_message_queue_alloc(4, 4);
    // Two puts land before the loop runs, yet an edge subscription expects a single callback for
    // that burst, even though the two messages stay unread.
    Subscribed e{&f, edge, "E", false};
    qoro_event_loop_subscribe_message_queue(
        f.loop, edge, QoroEventLoopEventIn | QoroEventLoopEventFlagEdge, on_queue, &e);
    put(edge, 1);
    put(edge, 2);
    f.seen.clear();
    // A budget of 100 keeps note() from stopping this run; the chained pending callbacks below
    // stop it instead.
    f.budget = 100;
    // The first pending callback pends a second one that stops the loop, so the run lasts at least
    // two iterations and a repeated edge dispatch would show up in seen.
    qoro_event_loop_pend_callback(
        f.loop,
        [](void* loop) {
          qoro_event_loop_pend_callback(
              static_cast<QoroEventLoop*>(loop),
              [](void* l) { qoro_event_loop_stop(static_cast<QoroEventLoop*>(l)); },
              loop);
        },
        f.loop);
    qoro_event_loop_run(f.loop);
    EXPECT_EQ(f.seen, std::vector<std::string>{"E"});
    qoro_event_loop_unsubscribe(f.loop, edge);
    // The level queue still holds its unread message; it was unsubscribed before the edge run, so
    // it added nothing to that run.
    qoro_message_queue_free(level);
    qoro_message_queue_free(edge);
    qoro_event_loop_free(f.loop);
  });
}

// Unsubscribes during its own dispatch, then stops the loop explicitly because the test's budget
// of 100 would never stop it.
void unsubscribe_self(QoroEventLoopObject* object, void* context) {
  auto* s = static_cast<Subscribed*>(context);
  qoro_event_loop_unsubscribe(s->fixture->loop, object);
  s->fixture->note(s->name);
  qoro_event_loop_stop(s->fixture->loop);
}

TEST(EventLoop, CallbackMayUnsubscribeItsOwnObject) {
  qoro_test_run([] {
    Fixture f{qoro_event_loop_alloc(), {}, 100};
    QoroMessageQueue* queue = qoro_message_queue_alloc(4, 4);
    Subscribed s{&f, queue, "U", false};
    put(queue, 1);
    qoro_event_loop_subscribe_message_queue(
        f.loop, queue, QoroEventLoopEventIn, unsubscribe_self, &s);
    qoro_event_loop_run(f.loop);
    // After the unsubscribe made from inside the callback, the loop no longer reports the queue as
    // subscribed.
    EXPECT_FALSE(qoro_event_loop_is_subscribed(f.loop, queue));
    put(queue, 2);  // no loop listens any more
    EXPECT_EQ(f.seen, std::vector<std::string>{"U"});
    qoro_message_queue_free(queue);
    qoro_event_loop_free(f.loop);
  });
}

TEST(EventLoop, OnceSubscriptionIsDispatchedOnceAndThenGone) {
  qoro_test_run([] {
    Fixture f{qoro_event_loop_alloc(), {}, 1};
    QoroMessageQueue* queue = qoro_message_queue_alloc(4, 4);
    // The Once flag drops the subscription at the first dispatch, so a single "O" is expected
    // although the message stays in the queue.
    Subscribed s{&f, queue, "O", false};  // leaves the message: a level subscription would repeat
    put(queue, 1);
    qoro_event_loop_subscribe_message_queue(
        f.loop, queue, QoroEventLoopEventIn | QoroEventLoopEventFlagOnce, on_queue, &s);
    qoro_event_loop_run(f.loop);
    EXPECT_FALSE(qoro_event_loop_is_subscribed(f.loop, queue));
    EXPECT_EQ(f.seen, std::vector<std::string>{"O"});
    // The object may be subscribed again.
    f.budget = 1;
    // Re-subscribing with a plain level subscription finds the message still queued, so one more
    // dispatch follows and the budget of 1 stops the loop.
    qoro_event_loop_subscribe_message_queue(f.loop, queue, QoroEventLoopEventIn, on_queue, &s);
    qoro_event_loop_run(f.loop);
    EXPECT_EQ(f.seen, (std::vector<std::string>{"O", "O"}));
    qoro_event_loop_unsubscribe(f.loop, queue);
    qoro_message_queue_free(queue);
    qoro_event_loop_free(f.loop);
  });
}

struct Stopper {
  QoroEventLoop* loop;
};

// Runs on a second thread: after a 20 ms delay it stops a loop that, with nothing ready, is
// waiting.
int32_t stop_later(void* context) {
  qoro_delay_ms(20);
  qoro_event_loop_stop(static_cast<Stopper*>(context)->loop);
  return 0;
}

TEST(EventLoop, StopFromAnotherThreadAndRunAgain) {
  qoro_test_run([] {
    Fixture f{qoro_event_loop_alloc(), {}, 100};
    QoroMessageQueue* queue = qoro_message_queue_alloc(4, 4);
    // The queue is empty during the first run, so nothing is dispatched until the stop from the
    // other thread ends it.
    Subscribed s{&f, queue, "q", true};
    qoro_event_loop_subscribe_message_queue(f.loop, queue, QoroEventLoopEventIn, on_queue, &s);
    Stopper stopper{f.loop};
    QoroThread* other = qoro_thread_alloc_ex("Stopper", 2048, stop_later, &stopper);
    qoro_thread_start(other);
    qoro_event_loop_run(f.loop);
    qoro_thread_join(other);
    // The subscription survives; an interrupt's put reaches the next run.
    f.budget = 1;
    // The put comes from interrupt context while no run is in progress; the next run still sees
    // the ready queue and dispatches it once, and the budget of 1 stops it.
    qoro_test_run_as_isr([&] { put(queue, 5); });
    qoro_event_loop_run(f.loop);
    EXPECT_EQ(f.seen, std::vector<std::string>{"q"});
    qoro_event_loop_unsubscribe(f.loop, queue);
    qoro_message_queue_free(queue);
    qoro_thread_free(other);
    qoro_event_loop_free(f.loop);
  });
}

// Two raises arrive before any callback is set and before the loop runs, one from a thread and one
// from interrupt context.
TEST(EventLoop, CustomEventsCoalesce) {
  qoro_test_run([] {
    QoroEventLoop* loop = qoro_event_loop_alloc();
    // Static so that the capture-less lambda below can reach them and still convert to the plain
    // function pointer the API takes.
    static uint32_t received;
    static int calls;
    received = 0;
    calls = 0;
    qoro_event_loop_set_custom_event(loop, 1);
    qoro_test_run_as_isr([&] { qoro_event_loop_set_custom_event(loop, 2); });
    qoro_event_loop_set_custom_event_callback(
        loop,
        [](uint32_t events, void* l) {
          received |= events;
          calls++;
          qoro_event_loop_stop(static_cast<QoroEventLoop*>(l));
        },
        loop);
    qoro_event_loop_run(loop);
    // One call carrying both bits (1 | 2 == 3) shows that pending custom bits are ORed together
    // and delivered in one callback.
    EXPECT_EQ(received, 3U);
    EXPECT_EQ(calls, 1);
    qoro_event_loop_free(loop);
  });
}

// Timers.

struct TimerLog {
  QoroEventLoop* loop;
  std::vector<std::pair<std::string, uint32_t>> fired;
  uint32_t start;
  size_t stop_after;
  // Records each firing with the ticks elapsed since start, and stops the loop when the count
  // reaches stop_after.
  void fire(const std::string& name) {
    fired.emplace_back(name, qoro_get_tick() - start);
    if (fired.size() == stop_after) {
      qoro_event_loop_stop(loop);
    }
  }
};

struct NamedTimer {
  TimerLog* log;
  const char* name;
  QoroEventLoopTimer* timer;
};

void on_timer(void* context) {
  auto* t = static_cast<NamedTimer*>(context);
  t->log->fire(t->name);
}

TEST(EventLoopTimer, LaterStartReplacesEarlierAndEqualTimersKeepOrder) {
  qoro_test_run([] {
    QoroEventLoop* loop = qoro_event_loop_alloc();
    TimerLog log{loop, {}, qoro_get_tick(), 3};
    NamedTimer a{&log, "a", nullptr};
    NamedTimer b{&log, "b", nullptr};
    NamedTimer c{&log, "c", nullptr};
    a.timer = qoro_event_loop_timer_alloc(loop, on_timer, QoroEventLoopTimerTypeOnce, &a);
    b.timer = qoro_event_loop_timer_alloc(loop, on_timer, QoroEventLoopTimerTypeOnce, &b);
    c.timer = qoro_event_loop_timer_alloc(loop, on_timer, QoroEventLoopTimerTypeOnce, &c);
    // A restart far shorter than the first start: however late a busy machine runs the loop,
    // a timer still on its first interval could not fire before a second has passed.
    qoro_event_loop_timer_start(a.timer, 1000);
    // The restart replaces the 1000-tick start; both stay queued requests until the loop applies
    // them.
    qoro_event_loop_timer_start(a.timer, 50);
    // c is requested before b with the same interval, and the test expects c to fire first: equal
    // deadlines keep request order.
    qoro_event_loop_timer_start(c.timer, 30);
    qoro_event_loop_timer_start(b.timer, 30);
    // Still false because the start requests are only applied once the loop runs.
    EXPECT_FALSE(qoro_event_loop_timer_is_running(a.timer));
    qoro_event_loop_run(loop);
    ASSERT_EQ(log.fired.size(), 3U);
    EXPECT_EQ(log.fired[0].first, "c");
    EXPECT_EQ(log.fired[1].first, "b");
    EXPECT_EQ(log.fired[2].first, "a");
    // a fires after its 50-tick restart, well before the 1000 ticks of the replaced start.
    EXPECT_GE(log.fired[2].second, 50U);
    EXPECT_LT(log.fired[2].second, 1000U);
    EXPECT_FALSE(qoro_event_loop_timer_is_running(a.timer));
    qoro_event_loop_timer_free(a.timer);
    qoro_event_loop_timer_free(b.timer);
    qoro_event_loop_timer_free(c.timer);
    qoro_event_loop_free(loop);
  });
}

TEST(EventLoopTimer, StopBeforeTheLoopRunsAndSelfFree) {
  qoro_test_run([] {
    QoroEventLoop* loop = qoro_event_loop_alloc();
    TimerLog log{loop, {}, qoro_get_tick(), 1};
    NamedTimer stopped{&log, "stopped", nullptr};
    NamedTimer self_free{&log, "self", nullptr};
    stopped.timer =
        qoro_event_loop_timer_alloc(loop, on_timer, QoroEventLoopTimerTypeOnce, &stopped);
    self_free.timer = qoro_event_loop_timer_alloc(
        loop,
        [](void* context) {
          auto* t = static_cast<NamedTimer*>(context);
          // The timer frees itself inside its own callback; t is the test's context struct, not
          // the timer, so using it after the free is fine.
          qoro_event_loop_timer_free(t->timer);
          t->log->fire(t->name);
        },
        QoroEventLoopTimerTypePeriodic,
        &self_free);
    qoro_event_loop_timer_start(stopped.timer, 5);
    // A stop queued right behind the start: the timer never fires and ends up not running.
    qoro_event_loop_timer_stop(stopped.timer);
    qoro_event_loop_timer_start(self_free.timer, 10);
    qoro_event_loop_run(loop);
    EXPECT_FALSE(qoro_event_loop_timer_is_running(stopped.timer));
    // Run a little longer: the freed periodic timer never fires again.
    log.stop_after = 100;
    NamedTimer guard{&log, "guard", nullptr};
    guard.timer = qoro_event_loop_timer_alloc(
        loop,
        [](void* l) { qoro_event_loop_stop(static_cast<QoroEventLoop*>(l)); },
        QoroEventLoopTimerTypeOnce,
        loop);
    // For 40 ticks a firing of the freed 10-tick periodic timer would have added to log; the count
    // staying at 1 shows it never fired again.
    qoro_event_loop_timer_start(guard.timer, 40);
    qoro_event_loop_run(loop);
    EXPECT_EQ(log.fired.size(), 1U);
    qoro_event_loop_timer_free(guard.timer);
    qoro_event_loop_timer_free(stopped.timer);
    qoro_event_loop_free(loop);
  });
}

TEST(EventLoopTimer, PeriodicSkipsMissedPeriods) {
  qoro_test_run([] {
    QoroEventLoop* loop = qoro_event_loop_alloc();
    // Times count from before the start, so the timer's own start is at 0 or a little later.
    TimerLog log{loop, {}, qoro_get_tick(), 2};
    NamedTimer periodic{&log, "p", nullptr};
    periodic.timer =
        qoro_event_loop_timer_alloc(loop, on_timer, QoroEventLoopTimerTypePeriodic, &periodic);
    // Periods of 100 ms, so that a busy machine's delays (tens of milliseconds) cannot pass for
    // a missed or a kept period.
    qoro_event_loop_timer_start(periodic.timer, 100);
    // Apply the start, then block the loop's thread for 350 ms inside a pending callback.
    qoro_event_loop_pend_callback(
        loop, [](void*) { qoro_delay_ms(350); }, nullptr);
    qoro_event_loop_run(loop);
    ASSERT_EQ(log.fired.size(), 2U);
    // Fired once late (at 350 ms or later), then on the 400 ms boundary: not again at once (the
    // missed periods are not made up), and not a whole period after the late one (the period
    // keeps its phase).
    EXPECT_GE(log.fired[0].second, 350U);
    EXPECT_GE(log.fired[1].second, 400U);
    // With boundaries every 100: one late firing at about 350, then the next at 400, so the gap is
    // about 50, under one period.
    EXPECT_LT(log.fired[1].second - log.fired[0].second, 100U);
    qoro_event_loop_timer_free(periodic.timer);
    qoro_event_loop_free(loop);
  });
}

// order gets 't' for each timer firing and 'm' for each message dispatched; the fifth character
// stops the loop.
struct Interleave {
  QoroEventLoop* loop;
  QoroMessageQueue* queue;
  std::string order;
};

TEST(EventLoopTimer, AtMostOneTimerFiresPerIteration) {
  qoro_test_run([] {
    Interleave run{qoro_event_loop_alloc(), qoro_message_queue_alloc(4, 4), ""};
    auto on_timer = [](void* context) {
      auto* r = static_cast<Interleave*>(context);
      r->order += 't';
      if (r->order.size() == 5) {
        qoro_event_loop_stop(r->loop);
      }
    };
    QoroEventLoopTimer* a =
        qoro_event_loop_timer_alloc(run.loop, on_timer, QoroEventLoopTimerTypeOnce, &run);
    QoroEventLoopTimer* b =
        qoro_event_loop_timer_alloc(run.loop, on_timer, QoroEventLoopTimerTypeOnce, &run);
    // Both timers are due at 10, and the pending callback's 30 ms delay leaves both overdue when
    // its messages arrive.
    qoro_event_loop_timer_start(a, 10);
    qoro_event_loop_timer_start(b, 10);
    qoro_event_loop_subscribe_message_queue(
        run.loop,
        run.queue,
        QoroEventLoopEventIn,
        [](QoroEventLoopObject* object, void* context) {
          auto* r = static_cast<Interleave*>(context);
          uint32_t value;
          qoro_message_queue_get(static_cast<QoroMessageQueue*>(object), &value, 0);
          r->order += 'm';
          if (r->order.size() == 5) {
            qoro_event_loop_stop(r->loop);
          }
        },
        &run);
    // Once both timers are overdue, three messages arrive at once.
    qoro_event_loop_pend_callback(
        run.loop,
        [](void* context) {
          auto* r = static_cast<Interleave*>(context);
          qoro_delay_ms(30);
          for (uint32_t i = 0; i < 3; i++) {
            // Timeout 0; the queue's capacity of 4 holds all 3 messages.
            qoro_message_queue_put(r->queue, &i, 0);
          }
        },
        &run);
    qoro_event_loop_run(run.loop);
    // Each iteration dispatches one item and fires at most one timer.
    EXPECT_EQ(run.order, "tmtmm");
    qoro_event_loop_unsubscribe(run.loop, run.queue);
    qoro_event_loop_timer_free(a);
    qoro_event_loop_timer_free(b);
    qoro_message_queue_free(run.queue);
    qoro_event_loop_free(run.loop);
  });
}

using EventLoopDeathTest = testing::Test;

TEST(EventLoopDeathTest, MisuseCrashes) {
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroEventLoop* loop = qoro_event_loop_alloc();
                      QoroEventLoopTimer* timer = qoro_event_loop_timer_alloc(
                          loop, [](void*) {}, QoroEventLoopTimerTypeOnce, nullptr);
                      // A timer still armed when the loop is freed is misuse; the test expects a
                      // qoro_check crash.
                      qoro_event_loop_timer_start(timer, 1000);
                      qoro_event_loop_free(loop);
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroEventLoop* loop = qoro_event_loop_alloc();
                      QoroEventLoopTimer* timer = qoro_event_loop_timer_alloc(
                          loop, [](void*) {}, QoroEventLoopTimerTypeOnce, nullptr);
                      qoro_event_loop_timer_free(timer);
                      // Any timer call after its free request is misuse and is expected to crash.
                      qoro_event_loop_timer_start(timer, 1);
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroEventLoop* loop = qoro_event_loop_alloc();
                      QoroMessageQueue* queue = qoro_message_queue_alloc(1, 1);
                      qoro_event_loop_subscribe_message_queue(
                          loop, queue, QoroEventLoopEventIn, [](void*, void*) {}, nullptr);
                      // The queue is already subscribed for In on this loop, so a second
                      // subscription, even for Out, is expected to crash.
                      qoro_event_loop_subscribe_message_queue(
                          loop, queue, QoroEventLoopEventOut, [](void*, void*) {}, nullptr);
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroEventLoop* loop = qoro_event_loop_alloc();
                      QoroMessageQueue* queue = qoro_message_queue_alloc(1, 1);
                      qoro_event_loop_subscribe_message_queue(
                          loop, queue, QoroEventLoopEventIn, [](void*, void*) {}, nullptr);
                      // Freeing a queue while a loop is still subscribed to it is expected to
                      // crash.
                      qoro_message_queue_free(queue);
                    }),
                    "qoro_check failed");
  // Called from the test's main thread rather than a runtime thread, alloc is expected to crash,
  // and the message names the main thread.
  EXPECT_QORO_CRASH(qoro_event_loop_alloc(), "\\[main\\] qoro_check failed");
}

}  // namespace

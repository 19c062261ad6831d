// The event loop and its timers.
#include "qoro/core/event_loop.h"

#include <FreeRTOS.h>
#include <core_cm4.h>
#include <stdlib.h>
#include <task.h>

#include <deque>
#include <functional>
#include <map>
#include <new>

#include "qoro/core/allocator.h"
#include "qoro/core/check.h"
#include "qoro/core/event_loop_timer.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "qoro/core/thread.h"

namespace {

constexpr const char* kTag = "QoroEventLoop";
// The loop's wake-up flags travel in task notification index 2 of the owning thread, apart from
// the other notification indexes. Allocation clears this index.
constexpr UBaseType_t kNotifySlot = 2;
// This is the mask cleared from the notification value every time the loop's wait returns, so each
// wake consumes every flag it received.
constexpr uint32_t kAllFlags = 0x1F;

// Complete means the item is done. Incomplete means a level condition still holds after the
// callback, so the item is queued again. FreeLater means the item was unsubscribed during its own
// callback and the caller must free it.
enum QoroEventLoopProcessStatus {
  QoroEventLoopProcessStatusComplete = 0,
  QoroEventLoopProcessStatusIncomplete = 1,
  QoroEventLoopProcessStatusFreeLater = 2,
};

// A timer holds at most one pending request; a newer request replaces the older one. Free is
// final.
enum QoroEventLoopTimerRequest : uint8_t {
  QoroEventLoopTimerRequestNone = 0,
  QoroEventLoopTimerRequestStart = 1,
  QoroEventLoopTimerRequestStop = 2,
  QoroEventLoopTimerRequestFree = 3,
};

struct QoroEventLoopPendingQueueItem {
  QoroEventLoopPendingCallback callback;
  void* context;
};

// The tick advances prev_time by whole intervals rather than setting it to now, so its cadence
// does not drift when the loop is late.
struct QoroEventLoopTick {
  uint32_t interval;
  uint32_t prev_time;
  QoroEventLoopTickCallback callback;
  void* context;
};

// Event bits are OR-ed into events from any context. The loop takes them and zeroes them in one
// critical step.
struct QoroEventLoopCustom {
  volatile uint32_t events;
  QoroEventLoopCustomCallback callback;
  void* context;
};

using QoroEventLoopTree =
    std::map<QoroEventLoopObject*,
             QoroEventLoopItem*,
             std::less<QoroEventLoopObject*>,
             QoroAllocator<std::pair<QoroEventLoopObject* const, QoroEventLoopItem*>>>;
using PendingQueue =
    std::deque<QoroEventLoopPendingQueueItem, QoroAllocator<QoroEventLoopPendingQueueItem>>;

// Runs `body` inside the runtime's critical section.
template <typename Body>
void critical(Body body) {
  __QoroCriticalInfo info = __qoro_critical_enter();
  body();
  __qoro_critical_exit(info);
}

}  // namespace

// One subscription of one object in one direction. It sits in the loop's tree keyed by object and
// is pointed to by the object's link, and while queued it is also in the waiting list. A null
// owner marks an item that was unsubscribed while its callback ran.
struct QoroEventLoopItem {
  QoroEventLoop* owner;
  uint32_t event;
  QoroEventLoopObject* object;
  const QoroEventLoopContract* contract;
  QoroEventLoopEventCallback callback;
  void* callback_context;
  QoroEventLoopItem* waiting_prev;
  QoroEventLoopItem* waiting_next;
  bool waiting;
};

// The list_ links keep active timers sorted by remaining time; active is true exactly while the
// timer is in that list. The queue_ links hold the timer in the request queue. next_interval
// carries a start's interval until the request is applied.
struct QoroEventLoopTimer {
  QoroEventLoop* owner;
  QoroEventLoopTimerCallback callback;
  void* context;
  uint32_t interval;
  uint32_t start_time;
  uint32_t next_interval;
  QoroEventLoopTimer* list_prev;
  QoroEventLoopTimer* list_next;
  QoroEventLoopTimer* queue_prev;
  QoroEventLoopTimer* queue_next;
  uint8_t request;
  bool active;
  bool periodic;
};

// Each loop belongs to one thread, and thread_id doubles as the task handle for notifications. The
// tree, the timers and the pending queue are touched through owner-checked calls. The waiting list
// and custom events are guarded by the critical section, because other contexts reach them.
struct QoroEventLoop {
  QoroThreadId thread_id;
  volatile QoroEventLoopState state;
  QoroEventLoopItem* current_item;
  QoroEventLoopTree tree;
  QoroEventLoopItem* waiting_head;
  QoroEventLoopItem* waiting_tail;
  QoroEventLoopTimer* timer_head;
  QoroEventLoopTimer* timer_tail;
  QoroEventLoopTimer* queue_head;
  QoroEventLoopTimer* queue_tail;
  PendingQueue pending_queue;
  QoroEventLoopTick tick;
  QoroEventLoopCustom custom;
};

namespace {

// Crashes unless the caller is the thread that allocated the loop.
void check_owner(QoroEventLoop* loop) {
  qoro_check(loop != nullptr);
  qoro_check(loop->thread_id == qoro_thread_get_current_id());
}

// A nonzero IPSR means an exception handler is running, so the interrupt variant is used along
// with a possible yield. eSetBits ORs the flags in, so several raises before the loop wakes merge
// into a single wake.
void raise_flags(QoroEventLoop* loop, uint32_t flags) {
  auto task = static_cast<TaskHandle_t>(loop->thread_id);
  if (__get_IPSR() != 0) {
    BaseType_t woken = pdFALSE;
    (void)xTaskGenericNotifyFromISR(task, kNotifySlot, flags, eSetBits, nullptr, &woken);
    portYIELD_FROM_ISR(woken);
    return;
  }
  (void)xTaskGenericNotify(task, kNotifySlot, flags, eSetBits, nullptr);
}

// Waiting list (first in, first out); callers hold the critical section.
void waiting_append(QoroEventLoop* loop, QoroEventLoopItem* item) {
  item->waiting_prev = loop->waiting_tail;
  item->waiting_next = nullptr;
  if (loop->waiting_tail != nullptr) {
    loop->waiting_tail->waiting_next = item;
  } else {
    loop->waiting_head = item;
  }
  loop->waiting_tail = item;
  item->waiting = true;
}

void waiting_unlink(QoroEventLoop* loop, QoroEventLoopItem* item) {
  if (item->waiting_prev != nullptr) {
    item->waiting_prev->waiting_next = item->waiting_next;
  } else {
    loop->waiting_head = item->waiting_next;
  }
  if (item->waiting_next != nullptr) {
    item->waiting_next->waiting_prev = item->waiting_prev;
  } else {
    loop->waiting_tail = item->waiting_prev;
  }
  item->waiting_prev = nullptr;
  item->waiting_next = nullptr;
  item->waiting = false;
}

// An item already in the waiting list is not appended again, so repeated notifications collapse
// into one callback. The flag is still raised each time.
void item_notify(QoroEventLoopItem* item) {
  critical([&] {
    qoro_check(item->owner != nullptr);
    if (!item->waiting) {
      waiting_append(item->owner, item);
    }
    raise_flags(item->owner, QoroEventLoopFlagEvent);
  });
}

void object_subscribe(QoroEventLoop* loop,
                      QoroEventLoopObject* object,
                      const QoroEventLoopContract* contract,
                      uint32_t event,
                      QoroEventLoopEventCallback callback,
                      void* context) {
  qoro_check(object != nullptr);
  qoro_check(callback != nullptr);
  check_owner(loop);
  // The tree is keyed by object alone, so one loop cannot subscribe the same object twice, not
  // even once for In and once for Out.
  qoro_check(loop->tree.find(object) == loop->tree.end());
  auto* item = static_cast<QoroEventLoopItem*>(malloc(sizeof(QoroEventLoopItem)));
  item->owner = loop;
  item->contract = contract;
  item->object = object;
  item->event = event;
  item->callback = callback;
  item->callback_context = context;
  loop->tree.emplace(object, item);
  // The direction bits must be exactly In or Out; any other value crashes inside the critical
  // section.
  const uint32_t direction = event & QoroEventLoopEventMask;
  bool ready = false;
  critical([&] {
    QoroEventLoopLink* link = contract->get_link(object);
    if (direction == QoroEventLoopEventIn) {
      qoro_check(link->item_in == nullptr);
      link->item_in = item;
    } else if (direction == QoroEventLoopEventOut) {
      qoro_check(link->item_out == nullptr);
      link->item_out = item;
    } else {
      qoro_check(false);
    }
    // Only level subscriptions look at the current state. A level condition that already holds,
    // such as data already queued, is notified at once so it is not missed; edge subscriptions
    // wait for the next notification.
    if ((event & QoroEventLoopEventFlagEdge) == 0) {
      ready = contract->get_level(object, static_cast<QoroEventLoopEvent>(direction));
    }
  });
  if (ready) {
    // item_notify enters its own critical section, so it is called after the one above has been
    // left.
    item_notify(item);
  }
}

QoroEventLoopProcessStatus process_event(QoroEventLoop* loop, QoroEventLoopItem* item) {
  // Current before a Once subscription goes: the unsubscribe then leaves the item to be freed
  // after its callback instead of freeing it under our feet.
  loop->current_item = item;
  if ((item->event & QoroEventLoopEventFlagOnce) != 0) {
    qoro_event_loop_unsubscribe(loop, item->object);
  }
  QoroEventLoopProcessStatus status = QoroEventLoopProcessStatusComplete;
  const auto direction = static_cast<QoroEventLoopEvent>(item->event & QoroEventLoopEventMask);
  // Edge items always get their callback. For level items the condition is checked again, since it
  // may have been consumed after the notification; if it no longer holds, the callback is skipped.
  if ((item->event & QoroEventLoopEventFlagEdge) != 0) {
    item->callback(item->object, item->callback_context);
  } else if (item->contract->get_level(item->object, direction)) {
    item->callback(item->object, item->callback_context);
    // If the level still holds after the callback, for example messages remain, the item goes back
    // to the tail of the waiting list so other items get turns. An item unsubscribed during the
    // callback has a null owner and is not queued again.
    if (item->owner != nullptr && item->contract->get_level(item->object, direction)) {
      status = QoroEventLoopProcessStatusIncomplete;
    }
  }
  loop->current_item = nullptr;
  if (item->owner == nullptr) {
    return QoroEventLoopProcessStatusFreeLater;
  }
  return status;
}

// Handles only one waiting item per wake and raises the event flag again if more remain. This lets
// timers, pending callbacks and custom events interleave with a busy subscription.
void process_waiting_list(QoroEventLoop* loop) {
  QoroEventLoopItem* item = nullptr;
  critical([&] {
    item = loop->waiting_head;
    if (item != nullptr) {
      waiting_unlink(loop, item);
    }
  });
  if (item == nullptr) {
    return;
  }
  switch (process_event(loop, item)) {
    case QoroEventLoopProcessStatusComplete:
      break;
    case QoroEventLoopProcessStatusIncomplete:
      item_notify(item);
      break;
    case QoroEventLoopProcessStatusFreeLater:
      free(item);
      break;
    default:
      qoro_check(false);
  }
  critical([&] {
    if (loop->waiting_head != nullptr) {
      raise_flags(loop, QoroEventLoopFlagEvent);
    }
  });
}

// Each entry is copied and popped before its callback runs, because the callback may push more
// entries. Those new entries are also run before this returns.
void process_pending(QoroEventLoop* loop) {
  while (!loop->pending_queue.empty()) {
    QoroEventLoopPendingQueueItem entry = loop->pending_queue.front();
    loop->pending_queue.pop_front();
    entry.callback(entry.context);
  }
}

// Events are taken and zeroed in one step, so bits set during the callback are delivered next
// round. With no callback the bits are kept; installing a callback raises the flag if any are
// pending.
void process_custom(QoroEventLoop* loop) {
  if (loop->custom.callback == nullptr) {
    return;
  }
  uint32_t events = 0;
  critical([&] {
    events = loop->custom.events;
    loop->custom.events = 0;
  });
  loop->custom.callback(events, loop->custom.context);
}

// Timers.

uint32_t timer_remaining(const QoroEventLoopTimer* timer, uint32_t now) {
  // Unsigned subtraction copes with tick wrap-around. For example, start 0xFFFFFFF0 and now 0x10
  // give an elapsed time of 32, so an interval of 100 leaves 68.
  uint32_t elapsed = now - timer->start_time;
  return elapsed < timer->interval ? timer->interval - elapsed : 0;
}

void timer_list_remove(QoroEventLoop* loop, QoroEventLoopTimer* timer) {
  if (timer->list_prev != nullptr) {
    timer->list_prev->list_next = timer->list_next;
  } else {
    loop->timer_head = timer->list_next;
  }
  if (timer->list_next != nullptr) {
    timer->list_next->list_prev = timer->list_prev;
  } else {
    loop->timer_tail = timer->list_prev;
  }
  timer->list_prev = nullptr;
  timer->list_next = nullptr;
}

// Insertion from the tail keeps the list ascending by remaining time, and ties go after existing
// timers. For example, with remaining times 30 then 50, a new 40 walks back past 50 and lands
// after 30.
void schedule_timer(QoroEventLoop* loop, QoroEventLoopTimer* timer) {
  const uint32_t now = qoro_get_tick();
  const uint32_t remaining = timer_remaining(timer, now);
  QoroEventLoopTimer* after = loop->timer_tail;
  while (after != nullptr && timer_remaining(after, now) > remaining) {
    after = after->list_prev;
  }
  timer->list_prev = after;
  if (after == nullptr) {
    timer->list_next = loop->timer_head;
    loop->timer_head = timer;
  } else {
    timer->list_next = after->list_next;
    after->list_next = timer;
  }
  if (timer->list_next != nullptr) {
    timer->list_next->list_prev = timer;
  } else {
    loop->timer_tail = timer;
  }
}

void timer_queue_remove(QoroEventLoop* loop, QoroEventLoopTimer* timer) {
  if (timer->queue_prev != nullptr) {
    timer->queue_prev->queue_next = timer->queue_next;
  } else {
    loop->queue_head = timer->queue_next;
  }
  if (timer->queue_next != nullptr) {
    timer->queue_next->queue_prev = timer->queue_prev;
  } else {
    loop->queue_tail = timer->queue_prev;
  }
  timer->queue_prev = nullptr;
  timer->queue_next = nullptr;
}

// Callers are owner-checked, so the queue needs no lock. A pending request is dropped in favour of
// the new one and the timer moves to the queue tail. Any request after Free crashes. The loop
// applies the request on its next wake.
void timer_enqueue_request(QoroEventLoopTimer* timer, QoroEventLoopTimerRequest request) {
  QoroEventLoop* loop = timer->owner;
  if (timer->request != QoroEventLoopTimerRequestNone) {
    qoro_check(timer->request != QoroEventLoopTimerRequestFree);
    timer_queue_remove(loop, timer);
  }
  timer->request = request;
  timer->queue_prev = loop->queue_tail;
  timer->queue_next = nullptr;
  if (loop->queue_tail != nullptr) {
    loop->queue_tail->queue_next = timer;
  } else {
    loop->queue_head = timer;
  }
  loop->queue_tail = timer;
  raise_flags(loop, QoroEventLoopFlagTimer);
}

// Requests are applied in queue order. An active timer is first pulled out of the sorted list, so
// Start reschedules it from the current tick, Stop leaves it out, and Free releases it.
void process_timer_queue(QoroEventLoop* loop) {
  while (loop->queue_head != nullptr) {
    QoroEventLoopTimer* timer = loop->queue_head;
    timer_queue_remove(loop, timer);
    if (timer->active) {
      timer_list_remove(loop, timer);
    }
    const uint8_t request = timer->request;
    timer->request = QoroEventLoopTimerRequestNone;
    switch (request) {
      case QoroEventLoopTimerRequestStart:
        timer->active = true;
        timer->interval = timer->next_interval;
        timer->start_time = qoro_get_tick();
        schedule_timer(loop, timer);
        break;
      case QoroEventLoopTimerRequestStop:
        timer->active = false;
        break;
      case QoroEventLoopTimerRequestFree:
        free(timer);
        break;
      default:
        qoro_check(false);
    }
  }
}

// The head of the sorted list is the soonest due, so its remaining time is the longest the loop
// may sleep.
uint32_t timer_wait_time(QoroEventLoop* loop) {
  if (loop->timer_head == nullptr) {
    return QoroWaitForever;
  }
  return timer_remaining(loop->timer_head, qoro_get_tick());
}

// Fires at most one timer per loop pass. Returning true skips the tick this pass, and the next
// wait gets a zero time-out if another timer is already due.
bool process_expired_timers(QoroEventLoop* loop) {
  QoroEventLoopTimer* timer = loop->timer_head;
  if (timer == nullptr) {
    return false;
  }
  const uint32_t now = qoro_get_tick();
  if (now - timer->start_time < timer->interval) {
    return false;
  }
  // A queued Stop or Free wins over expiry: the timer does not fire, and the queue processing
  // removes it.
  if (timer->request == QoroEventLoopTimerRequestStop ||
      timer->request == QoroEventLoopTimerRequestFree) {
    return false;
  }
  timer_list_remove(loop, timer);
  if (timer->periodic) {
    // Whole missed periods are skipped rather than fired in a burst. For example, start 100,
    // interval 50 and now 260 give 3 whole periods, so start becomes 250 and the next firing is
    // due at 300.
    timer->start_time += ((now - timer->start_time) / timer->interval) * timer->interval;
    schedule_timer(loop, timer);
  } else {
    timer->active = false;
  }
  // The callback runs after rescheduling. Any start, stop or free it issues on this timer is only
  // queued and applied on a later wake.
  timer->callback(timer->context);
  return true;
}

uint32_t tick_wait_time(QoroEventLoop* loop) {
  if (loop->tick.callback == nullptr) {
    return QoroWaitForever;
  }
  uint32_t elapsed = qoro_get_tick() - loop->tick.prev_time;
  return elapsed < loop->tick.interval ? loop->tick.interval - elapsed : 0;
}

void process_tick(QoroEventLoop* loop) {
  if (loop->tick.callback == nullptr) {
    return;
  }
  // Fires at most once per pass. If the loop is behind, prev_time catches up one interval per
  // pass. For example, prev 0, interval 10 and now 35 fire on three passes in a row, each with a
  // zero wait.
  if (qoro_get_tick() - loop->tick.prev_time >= loop->tick.interval) {
    loop->tick.prev_time += loop->tick.interval;
    loop->tick.callback(loop->tick.context);
  }
}

}  // namespace

extern "C" QoroEventLoop* qoro_event_loop_alloc(void) {
  QoroThread* thread = qoro_thread_get_current();
  qoro_check(thread != nullptr);
  // Value-initialization zeroes the list heads, tick and custom state and constructs the tree and
  // deque in the heap block.
  auto* loop = new (malloc(sizeof(QoroEventLoop))) QoroEventLoop();
  loop->thread_id = qoro_thread_get_current_id();
  loop->state = QoroEventLoopStateStopped;
  (void)xTaskGenericNotifyStateClear(nullptr, kNotifySlot);
  (void)ulTaskGenericNotifyValueClear(nullptr, kNotifySlot, 0xFFFFFFFFU);
  // The loop takes over the thread's signal callback only if none is installed. It then stops on
  // an Exit signal.
  if (qoro_thread_get_signal_callback(thread) == nullptr) {
    qoro_thread_set_signal_callback(thread, qoro_event_loop_signal_callback, loop);
  }
  return loop;
}

// The loop must be stopped. Its signal callback is removed only if it is still the one this loop
// installed. Queued timer requests are applied first, after which no timer may remain active and
// no item may be waiting. Remaining subscriptions are dropped, leftover wake flags are polled with
// zero wait and logged, and the loop is destroyed and freed.
extern "C" void qoro_event_loop_free(QoroEventLoop* loop) {
  check_owner(loop);
  qoro_check(loop->state == QoroEventLoopStateStopped);
  QoroThread* thread = qoro_thread_get_current();
  if (qoro_thread_get_signal_callback(thread) == qoro_event_loop_signal_callback &&
      qoro_thread_get_signal_context(thread) == loop) {
    qoro_thread_set_signal_callback(thread, nullptr, nullptr);
  }
  process_timer_queue(loop);
  qoro_check(loop->timer_head == nullptr);
  qoro_check(loop->waiting_head == nullptr);
  while (!loop->tree.empty()) {
    qoro_event_loop_unsubscribe(loop, loop->tree.begin()->first);
  }
  uint32_t value = 0;
  if (xTaskGenericNotifyWait(kNotifySlot, 0, kAllFlags, &value, 0) == pdTRUE &&
      (value & kAllFlags) != 0) {
    QORO_LOG_D(kTag, "Some events were not processed: 0x%lx", static_cast<unsigned long>(value));
  }
  loop->~QoroEventLoop();
  free(loop);
}

// The tick is measured from the start of the run. Each pass sleeps until the nearest timer or tick
// is due or a flag arrives. Stop returns at once, ahead of any other flags received in the same
// wake.
extern "C" void qoro_event_loop_run(QoroEventLoop* loop) {
  check_owner(loop);
  if (loop->tick.callback != nullptr) {
    loop->tick.prev_time = qoro_get_tick();
  }
  loop->state = QoroEventLoopStateRunning;
  for (;;) {
    uint32_t timer_wait = timer_wait_time(loop);
    uint32_t tick_wait = tick_wait_time(loop);
    uint32_t timeout = timer_wait < tick_wait ? timer_wait : tick_wait;
    uint32_t flags = 0;
    if (xTaskGenericNotifyWait(kNotifySlot, 0, kAllFlags, &flags, timeout) == pdTRUE) {
      if ((flags & QoroEventLoopFlagStop) != 0) {
        loop->state = QoroEventLoopStateStopped;
        return;
      }
      if ((flags & QoroEventLoopFlagEvent) != 0) {
        process_waiting_list(loop);
      }
      if ((flags & QoroEventLoopFlagTimer) != 0) {
        process_timer_queue(loop);
      }
      if ((flags & QoroEventLoopFlagPending) != 0) {
        process_pending(loop);
      }
      if ((flags & QoroEventLoopFlagCustom) != 0) {
        process_custom(loop);
      }
    }
    // Timers take priority over the tick; at most one of the two is handled per pass.
    if (!process_expired_timers(loop)) {
      process_tick(loop);
    }
  }
}

// There is no owner check here, so this may be called from another thread or from an interrupt.
extern "C" void qoro_event_loop_stop(QoroEventLoop* loop) {
  qoro_check(loop != nullptr);
  raise_flags(loop, QoroEventLoopFlagStop);
}

extern "C" void qoro_event_loop_subscribe_message_queue(QoroEventLoop* loop,
                                                        QoroMessageQueue* queue,
                                                        uint32_t event,
                                                        QoroEventLoopEventCallback callback,
                                                        void* context) {
  object_subscribe(loop, queue, &qoro_message_queue_event_loop_contract, event, callback, context);
}

extern "C" void qoro_event_loop_subscribe_stream_buffer(QoroEventLoop* loop,
                                                        QoroStreamBuffer* stream_buffer,
                                                        uint32_t event,
                                                        QoroEventLoopEventCallback callback,
                                                        void* context) {
  object_subscribe(
      loop, stream_buffer, &qoro_stream_buffer_event_loop_contract, event, callback, context);
}

extern "C" void qoro_event_loop_subscribe_semaphore(QoroEventLoop* loop,
                                                    QoroSemaphore* semaphore,
                                                    uint32_t event,
                                                    QoroEventLoopEventCallback callback,
                                                    void* context) {
  object_subscribe(loop, semaphore, &qoro_semaphore_event_loop_contract, event, callback, context);
}

// The item is removed from the tree, from its link slot and from the waiting list. If its callback
// is running now, the item is only marked with a null owner, and process_waiting_list frees it
// after the callback.
extern "C" void qoro_event_loop_unsubscribe(QoroEventLoop* loop, QoroEventLoopObject* object) {
  check_owner(loop);
  auto found = loop->tree.find(object);
  qoro_check(found != loop->tree.end());
  QoroEventLoopItem* item = found->second;
  qoro_check(item->owner == loop);
  loop->tree.erase(found);
  critical([&] {
    QoroEventLoopLink* link = item->contract->get_link(object);
    const uint32_t direction = item->event & QoroEventLoopEventMask;
    if (direction == QoroEventLoopEventIn) {
      qoro_check(link->item_in == item);
      link->item_in = nullptr;
    } else if (direction == QoroEventLoopEventOut) {
      qoro_check(link->item_out == item);
      link->item_out = nullptr;
    } else {
      qoro_check(false);
    }
    if (item->waiting) {
      waiting_unlink(loop, item);
    }
  });
  if (item == loop->current_item) {
    item->owner = nullptr;
    return;
  }
  free(item);
}

extern "C" bool qoro_event_loop_is_subscribed(QoroEventLoop* loop, QoroEventLoopObject* object) {
  check_owner(loop);
  return loop->tree.find(object) != loop->tree.end();
}

// The pending queue has no lock, so only the owner thread may push. The loop drains it on its next
// wake.
extern "C" void qoro_event_loop_pend_callback(QoroEventLoop* loop,
                                              QoroEventLoopPendingCallback callback,
                                              void* context) {
  check_owner(loop);
  qoro_check(callback != nullptr);
  loop->pending_queue.push_back({callback, context});
  raise_flags(loop, QoroEventLoopFlagPending);
}

extern "C" void qoro_event_loop_set_custom_event_callback(QoroEventLoop* loop,
                                                          QoroEventLoopCustomCallback callback,
                                                          void* context) {
  check_owner(loop);
  qoro_check(callback != nullptr);
  loop->custom.callback = callback;
  loop->custom.context = context;
  if (loop->custom.events != 0) {
    raise_flags(loop, QoroEventLoopFlagCustom);
  }
}

// Callable from any context. The OR runs under the critical section, so bits set at the same time
// are not lost.
extern "C" void qoro_event_loop_set_custom_event(QoroEventLoop* loop, uint32_t events) {
  qoro_check(loop != nullptr);
  critical([&] { loop->custom.events = loop->custom.events | events; });
  raise_flags(loop, QoroEventLoopFlagCustom);
}

// A null callback turns the tick off, because both its wait time and its processing check the
// callback.
extern "C" void qoro_event_loop_tick_set(QoroEventLoop* loop,
                                         uint32_t interval,
                                         QoroEventLoopTickCallback callback,
                                         void* context) {
  check_owner(loop);
  loop->tick.interval = interval;
  loop->tick.callback = callback;
  loop->tick.context = context;
  loop->tick.prev_time = qoro_get_tick();
}

// Only QoroSignalExit is handled: it stops the loop and returns true. Every other signal returns
// false.
extern "C" bool qoro_event_loop_signal_callback(uint32_t signal, void* arg, void* context) {
  (void)arg;
  qoro_assert(context != nullptr);
  if (signal == QoroSignalExit) {
    qoro_event_loop_stop(static_cast<QoroEventLoop*>(context));
    return true;
  }
  return false;
}

// An event carrying the In bit notifies only the In item; otherwise the Out bit is required.
// Callers may already hold the critical section, which nests.
extern "C" void qoro_event_loop_link_notify(QoroEventLoopLink* link, QoroEventLoopEvent event) {
  qoro_check(link != nullptr);
  critical([&] {
    if ((event & QoroEventLoopEventIn) != 0) {
      if (link->item_in != nullptr) {
        item_notify(link->item_in);
      }
      return;
    }
    qoro_check((event & QoroEventLoopEventOut) != 0);
    if (link->item_out != nullptr) {
      item_notify(link->item_out);
    }
  });
}

// Timers.

extern "C" QoroEventLoopTimer* qoro_event_loop_timer_alloc(QoroEventLoop* loop,
                                                           QoroEventLoopTimerCallback callback,
                                                           QoroEventLoopTimerType type,
                                                           void* context) {
  check_owner(loop);
  qoro_check(callback != nullptr);
  qoro_check(type <= QoroEventLoopTimerTypePeriodic);
  auto* timer = static_cast<QoroEventLoopTimer*>(malloc(sizeof(QoroEventLoopTimer)));
  timer->owner = loop;
  timer->callback = callback;
  timer->context = context;
  timer->periodic = type == QoroEventLoopTimerTypePeriodic;
  return timer;
}

// The interval is held in next_interval and applied when the loop processes the request, so the
// start time is the tick at that moment.
extern "C" void qoro_event_loop_timer_start(QoroEventLoopTimer* timer, uint32_t interval) {
  qoro_check(timer != nullptr);
  check_owner(timer->owner);
  timer->next_interval = interval;
  timer_enqueue_request(timer, QoroEventLoopTimerRequestStart);
}

extern "C" void qoro_event_loop_timer_stop(QoroEventLoopTimer* timer) {
  qoro_check(timer != nullptr);
  check_owner(timer->owner);
  timer_enqueue_request(timer, QoroEventLoopTimerRequestStop);
}

// The memory is released only when the loop applies the request; any later request for this timer
// crashes.
extern "C" void qoro_event_loop_timer_free(QoroEventLoopTimer* timer) {
  qoro_check(timer != nullptr);
  check_owner(timer->owner);
  timer_enqueue_request(timer, QoroEventLoopTimerRequestFree);
}

// This reflects applied requests only. Right after a start, it reads false until the loop
// processes its queue.
extern "C" bool qoro_event_loop_timer_is_running(QoroEventLoopTimer* timer) {
  qoro_check(timer != nullptr);
  check_owner(timer->owner);
  return timer->active;
}

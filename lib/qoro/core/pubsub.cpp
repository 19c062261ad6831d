// Publish/subscribe hubs.
#include "qoro/core/pubsub.h"

#include <stdlib.h>

#include "qoro/core/check.h"
#include "qoro/core/mutex.h"

// One node of a singly linked list of subscriptions; the node's address is the handle the caller
// gets back.
struct QoroPubSubSubscription {
  QoroPubSubCallback callback;
  void* callback_context;
  QoroPubSubSubscription* next;
};

// `items` heads the list, and `mutex` serialises every change to it and every publish.
struct QoroPubSub {
  QoroPubSubSubscription* items;
  QoroMutex* mutex;
};

namespace {

// Waits with no time-out and crashes unless the take succeeds, so an interrupt caller, for which
// acquire returns ErrorISR, crashes here.
void pubsub_lock(QoroPubSub* pubsub) {
  qoro_check(qoro_mutex_acquire(pubsub->mutex, QoroWaitForever) == QoroStatusOk);
}

void pubsub_unlock(QoroPubSub* pubsub) {
  qoro_check(qoro_mutex_release(pubsub->mutex) == QoroStatusOk);
}

}  // namespace

extern "C" QoroPubSub* qoro_pubsub_alloc(void) {
  auto* pubsub = static_cast<QoroPubSub*>(malloc(sizeof(QoroPubSub)));
  pubsub->mutex = qoro_mutex_alloc(QoroMutexTypeNormal);
  return pubsub;
}

extern "C" QoroPubSubSubscription* qoro_pubsub_subscribe(QoroPubSub* pubsub,
                                                         QoroPubSubCallback callback,
                                                         void* callback_context) {
  qoro_check(pubsub != nullptr);
  qoro_check(callback != nullptr);
  pubsub_lock(pubsub);
  auto* subscription = static_cast<QoroPubSubSubscription*>(malloc(sizeof(QoroPubSubSubscription)));
  subscription->callback = callback;
  subscription->callback_context = callback_context;
  // Pushing at the head is what makes the newest subscriber receive first.
  subscription->next = pubsub->items;
  pubsub->items = subscription;
  pubsub_unlock(pubsub);
  return subscription;
}

extern "C" void qoro_pubsub_unsubscribe(QoroPubSub* pubsub, QoroPubSubSubscription* subscription) {
  qoro_assert(pubsub != nullptr);
  qoro_assert(subscription != nullptr);
  pubsub_lock(pubsub);
  // Walking pointers to links lets the head and inner nodes be unlinked by the same store.
  QoroPubSubSubscription** link = &pubsub->items;
  while (*link != nullptr && *link != subscription) {
    link = &(*link)->next;
  }
  // Reaching the end without meeting the handle means an unknown or already removed subscription,
  // which crashes here.
  qoro_check(*link != nullptr);
  *link = subscription->next;
  free(subscription);
  pubsub_unlock(pubsub);
}

extern "C" void qoro_pubsub_publish(QoroPubSub* pubsub, const void* message) {
  qoro_check(pubsub != nullptr);
  pubsub_lock(pubsub);
  // The mutex is a normal one, so a callback that re-entered this hub would block on it.
  for (QoroPubSubSubscription* item = pubsub->items; item != nullptr; item = item->next) {
    item->callback(message, item->callback_context);
  }
  pubsub_unlock(pubsub);
}

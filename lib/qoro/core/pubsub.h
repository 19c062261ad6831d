/// Publish/subscribe hub. Callbacks run synchronously on the publishing thread, with the hub's
/// mutex held, most recent subscription first: they must not subscribe to, unsubscribe from or
/// publish on the same hub. Hubs live for ever. Not for interrupt context.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QoroPubSub QoroPubSub;
typedef struct QoroPubSubSubscription QoroPubSubSubscription;
typedef void (*QoroPubSubCallback)(const void* message, void* context);

/// An empty hub.
QoroPubSub* qoro_pubsub_alloc(void);
/// Adds a subscription at the head; returns its handle. Misuse: null hub or callback.
QoroPubSubSubscription* qoro_pubsub_subscribe(QoroPubSub* pubsub,
                                              QoroPubSubCallback callback,
                                              void* callback_context);
/// Removes the subscription. Misuse: null hub or handle, an unknown handle.
void qoro_pubsub_unsubscribe(QoroPubSub* pubsub, QoroPubSubSubscription* subscription);
/// Sends `message` to every subscriber. Misuse: null hub.
void qoro_pubsub_publish(QoroPubSub* pubsub, const void* message);

#ifdef __cplusplus
}
#endif

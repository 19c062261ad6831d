// The intercom service: frames to and from the host controller over USART0, the channel table,
// the transmit token and watchdog, the receive thread, the link sync and its error handling.
#include "services/intercom/intercom.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "qoro/core/record.h"
#include "qoro_hal/qoro_hal_gpio.h"
#include "qoro_hal/qoro_hal_resources.h"
#include "qoro_hal/qoro_hal_serial.h"
#include "qoro_hal/qoro_hal_serial_control.h"
#include "services/intercom/intercom_i.h"
#include "services/intercom/intercom_sync.h"

namespace {

constexpr const char* kTag = "IntercomSrv";
constexpr uint32_t kBaudRate = 11250000;
constexpr size_t kRxThreadStackSize = 2048;
constexpr uint32_t kTxTimeoutMs = 1000;
constexpr uint32_t kInitialSyncRetryMs = 500;
constexpr uint32_t kErrorRepeatMs = 5000;
constexpr uint32_t kSyncSettleMs = 100;
constexpr uint32_t kThreadFlagsAll = IntercomThreadFlagFrameReceived |
                                     IntercomThreadFlagSyncStarted | IntercomThreadFlagSyncFinished;

bool load_is_in_sync(const Intercom* instance) {
  return __atomic_load_n(&instance->is_in_sync, __ATOMIC_SEQ_CST);
}

void store_is_in_sync(Intercom* instance, bool is_in_sync) {
  __atomic_store_n(&instance->is_in_sync, is_in_sync, __ATOMIC_SEQ_CST);
}

// Whether the interrupt may hand the transmit token to the next sender itself.
void set_tx_handoff(Intercom* instance, bool allowed) {
  __atomic_store_n(&instance->is_tx_handoff_allowed, allowed, __ATOMIC_SEQ_CST);
}

void intercom_serial_tx_callback(QoroHalSerialHandle* handle,
                                 QoroHalSerialTxEvent event,
                                 void* context) {
  (void)handle;
  auto* instance = static_cast<Intercom*>(context);
  if ((event & QoroHalSerialTxEventComplete) != 0) {
    // The frame is in the UART's FIFO, which empties in 14 µs: while the link is healthy the
    // next sender gets the token from here and builds its frame at once, instead of after a
    // hop through the "IntercomSrv" thread. The loop still handles FrameSent (the watchdog),
    // and takes the token back there if the link died or a sync asked for it meanwhile.
    // The FrameSent event comes after the release, so its handler sees where the token went.
    __atomic_add_fetch(&instance->tx_completed, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&instance->is_tx_handoff_allowed, __ATOMIC_SEQ_CST)) {
      __atomic_store_n(&instance->is_token_handed_off, true, __ATOMIC_SEQ_CST);
      qoro_semaphore_release(instance->tx_semaphore);
    } else {
      __atomic_store_n(&instance->is_token_back, true, __ATOMIC_SEQ_CST);
    }
    qoro_event_loop_set_custom_event(instance->event_loop, IntercomCustomEventFrameSent);
  }
}

void intercom_serial_rx_callback(QoroHalSerialHandle* handle,
                                 QoroHalSerialRxEvent event,
                                 void* context) {
  (void)handle;
  auto* instance = static_cast<Intercom*>(context);
  if ((event & QoroHalSerialRxEventData) != 0) {
    qoro_thread_flags_set(qoro_thread_get_id(instance->rx_thread), IntercomThreadFlagFrameReceived);
  }
}

void intercom_tx_timer_callback(void* context) {
  intercom_error_handler(IntercomErrorTransmit, static_cast<Intercom*>(context));
}

void intercom_rx_arm(Intercom* instance) {
  qoro_hal_serial_dma_rx_start(
      instance->serial, reinterpret_cast<uint8_t*>(&instance->rx_frame), INTERCOM_FRAME_SIZE);
}

}  // namespace

extern "C" bool intercom_rx_dispatch(Intercom* instance) {
  const IntercomFrame* frame = &instance->rx_frame;
  if (!intercom_frame_is_valid(frame)) {
    if (instance->error_handling_disabled) {
      QORO_LOG_E(
          kTag, "Intercom error in disabled state: %d", static_cast<int>(IntercomErrorFraming));
      return true;
    }
    // The frame stays in `rx_frame` (reception is not armed again) while it is dumped; the link
    // state itself changes on the "IntercomSrv" thread, which owns the transmit side.
    intercom_dump_frame(frame);
    __atomic_store_n(&instance->is_framing_error_pending, true, __ATOMIC_SEQ_CST);
    qoro_event_loop_set_custom_event(instance->event_loop, IntercomCustomEventFramingError);
    return false;
  }
  if (frame->channel >= IntercomChannelMax) {
    // A well-formed frame for a channel that does not exist: the host's mistake, not a framing
    // error. The link stays up.
    QORO_LOG_W(kTag,
               "Dropped frame for unknown channel %u (%u bytes)",
               static_cast<unsigned>(frame->channel),
               static_cast<unsigned>(frame->data_size));
    return true;
  }
  const IntercomChannelData* channel = &instance->channels[frame->channel];
  IntercomRxCallback callback = __atomic_load_n(&channel->rx_callback, __ATOMIC_SEQ_CST);
  if (callback != nullptr) {
    callback(frame->data, frame->data_size, channel->callback_context);
  } else if (frame->channel != IntercomChannelDebug) {
    // Nobody listens there (yet): a host that spoke before the service registered, or to a
    // service this firmware lacks. Its request is lost, so say so. The debug channel has no
    // receiver by design.
    QORO_LOG_W(kTag,
               "Dropped frame for channel %u: no receiver (%u bytes)",
               static_cast<unsigned>(frame->channel),
               static_cast<unsigned>(frame->data_size));
  }
  return true;
}

namespace {

int32_t intercom_rx_thread(void* context) {
  auto* instance = static_cast<Intercom*>(context);
  // Between SyncStarted and SyncFinished reception stays off. A reception that completed just
  // before it was stopped may still report its frame then: the frame is whole and is delivered,
  // but the DMA is not armed again until the sync is over. After a corrupted frame reception
  // stays off until a sync succeeds.
  bool is_syncing = false;
  for (;;) {
    uint32_t flags = qoro_thread_flags_wait(kThreadFlagsAll, QoroFlagWaitAny, QoroWaitForever);
    qoro_check((flags & QoroFlagError) == 0);
    if ((flags & IntercomThreadFlagFrameReceived) != 0) {
      if (intercom_rx_dispatch(instance) && !is_syncing) {
        intercom_rx_arm(instance);
      }
    }
    if ((flags & IntercomThreadFlagSyncStarted) != 0) {
      is_syncing = true;
      qoro_hal_serial_dma_rx_stop(instance->serial);
      qoro_check(qoro_semaphore_release(instance->sync_semaphore) == QoroStatusOk);
    }
    if ((flags & IntercomThreadFlagSyncFinished) != 0) {
      is_syncing = false;
      // A failed sync leaves both ends without a common frame boundary: nothing is received
      // until the next sync succeeds.
      if (instance->is_rx_resumed) {
        intercom_rx_arm(instance);
      }
      qoro_check(qoro_semaphore_release(instance->sync_semaphore) == QoroStatusOk);
    }
  }
}

const char* intercom_error_message(IntercomError error);

void intercom_arm_sync_line(Intercom* instance) {
  if (instance->is_sync_line_armed) {
    return;
  }
  qoro_hal_gpio_add_int_callback(
      &gpio_u5_irq, GpioConditionFall, intercom_gpio_irq_callback, instance);
  instance->is_sync_line_armed = true;
}

// A corrupted frame reported by the receive thread becomes the link's error here.
void intercom_take_framing_error(Intercom* instance) {
  if (__atomic_exchange_n(&instance->is_framing_error_pending, false, __ATOMIC_SEQ_CST)) {
    intercom_error_handler(IntercomErrorFraming, instance);
  }
}

// The sync proper, with the transmit token held by this thread. Returns the result of the
// exchange.
bool intercom_sync_with_token(Intercom* instance) {
  qoro_check(instance->is_token_held);
  QoroThreadId rx_thread = qoro_thread_get_id(instance->rx_thread);
  qoro_thread_flags_set(rx_thread, IntercomThreadFlagSyncStarted);
  qoro_check(qoro_semaphore_acquire(instance->sync_semaphore, QoroWaitForever) == QoroStatusOk);
  // The receive thread has handed over: a corrupted frame it met before is reported by now, and
  // the link dies of it before this sync revives it, so the log tells what happened.
  intercom_take_framing_error(instance);

  // Whatever waits in the receive FIFO was sent before this sync began: the tail of a frame cut
  // by the request, the peer's answer to an earlier attempt that timed out here, or frames the
  // host wrote into a dead link, held back by RTS. Any of them could pass for the peer's leader
  // bytes, so it goes, also what is still on its way behind RTS.
  qoro_hal_serial_clear(instance->serial, QoroHalSerialDirectionRx);
  size_t dropped = intercom_sync_drain(instance->serial);
  if (dropped != 0) {
    QORO_LOG_W(kTag, "Dropped %lu bytes sent before the sync", static_cast<unsigned long>(dropped));
  }
  bool result = intercom_sync_serial(instance->serial);
  if (!result) {
    if (instance->is_initial_sync_done) {
      intercom_error_handler(IntercomErrorSync, instance);
    }
  } else {
    if (instance->is_dead) {
      instance->is_dead = false;
      qoro_event_loop_timer_stop(instance->error_timer);
      QORO_LOG_I(kTag, "Host re-sync succeeded, the link is back");
    }
    intercom_arm_sync_line(instance);
    // Only the transmit FIFO: after the peer's 0xAA nothing of the exchange can follow, only the
    // peer's first frame once its own pause is over. A thread delayed here for longer than that
    // pause (a busy simulation does it) would cut the frame's head off and kill the link.
    qoro_hal_serial_clear(instance->serial, QoroHalSerialDirectionTx);
    intercom_publish_sync_state_change(instance, true);
    instance->is_initial_sync_done = true;
    qoro_delay_tick(qoro_ms_to_ticks(kSyncSettleMs));
    instance->is_token_held = false;
    set_tx_handoff(instance, true);
    qoro_check(qoro_semaphore_release(instance->tx_semaphore) == QoroStatusOk);
  }

  instance->is_rx_resumed = result;
  qoro_thread_flags_set(rx_thread, IntercomThreadFlagSyncFinished);
  qoro_check(qoro_semaphore_acquire(instance->sync_semaphore, QoroWaitForever) == QoroStatusOk);
  return result;
}

// The token came back to this thread while the link is dead or a sync waits for it.
void intercom_token_returned(Intercom* instance) {
  instance->is_token_held = true;
  if (instance->is_sync_deferred) {
    instance->is_sync_deferred = false;
    intercom_sync_with_token(instance);
  }
}

void intercom_error_timer_callback(void* context) {
  auto* instance = static_cast<Intercom*>(context);
  IntercomEvent event;
  event.type = IntercomEventTypeError;
  event.message = intercom_error_message(instance->dead_error);
  qoro_pubsub_publish(instance->pubsub, &event);
  QORO_LOG_E(kTag, "%s", event.message);
}

const char* intercom_error_message(IntercomError error) {
  switch (error) {
    case IntercomErrorSync:
      return "Externally requested sync failed";
    case IntercomErrorFraming:
      return "Corrupted frame received";
    case IntercomErrorTransmit:
      return "Other side has died";
  }
  return "Unknown error";
}

Intercom* intercom_alloc() {
  auto* instance = static_cast<Intercom*>(calloc(1, sizeof(Intercom)));
  instance->rx_thread =
      qoro_thread_alloc_ex("IntercomRxSrv", kRxThreadStackSize, intercom_rx_thread, instance);
  instance->sync_semaphore = qoro_semaphore_alloc(1, 0);
  instance->event_loop = qoro_event_loop_alloc();
  instance->tx_semaphore = qoro_semaphore_alloc(1, 0);
  instance->tx_timer = qoro_event_loop_timer_alloc(
      instance->event_loop, intercom_tx_timer_callback, QoroEventLoopTimerTypeOnce, instance);
  instance->error_timer = qoro_event_loop_timer_alloc(instance->event_loop,
                                                      intercom_error_timer_callback,
                                                      QoroEventLoopTimerTypePeriodic,
                                                      instance);

  instance->serial = qoro_hal_serial_control_acquire(QoroHalSerialIdUsart0);
  qoro_check(instance->serial != nullptr);
  instance->pubsub = qoro_pubsub_alloc();
  intercom_error_handling_enable(instance);
  qoro_event_loop_set_custom_event_callback(
      instance->event_loop, intercom_custom_event_callback, instance);

  qoro_hal_serial_init(instance->serial, kBaudRate);
  qoro_hal_serial_set_hw_flow_control(instance->serial, QoroHalSerialHwFlowControlRtsCts);
  qoro_hal_serial_set_callback(
      instance->serial, intercom_serial_tx_callback, intercom_serial_rx_callback, instance);

  qoro_thread_start(instance->rx_thread);
  qoro_record_create(INTERCOM_RECORD, instance);

  for (;;) {
    intercom_sync_request(&gpio_u5_irq);
    if (intercom_try_sync(instance)) {
      break;
    }
    QORO_LOG_E(
        kTag, "Initial sync failed, retrying in %ld ms", static_cast<long>(kInitialSyncRetryMs));
    qoro_delay_tick(qoro_ms_to_ticks(kInitialSyncRetryMs));
  }
  return instance;
}

}  // namespace

extern "C" void intercom_publish_sync_state_change(Intercom* instance, bool is_in_sync) {
  qoro_check(instance != nullptr);
  if (!is_in_sync && !load_is_in_sync(instance)) {
    return;
  }
  IntercomEvent event;
  event.type = IntercomEventTypeSyncStateChanged;
  event.is_in_sync = is_in_sync;
  qoro_pubsub_publish(instance->pubsub, &event);
  store_is_in_sync(instance, is_in_sync);
}

extern "C" void intercom_dump_frame(const IntercomFrame* frame) {
  qoro_check(frame != nullptr);
  // One write of the whole dump: the log keeps a write in one piece, so no other thread's log
  // line can land inside the dump's rows.
  constexpr size_t kHeader = sizeof("chan : 255\r\nsize : 65535\r\ndata : \r\n") - 1;
  constexpr size_t kRowBreaks = (INTERCOM_FRAME_DATA_SIZE - 1) / 32;
  constexpr size_t kCheck = sizeof("\r\ncheck: 0xFFFF") - 1;
  constexpr size_t kSize = kHeader + 3 * INTERCOM_FRAME_DATA_SIZE + 2 * kRowBreaks + kCheck + 1;
  auto* text = static_cast<char*>(malloc(kSize));
  size_t length = static_cast<size_t>(snprintf(
      text, kSize, "chan : %hhu\r\nsize : %hu\r\ndata : \r\n", frame->channel, frame->data_size));
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE; i++) {
    if (i != 0 && i % 32 == 0) {
      text[length++] = '\r';
      text[length++] = '\n';
    }
    text[length++] = kHex[frame->data[i] >> 4];
    text[length++] = kHex[frame->data[i] & 0xF];
    text[length++] = ' ';
  }
  snprintf(text + length, kSize - length, "\r\ncheck: 0x%04X", frame->check);
  qoro_log_puts(text);
  free(text);
}

extern "C" void intercom_error_handler(IntercomError error, Intercom* instance) {
  qoro_check(instance != nullptr);
  if (instance->error_handling_disabled) {
    QORO_LOG_E(kTag, "Intercom error in disabled state: %d", static_cast<int>(error));
    return;
  }
  intercom_publish_sync_state_change(instance, false);
  if (!instance->is_dead) {
    instance->is_dead = true;
    set_tx_handoff(instance, false);
    // Nothing leaves a dead link: the token stays here. A frame already on the wire finishes
    // and gives it back with its FrameSent; a sender that holds it gives it back with its
    // DataAvailable, and that frame is dropped.
    qoro_event_loop_timer_stop(instance->tx_timer);
    if (!instance->is_token_held && !instance->is_tx_in_flight &&
        qoro_semaphore_acquire(instance->tx_semaphore, 0) == QoroStatusOk) {
      instance->is_token_held = true;
    }
  }
  // The host revives the link with a sync request: the edge must be seen whatever happened to
  // the last one.
  intercom_arm_sync_line(instance);
  instance->dead_error = error;
  intercom_error_timer_callback(instance);
  qoro_event_loop_timer_start(instance->error_timer, qoro_ms_to_ticks(kErrorRepeatMs));
}

extern "C" void intercom_custom_event_callback(uint32_t events, void* context) {
  auto* instance = static_cast<Intercom*>(context);
  if ((events & IntercomCustomEventFramingError) != 0) {
    intercom_take_framing_error(instance);
  }
  if ((events & IntercomCustomEventSyncRequested) != 0) {
    // The edge callback removed itself.
    instance->is_sync_line_armed = false;
    intercom_try_sync(instance);
  }
  if ((events & IntercomCustomEventFrameSent) != 0) {
    // A sender given the token by the interrupt may have started its frame already: the
    // watchdog then guards that one.
    if (__atomic_load_n(&instance->tx_completed, __ATOMIC_SEQ_CST) == instance->tx_started) {
      qoro_event_loop_timer_stop(instance->tx_timer);
      instance->is_tx_in_flight = false;
    }
    const bool back = __atomic_exchange_n(&instance->is_token_back, false, __ATOMIC_SEQ_CST);
    const bool handed_off =
        __atomic_exchange_n(&instance->is_token_handed_off, false, __ATOMIC_SEQ_CST);
    if (back) {
      if (instance->is_dead || instance->is_sync_deferred) {
        // The frame the host's request waited for has left, or the link died while it was on
        // the wire: the token stays with this thread.
        intercom_token_returned(instance);
      } else {
        qoro_check(qoro_semaphore_release(instance->tx_semaphore) == QoroStatusOk);
      }
    }
    if (handed_off && (instance->is_dead || instance->is_sync_deferred) &&
        !instance->is_token_held &&
        qoro_semaphore_acquire(instance->tx_semaphore, 0) == QoroStatusOk) {
      // The interrupt gave the token to the senders just as the link died or a sync asked for
      // it: taken back here unless a sender has it (its DataAvailable on a dead link, or its
      // frame's FrameSent, brings it back then).
      intercom_token_returned(instance);
    }
  }
  if ((events & IntercomCustomEventDataAvailable) != 0) {
    if (instance->is_dead) {
      // Built by a sender that took the token just before the link died: not sent.
      QORO_LOG_W(kTag,
                 "Dropped frame for channel %u: the link is dead",
                 static_cast<unsigned>(instance->tx_frame.channel));
      intercom_token_returned(instance);
    } else {
      instance->is_tx_in_flight = true;
      instance->tx_started++;
      qoro_event_loop_timer_start(instance->tx_timer, qoro_ms_to_ticks(kTxTimeoutMs));
      qoro_hal_serial_dma_tx(
          instance->serial, reinterpret_cast<uint8_t*>(&instance->tx_frame), INTERCOM_FRAME_SIZE);
    }
  }
}

extern "C" bool intercom_try_sync(Intercom* instance) {
  qoro_check(instance != nullptr);
  if (instance->is_token_held) {
    // A dead link (or an initial sync that failed before) keeps the token here.
    return intercom_sync_with_token(instance);
  }
  if (instance->is_dead) {
    // A frame on the wire or a sender still has the token; it comes back to this thread.
    instance->is_sync_deferred = true;
    set_tx_handoff(instance, false);
    return false;
  }
  QoroStatus status = qoro_semaphore_acquire(instance->tx_semaphore, 0);
  if (!instance->is_initial_sync_done) {
    // Before the first sync the token does not exist yet.
    qoro_check(status == QoroStatusErrorResource);
    instance->is_token_held = true;
    return intercom_sync_with_token(instance);
  }
  if (status == QoroStatusErrorResource) {
    // A frame holds the token (built, or on the wire): the sync runs once it has left, so that
    // neither end loses part of it. The token then stays with this thread.
    instance->is_sync_deferred = true;
    set_tx_handoff(instance, false);
    return false;
  }
  qoro_check(status == QoroStatusOk);
  instance->is_token_held = true;
  set_tx_handoff(instance, false);
  return intercom_sync_with_token(instance);
}

extern "C" void intercom_gpio_irq_callback(void* context) {
  auto* instance = static_cast<Intercom*>(context);
  qoro_hal_gpio_remove_int_callback(&gpio_u5_irq);
  qoro_event_loop_set_custom_event(instance->event_loop, IntercomCustomEventSyncRequested);
}

extern "C" size_t intercom_tx(Intercom* instance,
                              IntercomChannel channel,
                              const void* data,
                              size_t data_size,
                              QoroWait timeout) {
  qoro_check(instance != nullptr);
  qoro_check(data != nullptr);
  qoro_check(data_size != 0);
  qoro_check(channel < IntercomChannelMax);
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t start = qoro_get_tick();
  size_t sent = 0;
  for (;;) {
    QoroWait wait = QoroWaitForever;
    if (timeout != QoroWaitForever) {
      uint32_t elapsed = qoro_get_tick() - start;
      wait = elapsed >= timeout ? 0 : timeout - elapsed;
    }
    if (qoro_semaphore_acquire(instance->tx_semaphore, wait) != QoroStatusOk) {
      return sent;
    }
    size_t chunk = data_size - sent;
    if (chunk > INTERCOM_FRAME_DATA_SIZE) {
      chunk = INTERCOM_FRAME_DATA_SIZE;
    }
    intercom_frame_build(&instance->tx_frame, channel, bytes + sent, chunk);
    qoro_event_loop_set_custom_event(instance->event_loop, IntercomCustomEventDataAvailable);
    sent += chunk;
    if (sent == data_size) {
      return sent;
    }
    if (timeout != QoroWaitForever && qoro_get_tick() - start >= timeout) {
      return sent;
    }
  }
}

extern "C" void intercom_set_rx_callback(Intercom* instance,
                                         IntercomChannel channel,
                                         IntercomRxCallback callback,
                                         void* context) {
  qoro_check(instance != nullptr);
  qoro_check(channel < IntercomChannelMax);
  // Context first: the receive thread reads the callback and then its context.
  instance->channels[channel].callback_context = context;
  __atomic_store_n(&instance->channels[channel].rx_callback, callback, __ATOMIC_SEQ_CST);
}

extern "C" QoroPubSub* intercom_get_pubsub(Intercom* instance) {
  qoro_check(instance != nullptr);
  return instance->pubsub;
}

extern "C" bool intercom_is_in_sync(Intercom* instance) {
  qoro_check(instance != nullptr);
  return load_is_in_sync(instance);
}

extern "C" void intercom_error_handling_enable(Intercom* instance) {
  qoro_check(instance != nullptr);
  instance->error_handling_disabled = false;
}

extern "C" int32_t intercom_srv(void* context) {
  (void)context;
  Intercom* instance = intercom_alloc();
  qoro_event_loop_run(instance->event_loop);
  // The loop never stops.
  qoro_crash("IntercomSrv event loop returned");
}

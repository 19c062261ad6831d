// The input service: debouncing of the button and switch pins, the encoder's reports, the
// absolute state, local publication and delivery to the host on channel 0.
#include <stdlib.h>
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/event_loop.h"
#include "qoro/core/event_loop_timer.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "qoro/core/message_queue.h"
#include "qoro/core/pubsub.h"
#include "qoro/core/record.h"
#include "qoro/core/thread.h"
#include "qoro_hal/qoro_hal_gpio.h"
#include "qoro_hal/qoro_hal_qei.h"
#include "services/input/input.h"
#include "services/intercom/intercom.h"

namespace {

constexpr const char* kTag = "InputSrv";
constexpr uint32_t kInputQueueLength = 32;
constexpr uint32_t kRequestQueueLength = 4;
constexpr uint32_t kDebouncePeriodMs = 2;
constexpr uint16_t kDebounceSettled = 10;
constexpr QoroWait kTxTimeoutMs = 100;
constexpr uint32_t kApiLockDone = 0x1;
constexpr size_t kPinCount = 8;

static_assert(sizeof(InputCommonEvent) == 4);
static_assert(sizeof(InputAbsoluteState) == 2);
static_assert(sizeof(InputRequest) == 3 * sizeof(void*));

typedef enum : uint32_t {
  InputEventFlagActivity = 1,      // a pin edge
  InputEventFlagIntercomSync = 2,  // the link came into sync
} InputEventFlag;

struct InputKeyState {
  const InputPin* pin;
  uint16_t debounce_count;  // 0 .. 10
  bool level;               // true = pressed / selected, as last reported
};

}  // namespace

struct Input {
  QoroPubSub* event_pubsub;
  QoroPubSub* intercom_pubsub;
  QoroEventLoop* event_loop;
  QoroMessageQueue* input_queue;
  QoroEventLoopTimer* debounce_timer;
  InputKeyState* key_states;
  Intercom* intercom;
  QoroMessageQueue* request_queue;
  InputAbsoluteState absolute_state;
  QoroThreadId thread_id;
  // Events an interrupt could not queue because the service thread fell behind; counted there
  // and logged on the service thread.
  uint32_t dropped_events;
  // The link state as its hub last announced it. The intercom publishes a change before it
  // stores it, so right after an "in sync" event intercom_is_in_sync may still say false; the
  // events announced in answer to it must not be lost to that.
  bool link_in_sync;
};

namespace {

// Queues an event without waiting. Called from the service thread and from interrupts: a full
// queue means the thread is held up (by the link, say) while the controls keep moving; the
// event is dropped and counted rather than taking the device down.
void input_queue_event(Input* input, const InputCommonEvent* event) {
  if (qoro_message_queue_put(input->input_queue, event, 0) != QoroStatusOk) {
    __atomic_add_fetch(&input->dropped_events, 1, __ATOMIC_SEQ_CST);
  }
}

void input_send(Input* input, const InputPin* pin, InputAction action) {
  InputCommonEvent event;
  memset(&event, 0, sizeof(event));
  event.device = pin->device;
  if (pin->device == InputDeviceButton) {
    event.button = pin->button;
    event.action = action;
    const uint8_t bit = static_cast<uint8_t>(1U << pin->button);
    if (action == InputActionPress) {
      input->absolute_state.buttons |= bit;
    } else {
      input->absolute_state.buttons &= static_cast<uint8_t>(~bit);
    }
  } else {
    if (action != InputActionPress) {
      return;  // leaving a position says nothing; arriving at the next one does
    }
    event.switch_position = pin->pos;
    input->absolute_state.switch_position = pin->pos;
  }
  input_queue_event(input, &event);
}

bool input_pin_pressed(const InputKeyState* key) { return !qoro_hal_gpio_read(key->pin->gpio); }

void input_isr_key(void* context) {
  qoro_event_loop_set_custom_event(static_cast<Input*>(context)->event_loop,
                                   InputEventFlagActivity);
}

void input_qei_callback(int16_t delta_pos, void* context) {
  auto* input = static_cast<Input*>(context);
  InputCommonEvent event;
  memset(&event, 0, sizeof(event));
  event.device = InputDeviceEncoder;
  event.encoder_delta = delta_pos;
  input_queue_event(input, &event);
}

void input_debounce_timer_callback(void* context) {
  auto* input = static_cast<Input*>(context);
  bool changing = false;
  for (size_t i = 0; i < kPinCount; i++) {
    InputKeyState* key = &input->key_states[i];
    const bool pressed = input_pin_pressed(key);
    if (pressed && key->debounce_count < kDebounceSettled) {
      key->debounce_count++;
      changing = true;
      continue;
    }
    if (!pressed && key->debounce_count > 0) {
      key->debounce_count--;
      changing = true;
      continue;
    }
    // Settled. A change behind a pin that is still counting waits for a later pass, so events
    // leave in table order.
    if (!changing && pressed != key->level) {
      key->level = pressed;
      input_send(input, key->pin, pressed ? InputActionPress : InputActionRelease);
    }
  }
  if (!changing) {
    qoro_event_loop_timer_stop(input->debounce_timer);
  }
}

void input_custom_event_callback(uint32_t events, void* context) {
  auto* input = static_cast<Input*>(context);
  if ((events & InputEventFlagActivity) != 0 &&
      !qoro_event_loop_timer_is_running(input->debounce_timer)) {
    qoro_event_loop_timer_start(input->debounce_timer, qoro_ms_to_ticks(kDebouncePeriodMs));
  }
  // A sync that arrives together with a pin edge is answered as well: the host must learn
  // what is held either way.
  if ((events & InputEventFlagIntercomSync) != 0) {
    for (size_t i = 0; i < kPinCount; i++) {
      if (input->key_states[i].level) {
        input_send(input, input->key_states[i].pin, InputActionPress);
      }
    }
  }
}

void input_intercom_events_callback(const void* message, void* context) {
  auto* input = static_cast<Input*>(context);
  const auto* event = static_cast<const IntercomEvent*>(message);
  if (event->type != IntercomEventTypeSyncStateChanged) {
    return;
  }
  __atomic_store_n(&input->link_in_sync, event->is_in_sync, __ATOMIC_SEQ_CST);
  if (event->is_in_sync) {
    qoro_event_loop_set_custom_event(input->event_loop, InputEventFlagIntercomSync);
  }
}

bool input_link_in_sync(Input* input) {
  return intercom_is_in_sync(input->intercom) ||
         __atomic_load_n(&input->link_in_sync, __ATOMIC_SEQ_CST);
}

void input_queue_callback(QoroEventLoopObject* object, void* context) {
  auto* input = static_cast<Input*>(context);
  qoro_check(object == input->input_queue);
  InputCommonEvent event;
  qoro_check(qoro_message_queue_get(input->input_queue, &event, 0) == QoroStatusOk);
  const uint32_t dropped = __atomic_exchange_n(&input->dropped_events, 0, __ATOMIC_SEQ_CST);
  if (dropped != 0) {
    QORO_LOG_W(kTag, "Dropped %lu events: queue full", static_cast<unsigned long>(dropped));
  }
  qoro_pubsub_publish(input->event_pubsub, &event);
  while (input_link_in_sync(input)) {
    if (intercom_tx(input->intercom, IntercomChannelInput, &event, sizeof(event), kTxTimeoutMs) ==
        sizeof(event)) {
      break;
    }
  }
}

void input_request_callback(QoroEventLoopObject* object, void* context) {
  auto* input = static_cast<Input*>(context);
  qoro_check(object == input->request_queue);
  InputRequest request;
  qoro_check(qoro_message_queue_get(input->request_queue, &request, 0) == QoroStatusOk);
  switch (request.type) {
    case InputRequestTypeGetAbsState:
      *request.abs_state = input->absolute_state;
      qoro_event_flag_set(request.lock, kApiLockDone);
      break;
    default:
      qoro_crash("Unknown input request");
  }
}

Input* input_alloc() {
  auto* input = static_cast<Input*>(malloc(sizeof(Input)));
  input->thread_id = qoro_thread_get_current_id();
  input->event_pubsub = qoro_pubsub_alloc();
  input->input_queue = qoro_message_queue_alloc(kInputQueueLength, sizeof(InputCommonEvent));
  input->event_loop = qoro_event_loop_alloc();
  input->debounce_timer = qoro_event_loop_timer_alloc(
      input->event_loop, input_debounce_timer_callback, QoroEventLoopTimerTypePeriodic, input);
  qoro_check(input_pins_count == kPinCount);
  input->key_states = static_cast<InputKeyState*>(malloc(sizeof(InputKeyState) * kPinCount));
  input->intercom = static_cast<Intercom*>(qoro_record_open(INTERCOM_RECORD));
  input->request_queue = qoro_message_queue_alloc(kRequestQueueLength, sizeof(InputRequest));

  // What is held or selected now is announced at once, before any edge.
  for (size_t i = 0; i < kPinCount; i++) {
    InputKeyState* key = &input->key_states[i];
    key->pin = &input_pins[i];
    key->level = input_pin_pressed(key);
    if (key->level) {
      key->debounce_count = kDebounceSettled;
      input_send(input, key->pin, InputActionPress);
    }
    qoro_hal_gpio_add_int_callback(key->pin->gpio, key->pin->cond, input_isr_key, input);
  }

  input->intercom_pubsub = intercom_get_pubsub(input->intercom);
  qoro_pubsub_subscribe(input->intercom_pubsub, input_intercom_events_callback, input);
  qoro_event_loop_set_custom_event_callback(input->event_loop, input_custom_event_callback, input);
  qoro_event_loop_subscribe_message_queue(
      input->event_loop, input->input_queue, QoroEventLoopEventIn, input_queue_callback, input);
  qoro_event_loop_subscribe_message_queue(
      input->event_loop, input->request_queue, QoroEventLoopEventIn, input_request_callback, input);

  qoro_record_create(INPUT_RECORD, input);
  qoro_record_create(INPUT_EVENTS_RECORD, input->event_pubsub);

  qoro_hal_qei_init();
  qoro_hal_qei_set_delta_pos_callback(input_qei_callback, input);
  return input;
}

}  // namespace

extern "C" InputAbsoluteState input_get_absolute_state(Input* input) {
  qoro_check(input != nullptr);
  qoro_check(!qoro_kernel_is_irq_or_masked());
  qoro_check(qoro_thread_get_current_id() != input->thread_id);
  InputAbsoluteState state = {};
  InputRequest request;
  memset(&request, 0, sizeof(request));
  request.type = InputRequestTypeGetAbsState;
  request.lock = qoro_event_flag_alloc();
  request.abs_state = &state;
  qoro_check(qoro_message_queue_put(input->request_queue, &request, QoroWaitForever) ==
             QoroStatusOk);
  const uint32_t flags =
      qoro_event_flag_wait(request.lock, kApiLockDone, QoroFlagWaitAny, QoroWaitForever);
  qoro_check((flags & QoroFlagError) == 0);
  qoro_event_flag_free(request.lock);
  return state;
}

extern "C" int32_t input_srv(void* context) {
  (void)context;
  Input* input = input_alloc();
  qoro_event_loop_run(input->event_loop);
  qoro_crash("Input loop returned");
}

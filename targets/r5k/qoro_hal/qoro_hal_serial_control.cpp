// Serial control: the port handles, the log port, and the thread that serves requests for them.
#include "qoro_hal/qoro_hal_serial_control.h"

#include <stdlib.h>

#include "qoro/core/check.h"
#include "qoro/core/event_flag.h"
#include "qoro/core/log.h"
#include "qoro/core/message_queue.h"
#include "qoro/core/thread.h"

namespace {

// Depth of the request queue. Callers put with QoroWaitForever, so when eight requests are already
// waiting, a further caller waits for room instead of getting an error.
constexpr uint32_t kQueueLength = 8;
constexpr size_t kStackSize = 512;
// The only bit used on a request's event flag. The thread sets it once the handler has written the
// answer, and the requester waits for exactly this bit.
constexpr uint32_t kApiLockDone = 0x1;
// This log range is checked in addition to the port's own range, and both must hold. For example,
// 230,400 passes both, while 11,250,000 passes the port's range but not this one.
constexpr uint32_t kMinLogBaudRate = 9600;
constexpr uint32_t kMaxLogBaudRate = 4000000;

// The values index qoro_hal_serial_control_handlers directly, so this order and the table's order
// must match. The thread crashes on any value above Logging.
typedef enum : uint8_t {
  QoroHalSerialControlMessageTypeStop = 0,
  QoroHalSerialControlMessageTypeAcquire = 1,
  QoroHalSerialControlMessageTypeRelease = 2,
  QoroHalSerialControlMessageTypeIsBusy = 3,
  QoroHalSerialControlMessageTypeLogging = 4,
} QoroHalSerialControlMessageType;

// One request. input and output point into the requester's stack frame. They stay valid because
// the requester blocks until api_lock is set.
struct QoroHalSerialControlMessage {
  QoroHalSerialControlMessageType type;
  QoroEventFlag* api_lock;  // set to 0x1 once the answer is in place; null: nobody waits
  void* input;
  void* output;
};
// On 32-bit targets the 1-byte type is padded to 4 bytes and followed by three 4-byte pointers,
// which gives 16. That is the element size the queue is allocated with.
static_assert(sizeof(void*) != 4 || sizeof(QoroHalSerialControlMessage) == 16);

struct QoroHalSerialControlMessageInputLogging {
  QoroHalSerialId id;
  uint32_t baud_rate;
};

// Only pointers into handles are handed out, and release checks this. log_config_* keep the
// configured log port and rate even while that port is held, so a release can resume logging.
// log_serial is the handle that carries the log now, or null when logging is off.
struct QoroHalSerialControl {
  QoroHalSerialHandle handles[QoroHalSerialIdMax];
  QoroMessageQueue* queue;
  QoroThread* thread;
  QoroHalSerialId log_config_serial_id;
  uint32_t log_config_serial_baud_rate;
  QoroLogHandler log_handler;
  QoroHalSerialHandle* log_serial;
};

// Set by init after the struct is filled and before the thread starts. The handlers reach the
// control through this pointer, not through the thread context.
QoroHalSerialControl* serial_control = nullptr;

// The context is the handle registered with this handler. Empty texts are skipped because
// qoro_hal_serial_tx crashes on size 0. There is no time-out, so each text leaves whole.
void qoro_hal_serial_control_log_callback(const uint8_t* data, size_t size, void* context) {
  if (size == 0) {
    return;
  }
  qoro_hal_serial_tx(static_cast<QoroHalSerialHandle*>(context), data, size, QoroWaitForever);
}

// Moves the log output to `handle` (null: off).
void qoro_hal_serial_control_log_set_handle(QoroHalSerialHandle* handle) {
  // The current log port is always taken down first, so a new port or a new rate means a fresh
  // init. The handler is removed before the deinit, so no log text is written to a port that is no
  // longer initialised, which would crash.
  QoroHalSerialControl* control = serial_control;
  if (control->log_serial != nullptr) {
    qoro_log_remove_handler(control->log_handler);
    qoro_hal_serial_deinit(control->log_serial);
    control->log_serial = nullptr;
  }
  if (handle == nullptr) {
    return;
  }
  control->log_serial = handle;
  qoro_hal_serial_init(handle, control->log_config_serial_baud_rate);
  // The handler is registered only after the init succeeded, for the same reason: a write to a
  // port that is not initialised is a crash.
  control->log_handler = QoroLogHandler{qoro_hal_serial_control_log_callback, handle};
  qoro_log_add_handler(control->log_handler);
}

// Returning false ends the thread's loop once the queue has been drained.
bool handle_stop(void* input, void* output) {
  (void)input;
  (void)output;
  return false;
}

// input points at the requester's id and output at its handle pointer. A held port answers null.
// If the port is the configured log port, logging is taken down first, so that the new holder's
// qoro_hal_serial_init does not crash on a port that is already initialised. If logging is already
// off, the call does nothing.
bool handle_acquire(void* input, void* output) {
  QoroHalSerialControl* control = serial_control;
  const QoroHalSerialId id = *static_cast<const QoroHalSerialId*>(input);
  auto** answer = static_cast<QoroHalSerialHandle**>(output);
  QoroHalSerialHandle& handle = control->handles[id];
  if (handle.in_use) {
    *answer = nullptr;
    return true;
  }
  if (id == control->log_config_serial_id) {
    qoro_hal_serial_control_log_set_handle(nullptr);
  }
  handle.in_use = true;
  *answer = &handle;
  return true;
}

// input is the handle itself, and a second release crashes on the in_use check. The deinit happens
// only if the holder brought the port up. Example: a holder inits the ULP UART at 115,200. Release
// takes the port down, then logging re-inits it at the configured 230,400.
bool handle_release(void* input, void* output) {
  (void)output;
  QoroHalSerialControl* control = serial_control;
  auto* handle = static_cast<QoroHalSerialHandle*>(input);
  qoro_check(handle->in_use);
  if (qoro_hal_serial_is_initialized(handle)) {
    qoro_hal_serial_deinit(handle);
  }
  handle->in_use = false;
  if (handle->id == control->log_config_serial_id) {
    qoro_hal_serial_control_log_set_handle(handle);
  }
  return true;
}

// Writes the flag into the caller's bool while running on the control thread, so the answer is
// consistent with acquires and releases served before it.
bool handle_is_busy(void* input, void* output) {
  const QoroHalSerialId id = *static_cast<const QoroHalSerialId*>(input);
  *static_cast<bool*>(output) = serial_control->handles[id].in_use;
  return true;
}

// The configuration is stored even when the port is held, so the later release resumes logging
// there. If the id is QoroHalSerialIdMax or the port is held, handle stays null and logging goes
// off now.
bool handle_logging(void* input, void* output) {
  (void)output;
  QoroHalSerialControl* control = serial_control;
  const auto* logging = static_cast<const QoroHalSerialControlMessageInputLogging*>(input);
  control->log_config_serial_id = logging->id;
  control->log_config_serial_baud_rate = logging->baud_rate;
  QoroHalSerialHandle* handle = nullptr;
  if (logging->id < QoroHalSerialIdMax && !control->handles[logging->id].in_use) {
    handle = &control->handles[logging->id];
  }
  qoro_hal_serial_control_log_set_handle(handle);
  return true;
}

typedef bool (*QoroHalSerialControlHandler)(void* input, void* output);

// Indexed by QoroHalSerialControlMessageType.
const QoroHalSerialControlHandler qoro_hal_serial_control_handlers[] = {
    handle_stop,
    handle_acquire,
    handle_release,
    handle_is_busy,
    handle_logging,
};

// Serves requests one at a time until a handler returns false. It then keeps serving whatever is
// still queued, so no blocked requester is left waiting. The api_lock is set only after the
// handler has written its output.
int32_t qoro_hal_serial_control_thread(void* context) {
  auto* control = static_cast<QoroHalSerialControl*>(context);
  bool running = true;
  while (running || qoro_message_queue_get_count(control->queue) > 0) {
    QoroHalSerialControlMessage message;
    qoro_check(qoro_message_queue_get(control->queue, &message, QoroWaitForever) == QoroStatusOk);
    // Guards the handler table index against a type value the table does not have.
    qoro_check(message.type <= QoroHalSerialControlMessageTypeLogging);
    running = qoro_hal_serial_control_handlers[message.type](message.input, message.output);
    if (message.api_lock != nullptr) {
      qoro_event_flag_set(message.api_lock, kApiLockDone);
    }
  }
  return 0;
}

// Queues a request and waits until the control thread has answered it.
void qoro_hal_serial_control_request(QoroHalSerialControlMessageType type,
                                     void* input,
                                     void* output) {
  // Each request gets its own event flag, so concurrent requesters each wait only for their own
  // answer. The message is put into the queue by value. Its input and output pointers stay valid
  // because this frame blocks until the flag is set.
  QoroHalSerialControl* control = serial_control;
  qoro_check(control != nullptr);
  QoroEventFlag* api_lock = qoro_event_flag_alloc();
  const QoroHalSerialControlMessage message = {type, api_lock, input, output};
  qoro_check(qoro_message_queue_put(control->queue, &message, QoroWaitForever) == QoroStatusOk);
  const uint32_t flags =
      qoro_event_flag_wait(api_lock, kApiLockDone, QoroFlagWaitAny, QoroWaitForever);
  qoro_check((flags & QoroFlagError) == 0);
  qoro_event_flag_free(api_lock);
}

}  // namespace

// All three handles start free with ids 0..2. The log starts off (QoroHalSerialIdMax, rate 0)
// until a logging configuration arrives.
extern "C" void qoro_hal_serial_control_init(void) {
  qoro_check(serial_control == nullptr);
  auto* control = static_cast<QoroHalSerialControl*>(malloc(sizeof(QoroHalSerialControl)));
  for (uint32_t id = 0; id < QoroHalSerialIdMax; id++) {
    control->handles[id] = QoroHalSerialHandle{static_cast<QoroHalSerialId>(id), false};
  }
  control->queue = qoro_message_queue_alloc(kQueueLength, sizeof(QoroHalSerialControlMessage));
  control->thread = qoro_thread_alloc_ex(
      "SerialControlDriver", kStackSize, qoro_hal_serial_control_thread, control);
  qoro_thread_set_priority(control->thread, QoroThreadPriorityHighest);
  control->log_config_serial_id = QoroHalSerialIdMax;
  control->log_config_serial_baud_rate = 0;
  control->log_handler = QoroLogHandler{nullptr, nullptr};
  control->log_serial = nullptr;
  // Published before the thread starts, because the handlers read serial_control.
  serial_control = control;
  qoro_thread_start(control->thread);
}

extern "C" QoroHalSerialHandle* qoro_hal_serial_control_acquire(QoroHalSerialId id) {
  qoro_check(serial_control != nullptr);
  // The id is checked here because handle_acquire indexes handles[id] without a check.
  qoro_check(id < QoroHalSerialIdMax);
  QoroHalSerialHandle* handle = nullptr;
  qoro_hal_serial_control_request(QoroHalSerialControlMessageTypeAcquire, &id, &handle);
  return handle;
}

extern "C" void qoro_hal_serial_control_release(QoroHalSerialHandle* handle) {
  QoroHalSerialControl* control = serial_control;
  qoro_check(control != nullptr);
  // Rejects any pointer that does not point into the control's own array, such as a handle the
  // caller built itself.
  qoro_check(handle >= &control->handles[0] && handle < &control->handles[QoroHalSerialIdMax]);
  qoro_hal_serial_control_request(QoroHalSerialControlMessageTypeRelease, handle, nullptr);
}

extern "C" bool qoro_hal_serial_control_is_busy(QoroHalSerialId id) {
  qoro_check(serial_control != nullptr);
  qoro_check(id < QoroHalSerialIdMax);
  bool busy = false;
  qoro_hal_serial_control_request(QoroHalSerialControlMessageTypeIsBusy, &id, &busy);
  return busy;
}

// The arguments are checked even before init, but the request itself is skipped before init. The
// port's own rate check applies only to a real port, so QoroHalSerialIdMax with any rate in range
// switches logging off.
extern "C" void qoro_hal_serial_control_set_logging_config(QoroHalSerialId id, uint32_t baud_rate) {
  qoro_check(id <= QoroHalSerialIdMax);
  qoro_check(baud_rate >= kMinLogBaudRate && baud_rate <= kMaxLogBaudRate);
  QoroHalSerialControl* control = serial_control;
  if (control == nullptr) {
    return;
  }
  if (id < QoroHalSerialIdMax) {
    qoro_check(qoro_hal_serial_is_baud_rate_supported(&control->handles[id], baud_rate));
  }
  QoroHalSerialControlMessageInputLogging logging = {id, baud_rate};
  qoro_hal_serial_control_request(QoroHalSerialControlMessageTypeLogging, &logging, nullptr);
}

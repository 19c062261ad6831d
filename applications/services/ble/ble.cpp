// The BLE service: channel 5, the system command engine, the GATT services' work queue and the
// worker's connection reports.
#include "services/ble/ble.h"

#include <stdlib.h>
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "qoro/core/record.h"
#include "services/ble/ble_i.h"
#include "services/ble/service/ble_service_config.h"
#include "services/ble/worker/ble_worker.h"

// Log tag for this file's warnings.
#define TAG "BLE"

namespace {

// Depth of the queue of BleServiceObject pointers that services post to when they have work. The
// loop takes one pointer per handler call.
constexpr uint32_t kQueueItems = 5;
// How long the intercom receive thread waits for the mailbox to come free before it drops a system
// frame, in QoroWait units.
constexpr QoroWait kMailboxWait = 100;
// How long the loop waits for `ble_lock` before it drops a system frame. It is also the slice the
// connection report waits between its checks for a stopping worker.
constexpr QoroWait kLockWait = 100;

}  // namespace

// The checks run from cheapest to most specific. Only the header bytes are copied into `header`;
// its data array keeps whatever the caller put there.
extern "C" const char* ble_frame_check(const uint8_t* data,
                                       size_t size,
                                       BleIntercomFrameGeneric* header) {
  if (size < BLE_FRAME_HEADER_SIZE) {
    return "too short";
  }
  // With at most 499 bytes in all, `data_size` can be at most 487, which fits both the 500-byte
  // data array and the 512-byte mailbox.
  if (size >= BLE_FRAME_RX_LIMIT) {
    return "too long";
  }
  memcpy(header, data, BLE_FRAME_HEADER_SIZE);
  // The subtraction cannot underflow because size is at least 12 here. Example: a 20-byte frame
  // has 8 bytes of data, so a data_size of 9 is refused. Bytes beyond data_size are allowed and
  // later ignored.
  if (header->data_size > size - BLE_FRAME_HEADER_SIZE) {
    return "data beyond the frame";
  }
  if (header->frame_type != BleIntercomFrameTypeRequest &&
      header->frame_type != BleIntercomFrameTypeResponse) {
    return "unknown frame type";
  }
  if (header->source == BleIntercomFrameSourceSystem) {
    // Only codes 1 to 7 pass, so the command is a valid index into the engine's table.
    if (header->command == BleCommandUnknown || header->command >= BleCommandCount) {
      return "unknown command";
    }
    // SetStatus travels only from the co-processor to the host, and its table entry has no
    // handlers either.
    if (header->command == BleCommandSetStatus) {
      return "SetStatus from the host";
    }
    return nullptr;
  }
  if (header->source == BleIntercomFrameSourceService) {
    // Keeps the index that the receive callback uses on `services` inside the array.
    if (header->service_index >= BleServiceIndexCount) {
      return "unknown service index";
    }
    // Service commands are checked against their own enum, not against BleSystemCommand.
    if (header->command == BleServiceCommandUnknown || header->command >= BleServiceCommandCount) {
      return "unknown command";
    }
    return nullptr;
  }
  return "unknown source";
}

namespace {

// Intercom receive thread: system frames go to the mailbox, service frames to their service.
void ble_backend_intercom_rx_callback(const void* data, size_t size, void* context) {
  auto* ble = static_cast<Ble*>(context);
  qoro_check(ble != nullptr);
  const auto* bytes = static_cast<const uint8_t*>(data);
  BleIntercomFrameGeneric header = {};
  // `header` starts zeroed, so its unused data array holds no stack bytes.
  const char* problem = ble_frame_check(bytes, size, &header);
  if (problem != nullptr) {
    QORO_LOG_W(TAG, "Dropping frame of %u bytes: %s", static_cast<unsigned>(size), problem);
    return;
  }
  // Only the header and the declared data are kept: a 40-byte frame with data_size 10 keeps 22
  // bytes.
  const size_t used = BLE_FRAME_HEADER_SIZE + header.data_size;
  if (header.source == BleIntercomFrameSourceService) {
    // Service frames bypass the mailbox and its lock; the service takes its copy here, on the
    // receive thread.
    ble_service_process_mailbox(ble->services[header.service_index], bytes, used);
    return;
  }
  // The mailbox semaphore is held across threads. It is taken here and released by
  // ble_custom_event_callback once the frame is handled, so at most one system frame is pending. A
  // second frame waits up to kMailboxWait and is then lost.
  if (qoro_semaphore_acquire(ble->mailbox_lock, kMailboxWait) != QoroStatusOk) {
    QORO_LOG_W(TAG, "Packet lost!");
    return;
  }
  // Clears any bytes a previous, longer frame left past `used`.
  memset(&ble->mailbox, 0, sizeof(ble->mailbox));
  memcpy(&ble->mailbox, bytes, used);
  // Hands the frame to "BleSrv". This thread returns without waiting for it to be handled.
  qoro_event_loop_set_custom_event(ble->event_loop, BleEventTypeFrameReceived);
}

// "BleSrv": the system frame in the mailbox.
void ble_custom_event_callback(uint32_t events, void* context) {
  auto* ble = static_cast<Ble*>(context);
  qoro_check(ble != nullptr);
  // Custom event bits other than FrameReceived are not handled here.
  if ((events & BleEventTypeFrameReceived) == 0) {
    return;
  }
  if (qoro_mutex_acquire(ble->ble_lock, kLockWait) != QoroStatusOk) {
    QORO_LOG_W(TAG, "Unable to lock BLE");
    // The frame is dropped, but the mailbox must still be freed. Otherwise every later system
    // frame would be lost on the receive thread.
    qoro_semaphore_release(ble->mailbox_lock);
    return;
  }
  // Handlers answer in place in the mailbox, so the mailbox is released only after they return.
  ble_command_engine_run(ble->engine, &ble->mailbox, ble);
  qoro_semaphore_release(ble->mailbox_lock);
  qoro_mutex_release(ble->ble_lock);
}

// "BleSrv": a service with work pending.
void ble_event_loop_msg_queue_handler(QoroEventLoopObject* object, void* context) {
  (void)object;
  auto* ble = static_cast<Ble*>(context);
  qoro_check(ble != nullptr);
  BleServiceObject* service = nullptr;
  // Zero timeout: the queue has signalled input, so a pointer should be waiting. Each call handles
  // one pointer.
  if (qoro_message_queue_get(ble->message_queue, &service, 0) != QoroStatusOk) {
    QORO_LOG_W(TAG, "Unable to get message from queue!");
    return;
  }
  ble_service_process(service);
}

Ble* ble_alloc() {
  // malloc leaves the block uninitialised; the fields are set one by one below.
  auto* ble = static_cast<Ble*>(malloc(sizeof(Ble)));
  ble->state = BleServiceStateReset;
  ble->event_loop = qoro_event_loop_alloc();
  // Maximum 1 and initial count 1, so the mailbox starts free.
  ble->mailbox_lock = qoro_semaphore_alloc(1, 1);
  ble->ble_lock = qoro_mutex_alloc(QoroMutexTypeNormal);
  ble->message_queue = qoro_message_queue_alloc(kQueueItems, sizeof(BleServiceObject*));
  // There are no pre or post hooks, so each system frame goes straight to its handler.
  ble->engine = ble_command_engine_alloc(ble_commands, BleCommandCount, nullptr, nullptr);
  qoro_event_loop_set_custom_event_callback(ble->event_loop, ble_custom_event_callback, ble);
  qoro_event_loop_subscribe_message_queue(ble->event_loop,
                                          ble->message_queue,
                                          QoroEventLoopEventIn,
                                          ble_event_loop_msg_queue_handler,
                                          ble);
  ble->intercom = static_cast<Intercom*>(qoro_record_open(INTERCOM_RECORD));
  // From this point, frames from the host can arrive on the receive thread.
  intercom_set_rx_callback(
      ble->intercom, IntercomChannelBle, ble_backend_intercom_rx_callback, ble);
  for (uint16_t i = 0; i < BleServiceIndexCount; i++) {
    // All services share the one message queue and post themselves on it when they have work for
    // "BleSrv".
    ble->services[i] = ble_service_alloc(&service_config[i], ble->message_queue, ble->intercom);
  }
  ble->error = qoro_string_alloc();
  ble->paused_enabled = false;
  ble_radio_attach(ble);
  // The instance is published last, after the fields set in this function.
  qoro_record_create(BLE_RECORD, ble);
  return ble;
}

}  // namespace

extern "C" BleStatus ble_make_status(const Ble* ble) {
  BleStatus status = {};
  status.state = ble->state;
  // Before Init the worker is not asked about a bond, so pairing is reported as unknown.
  if (ble->state == BleServiceStateReset) {
    status.pairing = BlePairingStateUnkown;
  } else {
    status.pairing = ble_worker_pairing_exists() ? BlePairingStatePaired : BlePairingStateNotPaired;
  }
  memcpy(status.remote_device_address,
         ble->remote_device_address,
         sizeof(status.remote_device_address));
  return status;
}

extern "C" void ble_connection_changed_callback(void* context,
                                                bool connected,
                                                const char* address) {
  auto* ble = static_cast<Ble*>(context);
  qoro_check(ble != nullptr && address != nullptr);
  // A Disable holds the lock while it waits for the worker's thread to end: a report of that
  // thread then gives way instead of waiting for ever.
  while (qoro_mutex_acquire(ble->ble_lock, kLockWait) != QoroStatusOk) {
    if (ble_worker_is_stopping()) {
      QORO_LOG_W(TAG, "Connection report dropped: BLE is stopping");
      return;
    }
  }
  // Waits for any system frame still being handled, because the mailbox is then reused as the
  // outgoing SetStatus frame.
  qoro_check(qoro_semaphore_acquire(ble->mailbox_lock, QoroWaitForever) == QoroStatusOk);
  ble->state = connected ? BleServiceStateConnected : BleServiceStateAdvertising;
  memset(ble->remote_device_address, 0, sizeof(ble->remote_device_address));
  // At most 17 characters are copied over the zeroed array, so the last byte always stays a
  // terminator.
  strncpy(reinterpret_cast<char*>(ble->remote_device_address),
          address,
          sizeof(ble->remote_device_address) - 1);
  BleIntercomFrameGeneric* frame = &ble->mailbox;
  memset(frame, 0, sizeof(*frame));
  // The send fills in the source and frame type; every other field starts zeroed.
  frame->command = BleCommandSetStatus;
  frame->result = 1;
  const BleStatus status = ble_make_status(ble);
  memcpy(frame->data, &status, sizeof(status));
  frame->data_size = sizeof(status);
  // Sent as a request because SetStatus is the co-processor's own report to the host.
  ble_command_request_process(frame, ble);
  qoro_semaphore_release(ble->mailbox_lock);
  qoro_mutex_release(ble->ble_lock);
}

extern "C" int32_t ble_srv(void* context) {
  (void)context;
  Ble* ble = ble_alloc();
  qoro_event_loop_run(ble->event_loop);
  // The loop is meant to run for ever; if it returns, that is a crash.
  qoro_crash("BLE service loop returned");
}

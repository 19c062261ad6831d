// A GATT service of the BLE service: its objects, the host frames it takes and the frames it
// sends.
#include "services/ble/service/ble_service.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/log.h"

#define TAG "BleServiceBase"

namespace {

// Wait limits for the frame lock, the work queue and the service lock; the intercom send below
// waits without limit instead.
constexpr QoroWait kFrameLockWait = 1000;
constexpr QoroWait kQueueWait = 100;
constexpr QoroWait kServiceLockWait = 1000;
// Room for one whole frame: the header plus the largest data part.
constexpr size_t kTxBufferSize = BLE_FRAME_HEADER_SIZE + BLE_FRAME_DATA_SIZE;

}  // namespace

// Builds the service unregistered (ready false), with one characteristic per descriptor placed by
// its intercom_index rather than by its position in the descriptor array, so the descriptors may
// be listed in any order.
extern "C" BleServiceObject* ble_service_alloc(const BleServiceDescriptor* config,
                                               QoroMessageQueue* message_queue,
                                               Intercom* intercom) {
  qoro_check(config != nullptr && message_queue != nullptr && intercom != nullptr);
  auto* service = static_cast<BleServiceObject*>(malloc(sizeof(BleServiceObject)));
  service->ready = false;
  service->config = config;
  service->message_queue = message_queue;
  service->intercom = intercom;
  service->error = qoro_string_alloc();
  service->frame_lock = qoro_semaphore_alloc(1, 1);
  service->service_lock = qoro_mutex_alloc(QoroMutexTypeNormal);
  if (config->char_count > 0) {
    service->chars = static_cast<BleCharacteristicObject**>(
        malloc(config->char_count * sizeof(BleCharacteristicObject*)));
    for (uint8_t i = 0; i < config->char_count; i++) {
      const BleCharacteristicDescriptor* descriptor = &config->char_descriptors[i];
      // An index outside char_count would write beyond chars.
      qoro_check(descriptor->intercom_index < config->char_count);
      service->chars[descriptor->intercom_index] = ble_characteristic_alloc(descriptor);
    }
  }
  // Every service sends on "BleSrv" only, one frame at a time: one buffer serves them all.
  static uint8_t* shared_tx_buf = nullptr;
  // Allocated on the first call only; every later service reuses the same buffer.
  if (shared_tx_buf == nullptr) {
    shared_tx_buf = static_cast<uint8_t*>(malloc(kTxBufferSize));
  }
  service->tx_buf = shared_tx_buf;
  return service;
}

extern "C" void ble_service_set_error(BleServiceObject* service, const char* format, ...) {
  qoro_check(service != nullptr && format != nullptr);
  va_list args;
  va_start(args, format);
  qoro_string_vprintf(service->error, format, args);
  va_end(args);
  service->ready = false;
}

extern "C" void ble_service_process_mailbox(BleServiceObject* service,
                                            const void* frame,
                                            size_t size) {
  qoro_check(service != nullptr && frame != nullptr);
  qoro_check(size >= BLE_FRAME_HEADER_SIZE && size <= BLE_SERVICE_FRAME_MAX);
  // frame_lock has one permit; it is taken here and released only in ble_service_process after the
  // frame is executed, so a second host frame for the same service waits up to a second for the
  // first to be handled, then is dropped with a warning.
  if (qoro_semaphore_acquire(service->frame_lock, kFrameLockWait) != QoroStatusOk) {
    QORO_LOG_W(TAG, "%s - frame lock failed", service->config->name);
    return;
  }
  service->frame_pending = true;
  // frame_buf only grows: a 40-byte frame after a 100-byte one reuses the 100-byte buffer.
  if (service->buffer_size < size) {
    free(service->frame_buf);
    service->frame_buf = static_cast<uint8_t*>(malloc(size));
    service->buffer_size = size;
  }
  memcpy(service->frame_buf, frame, size);
  // If this put fails, frame_lock stays held and frame_pending stays set, so whichever queue item
  // for this service comes next executes the frame.
  if (qoro_message_queue_put(service->message_queue, &service, kQueueWait) != QoroStatusOk) {
    // The frame stays pending until the service is next processed.
    QORO_LOG_W(TAG, "%s - unable to enqueue for processing", service->config->name);
  }
}

// Queues the service with no frame pending, which ble_service_process turns into a Run command.
extern "C" bool ble_service_enqueue_run(BleServiceObject* service) {
  qoro_check(service != nullptr);
  if (qoro_message_queue_put(service->message_queue, &service, kQueueWait) != QoroStatusOk) {
    QORO_LOG_W(TAG, "%s - unable to enqueue for processing", service->config->name);
    return false;
  }
  return true;
}

extern "C" void ble_service_process(BleServiceObject* service) {
  qoro_check(service != nullptr);
  if (qoro_mutex_acquire(service->service_lock, kServiceLockWait) != QoroStatusOk) {
    QORO_LOG_W(TAG, "%s - service lock failed", service->config->name);
    return;
  }
  if (service->frame_pending) {
    BleIntercomFrameGeneric header;
    memcpy(&header, service->frame_buf, BLE_FRAME_HEADER_SIZE);
    // A host frame whose result field is 0 is not executed; it only records an error and marks the
    // service not ready.
    if (header.result != 0) {
      ble_service_target_execute(service,
                                 static_cast<BleIntercomFrameType>(header.frame_type),
                                 header.command,
                                 header.data_size,
                                 service->frame_buf + BLE_FRAME_HEADER_SIZE);
    } else {
      ble_service_set_error(
          service, "Error, frame_type: %d, cmd: %d,", header.frame_type, header.command);
    }
    // The flag is cleared before the lock is released, so the next mailbox call can overwrite
    // frame_buf only after this frame is done.
    service->frame_pending = false;
    if (qoro_semaphore_release(service->frame_lock) != QoroStatusOk) {
      QORO_LOG_W(TAG, "%s - frame unlock failed", service->config->name);
    }
  } else {
    // With no frame pending, the item came from ble_service_enqueue_run, or from a mailbox call
    // whose frame an earlier item already handled; either way a Run is executed.
    ble_service_target_execute(
        service, BleIntercomFrameTypeRequest, BleServiceCommandRun, 0, nullptr);
  }
  if (qoro_mutex_release(service->service_lock) != QoroStatusOk) {
    QORO_LOG_W(TAG, "%s - service unlock failed", service->config->name);
  }
}

extern "C" void ble_service_prepare_send_intercom_frame(BleServiceObject* service,
                                                        BleIntercomFrameType frame_type,
                                                        BleCommandCode command,
                                                        bool result,
                                                        size_t data_size,
                                                        const uint8_t* data) {
  qoro_check(service != nullptr && data_size <= BLE_FRAME_DATA_SIZE);
  qoro_check(data != nullptr || data_size == 0);
  // Zero-initialized, so header fields not set here go out as 0.
  BleIntercomFrameGeneric header = {};
  header.source = BleIntercomFrameSourceService;
  header.frame_type = frame_type;
  header.command = command;
  header.service_index = service->config->index;
  header.result = result ? 1 : 0;
  header.data_size = static_cast<uint32_t>(data_size);
  // Header and data are both built in the shared tx_buf; callers hold service_lock and all
  // services send from BleSrv, one frame at a time.
  memcpy(service->tx_buf, &header, BLE_FRAME_HEADER_SIZE);
  if (data_size > 0) {
    memcpy(service->tx_buf + BLE_FRAME_HEADER_SIZE, data, data_size);
  }
  const size_t size = BLE_FRAME_HEADER_SIZE + data_size;
  // A short send stops the program: the check fails unless intercom_tx reports all size bytes
  // sent.
  qoro_check(
      intercom_tx(service->intercom, IntercomChannelBle, service->tx_buf, size, QoroWaitForever) ==
      size);
}

extern "C" bool ble_service_data_foreach(const uint8_t* data,
                                         size_t size,
                                         BleServiceDataVisitor visit,
                                         void* context) {
  qoro_check(visit != nullptr && (data != nullptr || size == 0));
  if (size == 0) {
    return false;
  }
  // Byte 0 is the entry count and entries start at byte 1. Example: {2, 0,1,v, 1,3,a,b,c} is 9
  // bytes, with entry 0 (length 1) at offsets 1 to 3 and entry 1 (length 3) at offsets 4 to 8.
  size_t at = 1;
  for (uint8_t i = 0; i < data[0]; i++) {
    // Both the two-byte entry header and its value must lie within size before anything is read;
    // bytes after the last counted entry are ignored.
    if (at + 2 > size || at + 2U + data[at + 1] > size) {
      return false;
    }
    const uint8_t length = data[at + 1];
    // A visitor stopping early is not a parse error, so true is returned.
    if (!visit(data[at], &data[at + 2], length, context)) {
      return true;
    }
    at += 2U + length;
  }
  return true;
}

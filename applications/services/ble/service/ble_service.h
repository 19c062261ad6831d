/// The GATT services of the BLE service. Their shape is fixed here (ble_service_config.h); their
/// characteristic values belong to the host controller: the host fills them with service frames
/// on channel 5, the co-processor publishes them to the connected peer, and values the peer
/// writes go back to the host.
///
/// Threads: host frames are copied in on the intercom's receive thread
/// (ble_service_process_mailbox) under the service's `frame_lock`; everything else runs on
/// "BleSrv" (ble_service_process, for each queue item) under `service_lock`. The worker thread
/// changes characteristics only under `service_lock` and asks for a Run with
/// ble_service_enqueue_run. Nothing here is for interrupt context.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qoro/core/message_queue.h"
#include "qoro/core/mutex.h"
#include "qoro/core/semaphore.h"
#include "qoro/core/string.h"
#include "services/ble/ble.h"
#include "services/ble/service/ble_characteristic.h"
#include "services/intercom/intercom.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  BleServiceCommandUnknown = 0,
  BleServiceCommandInit = 1,
  BleServiceCommandRun = 2,
  BleServiceCommandUpdate = 3,
  BleServiceCommandCount = 4,
} BleServiceCommandEnum;

typedef enum : uint8_t {
  BleServiceInitMethodLocal = 0,
  BleServiceInitMethodRemote = 1,
} BleServiceInitMethod;

/// Characteristic values in service frames: `char_count` BleCharacteristicData entries (index,
/// length, value) back to back after the count byte.
typedef uint8_t BleCharacteristicCountType;

typedef struct BleServiceObject BleServiceObject;
typedef bool (*BleServiceInit)(BleServiceObject* service);
typedef bool (*BleServiceRun)(BleServiceObject* service);

typedef struct {
  Char_UUID_t uuid;
  uint8_t uuid_size;  ///< 2 or 16
  BleServiceIndex index;
  uint8_t char_count;
  BleServiceInitMethod init_method;
  const BleCharacteristicDescriptor* char_descriptors;
  const char* name;
  BleServiceInit init;
  BleServiceRun run;
} BleServiceDescriptor;

/// The longest frame the service takes from the host (header included).
#define BLE_SERVICE_FRAME_MAX 499U

struct BleServiceObject {
  bool ready;  ///< registered on the network processor
  const BleServiceDescriptor* config;
  BleCharacteristicObject** chars;  ///< indexed by intercom_index
  QoroMessageQueue* message_queue;  ///< the BLE service's work queue
  QoroMutex* service_lock;
  Intercom* intercom;
  QoroSemaphore* frame_lock;  ///< owns frame_buf from receipt until handled
  bool frame_pending;
  size_t buffer_size;
  uint8_t* frame_buf;  ///< the received host frame
  /// Frames the service sends (responses, Run updates) are built here, apart from frame_buf, so
  /// a host frame arriving meanwhile cannot overwrite one being sent. All services send on
  /// "BleSrv" only and share this buffer.
  uint8_t* tx_buf;
  QoroString* error;  ///< last error text
  void* context;
  void* service_handler;  ///< the network processor's handle of the service
  uint16_t handle;        ///< start handle
};

/// A service not yet registered, with its characteristics. Misuse (crash): null arguments.
BleServiceObject* ble_service_alloc(const BleServiceDescriptor* config,
                                    QoroMessageQueue* message_queue,
                                    Intercom* intercom);

/// Takes a host frame of `size` bytes for this service (intercom receive thread): copied, and
/// the service queued for processing. The caller has checked the frame's header and size.
void ble_service_process_mailbox(BleServiceObject* service, const void* frame, size_t size);

/// Runs on "BleSrv" for each queue item: executes the pending host frame, or else a Run.
void ble_service_process(BleServiceObject* service);

/// Asks for a Run on "BleSrv" (the worker, after a peer write). False when the queue stayed full.
bool ble_service_enqueue_run(BleServiceObject* service);

/// Executes a command (target/ble_service_target_917.cpp). Called with `service_lock` held.
void ble_service_target_execute(BleServiceObject* service,
                                BleIntercomFrameType frame_type,
                                BleCommandCode command,
                                size_t data_size,
                                const uint8_t* data);

/// One entry of a BleIntercomServiceData message: the characteristic's index and its value.
typedef bool (*BleServiceDataVisitor)(uint8_t index,
                                      const uint8_t* value,
                                      uint8_t length,
                                      void* context);
/// Calls `visit` for each entry of the `size` bytes at `data`, in order, while it returns true.
/// Returns false when the message is empty or an entry goes beyond it (the entries before it were
/// visited). Pure; any thread.
bool ble_service_data_foreach(const uint8_t* data,
                              size_t size,
                              BleServiceDataVisitor visit,
                              void* context);

/// Builds and sends a service frame on channel 5 (waiting without limit). `data_size` at most
/// 500. Called with `service_lock` held.
void ble_service_prepare_send_intercom_frame(BleServiceObject* service,
                                             BleIntercomFrameType frame_type,
                                             BleCommandCode command,
                                             bool result,
                                             size_t data_size,
                                             const uint8_t* data);

/// Sets the error text (printf-style) and marks the service not ready. The text stays and goes
/// with every later Init or Update response.
void ble_service_set_error(BleServiceObject* service, const char* format, ...);

#ifdef __cplusplus
}
#endif

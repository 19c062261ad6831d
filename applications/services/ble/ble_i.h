// Private to the BLE service: the instance shared by its files.
#pragma once

#include "qoro/core/event_loop.h"
#include "qoro/core/message_queue.h"
#include "qoro/core/mutex.h"
#include "qoro/core/semaphore.h"
#include "qoro/core/string.h"
#include "services/ble/ble.h"
#include "services/ble/ble_command_engine.h"
#include "services/ble/service/ble_service.h"
#include "services/intercom/intercom.h"

/// Custom event bits of the service's loop.
typedef enum : uint32_t {
  BleEventTypeIncomingMessage = 1,
  BleEventTypeFrameReceived = 2,
  BleEventTypeDeviceNameChanged = 4,
} BleEventType;

struct Ble {
  BleServiceState state;
  QoroMutex* ble_lock;              // command handling and connection reports
  QoroSemaphore* mailbox_lock;      // owns `mailbox` from receipt until handled
  BleIntercomFrameGeneric mailbox;  // the one system frame being handled
  BleCommandEngine* engine;
  QoroMessageQueue* message_queue;  // BleServiceObject* with work pending
  QoroEventLoop* event_loop;
  Intercom* intercom;
  QoroString* error;
  BleServiceObject* services[BleServiceIndexCount];
  uint8_t remote_device_address[BLE_ADDRESS_TEXT_SIZE];
  bool paused_enabled;  // advertising when a radio test tool took the network processor
};

#ifdef __cplusplus
extern "C" {
#endif

/// The system command table.
extern const BleCommandItem ble_commands[BleCommandCount];

/// The connection report of the worker: the new state and peer, sent to the host as SetStatus.
void ble_connection_changed_callback(void* context, bool connected, const char* address);

/// Hears of the network processor's loans to the radio test tools (ble_radio.cpp): the peripheral
/// pauses while a tool has it and sets itself up again afterwards.
void ble_radio_attach(Ble* ble);

/// The status data of GetStatus and SetStatus.
BleStatus ble_make_status(const Ble* ble);

/// Checks a frame of `size` bytes from the host and copies its header to `header`. Returns null
/// for a frame to take, else the reason to drop it: shorter than the header, 500 bytes or more,
/// `data_size` beyond the frame, an unknown source, frame type, command or service index, a
/// SetStatus. Pure; any thread.
const char* ble_frame_check(const uint8_t* data, size_t size, BleIntercomFrameGeneric* header);

#ifdef __cplusplus
}
#endif

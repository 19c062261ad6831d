// The BLE service's command engine.
#include "services/ble/ble_command_engine.h"

#include <stdlib.h>

#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "services/ble/ble_i.h"

#define TAG "BLE"

namespace {

// Fills in the header fields shared by every outgoing system frame, then sends the header plus
// data. It returns true because a failed send crashes before it can return.
bool send(BleIntercomFrameGeneric* frame, void* context, BleIntercomFrameType type) {
  auto* ble = static_cast<Ble*>(context);
  // A data_size of at most 500 keeps the send within the 512-byte frame.
  qoro_check(ble != nullptr && frame != nullptr && frame->data_size <= BLE_FRAME_DATA_SIZE);
  frame->source = BleIntercomFrameSourceSystem;
  frame->frame_type = type;
  const size_t size = BLE_FRAME_HEADER_SIZE + frame->data_size;
  // Blocks until the intercom takes the frame. A sent count shorter than size is a crash.
  qoro_check(intercom_tx(ble->intercom, IntercomChannelBle, frame, size, QoroWaitForever) == size);
  return true;
}

}  // namespace

extern "C" BleCommandEngine* ble_command_engine_alloc(const BleCommandItem* commands,
                                                      uint8_t count,
                                                      BleCommandHandler pre_process,
                                                      BleCommandHandler post_process) {
  qoro_check(commands != nullptr && count > 0);
  // Allocated once and never freed. The commands table is only pointed to, so it must outlive the
  // engine.
  auto* engine = static_cast<BleCommandEngine*>(malloc(sizeof(BleCommandEngine)));
  engine->commands = commands;
  engine->commands_count = count;
  engine->pre_process = pre_process;
  engine->post_process = post_process;
  return engine;
}

extern "C" bool ble_command_engine_run(BleCommandEngine* engine,
                                       BleIntercomFrameGeneric* frame,
                                       void* context) {
  qoro_check(engine != nullptr && frame != nullptr);
  // Code 0 is refused whatever its entry holds, and the upper bound keeps the index inside
  // `commands`. With count 8, code 8 is refused.
  if (frame->command == 0 || frame->command >= engine->commands_count) {
    QORO_LOG_W(TAG, "Unknown command %u", frame->command);
    return false;
  }
  const BleCommandItem& item = engine->commands[frame->command];
  BleCommandHandler handler = nullptr;
  // Any frame type other than request or response leaves handler null, and the frame is refused
  // below.
  if (frame->frame_type == BleIntercomFrameTypeRequest) {
    handler = item.request;
  } else if (frame->frame_type == BleIntercomFrameTypeResponse) {
    handler = item.response;
  }
  if (handler == nullptr) {
    QORO_LOG_W(TAG, "No handler for command %u, frame type %u", frame->command, frame->frame_type);
    return false;
  }
  // A pre hook that returns false skips both the handler and the post hook.
  if (engine->pre_process != nullptr && !engine->pre_process(frame, context)) {
    return false;
  }
  const bool result = handler(frame, context);
  // The post hook runs whatever the handler returned, and its own return value is ignored.
  if (engine->post_process != nullptr) {
    engine->post_process(frame, context);
  }
  return result;
}

// Both functions set only the frame type and pass on to send.
extern "C" bool ble_command_request_process(BleIntercomFrameGeneric* frame, void* context) {
  return send(frame, context, BleIntercomFrameTypeRequest);
}

extern "C" bool ble_command_response_process(BleIntercomFrameGeneric* frame, void* context) {
  return send(frame, context, BleIntercomFrameTypeResponse);
}

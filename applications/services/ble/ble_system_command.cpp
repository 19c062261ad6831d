// The BLE service's system command table and the handlers of the host's responses, which are
// accepted and dropped.
#include "services/ble/ble_system_command.h"

#include "services/ble/ble_i.h"

// Indexed by command code in BleSystemCommand order. Codes 0 and 5 have no handlers, so the engine
// refuses them with a log line.
extern "C" const BleCommandItem ble_commands[BleCommandCount] = {
    {nullptr, nullptr},
    {ble_command_init_request, ble_command_init_response},
    {ble_command_enable_request, ble_command_enable_response},
    {ble_command_disable_request, ble_command_disable_response},
    {ble_command_get_status_request, ble_command_get_status_response},
    {nullptr, nullptr},  // SetStatus travels only from the co-processor to the host
    {ble_command_forget_pairing_request, ble_command_forget_pairing_response},
    {ble_command_set_device_name_request, ble_command_set_device_name_response},
};

namespace {

// Shared by every response handler: the host's response is taken as it is, nothing is changed or
// sent back, and the engine reports true.
bool accept(BleIntercomFrameGeneric* frame, void* context) {
  (void)frame;
  (void)context;
  return true;
}

}  // namespace

// One wrapper per command, so each table entry names its own handler.
extern "C" bool ble_command_init_response(BleIntercomFrameGeneric* frame, void* context) {
  return accept(frame, context);
}
extern "C" bool ble_command_enable_response(BleIntercomFrameGeneric* frame, void* context) {
  return accept(frame, context);
}
extern "C" bool ble_command_disable_response(BleIntercomFrameGeneric* frame, void* context) {
  return accept(frame, context);
}
extern "C" bool ble_command_get_status_response(BleIntercomFrameGeneric* frame, void* context) {
  return accept(frame, context);
}
extern "C" bool ble_command_forget_pairing_response(BleIntercomFrameGeneric* frame, void* context) {
  return accept(frame, context);
}
extern "C" bool ble_command_set_device_name_response(BleIntercomFrameGeneric* frame,
                                                     void* context) {
  return accept(frame, context);
}

/// The BLE service's command engine: a table of request and response handlers indexed by command
/// code, with optional hooks before and after each. Handlers run on the caller's thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "services/ble/ble.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef bool (*BleCommandHandler)(BleIntercomFrameGeneric* frame, void* context);

typedef struct {
  BleCommandHandler request;
  BleCommandHandler response;
} BleCommandItem;

typedef struct {
  uint8_t commands_count;
  const BleCommandItem* commands;
  BleCommandHandler pre_process;
  BleCommandHandler post_process;
} BleCommandEngine;

/// An engine over `commands` (`count` items). Misuse (crash): null commands, count 0.
BleCommandEngine* ble_command_engine_alloc(const BleCommandItem* commands,
                                           uint8_t count,
                                           BleCommandHandler pre_process,
                                           BleCommandHandler post_process);

/// Runs the handler of the frame's command and type; returns its result, or false (with a log
/// line) for a code outside the table, a type other than request or response, or a command
/// without a handler. Misuse (crash): null engine or frame.
bool ble_command_engine_run(BleCommandEngine* engine,
                            BleIntercomFrameGeneric* frame,
                            void* context);

/// Send `frame` (its header and `data_size` bytes) on channel 5 as a system request or response;
/// `context` is the Ble instance. Return true; a short send is a crash.
bool ble_command_request_process(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_response_process(BleIntercomFrameGeneric* frame, void* context);

#ifdef __cplusplus
}
#endif

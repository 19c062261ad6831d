/// nvm_test: a command of the main command table for inspecting and exercising the NVM store by
/// hand. It opens record "nvm" and then a nested shell (prompt "nvm_test") with the commands
///   read <key>              print an object's first (up to) 100 bytes in hexadecimal
///   write <key> <hex data>  create or replace an object with up to 100 bytes
///   del <key>               remove an object or counter
///   erase                   remove everything
///   test                    the self-test: an object at NvmTestKeyData, a counter at
///                           NvmTestKeyCounter (left in place)
/// Keys are written in C notation: decimal, 0x... hexadecimal, 0... octal. Leaving the shell
/// closes the record. Runs on its command thread with the session's pipe as standard I/O.
#pragma once

#include <stdint.h>

#include "cli/cli_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  NvmTestKeyData = 0x10000,
  /// The top of the first user range: far from the firmware's own objects (the BLE bond at
  /// 0x10001 among them), which the self-test must never replace.
  NvmTestKeyCounter = 0x86FFF,
} NvmTestKey;

/// The command body (stack 2048 bytes).
void nvm_test_app(PipeSide* pipe, QoroString* args, void* context);

#ifdef __cplusplus
}
#endif

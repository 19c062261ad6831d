/// The command "matter" of the main command table: the device's Matter data model by hand, for
/// test engineers and for debugging before a controller is at hand.
///   matter info                                    switch, start-up mode, fabrics, window
///   matter read [-f F] EP CLUSTER ATTRIBUTE        the attribute's value as TLV (hex)
///   matter write [-f F] EP CLUSTER ATTRIBUTE HEX   a TLV value (hex) written
///   matter invoke [-f F] EP CLUSTER COMMAND [HEX]  a command with its TLV fields (hex); prints
///                                                  the status or the response's TLV
/// Numbers are C numbers (0x... hexadecimal). The request acts as an administrator of fabric F
/// over a certificate session (-f F), or without -f as the commissioning passcode session. Each
/// request runs on the Matter thread; the output ends with "RET: 0" (done) or "RET: 1" (not
/// understood, or Matter not running).
#pragma once

#include "cli/cli_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The command body (stack 2048 bytes).
void matter_cli_command(PipeSide* pipe, QoroString* args, void* context);

#ifdef __cplusplus
}
#endif

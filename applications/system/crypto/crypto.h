/// crypto: the factory and service tool of the key storage, a command of the main command table.
/// Production runs it over the host's CLI session to provision the TLS keys and certificates and
/// the Matter factory records; every subcommand ends its output with "RET: 0" (success) or
/// "RET: 1" (failure) on a line of its own, for scripts.
///   crypto wipe <partition>                                  erase a partition
///   crypto dump                                              the raw storage area in hex
///   crypto read <partition> <type> <id>                      one record, CRC checked
///   crypto write <partition> <type> <id> <flags> <size> <data>   store a record
///   crypto gen <partition> <type> <id> <flags>               a new key from the TRNG
///   crypto gen_csr <partition> <id> <flags> [subject]        a P-256 key, its public key, a CSR
///   crypto list <partition>                                  (partition, type, id) of every record
/// Partition 0 is Main, 1 User; type, size and partition are decimal, id and flags hexadecimal,
/// data a run of 2 x size hex digits; flags bit 0 stores the data wrapped by the network
/// processor. The data of a secret record stored plain (an AES, HMAC or ECDSA private key, the
/// Matter attestation key) is never shown: `read` withholds it and `dump` masks it.
///
/// Runs on its command thread (stack 4096) with the session's pipe as standard I/O; holds record
/// "wifi" open while it runs (the Wi-Fi service owns the network processor).
#pragma once

#include "cli/cli_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The command body.
void crypto_command(PipeSide* pipe, QoroString* args, void* context);

#ifdef __cplusplus
}
#endif

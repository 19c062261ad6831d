/// crypto_test: the crypto self-tests, a command of the main command table. It opens a nested
/// shell (prompt "crypto_test") whose commands exercise the crypto engine on the network
/// processor's accelerator and the PSA / Mbed TLS path of the key storage with published test
/// vectors (NIST SP 800-38A, FIPS 180, RFC 2202, RFC 4231, RFC 6979), printing a green or red
/// verdict line per check. Nothing is stored.
///   aes           AES-128/192/256 in ECB, CTR and CBC: known answers, round trips, wrapped keys
///   ecdsa         the reference signature, then P-256 and P-224 with plain and wrapped keys
///   hmac          HMAC-SHA-1/256/384/512 with plain and wrapped keys
///   sha           SHA-1/224/256/384/512 of the two-block FIPS 180 message
///   mbedtls_edsa  PSA import, public key export, signing with an NWP-wrapped key (location 1)
///   csr           a CSR in PEM and DER for a Matter-style subject
/// Runs on its command thread (stack 4096) with the session's pipe as standard I/O; holds record
/// "wifi" open while the shell runs (the network processor is up). Log tag "CryptoTestApp".
#pragma once

#include "cli/cli_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The command body.
void crypto_test_command(PipeSide* pipe, QoroString* args, void* context);

#ifdef __cplusplus
}
#endif

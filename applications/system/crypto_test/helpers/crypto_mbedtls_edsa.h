// crypto_test mbedtls_edsa: the PSA path: import, public key export, signing with a key wrapped by
// the network processor (key location 1), verification with the exported public key.
#pragma once

#include "cli/cli_registry.h"

void crypto_mbedtls_edsa_test(PipeSide* pipe, QoroString* args, void* context);

// crypto_test ecdsa: RFC 6979's reference signature, then signing and verifying with P-256 and
// P-224, plain and wrapped keys, SHA-256, SHA-384 and SHA-512.
#pragma once

#include "cli/cli_registry.h"

void crypto_ecdsa_test(PipeSide* pipe, QoroString* args, void* context);

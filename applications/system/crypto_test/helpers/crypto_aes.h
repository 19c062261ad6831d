// crypto_test aes: AES in ECB, CTR and CBC with 128, 192 and 256-bit keys, plain and wrapped.
#pragma once

#include "cli/cli_registry.h"

void crypto_aes_test(PipeSide* pipe, QoroString* args, void* context);

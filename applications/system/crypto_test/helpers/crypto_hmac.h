// crypto_test hmac: HMAC-SHA-1/256/384/512 (RFC 2202 and RFC 4231 test case 6), plain and
// wrapped keys.
#pragma once

#include "cli/cli_registry.h"

void crypto_hmac_test(PipeSide* pipe, QoroString* args, void* context);

// crypto_test sha: SHA-1/224/256/384/512 of FIPS 180's two-block message.
#pragma once

#include "cli/cli_registry.h"

void crypto_sha_test(PipeSide* pipe, QoroString* args, void* context);

// crypto_test csr: a certificate signing request for a Matter-style subject, in PEM and DER.
#pragma once

#include "cli/cli_registry.h"

void crypto_csr_test(PipeSide* pipe, QoroString* args, void* context);

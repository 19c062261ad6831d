/// The node's onboarding codes from its providers (as the Matter SDK names the helpers): the
/// setup payload is put together from the device-instance-info provider (vendor and product id)
/// and the commissionable-data provider (discriminator and passcode), standard commissioning
/// flow. On any thread that holds the stack lock.
#pragma once

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"
#include "matter/setup_payload/SetupPayload.h"

namespace chip {

/// The payload with `flags` as its rendezvous information; a provider that cannot answer: its
/// error.
CHIP_ERROR GetPayloadContents(PayloadContents& payload, RendezvousInformationFlags flags);
/// The QR-code text ("MT:...") into `out`, shrunk to its length.
CHIP_ERROR GetQRCode(MutableCharSpan& out, RendezvousInformationFlags flags);
/// The 11-digit manual pairing code into `out`, shrunk to its length.
CHIP_ERROR GetManualPairingCode(MutableCharSpan& out, RendezvousInformationFlags flags);

}  // namespace chip

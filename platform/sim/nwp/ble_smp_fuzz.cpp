// Fuzz target of the simulated network processor's SMP responder: a sequence of PDUs from a
// central, each preceded by its length byte. The responder answers the pairing request as the
// firmware does (no input, no output, protection asked) and, when a key waits for the link's
// encryption, takes the link as encrypted. Seed corpus: corpus/ble_smp/. Not part of the regular
// build.
#include <stddef.h>
#include <stdint.h>

#include <span>

#include "ble_smp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim_ble::Address initiator;
  initiator.type = 1;
  initiator.bytes = {1, 2, 3, 4, 5, 0xC6};
  sim_ble::Address responder;
  responder.bytes = {6, 5, 4, 3, 2, 1};
  sim_ble::Key irk{};
  irk[0] = 1;
  sim_ble::SmpResponder smp(initiator, responder, responder, irk);
  size_t at = 0;
  while (at < size) {
    const size_t length = data[at];
    at++;
    if (length > size - at) {
      break;
    }
    (void)smp.on_pdu(std::span<const uint8_t>(data + at, length));
    at += length;
    if (smp.waits_for_application()) {
      (void)smp.respond(3, true);
    }
    if (smp.encryption_key()) {
      (void)smp.on_encrypted();
    }
  }
  return 0;
}

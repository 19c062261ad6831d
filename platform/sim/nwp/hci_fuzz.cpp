// Fuzz target of the HCI controller of the simulated air: any byte stream a host sends on the
// UART (H4 framing, commands with any parameters, ACL data for any handle), then a poll, as the
// controller's thread runs them. Nothing advertises on the fuzzer's air, so commands about
// connections meet none. Seed corpus: corpus/hci/.
#include <stddef.h>
#include <stdint.h>

#include <span>

#include "hci_controller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sim_hci::Controller* controller = new sim_hci::Controller(
      {1, 2, 3, 4, 5, 6}, [](std::vector<uint8_t>) {}, nullptr);
  controller->host_bytes(std::span<const uint8_t>(data, size));
  controller->poll();
  // The next input starts on a fresh stream.
  controller->host_gone();
  return 0;
}

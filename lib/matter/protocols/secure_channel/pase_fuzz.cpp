// Fuzz target of PASE's three requests as the device receives them (PBKDFParamRequest, Pake1,
// Pake3), through the session and exchange layers of a whole booted co-processor with a
// commissioning window open. The input's first byte picks the message the rest stands for:
// 0 a PBKDFParamRequest; 1 a Pake1 after a valid PBKDFParamRequest; 2 a Pake3 after a valid
// PBKDFParamRequest and a valid Pake1 (the generator point as pA). Each input is a new attempt of
// a new ephemeral node on a new exchange; the window is opened afresh for each. Seed corpus:
// corpus_pase/ beside this file.
#include <stddef.h>
#include <stdint.h>

#include "matter/app/server/Server.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/testing/matter_fuzz_device.h"

namespace {

using namespace chip;

// { 1: initiator random (32 bytes), 2: session id 0x1234, 3: passcode id 0, 4: false }
const uint8_t kPBKDFParamRequest[] = {
    0x15, 0x30, 0x01, 0x20, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
    0xdd, 0xee, 0xff, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
    0xdd, 0xee, 0xff, 0x00, 0x25, 0x02, 0x34, 0x12, 0x24, 0x03, 0x00, 0x28, 0x04, 0x18};
// { 1: pA, the P-256 generator }
const uint8_t kPake1[] = {0x15, 0x30, 0x01, 0x41, 0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42,
                          0x47, 0xf8, 0xbc, 0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2, 0x77, 0x03, 0x7d,
                          0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2,
                          0x96, 0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb,
                          0x4a, 0x7c, 0x0f, 0x9e, 0x16, 0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31, 0x5e,
                          0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5, 0x18};

void OpenWindow() {
  static bool have_verifier = false;
  static Crypto::Spake2pVerifier verifier;
  static const uint8_t kSalt[16] = {
      'S', 'P', 'A', 'K', 'E', '2', 'P', ' ', 'K', 'e', 'y', ' ', 'S', 'a', 'l', 't'};
  if (!have_verifier) {
    have_verifier = verifier.Generate(1000, ByteSpan(kSalt), 20202021) == CHIP_NO_ERROR;
  }
  CommissioningWindowManager& window = Server::GetInstance().GetCommissioningWindowManager();
  window.CloseCommissioningWindow();
  (void)window.OpenEnhancedCommissioningWindow(
      System::Clock::Seconds32(900), 3840, verifier, 1000, ByteSpan(kSalt), 1, VendorId(0xFFF1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const uint8_t stage = data[0] % 3;
  data++;
  size--;
  matter_fuzz::WithStack([&] {
    static uint64_t node = 0x1000;
    static uint16_t exchange = 0x100;
    node++;
    exchange++;
    OpenWindow();
    if (stage == 0) {
      matter_fuzz::DeliverUnsecured(node, exchange, 0x20, data, size);
    } else {
      matter_fuzz::DeliverUnsecured(
          node, exchange, 0x20, kPBKDFParamRequest, sizeof(kPBKDFParamRequest));
      if (stage == 1) {
        matter_fuzz::DeliverUnsecured(node, exchange, 0x22, data, size, true);
      } else {
        matter_fuzz::DeliverUnsecured(node, exchange, 0x22, kPake1, sizeof(kPake1), true);
        matter_fuzz::DeliverUnsecured(node, exchange, 0x24, data, size, true);
      }
    }
    Server::GetInstance().GetCommissioningWindowManager().CloseCommissioningWindow();
  });
  return 0;
}

// Fuzz target of the interaction model's requests as the device receives them on a secure
// session (after decryption): ReadRequest, SubscribeRequest, WriteRequest, InvokeRequest,
// TimedRequest and StatusResponse, through the exchange layer of a whole booted co-processor,
// on a PASE session of the commissioner's privileges made for each input and released after it
// (with its exchanges, reads and subscriptions). The input's first byte picks what the rest
// stands for:
//   0 ReadRequest, 1 SubscribeRequest, 2 WriteRequest, 3 InvokeRequest, 4 TimedRequest,
//   5 StatusResponse opening an exchange, 6 InvokeRequest after a TimedRequest of 1000 ms,
//   7 WriteRequest after a TimedRequest, 8 StatusResponse to the first chunk of a read of
//   every attribute.
// Seed corpus: corpus_im/ beside this file.
#include <stddef.h>
#include <stdint.h>

#include "matter/testing/matter_fuzz_device.h"

namespace {

// { 0: 1000 ms, 0xFF: revision 11 }
const uint8_t kTimedRequest[] = {0x15, 0x25, 0x00, 0xe8, 0x03, 0x24, 0xff, 0x0b, 0x18};
// { 0: [ [] (every attribute) ], 3: fabric filtered false, 0xFF: 11 }
const uint8_t kReadEverything[] = {
    0x15, 0x36, 0x00, 0x17, 0x18, 0x18, 0x28, 0x03, 0x24, 0xff, 0x0b, 0x18};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const uint8_t which = data[0] % 9;
  data++;
  size--;
  matter_fuzz::WithStack([&] {
    static uint16_t exchange = 0x300;
    exchange++;
    const chip::SessionHandle session = matter_fuzz::OpenSession();
    static const uint8_t kTypes[] = {0x02, 0x03, 0x06, 0x08, 0x0a, 0x01};
    if (which < 6) {
      matter_fuzz::DeliverSecured(session, exchange, kTypes[which], data, size);
    } else if (which < 8) {
      matter_fuzz::DeliverSecured(session, exchange, 0x0a, kTimedRequest, sizeof(kTimedRequest));
      matter_fuzz::DeliverSecured(session, exchange, which == 6 ? 0x08 : 0x06, data, size, true);
    } else {
      matter_fuzz::DeliverSecured(
          session, exchange, 0x02, kReadEverything, sizeof(kReadEverything));
      matter_fuzz::DeliverSecured(session, exchange, 0x01, data, size, true);
    }
    matter_fuzz::ReleaseSession(session);
  });
  return 0;
}

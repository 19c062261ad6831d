// Fuzz target of the TLS crypto server's decoding of host frames on channel 7. Seed corpus:
// corpus/ beside this file. Not part of the regular build.
#include <stddef.h>
#include <stdint.h>

#include "services/tls_crypto/tls_crypto_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TlsCryptoMessageGeneric message;
  const TlsCryptoFrameCheck check = tls_crypto_server_check_frame(data, size, &message);
  // A well-formed request never claims more data than the message holds.
  if (check == TlsCryptoFrameOk && message.header.data_size > TLS_CRYPTO_DATA_SIZE) {
    __builtin_trap();
  }
  return 0;
}

// Fuzz target of the mDNS response reader that looks for an operational node: the header, the
// questions, every record's name, type and length, SRV targets (compressed, looping, pointing past
// their record), TXT strings and AAAA records. Seed corpus: corpus_answer/ beside this file.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "matter/dnssd/Resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  chip::Dnssd::ResolvedService service;
  if (chip::Dnssd::ParseResponse(
          data, size, "87E1B004E235A130-000000000000001B._matter._tcp.local", service) ==
          CHIP_NO_ERROR &&
      service.hasSrv) {
    // What was read stays within its buffer and names a port.
    if (strnlen(service.host, sizeof(service.host)) == sizeof(service.host) || service.port == 0) {
      __builtin_trap();
    }
  }
  return 0;
}

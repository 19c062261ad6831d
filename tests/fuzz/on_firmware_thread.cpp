// Runs a fuzz target's body on the fuzzing firmware thread: the target's source is compiled with
// its LLVMFuzzerTestOneInput renamed to fuzz_target_body (see cmake/fuzz.cmake), and this is
// the entry libFuzzer (or the replay) calls.
#include <stddef.h>
#include <stdint.h>

#include "tests/fuzz/fuzz_runtime.h"

extern "C" int fuzz_target_body(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_runtime_call([&] { (void)fuzz_target_body(data, size); });
  return 0;
}

// Replays fuzz inputs without libFuzzer: every file named on the command line, and every file in
// a directory named there, goes once through the target's LLVMFuzzerTestOneInput, in name order.
// This is how `make test` replays each target's seed corpus and regression cases in the ordinary
// build; a crash or sanitizer report fails the test like any other. Exits 0 after the last input,
// 1 when an input cannot be read or none was found (with _exit: the firmware's threads of a target
// that boots it keep running).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) {
    LLVMFuzzerInitialize(&argc, &argv);
  }
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; i++) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) {
          inputs.push_back(entry.path());
        }
      }
    } else {
      inputs.push_back(path);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    fprintf(stderr, "replay: no inputs\n");
    _exit(1);
  }
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      fprintf(stderr, "replay: cannot read %s\n", path.c_str());
      _exit(1);
    }
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), data.size());
    // A copy of exactly the input's size, so that a read past its end is caught.
    auto* copy = new uint8_t[data.size() > 0 ? data.size() : 1];
    std::copy(data.begin(), data.end(), copy);
    LLVMFuzzerTestOneInput(copy, data.size());
    delete[] copy;
  }
  printf("replay: %zu inputs, no crash\n", inputs.size());
  fflush(stdout);
  fflush(stderr);
  // Targets that boot the firmware leave its threads running: end here without running static
  // destructors under them.
  _exit(0);
}

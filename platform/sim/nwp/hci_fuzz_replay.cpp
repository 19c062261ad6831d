// Runs the HCI controller's fuzz target once on every file of the seed corpus, so that the target
// keeps building and its seeds keep passing in the regular build: hci_fuzz_replay DIR.
#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: hci_fuzz_replay CORPUS_DIR\n");
    return 2;
  }
  size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    inputs++;
  }
  printf("%zu inputs replayed\n", inputs);
  return inputs > 0 ? 0 : 1;
}

// Fuzz target of the radio world loader: the input is DIR/world.json. Loading must not crash; it
// takes the file's access points or, when one is unusable, the default world; every access point
// it takes is usable and written out again as a file that loads to the same world. Seed corpus:
// corpus/world/ beside this file.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "world.h"

namespace {

std::string dir() {
  static std::string path = [] {
    char name[] = "/tmp/vyxel-world-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr) {
      abort();
    }
    return std::string(name);
  }();
  return path;
}

void write_file(const std::string& path, const void* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr || fwrite(data, 1, size, file) != size) {
    abort();
  }
  fclose(file);
}

bool same(const std::vector<sim_nwp::AccessPoint>& a, const std::vector<sim_nwp::AccessPoint>& b) {
  return sim_nwp::world_text(a) == sim_nwp::world_text(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = dir() + "/world.json";
  write_file(file, data, size);
  sim_nwp::load_world(dir());
  const std::vector<sim_nwp::AccessPoint> loaded = sim_nwp::world().snapshot();
  for (const sim_nwp::AccessPoint& ap : loaded) {
    if (sim_nwp::check_access_point(ap) != nullptr) {
      __builtin_trap();
    }
  }
  const std::string text = sim_nwp::world_text(loaded);
  write_file(file, text.data(), text.size());
  sim_nwp::load_world(dir());
  if (!same(sim_nwp::world().snapshot(), loaded)) {
    __builtin_trap();
  }
  return 0;
}

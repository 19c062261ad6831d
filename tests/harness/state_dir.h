// A fresh temporary directory for one test (a simulated co-processor's state, a flash image, a
// socket), removed with everything in it when the test ends. The tests' one copy: the unit tests
// of the simulation and the end-to-end tests (tests/e2e/sim_process.h) use it. Header only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

class StateDir {
 public:
  explicit StateDir(const std::string& prefix = "vyxel-test") {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      abort();
    }
    path_ = pattern;
  }
  ~StateDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to `name` (a world.json before the simulator starts, say).
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name)) << content;
  }
  // What `name` holds ("" if it does not exist).
  std::string read(const std::string& name) const {
    std::ifstream in(file(name));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

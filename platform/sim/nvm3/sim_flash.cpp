// The simulated flash area of the NVM3 store.
#include "sim_flash.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>

namespace sim_nvm3 {

namespace {

// Maps `path` shared with exactly `size` bytes. A file of another size is set aside as
// path + ".bad" and a fresh one filled with `fill` bytes is created. Returns null on failure.
void* map_file(const std::string& path, size_t size, uint8_t fill) {
  struct stat st;
  // A file that exists with the wrong size is set aside rather than reused. A missing file fails
  // `stat` and goes straight on to be created.
  if (stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) != size) {
    fprintf(stderr,
            "vyxel-sim: %s has %lld bytes, not %zu: kept as %s.bad, starting erased\n",
            path.c_str(),
            static_cast<long long>(st.st_size),
            size,
            path.c_str());
    if (rename(path.c_str(), (path + ".bad").c_str()) != 0) {
      fprintf(stderr, "vyxel-sim: cannot rename %s: %s\n", path.c_str(), strerror(errno));
      return nullptr;
    }
  }
  // There is no `O_TRUNC` here, so an existing file of the right size keeps its content.
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    fprintf(stderr, "vyxel-sim: cannot open %s: %s\n", path.c_str(), strerror(errno));
    return nullptr;
  }
  // An empty file, whether just created above or left empty, gets its content through a temporary.
  // A failed `fstat` takes the same path.
  if (fstat(fd, &st) != 0 || (st.st_size == 0 && size != 0)) {
    // A new file: write it whole before mapping it, so that it never exists half-filled.
    std::string tmp = path + ".new";
    int tmp_fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    std::vector<uint8_t> content(size, fill);
    // The temporary is written whole, then fsynced, then renamed over `path`, so `path` is either
    // empty or full. A short write or any failing call leaves `ok` false.
    bool ok = tmp_fd >= 0 && write(tmp_fd, content.data(), size) == static_cast<ssize_t>(size) &&
              fsync(tmp_fd) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
    if (tmp_fd >= 0) {
      close(tmp_fd);
    }
    // After the rename, `path` names the new file, so the descriptor of the empty one is closed
    // and `path` is opened again.
    close(fd);
    if (!ok) {
      fprintf(stderr, "vyxel-sim: cannot create %s: %s\n", path.c_str(), strerror(errno));
      return nullptr;
    }
    fd = open(path.c_str(), O_RDWR);
    if (fd < 0) {
      return nullptr;
    }
  }
  // `MAP_SHARED` makes every store reach the file. The mapping stays valid after `close(fd)`.
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    fprintf(stderr, "vyxel-sim: cannot map %s: %s\n", path.c_str(), strerror(errno));
    return nullptr;
  }
  return map;
}

}  // namespace

SimFlash::SimFlash()
    : memory_(kSize / 4, kErased), words_(memory_.data()), wear_memory_(kPageCount, 0) {
  wear_ = wear_memory_.data();
}

SimFlash::~SimFlash() {
  if (image_map_ != nullptr) {
    munmap(image_map_, kSize);
  }
  if (wear_map_ != nullptr) {
    munmap(wear_map_, kPageCount * 4);
  }
}

bool SimFlash::open_file(const std::string& image_path, const std::string& wear_path) {
  void* image = map_file(image_path, kSize, 0xFF);
  if (image == nullptr) {
    return false;
  }
  void* wear = map_file(wear_path, kPageCount * 4, 0);
  if (wear == nullptr) {
    // The image map is undone when the wear file fails, so both pointers switch together or not at
    // all.
    munmap(image, kSize);
    return false;
  }
  image_map_ = image;
  wear_map_ = wear;
  words_ = static_cast<uint32_t*>(image);
  wear_ = static_cast<uint32_t*>(wear);
  return true;
}

uint32_t SimFlash::read_word(uint32_t offset) const {
  assert(offset % 4 == 0 && offset < kSize);
  return __atomic_load_n(&words_[offset / 4], __ATOMIC_RELAXED);
}

void SimFlash::read(uint32_t offset, void* out, size_t length) const {
  assert(offset + length <= kSize);
  memcpy(out, reinterpret_cast<const uint8_t*>(words_) + offset, length);
}

bool SimFlash::page_is_erased(uint32_t page) const {
  for (uint32_t offset = page * kPageSize; offset < (page + 1) * kPageSize; offset += 4) {
    if (read_word(offset) != kErased) {
      return false;
    }
  }
  return true;
}

// A negative `steps_left_` never cuts. Zero makes this step the cut. For example, after
// `cut_power_after(1)` the first step succeeds and the second is cut. Once cut, every step is off
// until `restore_power`.
SimFlash::Step SimFlash::step() {
  if (!powered_) {
    return Step::kOff;
  }
  if (steps_left_ == 0) {
    powered_ = false;
    steps_left_ = -1;
    return Step::kCut;
  }
  if (steps_left_ > 0) {
    steps_left_--;
  }
  return Step::kDone;
}

void SimFlash::store_word(uint32_t offset, uint32_t value) {
  // One aligned store, ordered after every earlier one: a kill leaves a prefix of the words.
  __atomic_store_n(&words_[offset / 4], value, __ATOMIC_SEQ_CST);
}

bool SimFlash::program_word(uint32_t offset, uint32_t value) {
  assert(offset % 4 == 0 && offset < kSize);
  if (step() != Step::kDone) {
    return false;
  }
  // Programming can only clear bits. For example, 0xF0F0FFFF and then 0xFF00FF0F leave 0xF000FF0F.
  // A cut or off step writes nothing and is not counted.
  store_word(offset, read_word(offset) & value);
  word_writes_++;
  return true;
}

bool SimFlash::erase_page(uint32_t page) {
  assert(page < kPageCount);
  const uint32_t start = page * kPageSize;
  Step result = step();
  if (result == Step::kCut) {
    // The power went during this erase: it stopped part way (it runs from the end downwards).
    for (uint32_t word = kPageSize / 4; word > erase_words_kept_; word--) {
      store_word(start + (word - 1) * 4, kErased);
    }
  }
  if (result != Step::kDone) {
    return false;
  }
  // A page at its erase limit fails with its content unchanged, but the step has still been used.
  if (wear_[page] >= erase_limit_) {
    return false;
  }
  for (uint32_t offset = start + kPageSize - 4;; offset -= 4) {
    store_word(offset, kErased);
    if (offset == start) {
      break;
    }
  }
  // Wear is counted only after every word is erased, so a kill inside the loop leaves the count as
  // it was.
  __atomic_store_n(&wear_[page], wear_[page] + 1, __ATOMIC_SEQ_CST);
  page_erases_++;
  return true;
}

void SimFlash::cut_power_after(int64_t steps, uint32_t erase_words_kept) {
  assert(erase_words_kept <= kPageSize / 4);
  steps_left_ = steps;
  erase_words_kept_ = erase_words_kept;
}

void SimFlash::restore_power() {
  powered_ = true;
  steps_left_ = -1;
}

// This stores directly, bypassing both the step count and the AND, so it can set bits.
void SimFlash::damage_word(uint32_t offset, uint32_t value) {
  assert(offset % 4 == 0 && offset < kSize);
  store_word(offset, value);
}

std::vector<uint32_t> SimFlash::contents() const {
  return std::vector<uint32_t>(words_, words_ + kSize / 4);
}

// Loading takes no steps and adds no wear.
void SimFlash::load(const std::vector<uint32_t>& words) {
  assert(words.size() == kSize / 4);
  for (uint32_t i = 0; i < kSize / 4; i++) {
    store_word(i * 4, words[i]);
  }
}

uint32_t SimFlash::erase_count(uint32_t page) const {
  assert(page < kPageCount);
  return wear_[page];
}

}  // namespace sim_nvm3

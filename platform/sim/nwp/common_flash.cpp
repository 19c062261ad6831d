// The network processor's common flash: 20 KiB of NOR flash in 4096-byte sectors, in memory or in
// the image file DIR/nwp_flash.img mapped shared.
//
// Every byte is stored with one atomic store into the mapping, in program order, so a process
// killed at any instant leaves an image in which a command has written a prefix of its bytes (an
// erase runs from the sector's start upwards). The image file takes the time the chip's flash
// takes (programming a few microseconds a byte, an erase tens of milliseconds a sector), so that a
// kill can land inside a command; the in-memory flash of unit tests is instant. The test knob cuts
// the power after a number of flash steps (one programmed byte or one erased sector each); the
// command under way then fails like every later one until the power comes back.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "nwp_crypto_i.h"
#include "nwp_i.h"
#include "sim_nwp.h"
#include "sl_si91x_common_flash.h"

namespace sim_nwp {

namespace {

constexpr uint32_t kSize = SL_SI91X_COMMON_FLASH_SIZE;
constexpr uint32_t kSector = SL_SI91X_COMMON_FLASH_SECTOR_SIZE;
// The chip's flash: a 256-byte page programs in about a millisecond, a sector erases in about
// 45 ms. Programming proceeds in 16-byte bursts.
constexpr uint32_t kBurst = 16;
constexpr std::chrono::microseconds kBurstTime{64};
constexpr std::chrono::milliseconds kSectorEraseTime{45};

class CommonFlash {
 public:
  CommonFlash() : memory_(kSize, 0xFF), bytes_(memory_.data()) {}

  // Maps `path` (created erased when absent; a file of another size is kept aside as
  // path + ".bad"). False, with a message on stderr, when it cannot: the flash stays in memory.
  bool open_file(const std::string& path) {
    close_file();
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) != kSize) {
      fprintf(stderr,
              "vyxel-sim: %s has %lld bytes, not %u: kept as %s.bad, starting erased\n",
              path.c_str(),
              static_cast<long long>(st.st_size),
              kSize,
              path.c_str());
      if (rename(path.c_str(), (path + ".bad").c_str()) != 0) {
        fprintf(stderr, "vyxel-sim: cannot rename %s: %s\n", path.c_str(), strerror(errno));
        return false;
      }
    }
    if (stat(path.c_str(), &st) != 0) {
      // A new image is written whole under another name first, so it never exists half-filled.
      const std::string fresh = path + ".new";
      int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      std::vector<uint8_t> erased(kSize, 0xFF);
      const bool ok = fd >= 0 && write(fd, erased.data(), kSize) == static_cast<ssize_t>(kSize) &&
                      fsync(fd) == 0 && rename(fresh.c_str(), path.c_str()) == 0;
      if (fd >= 0) {
        close(fd);
      }
      if (!ok) {
        fprintf(stderr, "vyxel-sim: cannot create %s: %s\n", path.c_str(), strerror(errno));
        return false;
      }
    }
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) {
      fprintf(stderr, "vyxel-sim: cannot open %s: %s\n", path.c_str(), strerror(errno));
      return false;
    }
    void* map = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
      fprintf(stderr, "vyxel-sim: cannot map %s: %s\n", path.c_str(), strerror(errno));
      return false;
    }
    map_ = map;
    bytes_ = static_cast<uint8_t*>(map);
    timed_ = true;
    return true;
  }

  void close_file() {
    if (map_ != nullptr) {
      munmap(map_, kSize);
      map_ = nullptr;
    }
    memory_.assign(kSize, 0xFF);
    bytes_ = memory_.data();
    timed_ = false;
  }

  void read(uint32_t offset, uint8_t* out, size_t length) const {
    for (size_t i = 0; i < length; i++) {
      out[i] = __atomic_load_n(&bytes_[offset + i], __ATOMIC_RELAXED);
    }
  }

  // NOR programming: bits only go from 1 to 0.
  bool program(uint32_t offset, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; i++) {
      if (!step()) {
        return false;
      }
      store(offset + i, static_cast<uint8_t>(bytes_[offset + i] & data[i]));
      counters_.bytes_programmed++;
      if (timed_ && (i + 1) % kBurst == 0) {
        std::this_thread::sleep_for(kBurstTime);
      }
    }
    return true;
  }

  bool erase_sector(uint32_t sector) {
    const uint32_t start = sector * kSector;
    if (!powered_) {
      return false;
    }
    if (steps_left_ == 0) {
      // The power goes during this erase: it got through the sector's first half.
      for (uint32_t i = 0; i < kSector / 2; i++) {
        store(start + i, 0xFF);
      }
      step();
      return false;
    }
    step();
    for (uint32_t i = 0; i < kSector; i++) {
      store(start + i, 0xFF);
      if (timed_ && i == kSector / 2) {
        std::this_thread::sleep_for(kSectorEraseTime);
      }
    }
    counters_.sectors_erased++;
    return true;
  }

  void cut_power_after(int64_t steps) { steps_left_ = steps; }
  void restore_power() {
    powered_ = true;
    steps_left_ = -1;
  }
  bool powered() const { return powered_; }

  void damage(uint32_t offset, uint8_t value) { store(offset, value); }
  void wipe() {
    for (uint32_t i = 0; i < kSize; i++) {
      store(i, 0xFF);
    }
  }

  SimNwpFlashCounters& counters() { return counters_; }

 private:
  // One flash step: false (and the power off for good) when the power is off or goes now.
  bool step() {
    if (!powered_) {
      return false;
    }
    if (steps_left_ == 0) {
      powered_ = false;
      steps_left_ = -1;
      return false;
    }
    if (steps_left_ > 0) {
      steps_left_--;
    }
    return true;
  }

  void store(uint32_t offset, uint8_t value) {
    // Ordered after every earlier store: a kill leaves a prefix of the bytes.
    __atomic_store_n(&bytes_[offset], value, __ATOMIC_SEQ_CST);
  }

  std::vector<uint8_t> memory_;
  uint8_t* bytes_;
  void* map_ = nullptr;
  bool timed_ = false;  // the image file takes the chip's time
  bool powered_ = true;
  int64_t steps_left_ = -1;
  SimNwpFlashCounters counters_{};
};

std::mutex flash_mutex;
std::string flash_dir;  // of the mapped image; empty: in memory

CommonFlash& flash() {
  static CommonFlash* the_flash = new CommonFlash;
  return *the_flash;
}

// Whether a command reaches the network processor at all.
sl_status_t nwp_status() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return command_status(s);
}

bool in_area(uint32_t offset, size_t length) { return offset <= kSize && length <= kSize - offset; }

}  // namespace

void flash_open(const std::string& dir) {
  std::lock_guard<std::mutex> lock(flash_mutex);
  flash().restore_power();
  // A power cycle keeps what the flash holds: the image is mapped again only for another directory.
  if (dir == flash_dir) {
    return;
  }
  flash_dir = dir;
  if (dir.empty()) {
    flash().close_file();
    return;
  }
  const std::filesystem::path path = std::filesystem::path(dir) / SIM_NWP_FLASH_FILE;
  if (!flash().open_file(path.string())) {
    fprintf(stderr, "vyxel-sim: the network processor's flash lasts for this run only\n");
  }
}

}  // namespace sim_nwp

using sim_nwp::flash;
using sim_nwp::flash_mutex;

extern "C" sl_status_t sl_si91x_command_to_read_common_flash(uint32_t read_address,
                                                             size_t length,
                                                             uint8_t* output_buffer) {
  if (output_buffer == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  if (length == 0 || !sim_nwp::in_area(read_address, length)) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  const sl_status_t status = sim_nwp::nwp_status();
  if (status != SL_STATUS_OK) {
    return status;
  }
  std::lock_guard<std::mutex> lock(flash_mutex);
  if (!flash().powered()) {
    return SL_STATUS_TIMEOUT;
  }
  flash().read(read_address, output_buffer, length);
  flash().counters().reads++;
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_si91x_command_to_write_common_flash(uint32_t write_address,
                                                              const uint8_t* write_data,
                                                              uint16_t write_data_length,
                                                              uint8_t flash_sector_erase_enable) {
  if (flash_sector_erase_enable > 1) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  const bool erase = flash_sector_erase_enable == 1;
  if (!erase && write_data == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  if (write_data_length == 0 || !sim_nwp::in_area(write_address, write_data_length)) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  if (erase ? (write_address % sim_nwp::kSector != 0 || write_data_length % sim_nwp::kSector != 0)
            : write_data_length > SL_SI91X_COMMON_FLASH_MAX_WRITE) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  const sl_status_t status = sim_nwp::nwp_status();
  if (status != SL_STATUS_OK) {
    return status;
  }
  std::lock_guard<std::mutex> lock(flash_mutex);
  if (erase) {
    for (uint32_t sector = write_address / sim_nwp::kSector;
         sector < (write_address + write_data_length) / sim_nwp::kSector;
         sector++) {
      if (!flash().erase_sector(sector)) {
        return SL_STATUS_TIMEOUT;
      }
    }
    flash().counters().erases++;
    return SL_STATUS_OK;
  }
  if (!flash().program(write_address, write_data, write_data_length)) {
    return SL_STATUS_TIMEOUT;
  }
  flash().counters().writes++;
  return SL_STATUS_OK;
}

extern "C" void sim_nwp_flash_cut_power_after(int64_t steps) {
  std::lock_guard<std::mutex> lock(flash_mutex);
  flash().cut_power_after(steps);
}

extern "C" void sim_nwp_flash_restore_power(void) {
  std::lock_guard<std::mutex> lock(flash_mutex);
  flash().restore_power();
}

extern "C" bool sim_nwp_flash_powered(void) {
  std::lock_guard<std::mutex> lock(flash_mutex);
  return flash().powered();
}

extern "C" void sim_nwp_flash_wipe(void) {
  std::lock_guard<std::mutex> lock(flash_mutex);
  flash().wipe();
}

extern "C" void sim_nwp_flash_read_raw(uint32_t offset, void* out, size_t length) {
  std::lock_guard<std::mutex> lock(flash_mutex);
  if (sim_nwp::in_area(offset, length)) {
    flash().read(offset, static_cast<uint8_t*>(out), length);
  }
}

extern "C" void sim_nwp_flash_write_raw(uint32_t offset, const void* data, size_t length) {
  std::lock_guard<std::mutex> lock(flash_mutex);
  if (!sim_nwp::in_area(offset, length)) {
    return;
  }
  for (size_t i = 0; i < length; i++) {
    flash().damage(static_cast<uint32_t>(offset + i), static_cast<const uint8_t*>(data)[i]);
  }
}

extern "C" void sim_nwp_flash_get_counters(SimNwpFlashCounters* counters) {
  std::lock_guard<std::mutex> lock(flash_mutex);
  *counters = flash().counters();
}

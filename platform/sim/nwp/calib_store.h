// The network processor's calibration area: a small NOR flash region of two pages, kept in
// DIR/nwp_calib.img, holding the calibration data written with sl_si91x_calibration_write and
// sl_si91x_evm_write (both targets: the eFuse's burnt values and the flash's).
//
// The flash behaves like the chip's: an erase sets a page to all ones, a word program can only
// clear bits, and the image file is mapped shared and written one aligned word at a time in
// program order, so a process killed at any instant leaves a prefix of the writes.
//
// Records are appended to the active page: a header word (magic and payload length), a sequence
// number, the payload, a CRC-32 over sequence and payload, and a commit word written last. The
// newest committed record is the calibration data; a record cut short has no commit word and is
// skipped (its header still says how far to skip). When the active page is full, the other page
// is erased and the next record starts it; the older page keeps the data until the new record is
// committed. So a power cut at any step leaves the data as before or after the interrupted write.
//
// Test knob: cut the power after N flash steps (a word program or a page erase). Not thread-safe:
// the caller serialises its use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace sim_nwp {

// The calibration values of one target. `written` holds the SL_SI91X_BURN_... flags of the
// values set, `evm_written` the SL_SI91X_EVM_... flags; values not set are zero.
struct CalibTarget {
  uint32_t written = 0;
  uint32_t evm_written = 0;
  int8_t gain_offset[4] = {};  // low, mid, high, channel 14
  uint8_t xo_ctune = 0;
  int32_t freq_offset_khz = 0;
  int8_t evm_offset[5] = {};  // in sl_si91x_evm_index_t order
  uint32_t dpd_channels = 0;  // bit c: channel c has a coefficient
  int16_t dpd_coefficient[14] = {};

  bool operator==(const CalibTarget&) const = default;
};

struct CalibData {
  CalibTarget efuse;
  CalibTarget flash;

  bool operator==(const CalibData&) const = default;
};

class CalibFlash {
 public:
  static constexpr uint32_t kPageSize = 2048;
  static constexpr uint32_t kPageCount = 2;
  static constexpr uint32_t kSize = kPageSize * kPageCount;
  static constexpr uint32_t kErased = 0xFFFFFFFFU;

  // An erased flash in memory.
  CalibFlash();
  ~CalibFlash();
  CalibFlash(const CalibFlash&) = delete;
  CalibFlash& operator=(const CalibFlash&) = delete;

  // Backs the flash with `image_path` (created erased when absent; a file of another size is kept
  // as image_path + ".bad" and a fresh one made). Returns false, with a message on stderr, when it
  // cannot; the flash then stays in memory.
  bool open_file(const std::string& image_path);

  uint32_t read_word(uint32_t offset) const;
  // Programs one aligned word (bits only go from 1 to 0). False, changing nothing, when the power
  // is off or goes off now.
  bool program_word(uint32_t offset, uint32_t value);
  // Erases one page. False when the power is off or goes off now: the erase then stopped half-way
  // (the upper half of the page erased, the rest as it was).
  bool erase_page(uint32_t page);

  // The next `steps` flash steps happen, the one after fails and every later one too, until
  // restore_power. A negative count never cuts.
  void cut_power_after(int64_t steps);
  void restore_power();
  bool powered() const { return powered_; }
  uint64_t steps() const { return steps_; }

  std::vector<uint32_t> contents() const;
  void load(const std::vector<uint32_t>& words);

 private:
  enum class Step { kDone, kCut, kOff };
  Step step();

  std::vector<uint32_t> memory_;
  uint32_t* words_ = nullptr;
  void* map_ = nullptr;
  bool powered_ = true;
  int64_t steps_left_ = -1;
  uint64_t steps_ = 0;
};

// The record log on a CalibFlash.
class CalibStore {
 public:
  explicit CalibStore(CalibFlash& flash) : flash_(flash) {}

  // Reads the newest committed record (the factory's empty data when there is none).
  void open();
  const CalibData& data() const { return data_; }
  // Appends `data` as the newest record. False when a flash step failed (power cut): what was
  // stored before is still there, and open() finds it.
  bool write(const CalibData& data);
  // Records written since open (for tests).
  uint32_t sequence() const { return sequence_; }

 private:
  bool append(uint32_t page, uint32_t offset, const std::vector<uint32_t>& record);

  CalibFlash& flash_;
  CalibData data_;
  uint32_t sequence_ = 0;
  uint32_t active_page_ = 0;
  uint32_t end_ = 0;  // where the next record of the active page goes
};

// The payload of a record, and back (false for a payload of another length).
std::vector<uint32_t> calib_encode(const CalibData& data);
bool calib_decode(const std::vector<uint32_t>& words, CalibData* data);

}  // namespace sim_nwp

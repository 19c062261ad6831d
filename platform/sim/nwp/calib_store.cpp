// The network processor's calibration area: its flash and the record log on it.
#include "calib_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim_nwp {

namespace {

// A header's upper half must equal this; its lower half holds the payload's length in words.
constexpr uint32_t kMagic = 0xCA1B0000U;
constexpr uint32_t kMagicMask = 0xFFFF0000U;
// Written as a record's last word; an erased word (all ones) never equals it, so a record whose
// writing stopped early fails the check in open().
constexpr uint32_t kCommitted = 0x00C0FFEEU;
// Header, sequence, CRC and commit words around the payload.
constexpr uint32_t kOverheadWords = 4;

// Bitwise reflected CRC-32 with polynomial 0xEDB88320; each word's bytes are fed least significant
// first, so the result does not depend on the host's byte order.
uint32_t crc32(const uint32_t* words, size_t count) {
  uint32_t crc = 0xFFFFFFFFU;
  for (size_t i = 0; i < count; i++) {
    for (int byte = 0; byte < 4; byte++) {
      crc ^= (words[i] >> (8 * byte)) & 0xFF;
      for (int bit = 0; bit < 8; bit++) {
        // 0U - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is XORed in without a branch.
        crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1)));
      }
    }
  }
  return ~crc;
}

// Byte i lands in bits 8i..8i+7, so {1, -1} packs to 0x0000FF01; every caller here passes at most
// 4 bytes.
uint32_t pack(const int8_t* bytes, size_t count) {
  uint32_t word = 0;
  for (size_t i = 0; i < count; i++) {
    word |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  }
  return word;
}

void unpack(uint32_t word, int8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; i++) {
    bytes[i] = static_cast<int8_t>(static_cast<uint8_t>(word >> (8 * i)));
  }
}

// Appends 15 words: two flag words, the gains, xo_ctune, the frequency offset, evm_offset[0..3],
// evm_offset[4], dpd_channels and seven coefficient pairs; decode_target reads them back in the
// same order.
void encode_target(const CalibTarget& t, std::vector<uint32_t>* out) {
  out->push_back(t.written);
  out->push_back(t.evm_written);
  out->push_back(pack(t.gain_offset, 4));
  out->push_back(t.xo_ctune);
  out->push_back(static_cast<uint32_t>(t.freq_offset_khz));
  out->push_back(pack(t.evm_offset, 4));
  out->push_back(pack(t.evm_offset + 4, 1));
  out->push_back(t.dpd_channels);
  // The casts through uint16_t keep a negative coefficient from sign-extending into its
  // neighbour's half: -1 and 2 give 0x0002FFFF.
  for (size_t i = 0; i < 14; i += 2) {
    out->push_back(static_cast<uint16_t>(t.dpd_coefficient[i]) |
                   (static_cast<uint32_t>(static_cast<uint16_t>(t.dpd_coefficient[i + 1])) << 16));
  }
}

// Must equal the words encode_target pushes: 8 single words plus 7 coefficient pairs.
constexpr size_t kTargetWords = 15;

void decode_target(const uint32_t* w, CalibTarget* t) {
  t->written = w[0];
  t->evm_written = w[1];
  unpack(w[2], t->gain_offset, 4);
  t->xo_ctune = static_cast<uint8_t>(w[3]);
  t->freq_offset_khz = static_cast<int32_t>(w[4]);
  unpack(w[5], t->evm_offset, 4);
  unpack(w[6], t->evm_offset + 4, 1);
  t->dpd_channels = w[7];
  for (size_t i = 0; i < 14; i += 2) {
    const uint32_t pair = w[8 + i / 2];
    // The int16_t casts restore the sign each coefficient lost in encode_target.
    t->dpd_coefficient[i] = static_cast<int16_t>(pair & 0xFFFF);
    t->dpd_coefficient[i + 1] = static_cast<int16_t>(pair >> 16);
  }
}

// Maps `path` shared with exactly `size` bytes, creating it erased (all ones) when absent. A
// file of another size is set aside as path + ".bad". Returns null on failure.
void* map_image(const std::string& path, size_t size) {
  struct stat st;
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
  if (stat(path.c_str(), &st) != 0) {
    // A new file: written whole under another name first, so it never exists half-filled.
    const std::string tmp = path + ".new";
    const int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    const std::vector<uint8_t> erased(size, 0xFF);
    const bool ok = fd >= 0 && write(fd, erased.data(), size) == static_cast<ssize_t>(size) &&
                    fsync(fd) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
    if (fd >= 0) {
      close(fd);
    }
    if (!ok) {
      fprintf(stderr, "vyxel-sim: cannot create %s: %s\n", path.c_str(), strerror(errno));
      return nullptr;
    }
  }
  const int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) {
    fprintf(stderr, "vyxel-sim: cannot open %s: %s\n", path.c_str(), strerror(errno));
    return nullptr;
  }
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    fprintf(stderr, "vyxel-sim: cannot map %s: %s\n", path.c_str(), strerror(errno));
    return nullptr;
  }
  return map;
}

}  // namespace

// The efuse target takes words 0..14 and the flash target words 15..29.
std::vector<uint32_t> calib_encode(const CalibData& data) {
  std::vector<uint32_t> words;
  encode_target(data.efuse, &words);
  encode_target(data.flash, &words);
  return words;
}

// On a wrong length `data` is left untouched.
bool calib_decode(const std::vector<uint32_t>& words, CalibData* data) {
  if (words.size() != 2 * kTargetWords) {
    return false;
  }
  decode_target(words.data(), &data->efuse);
  decode_target(words.data() + kTargetWords, &data->flash);
  return true;
}

// words_ points at the erased in-memory copy until open_file maps a file.
CalibFlash::CalibFlash() : memory_(kSize / 4, kErased), words_(memory_.data()) {}

CalibFlash::~CalibFlash() {
  if (map_ != nullptr) {
    munmap(map_, kSize);
  }
}

// A failed map keeps the current backing; a successful one releases any earlier mapping. What the
// in-memory flash held is not carried over into the file.
bool CalibFlash::open_file(const std::string& image_path) {
  void* map = map_image(image_path, kSize);
  if (map == nullptr) {
    return false;
  }
  if (map_ != nullptr) {
    munmap(map_, kSize);
  }
  map_ = map;
  words_ = static_cast<uint32_t*>(map);
  return true;
}

uint32_t CalibFlash::read_word(uint32_t offset) const {
  // `offset` is a byte offset; the relaxed atomic load pairs with the atomic stores of
  // program_word and erase_page.
  return __atomic_load_n(&words_[offset / 4], __ATOMIC_RELAXED);
}

// With steps_left_ negative the power never goes; a positive count is spent one per step; at zero
// the power goes off, giving kCut once and kOff afterwards. cut_power_after(2) gives kDone, kDone,
// kCut, kOff. steps_ counts only completed steps.
CalibFlash::Step CalibFlash::step() {
  if (!powered_) {
    return Step::kOff;
  }
  if (steps_left_ == 0) {
    powered_ = false;
    return Step::kCut;
  }
  if (steps_left_ > 0) {
    steps_left_--;
  }
  steps_++;
  return Step::kDone;
}

bool CalibFlash::program_word(uint32_t offset, uint32_t value) {
  if (step() != Step::kDone) {
    return false;
  }
  // One aligned store: a process killed now leaves the word either old or new.
  __atomic_store_n(&words_[offset / 4], words_[offset / 4] & value, __ATOMIC_RELAXED);
  return true;
}

bool CalibFlash::erase_page(uint32_t page) {
  const uint32_t first = page * kPageSize / 4;
  const uint32_t count = kPageSize / 4;
  const Step result = step();
  if (result == Step::kOff) {
    return false;
  }
  // The erase runs from the end of the page downwards; a cut stops it half-way.
  const uint32_t last = result == Step::kCut ? count / 2 : 0;
  // The post-decrement test counts an unsigned index down to `last` without wrapping below zero.
  for (uint32_t i = count; i-- > last;) {
    __atomic_store_n(&words_[first + i], kErased, __ATOMIC_RELAXED);
  }
  return result == Step::kDone;
}

// This also turns the power back on after an earlier cut.
void CalibFlash::cut_power_after(int64_t steps) {
  powered_ = true;
  steps_left_ = steps;
}

void CalibFlash::restore_power() {
  powered_ = true;
  steps_left_ = -1;
}

std::vector<uint32_t> CalibFlash::contents() const {
  return std::vector<uint32_t>(words_, words_ + kSize / 4);
}

// Plain stores that bypass the power and step counting; a shorter vector leaves the remaining
// words unchanged.
void CalibFlash::load(const std::vector<uint32_t>& words) {
  for (size_t i = 0; i < kSize / 4 && i < words.size(); i++) {
    words_[i] = words[i];
  }
}

// Every record of both pages is checked; the committed one with the highest sequence wins, and on
// equal sequences the first found stays.
void CalibStore::open() {
  data_ = CalibData{};
  sequence_ = 0;
  active_page_ = 0;
  end_ = 0;
  bool found = false;
  uint32_t page_end[CalibFlash::kPageCount] = {};
  for (uint32_t page = 0; page < CalibFlash::kPageCount; page++) {
    const uint32_t base = page * CalibFlash::kPageSize;
    uint32_t at = 0;
    // A record needs room for at least its four overhead words; a page's tail shorter than that is
    // not read.
    while (at + kOverheadWords * 4 <= CalibFlash::kPageSize) {
      const uint32_t header = flash_.read_word(base + at);
      if (header == CalibFlash::kErased) {
        break;
      }
      const uint32_t payload_words = header & ~kMagicMask;
      const uint32_t record_bytes = (payload_words + kOverheadWords) * 4;
      // Setting `at` to the page size marks the page as full, so the next write moves to the other
      // page rather than programming after unknown words.
      if ((header & kMagicMask) != kMagic || at + record_bytes > CalibFlash::kPageSize) {
        // Not a record of ours (an erase cut short, say): nothing more to use in this page.
        at = CalibFlash::kPageSize;
        break;
      }
      // words[0] is the sequence and the rest the payload, which is exactly what the CRC covers.
      std::vector<uint32_t> words(payload_words + 1);
      for (uint32_t i = 0; i < payload_words + 1; i++) {
        words[i] = flash_.read_word(base + at + 4 + 4 * i);
      }
      const uint32_t crc = flash_.read_word(base + at + 4 + 4 * (payload_words + 1));
      const uint32_t commit = flash_.read_word(base + at + 4 + 4 * (payload_words + 2));
      CalibData data;
      const std::vector<uint32_t> payload(words.begin() + 1, words.end());
      if (commit == kCommitted && crc == crc32(words.data(), words.size()) &&
          calib_decode(payload, &data) && (!found || words[0] > sequence_)) {
        found = true;
        sequence_ = words[0];
        data_ = data;
        active_page_ = page;
      }
      // Records that fail the check are still stepped over using their header's length.
      at += record_bytes;
    }
    page_end[page] = at;
  }
  // With no record found, active_page_ stays 0 and writing continues after whatever page 0's scan
  // passed.
  end_ = page_end[active_page_];
}

// Words go in order and stop at the first failed step; the commit word, being last, is then never
// written.
bool CalibStore::append(uint32_t page, uint32_t offset, const std::vector<uint32_t>& record) {
  const uint32_t base = page * CalibFlash::kPageSize + offset;
  for (size_t i = 0; i < record.size(); i++) {
    if (!flash_.program_word(base + static_cast<uint32_t>(4 * i), record[i])) {
      return false;
    }
  }
  return true;
}

bool CalibStore::write(const CalibData& data) {
  const std::vector<uint32_t> payload = calib_encode(data);
  std::vector<uint32_t> record;
  // The payload is 30 words, so each record is 34 words or 136 bytes and a 2048-byte page holds 15
  // records (2040 bytes).
  record.push_back(kMagic | static_cast<uint32_t>(payload.size()));
  record.push_back(sequence_ + 1);
  record.insert(record.end(), payload.begin(), payload.end());
  record.push_back(crc32(record.data() + 1, payload.size() + 1));
  record.push_back(kCommitted);
  const uint32_t size = static_cast<uint32_t>(record.size() * 4);
  uint32_t page = active_page_;
  uint32_t offset = end_;
  // After 15 records end_ is 2040; 2040 + 136 > 2048, so the 16th record starts the other page.
  if (offset + size > CalibFlash::kPageSize) {
    // The active page is full: start the other one. Until the new record is committed, the
    // active page keeps the data.
    page = (active_page_ + 1) % CalibFlash::kPageCount;
    offset = 0;
    // A failed erase returns before any record word is programmed, leaving the active page and
    // end_ unchanged.
    if (!flash_.erase_page(page)) {
      return false;
    }
  }
  if (!append(page, offset, record)) {
    // The record is cut short: it stays in the page, uncommitted, and is skipped from now on.
    if (page == active_page_) {
      end_ = offset + size;
    }
    return false;
  }
  // sequence_ advances only here, so it always equals the newest committed record's sequence.
  sequence_++;
  data_ = data;
  active_page_ = page;
  end_ = offset + size;
  return true;
}

}  // namespace sim_nwp

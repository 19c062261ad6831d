// The simulated internal flash area that holds the NVM3 store: 10 pages of 4096 bytes. It behaves
// like NOR flash: a page erase sets every bit of the page to 1, a word program can only clear
// bits (the stored word becomes old & new), and every page wears out after a limited number of
// erase cycles, counted per page.
//
// Backing: in memory (unit tests, benchmarks), or a 40960-byte image file mapped shared, with the
// per-page erase counts in a small file beside it. Every word is stored with one aligned 32-bit
// store into the shared mapping, in program order, so a process killed at any instant leaves an
// image whose words are each either old or new, and a killed program sequence has written a prefix
// of its words. An erase clears words from the end of the page towards its start.
//
// Test knobs: cut the power after N flash steps (a word program or a page erase each), damage
// words, and counters of everything done. Not thread-safe: the store above serialises its use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace sim_nvm3 {

class SimFlash {
 public:
  static constexpr uint32_t kPageSize = 4096;
  static constexpr uint32_t kPageCount = 10;
  static constexpr uint32_t kSize = kPageSize * kPageCount;
  static constexpr uint32_t kErased = 0xFFFFFFFFU;
  // Typical endurance of the chip's internal flash.
  static constexpr uint32_t kDefaultEraseLimit = 10000;

  // An erased flash in memory.
  SimFlash();
  ~SimFlash();
  SimFlash(const SimFlash&) = delete;
  SimFlash& operator=(const SimFlash&) = delete;

  // Backs the flash with `image_path` (created erased when absent or of another size; a file of
  // another size is kept as image_path + ".bad") and `wear_path`. Returns false, with a message on
  // stderr, when a file cannot be created or mapped; the flash then stays in memory.
  bool open_file(const std::string& image_path, const std::string& wear_path);

  uint32_t read_word(uint32_t offset) const;
  void read(uint32_t offset, void* out, size_t length) const;
  // True when every word of `page` reads erased.
  bool page_is_erased(uint32_t page) const;

  // Programs one aligned word. Returns false, changing nothing, when the power is off (or goes off
  // now, see cut_power_after).
  bool program_word(uint32_t offset, uint32_t value);
  // Erases one page. Returns false when the power is off (a cut during the erase leaves the upper
  // half of the page erased and the rest as it was) or when the page is worn out (its content is
  // left as it was).
  bool erase_page(uint32_t page);

  // Power-loss knob: the next `steps` flash steps happen, the one after fails and the power stays
  // off (every later step fails) until restore_power. A negative count never cuts. When the
  // failing step is an erase, the first `erase_words_kept` words of the page keep their content
  // and the rest is erased (the erase runs from the end of the page downwards).
  void cut_power_after(int64_t steps, uint32_t erase_words_kept = kPageSize / 8);
  void restore_power();
  bool powered() const { return powered_; }

  // Overwrites a word as damage would (no flash rules, not counted).
  void damage_word(uint32_t offset, uint32_t value);
  // The whole area's words, and putting them back (test set-ups; not counted).
  std::vector<uint32_t> contents() const;
  void load(const std::vector<uint32_t>& words);
  // Sets the erase limit per page (pages erased that often fail to erase).
  void set_erase_limit(uint32_t limit) { erase_limit_ = limit; }

  uint64_t word_writes() const { return word_writes_; }
  uint64_t page_erases() const { return page_erases_; }
  uint32_t erase_count(uint32_t page) const;

 private:
  enum class Step { kDone, kCut, kOff };
  Step step();
  void store_word(uint32_t offset, uint32_t value);

  std::vector<uint32_t> memory_;
  uint32_t* words_ = nullptr;  // the flash's words: memory_ or the image mapping
  uint32_t* wear_ = nullptr;   // erase count per page: wear_memory_ or the wear mapping
  std::vector<uint32_t> wear_memory_;
  void* image_map_ = nullptr;
  void* wear_map_ = nullptr;
  bool powered_ = true;
  int64_t steps_left_ = -1;
  uint32_t erase_words_kept_ = kPageSize / 8;
  uint32_t erase_limit_ = kDefaultEraseLimit;
  uint64_t word_writes_ = 0;
  uint64_t page_erases_ = 0;
};

}  // namespace sim_nvm3

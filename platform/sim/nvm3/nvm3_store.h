// The NVM3 object store over a SimFlash: a log of records written across the pages in sequence,
// the newest record of a key being its current value.
//
// Page header (16 bytes): word 0 magic (written last, so a page is in use only once its header
// is complete), word 1 sequence number, word 2 where the first record starting in this page
// begins (16 plus the bytes a record from the page before spills into it) with its complement in
// the upper half, word 3 0 once the page is obsolete (its records are copied on, it is being
// erased).
//
// Record: word 0 length in bytes (13 bits), type (3 bits) and the complement of those 16 bits;
// word 1 key; the data padded to whole words; then the commit word, a CRC-32 of everything before
// it with the top bit cleared, written last. A record without its commit word was interrupted and
// does not count; one whose check or CRC is wrong is damage, reported and skipped. A record may
// run on into the next page of the log, after that page's header.
//
// Deleting writes a delete record; erasing everything writes an erase-all record (everything
// older is dead); incrementing a counter writes the counter again. Repacking copies the live
// records that start in the oldest page to the head, marks that page obsolete and erases it. A
// reserve of free space is kept so a repack always has room.
//
// The object cache keeps the flash location of up to 200 objects; an object not in it is found
// by a scan of the log (unless the cache holds every live object).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <list>
#include <unordered_map>

#include "nvm3.h"
#include "sim_flash.h"

namespace sim_nvm3 {

struct StoreConfig {
  size_t cache_entries = 200;
  size_t max_object_size = NVM3_MAX_OBJECT_SIZE;
};

class Nvm3Store {
 public:
  static constexpr uint32_t kPageHeaderSize = 16;
  static constexpr uint32_t kPagePayload = SimFlash::kPageSize - kPageHeaderSize;
  static constexpr uint32_t kMagic = 0x334D564EU;  // "NVM3"

  // Record types in flash.
  enum class Type : uint8_t { kData = 1, kCounter = 2, kDelete = 3, kEraseAll = 4 };

  // What repairs the last open made; each is also reported on stderr.
  struct OpenReport {
    uint32_t damaged_pages = 0;        // pages with a broken header or record, repaired
    uint32_t damaged_records = 0;      // records whose check or CRC failed, skipped
    uint32_t unfinished_pages = 0;     // page activations or erases cut short, completed
    uint32_t interrupted_records = 0;  // records without a commit word, skipped
  };

  Nvm3Store(SimFlash& flash, StoreConfig config = {});

  // Scans the flash and repairs it. ECODE_NVM3_OK, or ECODE_NVM3_ERR_INIT_FAILED when the flash
  // cannot be written.
  Ecode_t open();
  const OpenReport& report() const { return report_; }

  Ecode_t get_object_info(uint32_t key, uint32_t* type, size_t* length);
  Ecode_t read_data(uint32_t key, void* value, size_t length);
  Ecode_t read_partial_data(uint32_t key, void* value, size_t offset, size_t length);
  Ecode_t write_data(uint32_t key, const void* value, size_t length);
  Ecode_t read_counter(uint32_t key, uint32_t* value);
  Ecode_t write_counter(uint32_t key, uint32_t value);
  Ecode_t increment_counter(uint32_t key, uint32_t* value);
  Ecode_t delete_object(uint32_t key);
  Ecode_t erase_all();

  // Figures for tests and benchmarks.
  size_t live_objects() const { return live_objects_; }
  size_t live_bytes() const { return live_bytes_; }
  size_t free_bytes() const;
  uint64_t repacks() const { return repacks_; }
  uint64_t cache_misses() const { return cache_misses_; }

 private:
  struct Loc {
    uint16_t page = 0xFFFF;
    uint16_t offset = 0;
    bool valid() const { return page != 0xFFFF; }
    bool operator==(const Loc& other) const { return page == other.page && offset == other.offset; }
  };
  struct Object {
    Loc loc;
    Type type = Type::kData;
    uint32_t length = 0;
  };
  struct Record {
    Loc loc;
    Type type;
    uint32_t key;
    uint32_t length;
    uint32_t size;  // bytes in flash
    enum class State { kValid, kInterrupted, kDamaged } state;
  };
  struct PageScan {
    Loc end;            // after the last record that starts in the page
    bool clean = true;  // no damaged record header: writing may go on after `end`
  };

  static uint32_t record_size(uint32_t length) { return 12 + ((length + 3) & ~3U); }
  uint32_t page_offset(uint32_t page, uint32_t offset) const {
    return page * SimFlash::kPageSize + offset;
  }

  // The log.
  int next_page(uint32_t page) const;
  Loc advance(Loc loc, uint32_t bytes) const;
  uint32_t first_record_offset(uint32_t page) const;
  PageScan scan_page(uint32_t page, const std::function<void(const Record&)>& visit);
  void scan_log(const std::function<void(const Record&)>& visit);
  Record read_record(Loc loc) const;
  void read_bytes(Loc loc, uint32_t skip, void* out, uint32_t length) const;
  uint32_t read_counter_value(const Object& object) const;

  // Writing.
  Ecode_t append(Type type, uint32_t key, const void* data, uint32_t length, Loc* where);
  bool program(Loc& at, uint32_t word, uint32_t bytes_left);
  bool activate_page(uint32_t spill);
  Ecode_t ensure_space(uint32_t size, uint32_t released);
  Ecode_t repack_oldest();
  bool erase(uint32_t page);
  uint32_t reserve_credit() const;

  // Objects and the cache.
  bool find(uint32_t key, Object* object);
  void cache_put(uint32_t key, const Object& object);
  void cache_drop(uint32_t key);
  Ecode_t update(Type type, uint32_t key, const void* data, uint32_t length);
  Ecode_t check_usable(uint32_t key) const;

  SimFlash& flash_;
  StoreConfig config_;
  OpenReport report_;
  bool opened_ = false;
  std::deque<uint32_t> log_;  // pages in use, oldest first
  uint32_t head_seq_ = 0;
  Loc head_;               // where the next record goes (offset kPageSize: page full)
  std::vector<bool> bad_;  // pages that no longer erase
  size_t live_objects_ = 0;
  size_t live_bytes_ = 0;
  uint64_t repacks_ = 0;
  uint64_t cache_misses_ = 0;
  std::unordered_map<uint32_t, std::pair<Object, std::list<uint32_t>::iterator>> cache_;
  std::list<uint32_t> cache_order_;  // most recently used first
};

}  // namespace sim_nvm3

// The NVM3 object store over the simulated flash. See nvm3_store.h for the layout.
#include "nvm3_store.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace sim_nvm3 {

namespace {

// Space kept free so that moving the live records that start in the oldest page always fits:
// they span at most a page's payload plus one largest record.
constexpr uint32_t kReserve = 8192;

// Reflected CRC-32 with polynomial 0xEDB88320, using a table built on the first call. Callers
// start from 0xFFFFFFFF and invert the result.
uint32_t crc32_update(uint32_t crc, const void* data, size_t length) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) {
        c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      }
      table[i] = c;
    }
    ready = true;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; i++) {
    crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  }
  return crc;
}

// The low half holds the length in bits 0–12 (at most 8191) and the type in bits 13–15; the high
// half is the complement of the low half. For a length of 4 and type value 1, low is 0x2004 and
// the word is 0xDFFB2004.
uint32_t make_header(Nvm3Store::Type type, uint32_t length) {
  uint32_t low = (length & 0x1FFFU) | (static_cast<uint32_t>(type) << 13);
  return low | ((~low & 0xFFFFU) << 16);
}

// Holds only when the high half is the exact complement of the low half, so a flipped bit in
// either half is caught.
bool header_ok(uint32_t word) { return (word >> 16) == (~word & 0xFFFFU); }

// Uses the same complement scheme as headers, so first_record_offset can check the word with
// header_ok.
uint32_t make_first_offset(uint32_t offset) { return offset | ((~offset & 0xFFFFU) << 16); }

}  // namespace

// Every page starts usable; a page is marked bad only when a powered erase of it fails.
Nvm3Store::Nvm3Store(SimFlash& flash, StoreConfig config)
    : flash_(flash), config_(config), bad_(SimFlash::kPageCount, false) {}

// ---- The log ------------------------------------------------------------------------------

int Nvm3Store::next_page(uint32_t page) const {
  // A linear search through the log in order. The newest page, and any page not in the log, has no
  // successor and gives -1.
  for (size_t i = 0; i + 1 < log_.size(); i++) {
    if (log_[i] == page) {
      return static_cast<int>(log_[i + 1]);
    }
  }
  return -1;
}

// Crossing into a later page skips that page's header. Example: an offset of kPageSize-8 plus 20
// bytes is 12 past the end, so it becomes kPageHeaderSize+12 on the next page. The `>` test keeps
// an exact kPageSize on the current page as its end. If the log has no later page, an invalid Loc
// is returned.
Nvm3Store::Loc Nvm3Store::advance(Loc loc, uint32_t bytes) const {
  uint32_t offset = loc.offset + bytes;
  uint32_t page = loc.page;
  while (offset > SimFlash::kPageSize) {
    int next = next_page(page);
    if (next < 0) {
      return Loc{};
    }
    offset = offset - SimFlash::kPageSize + kPageHeaderSize;
    page = static_cast<uint32_t>(next);
  }
  return Loc{static_cast<uint16_t>(page), static_cast<uint16_t>(offset)};
}

// Word 2 of the page header gives where the first record starting on this page begins. A value
// above kPageHeaderSize means that many bytes belong to a record spilling in from the previous
// page. A result of 0 marks a broken, out-of-range or unaligned value.
uint32_t Nvm3Store::first_record_offset(uint32_t page) const {
  uint32_t word = flash_.read_word(page_offset(page, 8));
  uint32_t offset = word & 0xFFFFU;
  if (!header_ok(word) || offset < kPageHeaderSize || offset > SimFlash::kPageSize ||
      offset % 4 != 0) {
    return 0;
  }
  return offset;
}

void Nvm3Store::read_bytes(Loc loc, uint32_t skip, void* out, uint32_t length) const {
  uint8_t* to = static_cast<uint8_t*>(out);
  Loc at = advance(loc, skip);
  while (length > 0) {
    // Reaching the end of a page moves to the next log page's first payload byte; the next page is
    // looked up only when it is needed.
    if (at.offset == SimFlash::kPageSize) {
      at = Loc{static_cast<uint16_t>(next_page(at.page)), kPageHeaderSize};
    }
    uint32_t chunk = std::min<uint32_t>(length, SimFlash::kPageSize - at.offset);
    flash_.read(page_offset(at.page, at.offset), to, chunk);
    to += chunk;
    length -= chunk;
    at.offset = static_cast<uint16_t>(at.offset + chunk);
  }
}

Nvm3Store::Record Nvm3Store::read_record(Loc loc) const {
  // Starts as damaged with size 0, and any early return keeps that state. scan_page takes size 0
  // to mean the header cannot be trusted.
  Record record{loc, Type::kData, 0, 0, 0, Record::State::kDamaged};
  uint32_t header = flash_.read_word(page_offset(loc.page, loc.offset));
  if (!header_ok(header)) {
    return record;
  }
  uint32_t length = header & 0x1FFFU;
  uint32_t type = (header >> 13) & 0x7U;
  // Only these type and length pairs are accepted: data up to the configured maximum, counters of
  // exactly 4 bytes, and deletes and erase-alls of 0 bytes.
  bool length_ok =
      (type == static_cast<uint32_t>(Type::kData) && length <= config_.max_object_size) ||
      (type == static_cast<uint32_t>(Type::kCounter) && length == 4) ||
      ((type == static_cast<uint32_t>(Type::kDelete) ||
        type == static_cast<uint32_t>(Type::kEraseAll)) &&
       length == 0);
  if (!length_ok) {
    return record;
  }
  record.type = static_cast<Type>(type);
  record.length = length;
  record.size = record_size(length);
  // A record that runs on into later pages needs those pages to have been started for it: each
  // must say that its first record begins after this one's continuation.
  uint32_t left = record.size;
  Loc at = loc;
  // For each later page the record reaches, that page's first-record offset must equal the header
  // size plus the bytes spilled into it, capped at a full payload. This is the value activate_page
  // writes. If it is missing or different, the record was cut off before that page was started.
  while (left > SimFlash::kPageSize - at.offset) {
    left -= SimFlash::kPageSize - at.offset;
    int next = next_page(at.page);
    if (next < 0 || first_record_offset(static_cast<uint32_t>(next)) !=
                        kPageHeaderSize + std::min(left, kPagePayload)) {
      record.state = Record::State::kInterrupted;
      return record;
    }
    at = Loc{static_cast<uint16_t>(next), kPageHeaderSize};
  }
  std::vector<uint8_t> bytes(record.size);
  read_bytes(loc, 0, bytes.data(), record.size);
  uint32_t commit;
  memcpy(&commit, bytes.data() + record.size - 4, 4);
  memcpy(&record.key, bytes.data() + 4, 4);
  // The commit word is the last one programmed, so while it is still erased the record was never
  // finished.
  if (commit == SimFlash::kErased) {
    record.state = Record::State::kInterrupted;
    return record;
  }
  // The CRC covers the header, key, payload and padding, masked to 31 bits exactly as append
  // computes it.
  uint32_t crc = ~crc32_update(0xFFFFFFFFU, bytes.data(), record.size - 4) & 0x7FFFFFFFU;
  record.state = crc == commit ? Record::State::kValid : Record::State::kDamaged;
  return record;
}

Nvm3Store::PageScan Nvm3Store::scan_page(uint32_t page,
                                         const std::function<void(const Record&)>& visit) {
  PageScan scan;
  // Scanning starts past any continuation that spills in from the previous page.
  Loc at{static_cast<uint16_t>(page), static_cast<uint16_t>(first_record_offset(page))};
  while (at.offset < SimFlash::kPageSize) {
    // An erased word where a header would be marks the end of the page's records, and `scan.end`
    // is left there for appending.
    if (flash_.read_word(page_offset(page, at.offset)) == SimFlash::kErased) {
      break;
    }
    Record record = read_record(at);
    if (record.size == 0) {
      // The record's header is broken: where the records after it begin is unknown.
      scan.clean = false;
      scan.end = Loc{static_cast<uint16_t>(page), SimFlash::kPageSize};
      if (visit) {
        visit(record);
      }
      return scan;
    }
    if (visit) {
      visit(record);
    }
    // A record that reaches the page end carries on into the next page, so nothing more starts on
    // this one.
    if (at.offset + record.size >= SimFlash::kPageSize) {
      at.offset = SimFlash::kPageSize;
      break;
    }
    at.offset = static_cast<uint16_t>(at.offset + record.size);
  }
  scan.end = at;
  return scan;
}

void Nvm3Store::scan_log(const std::function<void(const Record&)>& visit) {
  // Pages are visited oldest first, so visitors that overwrite per key end up holding the newest
  // record.
  for (uint32_t page : log_) {
    scan_page(page, visit);
  }
}

uint32_t Nvm3Store::read_counter_value(const Object& object) const {
  uint32_t value;
  // The counter's 4 bytes follow the 4-byte header and the 4-byte key.
  read_bytes(object.loc, 8, &value, 4);
  return value;
}

// ---- Opening and repair ------------------------------------------------------------------

Ecode_t Nvm3Store::open() {
  // All in-memory state is reset first, so an open that fails partway leaves the store closed.
  opened_ = false;
  report_ = OpenReport{};
  log_.clear();
  cache_.clear();
  cache_order_.clear();
  head_ = Loc{};
  head_seq_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> pages;  // (sequence, page)
  // Page header words: 0 is the magic, 1 the sequence number, 2 the first-record offset, and 3
  // stays erased while the page is in the log. repack_oldest programs word 3 to retire a page.
  for (uint32_t page = 0; page < SimFlash::kPageCount; page++) {
    uint32_t words[4];
    for (uint32_t i = 0; i < 4; i++) {
      words[i] = flash_.read_word(page_offset(page, i * 4));
    }
    bool header_erased = words[0] == SimFlash::kErased && words[1] == SimFlash::kErased &&
                         words[2] == SimFlash::kErased && words[3] == SimFlash::kErased;
    const char* problem = nullptr;
    bool damage = false;
    if (header_erased) {
      if (flash_.page_is_erased(page)) {
        continue;
      }
      problem = "an erase was cut short";
    } else if (words[0] == kMagic && words[3] == SimFlash::kErased &&
               first_record_offset(page) != 0) {
      pages.emplace_back(words[1], page);
      continue;
    } else if (words[0] == kMagic) {
      problem = "a repack was cut short";
    } else if (words[0] == SimFlash::kErased) {
      problem = "starting the page was cut short";
    } else {
      problem = "its header is damaged, its records are lost";
      damage = true;
    }
    if (damage) {
      report_.damaged_pages++;
    } else {
      report_.unfinished_pages++;
    }
    fprintf(stderr, "nvm3: page %u: %s; erasing it\n", page, problem);
    if (!erase(page)) {
      return ECODE_NVM3_ERR_INIT_FAILED;
    }
  }
  // Sorting by sequence puts the log oldest first and leaves head_seq_ at the highest sequence.
  // With equal sequences the pair order keeps the lower page number and erases the higher one.
  std::sort(pages.begin(), pages.end());
  for (size_t i = 0; i < pages.size(); i++) {
    if (i > 0 && pages[i].first == pages[i - 1].first) {
      // Two pages claim one place in the log: the header of one is damaged.
      report_.damaged_pages++;
      fprintf(stderr, "nvm3: page %u: its sequence number is taken; erasing it\n", pages[i].second);
      if (!erase(pages[i].second)) {
        return ECODE_NVM3_ERR_INIT_FAILED;
      }
      continue;
    }
    log_.push_back(pages[i].second);
    head_seq_ = pages[i].first;
  }

  // The live objects: the newest valid record of each key after the last erase-all.
  std::unordered_map<uint32_t, Object> live;
  // Ends holding the newest page's scan, whose end becomes the head.
  PageScan last;
  for (uint32_t page : log_) {
    last = scan_page(page, [&](const Record& record) {
      if (record.state == Record::State::kInterrupted) {
        report_.interrupted_records++;
        return;
      }
      if (record.state == Record::State::kDamaged) {
        report_.damaged_records++;
        fprintf(stderr,
                "nvm3: page %u: damaged record at offset %u skipped\n",
                record.loc.page,
                record.loc.offset);
        return;
      }
      switch (record.type) {
        case Type::kData:
        case Type::kCounter:
          // A later record for the same key replaces an earlier one, a delete removes the key, and
          // an erase-all drops everything before it.
          live[record.key] = Object{record.loc, record.type, record.length};
          break;
        case Type::kDelete:
          live.erase(record.key);
          break;
        case Type::kEraseAll:
          live.clear();
          break;
      }
    });
    if (!last.clean) {
      report_.damaged_pages++;
      fprintf(stderr, "nvm3: page %u: a damaged record hides the rest of the page\n", page);
    }
  }
  if (!log_.empty()) {
    head_ = last.end;
    // Anything written after the end of the records is damage: the head starts a new page.
    for (uint32_t offset = head_.offset; offset < SimFlash::kPageSize; offset += 4) {
      if (flash_.read_word(page_offset(head_.page, offset)) != SimFlash::kErased) {
        report_.damaged_pages++;
        fprintf(stderr, "nvm3: page %u: written words after its last record\n", head_.page);
        head_.offset = SimFlash::kPageSize;
        break;
      }
    }
  }
  live_objects_ = live.size();
  live_bytes_ = 0;
  // live_bytes_ counts whole record sizes, padding and commit included. The cache is filled in map
  // order until it is full.
  for (const auto& [key, object] : live) {
    live_bytes_ += record_size(object.length);
    if (cache_.size() < config_.cache_entries) {
      cache_put(key, object);
    }
  }
  opened_ = true;
  return ECODE_NVM3_OK;
}

// ---- Writing -----------------------------------------------------------------------------

bool Nvm3Store::erase(uint32_t page) {
  // There are three outcomes. Success returns true. Lost power returns false and closes the store.
  // A powered failure marks the page bad and still returns true, so callers must check bad_
  // themselves.
  if (flash_.erase_page(page)) {
    return true;
  }
  if (!flash_.powered()) {
    opened_ = false;
    return false;
  }
  // Worn out: the page is left out from now on.
  if (!bad_[page]) {
    fprintf(stderr, "nvm3: page %u no longer erases; it is left out\n", page);
  }
  bad_[page] = true;
  return true;
}

// Counts the room left in the head page plus a full payload for each good page outside the log,
// whether or not it is erased yet.
size_t Nvm3Store::free_bytes() const {
  size_t free = 0;
  if (head_.valid()) {
    free += SimFlash::kPageSize - head_.offset;
  }
  for (uint32_t page = 0; page < SimFlash::kPageCount; page++) {
    if (!bad_[page] && std::find(log_.begin(), log_.end(), page) == log_.end()) {
      free += kPagePayload;
    }
  }
  return free;
}

uint32_t Nvm3Store::reserve_credit() const {
  // The bytes a record from the page before spills into the oldest page: they move with that
  // record, not with the oldest page's own records.
  return log_.size() > 1 ? first_record_offset(log_.front()) - kPageHeaderSize : 0;
}

bool Nvm3Store::activate_page(uint32_t spill) {
  // The search starts after the head page and wraps, so pages are taken in turn around the area.
  uint32_t start = head_.valid() ? head_.page + 1U : 0U;
  for (uint32_t i = 0; i < SimFlash::kPageCount; i++) {
    uint32_t page = (start + i) % SimFlash::kPageCount;
    if (bad_[page] || std::find(log_.begin(), log_.end(), page) != log_.end()) {
      continue;
    }
    if (!flash_.page_is_erased(page) && !erase(page)) {
      return false;
    }
    if (bad_[page]) {
      continue;
    }
    // `spill` is the bytes of the record that carry on from the previous head page; a record
    // starting here passes 0.
    uint32_t first = kPageHeaderSize + std::min(spill, kPagePayload);
    // The sequence and offset are written before the magic. A cut in between leaves a page without
    // magic, which open erases as unfinished.
    if (!flash_.program_word(page_offset(page, 4), head_seq_ + 1) ||
        !flash_.program_word(page_offset(page, 8), make_first_offset(first)) ||
        !flash_.program_word(page_offset(page, 0), kMagic)) {
      opened_ = false;
      return false;
    }
    head_seq_++;
    log_.push_back(page);
    head_ = Loc{static_cast<uint16_t>(page), kPageHeaderSize};
    return true;
  }
  opened_ = false;
  return false;
}

bool Nvm3Store::program(Loc& at, uint32_t word, uint32_t bytes_left) {
  // An invalid head, as on an empty log, or a full page starts a new page before the word is
  // written.
  if (!at.valid() || at.offset == SimFlash::kPageSize) {
    if (!activate_page(bytes_left)) {
      return false;
    }
    at = head_;
  }
  if (!flash_.program_word(page_offset(at.page, at.offset), word)) {
    opened_ = false;
    return false;
  }
  at.offset = static_cast<uint16_t>(at.offset + 4);
  return true;
}

Ecode_t Nvm3Store::append(Type type, uint32_t key, const void* data, uint32_t length, Loc* where) {
  // The whole record is built in memory: header, key, payload, zero padding, then the commit CRC
  // in the last word. Because words are programmed in order, a cut leaves the commit erased and
  // the record reads as interrupted.
  const uint32_t size = record_size(length);
  std::vector<uint8_t> bytes(size, 0);
  uint32_t header = make_header(type, length);
  memcpy(bytes.data(), &header, 4);
  memcpy(bytes.data() + 4, &key, 4);
  if (length > 0) {
    memcpy(bytes.data() + 8, data, length);
  }
  uint32_t commit = ~crc32_update(0xFFFFFFFFU, bytes.data(), size - 4) & 0x7FFFFFFFU;
  memcpy(bytes.data() + size - 4, &commit, 4);

  Loc at = head_;
  for (uint32_t i = 0; i < size; i += 4) {
    uint32_t word;
    memcpy(&word, bytes.data() + i, 4);
    bool first = i == 0;
    // A record that starts on a new page spills nothing into it.
    if (!program(at, word, first ? 0 : size - i)) {
      return ECODE_NVM3_ERR_WRITE_FAILED;
    }
    if (first) {
      *where = Loc{at.page, static_cast<uint16_t>(at.offset - 4)};
    }
  }
  head_ = at;
  return ECODE_NVM3_OK;
}

Ecode_t Nvm3Store::ensure_space(uint32_t size, uint32_t released) {
  size_t capacity = 0;
  for (uint32_t page = 0; page < SimFlash::kPageCount; page++) {
    capacity += bad_[page] ? 0 : kPagePayload;
  }
  // Even fully repacked, the head page may still hold a page of dead records.
  if (live_bytes_ - released + size + kReserve + kPagePayload > capacity) {
    return ECODE_NVM3_ERR_STORAGE_FULL;
  }
  // Pages are repacked until the free space plus the credit covers the record and the reserve. The
  // round limit and the two-page minimum stop the loop when repacking cannot help.
  for (uint32_t round = 0; free_bytes() + reserve_credit() < size + kReserve; round++) {
    if (round > 2 * SimFlash::kPageCount || log_.size() < 2) {
      return ECODE_NVM3_ERR_STORAGE_FULL;
    }
    Ecode_t status = repack_oldest();
    if (status != ECODE_NVM3_OK) {
      return status;
    }
  }
  return ECODE_NVM3_OK;
}

Ecode_t Nvm3Store::repack_oldest() {
  const uint32_t page = log_.front();
  // The whole log is scanned first, because a newer record on a later page makes the oldest page's
  // copy dead.
  std::unordered_map<uint32_t, Loc> latest;
  scan_log([&](const Record& record) {
    if (record.state != Record::State::kValid) {
      return;
    }
    switch (record.type) {
      case Type::kData:
      case Type::kCounter:
        latest[record.key] = record.loc;
        break;
      case Type::kDelete:
        latest.erase(record.key);
        break;
      case Type::kEraseAll:
        latest.clear();
        break;
    }
  });
  std::vector<Record> moves;
  scan_page(page, [&](const Record& record) {
    auto it = latest.find(record.key);
    if (record.state == Record::State::kValid &&
        (record.type == Type::kData || record.type == Type::kCounter) && it != latest.end() &&
        it->second == record.loc) {
      moves.push_back(record);
    }
  });
  std::vector<uint8_t> data;
  for (const Record& record : moves) {
    data.resize(record.length);
    read_bytes(record.loc, 8, data.data(), record.length);
    Loc where;
    Ecode_t status = append(record.type, record.key, data.data(), record.length, &where);
    if (status != ECODE_NVM3_OK) {
      return status;
    }
    auto cached = cache_.find(record.key);
    if (cached != cache_.end()) {
      // Entries not in the cache need no change: find locates them later by scanning.
      cached->second.first.loc = where;
    }
  }
  // Every live record of the page has its copy: the page goes.
  if (!flash_.program_word(page_offset(page, 12), 0)) {
    opened_ = false;
    return ECODE_NVM3_ERR_WRITE_FAILED;
  }
  // Removed from the log before erasing, so the page is out of the log even when the erase fails.
  log_.pop_front();
  if (!erase(page)) {
    return ECODE_NVM3_ERR_ERASE_FAILED;
  }
  repacks_++;
  return ECODE_NVM3_OK;
}

// ---- Objects and the cache ---------------------------------------------------------------

void Nvm3Store::cache_put(uint32_t key, const Object& object) {
  // This is a most-recently-used list: `cache_` maps each key to its Object and its position in
  // `cache_order_`, whose front is the newest entry. Going over capacity evicts the key at the
  // back.
  auto it = cache_.find(key);
  if (it != cache_.end()) {
    cache_order_.erase(it->second.second);
    cache_.erase(it);
  }
  cache_order_.push_front(key);
  cache_.emplace(key, std::make_pair(object, cache_order_.begin()));
  if (cache_.size() > config_.cache_entries) {
    cache_.erase(cache_order_.back());
    cache_order_.pop_back();
  }
}

void Nvm3Store::cache_drop(uint32_t key) {
  auto it = cache_.find(key);
  if (it != cache_.end()) {
    cache_order_.erase(it->second.second);
    cache_.erase(it);
  }
}

bool Nvm3Store::find(uint32_t key, Object* object) {
  auto it = cache_.find(key);
  if (it != cache_.end()) {
    // splice moves the key to the front without invalidating the stored iterator.
    cache_order_.splice(cache_order_.begin(), cache_order_, it->second.second);
    *object = it->second.first;
    return true;
  }
  // This relies on live_objects_ being exact: when the cache has that many entries, a miss means
  // the key is absent, and no scan is needed.
  if (cache_.size() == live_objects_) {
    // The cache holds every live object.
    return false;
  }
  cache_misses_++;
  bool found = false;
  scan_log([&](const Record& record) {
    if (record.state != Record::State::kValid) {
      return;
    }
    // Replaying the whole log means a later delete or erase-all cancels an earlier match.
    if (record.type == Type::kEraseAll || (record.type == Type::kDelete && record.key == key)) {
      found = false;
    } else if (record.key == key && record.type != Type::kDelete) {
      found = true;
      *object = Object{record.loc, record.type, record.length};
    }
  });
  if (found) {
    cache_put(key, *object);
  }
  return found;
}

Ecode_t Nvm3Store::check_usable(uint32_t key) const {
  if (!opened_) {
    return ECODE_NVM3_ERR_NOT_OPENED;
  }
  // Keys from NVM3_KEY_LIMIT upward are refused.
  if (key >= NVM3_KEY_LIMIT) {
    return ECODE_NVM3_ERR_KEY_INVALID;
  }
  return ECODE_NVM3_OK;
}

Ecode_t Nvm3Store::update(Type type, uint32_t key, const void* data, uint32_t length) {
  // Only old's length is used after ensure_space. A repack there may move the record, and only
  // cached entries get their new location.
  Object old;
  bool had = find(key, &old);
  const uint32_t size = record_size(length);
  const uint32_t released = had ? record_size(old.length) : 0;
  Ecode_t status = ensure_space(size, released);
  if (status != ECODE_NVM3_OK) {
    return status;
  }
  Loc where;
  status = append(type, key, data, length, &where);
  if (status != ECODE_NVM3_OK) {
    return status;
  }
  // Example: replacing a 24-byte record with a 32-byte one adds 8; a new key adds the full 32.
  live_bytes_ = live_bytes_ + size - released;
  if (!had) {
    live_objects_++;
  }
  cache_put(key, Object{where, type, length});
  return ECODE_NVM3_OK;
}

Ecode_t Nvm3Store::get_object_info(uint32_t key, uint32_t* type, size_t* length) {
  Ecode_t status = check_usable(key);
  if (status != ECODE_NVM3_OK) {
    return status;
  }
  if (type == nullptr || length == nullptr) {
    return ECODE_NVM3_ERR_PARAMETER;
  }
  Object object;
  if (!find(key, &object)) {
    return ECODE_NVM3_ERR_KEY_NOT_FOUND;
  }
  *type = object.type == Type::kCounter ? NVM3_OBJECTTYPE_COUNTER : NVM3_OBJECTTYPE_DATA;
  *length = object.length;
  return ECODE_NVM3_OK;
}

Ecode_t Nvm3Store::read_data(uint32_t key, void* value, size_t length) {
  return read_partial_data(key, value, 0, length);
}

Ecode_t Nvm3Store::read_partial_data(uint32_t key, void* value, size_t offset, size_t length) {
  Ecode_t status = check_usable(key);
  if (status != ECODE_NVM3_OK) {
    return status;
  }
  // A null buffer is allowed only for a zero-length read.
  if (value == nullptr && length > 0) {
    return ECODE_NVM3_ERR_PARAMETER;
  }
  Object object;
  if (!find(key, &object)) {
    return ECODE_NVM3_ERR_KEY_NOT_FOUND;
  }
  if (object.type != Type::kData) {
    return ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA;
  }
  // Written so that it cannot overflow. Example: for a 10-byte object, offset 8 and length 3 is
  // refused because 3 is more than 2.
  if (offset > object.length || length > object.length - offset) {
    return ECODE_NVM3_ERR_READ_DATA_SIZE;
  }
  read_bytes(object.loc, 8 + static_cast<uint32_t>(offset), value, static_cast<uint32_t>(length));
  return ECODE_NVM3_OK;
}

Ecode_t Nvm3Store::write_data(uint32_t key, const void* value, size_t length) {
  Ecode_t status = check_usable(key);
  if (status != ECODE_NVM3_OK) {
    return status;
  }
  // The size is checked before the null buffer, so an oversized null write reports the size error.
  if (length > config_.max_object_size) {
    return ECODE_NVM3_ERR_WRITE_DATA_SIZE;
  }
  if (value == nullptr && length > 0) {
    return ECODE_NVM3_ERR_PARAMETER;
  }
  return update(Type::kData, key, value, static_cast<uint32_t>(length));
}

Ecode_t Nvm3Store::read_counter(uint32_t key, uint32_t* value) {
  Ecode_t status = check_usable(key);
  if (status != ECODE_NVM3_OK) {
    return status;
  }
  if (value == nullptr) {
    return ECODE_NVM3_ERR_PARAMETER;
  }
  Object object;
  if (!find(key, &object)) {
    return ECODE_NVM3_ERR_KEY_NOT_FOUND;
  }
  if (object.type != Type::kCounter) {
    return ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER;
  }
  *value = read_counter_value(object);
  return ECODE_NVM3_OK;
}

Ecode_t Nvm3Store::write_counter(uint32_t key, uint32_t value) {
  Ecode_t status = check_usable(key);
  if (status != ECODE_NVM3_OK) {
    return status;
  }
  return update(Type::kCounter, key, &value, 4);
}

Ecode_t Nvm3Store::increment_counter(uint32_t key, uint32_t* value) {
  uint32_t current;
  // Errors for a missing key or a data object come from read_counter. The increment wraps at 2^32
  // through unsigned arithmetic, and `value` is set only on success.
  Ecode_t status = read_counter(key, &current);
  if (status != ECODE_NVM3_OK) {
    return status;
  }
  current++;
  status = update(Type::kCounter, key, &current, 4);
  if (status == ECODE_NVM3_OK && value != nullptr) {
    *value = current;
  }
  return status;
}

Ecode_t Nvm3Store::delete_object(uint32_t key) {
  Ecode_t status = check_usable(key);
  if (status != ECODE_NVM3_OK) {
    return status;
  }
  Object old;
  if (!find(key, &old)) {
    return ECODE_NVM3_ERR_KEY_NOT_FOUND;
  }
  const uint32_t released = record_size(old.length);
  // The delete record costs a zero-length record's size and frees the old record's bytes.
  status = ensure_space(record_size(0), released);
  if (status != ECODE_NVM3_OK) {
    return status;
  }
  Loc where;
  status = append(Type::kDelete, key, nullptr, 0, &where);
  if (status != ECODE_NVM3_OK) {
    return status;
  }
  live_bytes_ -= released;
  live_objects_--;
  cache_drop(key);
  return ECODE_NVM3_OK;
}

Ecode_t Nvm3Store::erase_all() {
  // Only the opened check matters here; key 0 is what is passed to it.
  Ecode_t status = check_usable(0);
  if (status != ECODE_NVM3_OK) {
    return status;
  }
  // All live bytes are released, so only the erase-all record and the reserve need to fit.
  status = ensure_space(record_size(0), static_cast<uint32_t>(live_bytes_));
  if (status != ECODE_NVM3_OK) {
    return status;
  }
  Loc where;
  status = append(Type::kEraseAll, 0, nullptr, 0, &where);
  if (status != ECODE_NVM3_OK) {
    return status;
  }
  live_bytes_ = 0;
  live_objects_ = 0;
  cache_.clear();
  cache_order_.clear();
  // Nothing older is alive any more: the pages before the head go now rather than later.
  while (log_.size() > 1) {
    status = repack_oldest();
    if (status != ECODE_NVM3_OK) {
      return status;
    }
  }
  return ECODE_NVM3_OK;
}

}  // namespace sim_nvm3

// The NVM3 store over the simulated flash: its operations, repacking, the object cache, repair of
// damage, and its promise under power loss at every flash step of a sequence of operations.
#include "nvm3_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim_flash.h"
#include "tests/harness/state_dir.h"

namespace sim_nvm3 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t length, uint8_t seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; i++) {
    bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  }
  return bytes;
}

// What a key holds, as the store's users see it.
struct Value {
  bool counter = false;
  Bytes data;
  uint32_t count = 0;
  bool operator==(const Value& other) const {
    return counter == other.counter && data == other.data && count == other.count;
  }
};
using Model = std::map<uint32_t, Value>;

// Reads every key of `keys` back from the store.
Model read_back(Nvm3Store& store, const std::vector<uint32_t>& keys) {
  Model model;
  for (uint32_t key : keys) {
    uint32_t type;
    size_t length;
    if (store.get_object_info(key, &type, &length) != ECODE_NVM3_OK) {
      continue;
    }
    Value value;
    if (type == NVM3_OBJECTTYPE_COUNTER) {
      value.counter = true;
      EXPECT_EQ(store.read_counter(key, &value.count), ECODE_NVM3_OK);
    } else {
      value.data.resize(length);
      EXPECT_EQ(store.read_data(key, value.data.data(), length), ECODE_NVM3_OK);
    }
    model[key] = value;
  }
  return model;
}

TEST(Nvm3Store, ObjectsAndCountersSurviveReopening) {
  SimFlash flash;
  {
    Nvm3Store store(flash);
    ASSERT_EQ(store.open(), ECODE_NVM3_OK);
    Bytes big = pattern(NVM3_MAX_OBJECT_SIZE, 1);
    EXPECT_EQ(store.write_data(1, big.data(), big.size()), ECODE_NVM3_OK);
    EXPECT_EQ(store.write_data(2, "abc", 3), ECODE_NVM3_OK);
    EXPECT_EQ(store.write_data(2, "xy", 2), ECODE_NVM3_OK);
    EXPECT_EQ(store.write_data(3, nullptr, 0), ECODE_NVM3_OK);
    EXPECT_EQ(store.write_counter(4, 0xFFFFFFFEU), ECODE_NVM3_OK);
    uint32_t value = 0;
    EXPECT_EQ(store.increment_counter(4, &value), ECODE_NVM3_OK);
    EXPECT_EQ(value, 0xFFFFFFFFU);
    EXPECT_EQ(store.increment_counter(4, &value), ECODE_NVM3_OK);
    EXPECT_EQ(value, 0U);
    EXPECT_EQ(store.write_data(5, "gone", 4), ECODE_NVM3_OK);
    EXPECT_EQ(store.delete_object(5), ECODE_NVM3_OK);
  }
  Nvm3Store store(flash);
  ASSERT_EQ(store.open(), ECODE_NVM3_OK);
  Model model = read_back(store, {1, 2, 3, 4, 5});
  EXPECT_EQ(model.size(), 4U);
  EXPECT_EQ(model[1].data, pattern(NVM3_MAX_OBJECT_SIZE, 1));
  EXPECT_EQ(model[2].data, Bytes({'x', 'y'}));
  EXPECT_TRUE(model[3].data.empty());
  EXPECT_TRUE(model[4].counter);
  EXPECT_EQ(model[4].count, 0U);
  uint8_t part[3];
  EXPECT_EQ(store.read_partial_data(1, part, 4089, 3), ECODE_NVM3_OK);
  EXPECT_EQ(part[2], pattern(NVM3_MAX_OBJECT_SIZE, 1)[4091]);
  EXPECT_EQ(store.report().damaged_pages + store.report().damaged_records, 0U);
}

TEST(Nvm3Store, RefusesWhatItCannotDo) {
  SimFlash flash;
  Nvm3Store store(flash);
  uint8_t buffer[8] = {};
  uint32_t value;
  EXPECT_EQ(store.write_data(1, buffer, 1), ECODE_NVM3_ERR_NOT_OPENED);
  ASSERT_EQ(store.open(), ECODE_NVM3_OK);
  Bytes too_big(NVM3_MAX_OBJECT_SIZE + 1);
  ASSERT_EQ(store.write_data(1, buffer, 4), ECODE_NVM3_OK);
  ASSERT_EQ(store.write_counter(2, 5), ECODE_NVM3_OK);
  struct Case {
    const char* what;
    Ecode_t got;
    Ecode_t expected;
  };
  const Case cases[] = {
      {"object one byte over the largest",
       store.write_data(3, too_big.data(), too_big.size()),
       ECODE_NVM3_ERR_WRITE_DATA_SIZE},
      {"key at the limit", store.write_data(NVM3_KEY_LIMIT, buffer, 1), ECODE_NVM3_ERR_KEY_INVALID},
      {"key just below the limit", store.write_data(NVM3_KEY_LIMIT - 1, buffer, 1), ECODE_NVM3_OK},
      {"missing key", store.read_data(9, buffer, 1), ECODE_NVM3_ERR_KEY_NOT_FOUND},
      {"delete of a missing key", store.delete_object(9), ECODE_NVM3_ERR_KEY_NOT_FOUND},
      {"read past the end", store.read_data(1, buffer, 5), ECODE_NVM3_ERR_READ_DATA_SIZE},
      {"partial read past the end",
       store.read_partial_data(1, buffer, 2, 3),
       ECODE_NVM3_ERR_READ_DATA_SIZE},
      {"counter read as data", store.read_data(2, buffer, 4), ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA},
      {"data read as counter",
       store.read_counter(1, &value),
       ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER},
      {"increment of data",
       store.increment_counter(1, &value),
       ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER},
      {"increment of a missing counter",
       store.increment_counter(9, &value),
       ECODE_NVM3_ERR_KEY_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.expected) << c.what;
  }
}

// Rewriting a few objects many times wraps the log around the area again and again.
TEST(Nvm3Store, RepacksWithoutLosingAnything) {
  SimFlash flash;
  Nvm3Store store(flash);
  ASSERT_EQ(store.open(), ECODE_NVM3_OK);
  Model model;
  std::mt19937 random(7);
  for (int round = 0; round < 3000; round++) {
    uint32_t key = random() % 12;
    Value value;
    if (key == 11) {
      value.counter = true;
      value.count = static_cast<uint32_t>(round);
      ASSERT_EQ(store.write_counter(key, value.count), ECODE_NVM3_OK);
    } else {
      // Objects of every size, up to the largest, so records run across pages.
      size_t length = key == 0 ? NVM3_MAX_OBJECT_SIZE : random() % 600;
      value.data = pattern(length, static_cast<uint8_t>(round));
      ASSERT_EQ(store.write_data(key, value.data.data(), length), ECODE_NVM3_OK) << round;
    }
    model[key] = value;
  }
  EXPECT_GT(store.repacks(), 50U);
  std::vector<uint32_t> keys;
  for (uint32_t key = 0; key < 12; key++) {
    keys.push_back(key);
  }
  EXPECT_EQ(read_back(store, keys), model);
  Nvm3Store reopened(flash);
  ASSERT_EQ(reopened.open(), ECODE_NVM3_OK);
  EXPECT_EQ(read_back(reopened, keys), model);
  // Wear is spread over every page.
  for (uint32_t page = 0; page < SimFlash::kPageCount; page++) {
    EXPECT_GT(flash.erase_count(page), 5U) << page;
  }
}

TEST(Nvm3Store, FullStoreRefusesNewDataAndKeepsTheOld) {
  SimFlash flash;
  Nvm3Store store(flash);
  ASSERT_EQ(store.open(), ECODE_NVM3_OK);
  Bytes data = pattern(1000, 3);
  uint32_t stored = 0;
  Ecode_t status;
  while ((status = store.write_data(stored, data.data(), data.size())) == ECODE_NVM3_OK) {
    stored++;
  }
  EXPECT_EQ(status, ECODE_NVM3_ERR_STORAGE_FULL);
  EXPECT_GE(stored, 25U);
  // Replacing an object with one of the same size still works; so do deletes.
  EXPECT_EQ(store.write_data(0, data.data(), data.size()), ECODE_NVM3_OK);
  EXPECT_EQ(store.delete_object(1), ECODE_NVM3_OK);
  EXPECT_EQ(store.write_data(stored, data.data(), data.size()), ECODE_NVM3_OK);
  Bytes back(1000);
  for (uint32_t key = 0; key <= stored; key++) {
    if (key != 1) {
      ASSERT_EQ(store.read_data(key, back.data(), back.size()), ECODE_NVM3_OK) << key;
      EXPECT_EQ(back, data);
    }
  }
  EXPECT_EQ(store.erase_all(), ECODE_NVM3_OK);
  EXPECT_EQ(store.live_objects(), 0U);
  EXPECT_EQ(store.write_data(7, data.data(), data.size()), ECODE_NVM3_OK);
}

// More objects than the cache holds: the ones outside it are found in flash.
TEST(Nvm3Store, ObjectsBeyondTheCacheAreFound) {
  SimFlash flash;
  Nvm3Store store(flash);
  ASSERT_EQ(store.open(), ECODE_NVM3_OK);
  for (uint32_t key = 0; key < 500; key++) {
    ASSERT_EQ(store.write_counter(0x10000 + key, key), ECODE_NVM3_OK);
  }
  Nvm3Store reopened(flash);
  ASSERT_EQ(reopened.open(), ECODE_NVM3_OK);
  for (uint32_t key = 0; key < 500; key++) {
    uint32_t value = 0;
    ASSERT_EQ(reopened.read_counter(0x10000 + key, &value), ECODE_NVM3_OK);
    EXPECT_EQ(value, key);
  }
  EXPECT_GT(reopened.cache_misses(), 0U);
  uint32_t value;
  EXPECT_EQ(reopened.read_counter(0x10000 + 500, &value), ECODE_NVM3_ERR_KEY_NOT_FOUND);
}

// One operation of a test sequence, applied to the store and to the model.
struct Op {
  enum Kind { kWrite, kCounter, kIncrement, kDelete, kEraseAll } kind;
  uint32_t key;
  size_t length;
  uint8_t seed;
};

Ecode_t run_op(Nvm3Store& store, const Op& op) {
  Bytes data = pattern(op.length, op.seed);
  uint32_t value;
  switch (op.kind) {
    case Op::kWrite:
      return store.write_data(op.key, data.data(), data.size());
    case Op::kCounter:
      return store.write_counter(op.key, op.seed);
    case Op::kIncrement:
      return store.increment_counter(op.key, &value);
    case Op::kDelete:
      return store.delete_object(op.key);
    case Op::kEraseAll:
      return store.erase_all();
  }
  return ECODE_NVM3_ERR_PARAMETER;
}

void run_op(Model& model, const Op& op) {
  switch (op.kind) {
    case Op::kWrite:
      model[op.key] = Value{false, pattern(op.length, op.seed), 0};
      break;
    case Op::kCounter:
      model[op.key] = Value{true, {}, op.seed};
      break;
    case Op::kIncrement:
      model[op.key].count++;
      break;
    case Op::kDelete:
      model.erase(op.key);
      break;
    case Op::kEraseAll:
      model.clear();
      break;
  }
}

// Cuts the power at every flash step of `ops` in turn (starting from `start`, the flash content
// that holds `initial`), restarts the store and checks that it holds exactly the state before
// or after the interrupted operation, with every completed one kept; then finishes the sequence
// on the restarted store and checks the end state.
void sweep_power_cuts(const std::vector<uint32_t>& start,
                      const Model& initial,
                      const std::vector<Op>& ops,
                      const std::vector<uint32_t>& keys,
                      uint64_t* cuts,
                      uint64_t* repacks) {
  Model final_model = initial;
  for (const Op& op : ops) {
    run_op(final_model, op);
  }
  for (int64_t steps = 0;; steps++) {
    SimFlash flash;
    flash.load(start);
    Nvm3Store store(flash);
    ASSERT_EQ(store.open(), ECODE_NVM3_OK);
    // An erase cut short keeps half its page, or only the first one, two or three header words.
    const uint32_t kept[] = {SimFlash::kPageSize / 8, 1, 2, 3};
    flash.cut_power_after(steps, kept[steps % 4]);
    Model before = initial;
    size_t done = 0;
    for (; done < ops.size(); done++) {
      if (run_op(store, ops[done]) != ECODE_NVM3_OK) {
        break;
      }
      run_op(before, ops[done]);
    }
    if (done == ops.size()) {
      ASSERT_TRUE(flash.powered());
      *repacks = store.repacks();
      break;  // the sequence needs fewer steps: every step has had its cut
    }
    SCOPED_TRACE(testing::Message()
                 << "power cut after " << steps << " steps, in operation " << done);
    ASSERT_FALSE(flash.powered()) << "an operation failed without a power cut";
    Model after = before;
    run_op(after, ops[done]);
    flash.restore_power();
    Nvm3Store restarted(flash);
    ASSERT_EQ(restarted.open(), ECODE_NVM3_OK);
    EXPECT_EQ(restarted.report().damaged_pages + restarted.report().damaged_records, 0U);
    Model found = read_back(restarted, keys);
    ASSERT_TRUE(found == before || found == after);
    if (found == before) {
      ASSERT_EQ(run_op(restarted, ops[done]), ECODE_NVM3_OK);
    }
    for (size_t i = done + 1; i < ops.size(); i++) {
      ASSERT_EQ(run_op(restarted, ops[i]), ECODE_NVM3_OK) << "operation " << i;
    }
    ASSERT_EQ(read_back(restarted, keys), final_model);
    ++*cuts;
  }
}

TEST(Nvm3StorePowerLoss, EveryCutLeavesBeforeOrAfter) {
  // A store close to repacking: each new write of the sequence may start one.
  SimFlash flash;
  Nvm3Store store(flash);
  ASSERT_EQ(store.open(), ECODE_NVM3_OK);
  Model initial;
  std::vector<uint32_t> keys = {1, 2, 3, 4, 5, 6, 7};
  for (int i = 0; i < 60; i++) {
    Op op{Op::kWrite,
          static_cast<uint32_t>(1 + i % 5),
          300 + static_cast<size_t>(i) * 13,
          static_cast<uint8_t>(i)};
    ASSERT_EQ(run_op(store, op), ECODE_NVM3_OK);
    run_op(initial, op);
  }
  Op counter{Op::kCounter, 6, 0, 40};
  ASSERT_EQ(run_op(store, counter), ECODE_NVM3_OK);
  run_op(initial, counter);
  const std::vector<Op> ops = {
      {Op::kWrite, 1, 4092, 101},  // the largest object, across a page boundary
      {Op::kIncrement, 6, 0, 0},
      {Op::kWrite, 7, 10, 102},
      {Op::kDelete, 2, 0, 0},
      {Op::kWrite, 3, 2500, 103},
      {Op::kIncrement, 6, 0, 0},
      {Op::kWrite, 4, 3000, 104},
      {Op::kWrite, 5, 1, 105},
      {Op::kWrite, 1, 4092, 106},
      {Op::kEraseAll, 0, 0, 0},
      {Op::kWrite, 2, 100, 107},
  };
  uint64_t cuts = 0;
  uint64_t repacks = 0;
  sweep_power_cuts(flash.contents(), initial, ops, keys, &cuts, &repacks);
  // The sequence repacks several pages: thousands of steps, each cut once.
  EXPECT_GE(repacks, 3U);
  EXPECT_GT(cuts, 2000U);
  // The same sequence on a factory-new flash, where the first pages are started.
  std::vector<Op> from_new = {{Op::kCounter, 6, 0, 40}, {Op::kWrite, 2, 500, 1}};
  from_new.insert(from_new.end(), ops.begin(), ops.end());
  sweep_power_cuts(SimFlash().contents(), Model{}, from_new, keys, &cuts, &repacks);
  printf("power cuts tried: %llu\n", static_cast<unsigned long long>(cuts));
}

// A cut while the store repairs the leftovers of an earlier cut is survived as well.
TEST(Nvm3StorePowerLoss, CutDuringRepairIsRepairedNextTime) {
  SimFlash flash;
  Nvm3Store store(flash);
  ASSERT_EQ(store.open(), ECODE_NVM3_OK);
  Bytes data = pattern(3000, 9);
  for (uint32_t i = 0; i < 6; i++) {
    ASSERT_EQ(store.write_data(i, data.data(), data.size()), ECODE_NVM3_OK);
  }
  // The first cut that leaves an unfinished repack (an obsolete or half-erased page) behind.
  for (int64_t steps = 0; steps < 100000; steps++) {
    SimFlash trial;
    trial.load(flash.contents());
    Nvm3Store trial_store(trial);
    ASSERT_EQ(trial_store.open(), ECODE_NVM3_OK);
    trial.cut_power_after(steps);
    while (trial_store.write_data(0, data.data(), data.size()) == ECODE_NVM3_OK) {
    }
    trial.restore_power();
    SimFlash copy;
    copy.load(trial.contents());
    Nvm3Store probe(copy);
    ASSERT_EQ(probe.open(), ECODE_NVM3_OK);
    if (probe.report().unfinished_pages == 0) {
      continue;
    }
    // Cut the repair itself, then repair again.
    trial.cut_power_after(0);
    Nvm3Store cut_short(trial);
    EXPECT_NE(cut_short.open(), ECODE_NVM3_OK);
    trial.restore_power();
    Nvm3Store repaired(trial);
    ASSERT_EQ(repaired.open(), ECODE_NVM3_OK);
    EXPECT_GE(repaired.report().unfinished_pages, 1U);
    Model found = read_back(repaired, {0, 1, 2, 3, 4, 5});
    ASSERT_EQ(found.size(), 6U);
    for (const auto& [key, value] : found) {
      EXPECT_EQ(value.data, data) << key;
    }
    return;
  }
  FAIL() << "no cut left an unfinished repack";
}

TEST(Nvm3StoreRepair, DamagedPageAndRecordAreRepairedAndReported) {
  SimFlash flash;
  {
    Nvm3Store store(flash);
    ASSERT_EQ(store.open(), ECODE_NVM3_OK);
    Bytes data = pattern(2000, 1);
    // Keys 0..9 fill pages 0..4; key 20 gets two versions after them.
    for (uint32_t key = 0; key < 10; key++) {
      ASSERT_EQ(store.write_data(key, data.data(), data.size()), ECODE_NVM3_OK);
    }
    ASSERT_EQ(store.write_data(20, "old", 3), ECODE_NVM3_OK);
    ASSERT_EQ(store.write_data(20, "new", 3), ECODE_NVM3_OK);
  }
  // A broken page header, and a flipped byte in the newest version of key 20.
  flash.damage_word(0, 0x12345678);
  uint32_t offset = SimFlash::kPageSize;
  for (; offset < SimFlash::kSize; offset += 4) {
    if (flash.read_word(offset) == static_cast<uint32_t>('n' | 'e' << 8 | 'w' << 16)) {
      break;
    }
  }
  ASSERT_LT(offset, SimFlash::kSize);
  flash.damage_word(offset, 0x0078656E);
  Nvm3Store store(flash);
  ASSERT_EQ(store.open(), ECODE_NVM3_OK);
  EXPECT_EQ(store.report().damaged_pages, 1U);
  EXPECT_EQ(store.report().damaged_records, 1U);
  // The objects that start on page 0 (keys 0..2) are gone; the rest is intact; key 20 is back
  // to its last good value.
  char text[3];
  ASSERT_EQ(store.read_data(20, text, 3), ECODE_NVM3_OK);
  EXPECT_EQ(std::string(text, 3), "old");
  Model found = read_back(store, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(found.size(), 7U);
  EXPECT_EQ(found.count(0) + found.count(1) + found.count(2), 0U);
  for (const auto& [key, value] : found) {
    EXPECT_EQ(value.data, pattern(2000, 1)) << key;
  }
  // The repaired store goes on working and stays clean.
  Bytes data = pattern(2000, 2);
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(store.write_data(30 + i % 4, data.data(), data.size()), ECODE_NVM3_OK);
  }
  Nvm3Store again(flash);
  ASSERT_EQ(again.open(), ECODE_NVM3_OK);
  EXPECT_EQ(again.report().damaged_pages + again.report().damaged_records, 0U);
  EXPECT_EQ(read_back(again, {30, 31, 32, 33}).size(), 4U);
}

TEST(Nvm3StoreWear, WornPagesAreLeftOutAndDataKept) {
  SimFlash flash;
  flash.set_erase_limit(3);
  Nvm3Store store(flash);
  ASSERT_EQ(store.open(), ECODE_NVM3_OK);
  Bytes data = pattern(500, 4);
  ASSERT_EQ(store.write_data(99, "keep", 4), ECODE_NVM3_OK);
  Ecode_t status = ECODE_NVM3_OK;
  for (int i = 0; i < 5000 && status == ECODE_NVM3_OK; i++) {
    status = store.write_data(static_cast<uint32_t>(i % 3), data.data(), data.size());
  }
  EXPECT_EQ(status, ECODE_NVM3_ERR_STORAGE_FULL);
  char text[4];
  ASSERT_EQ(store.read_data(99, text, 4), ECODE_NVM3_OK);
  EXPECT_EQ(std::string(text, 4), "keep");
  Nvm3Store reopened(flash);
  ASSERT_EQ(reopened.open(), ECODE_NVM3_OK);
  ASSERT_EQ(reopened.read_data(99, text, 4), ECODE_NVM3_OK);
  EXPECT_EQ(std::string(text, 4), "keep");
}

TEST(SimFlash, BehavesLikeFlashAndPersistsInItsFile) {
  StateDir state("sim-nvm3");
  const std::string& dir = state.path();
  {
    SimFlash flash;
    ASSERT_TRUE(flash.open_file(dir + "/nvm3.img", dir + "/nvm3.wear"));
    EXPECT_TRUE(flash.page_is_erased(3));
    ASSERT_TRUE(flash.program_word(4 * SimFlash::kPageSize, 0xF0F0FFFFU));
    ASSERT_TRUE(flash.program_word(4 * SimFlash::kPageSize, 0xFF00FF0FU));
    EXPECT_EQ(flash.read_word(4 * SimFlash::kPageSize), 0xF000FF0FU);  // bits only cleared
    ASSERT_TRUE(flash.erase_page(5));
    flash.cut_power_after(1);
    EXPECT_TRUE(flash.program_word(8, 0));
    EXPECT_FALSE(flash.program_word(12, 0));
    EXPECT_FALSE(flash.erase_page(4));
    EXPECT_EQ(flash.word_writes(), 3U);
  }
  SimFlash again;
  ASSERT_TRUE(again.open_file(dir + "/nvm3.img", dir + "/nvm3.wear"));
  EXPECT_EQ(again.read_word(4 * SimFlash::kPageSize), 0xF000FF0FU);
  EXPECT_EQ(again.read_word(8), 0U);
  EXPECT_EQ(again.read_word(12), SimFlash::kErased);
  EXPECT_EQ(again.erase_count(5), 1U);
  EXPECT_EQ(std::filesystem::file_size(dir + "/nvm3.img"), SimFlash::kSize);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sim_nvm3

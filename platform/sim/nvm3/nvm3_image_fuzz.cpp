// Fuzz target of the NVM3 store's open and repair. The input's first byte picks the mode:
//
// - even: the rest is a flash image (cut to, or filled up with erased words to, the area's size),
//   random or a mutated valid one. Opening must not crash; a second open over the repaired image
//   must see exactly what the first one saw (repair loses nothing it has kept); the store must
//   then take a write and read it back, also after another open.
// - odd: the rest is a program of writes, counter updates and deletes on 16 keys, run on an
//   erased flash with the power cut after the number of flash steps its first two bytes give.
//   After the power comes back, every operation that had finished reads back; the one cut short
//   left its key old or new; no other key changed.
//
// Seed corpus: corpus/ beside this file (images the simulator wrote in the end-to-end tests, and
// programs).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <optional>
#include <vector>

#include "nvm3_store.h"
#include "sim_flash.h"

namespace {

using sim_nvm3::Nvm3Store;
using sim_nvm3::SimFlash;
using Bytes = std::vector<uint8_t>;

// What a key holds, as the store's users see it.
struct Value {
  bool counter = false;
  Bytes data;
  uint32_t count = 0;
  bool operator==(const Value& other) const {
    return counter == other.counter && data == other.data && count == other.count;
  }
};
using View = std::map<uint32_t, Value>;

std::optional<Value> read_key(Nvm3Store& store, uint32_t key) {
  uint32_t type;
  size_t length;
  if (store.get_object_info(key, &type, &length) != ECODE_NVM3_OK) {
    return std::nullopt;
  }
  Value value;
  if (type == NVM3_OBJECTTYPE_COUNTER) {
    value.counter = true;
    if (store.read_counter(key, &value.count) != ECODE_NVM3_OK) {
      __builtin_trap();
    }
  } else {
    value.data.resize(length);
    if (store.read_data(key, value.data.data(), length) != ECODE_NVM3_OK) {
      __builtin_trap();
    }
  }
  return value;
}

View view_of(Nvm3Store& store, uint32_t keys) {
  View view;
  for (uint32_t key = 0; key < keys; key++) {
    if (std::optional<Value> value = read_key(store, key)) {
      view[key] = *value;
    }
  }
  return view;
}

void check_usable(SimFlash& flash) {
  static const uint8_t kProbe[] = {'f', 'u', 'z', 'z'};
  constexpr uint32_t kProbeKey = 0x7FFF0;
  Nvm3Store store(flash);
  if (store.open() != ECODE_NVM3_OK) {
    return;  // a worn-out area may refuse
  }
  if (store.write_data(kProbeKey, kProbe, sizeof(kProbe)) != ECODE_NVM3_OK) {
    return;  // full of what the image holds
  }
  Nvm3Store again(flash);
  if (again.open() != ECODE_NVM3_OK) {
    __builtin_trap();
  }
  std::optional<Value> value = read_key(again, kProbeKey);
  if (!value || value->counter || value->data != Bytes(kProbe, kProbe + sizeof(kProbe))) {
    __builtin_trap();
  }
}

void open_image(const uint8_t* data, size_t size) {
  std::vector<uint32_t> words(SimFlash::kSize / 4, SimFlash::kErased);
  memcpy(words.data(), data, size < SimFlash::kSize ? size : SimFlash::kSize);
  SimFlash flash;
  flash.load(words);
  Nvm3Store first(flash);
  if (first.open() != ECODE_NVM3_OK) {
    return;
  }
  const View seen = view_of(first, 64);
  const size_t objects = first.live_objects();
  Nvm3Store second(flash);
  if (second.open() != ECODE_NVM3_OK || view_of(second, 64) != seen ||
      second.live_objects() != objects) {
    __builtin_trap();
  }
  check_usable(flash);
}

void run_program(const uint8_t* data, size_t size) {
  if (size < 2) {
    return;
  }
  constexpr uint32_t kKeys = 16;
  SimFlash flash;
  const int64_t steps = data[0] | (data[1] << 8);
  data += 2;
  size -= 2;
  View model;
  std::optional<uint32_t> cut_key;
  View before_cut;
  {
    Nvm3Store store(flash);
    if (store.open() != ECODE_NVM3_OK) {
      __builtin_trap();
    }
    flash.cut_power_after(steps);
    size_t at = 0;
    while (at + 2 <= size) {
      const uint8_t op = data[at] & 3;
      const uint32_t key = data[at + 1] % kKeys;
      at += 2;
      Ecode_t result = ECODE_NVM3_OK;
      Value value;
      bool deleted = false;
      switch (op) {
        case 0: {  // write data: length byte, then that many bytes (cycled from the input)
          const size_t length = at < size ? data[at++] : 0;
          value.data.resize(length);
          for (size_t i = 0; i < length; i++) {
            value.data[i] = size > 0 ? data[(at + i) % size] : 0;
          }
          result = store.write_data(key, value.data.data(), length);
          break;
        }
        case 1:  // write a counter
          value.counter = true;
          value.count = at < size ? data[at++] : 0;
          result = store.write_counter(key, value.count);
          break;
        case 2: {  // increment a counter
          uint32_t now = 0;
          result = store.increment_counter(key, &now);
          value.counter = true;
          value.count = now;
          break;
        }
        default:
          result = store.delete_object(key);
          deleted = true;
          break;
      }
      if (!flash.powered()) {
        cut_key = key;
        before_cut = model;
        if (!deleted) {
          model[key] = value;  // the new value, one of the two allowed
        } else {
          model.erase(key);
        }
        break;
      }
      if (result != ECODE_NVM3_OK) {
        continue;  // refused (not a counter, too long, full, no such key): nothing changed
      }
      if (deleted) {
        model.erase(key);
      } else {
        model[key] = value;
      }
    }
  }
  flash.restore_power();
  Nvm3Store store(flash);
  if (store.open() != ECODE_NVM3_OK) {
    __builtin_trap();
  }
  const View found = view_of(store, kKeys);
  for (uint32_t key = 0; key < kKeys; key++) {
    const auto got = found.find(key);
    const auto want = model.find(key);
    const bool same = (got == found.end()) == (want == model.end()) &&
                      (got == found.end() || got->second == want->second);
    if (same) {
      continue;
    }
    if (cut_key && *cut_key == key) {
      const auto old = before_cut.find(key);
      const bool old_kept = (got == found.end()) == (old == before_cut.end()) &&
                            (got == found.end() || got->second == old->second);
      if (old_kept) {
        continue;
      }
    }
    __builtin_trap();  // a finished write was lost, or a key nobody wrote changed
  }
  check_usable(flash);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  if ((data[0] & 1) == 0) {
    open_image(data + 1, size - 1);
  } else {
    run_program(data + 1, size - 1);
  }
  return 0;
}

// Fuzz target of the stored subscription record's decoder: the input is the value of a record's
// slot as storage gives it back. A record that decodes must be saved again and read back as the
// same subscription; one that does not must be gone from storage afterwards.
// Seed corpus: corpus_subscription_record/ beside this file.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "matter/app/SubscriptionResumptionStorage.h"

namespace {

// One value per key, in memory (the slot keys are short).
class FuzzStorage : public chip::PersistentStorageDelegate {
 public:
  static constexpr size_t kSlots = chip::app::SubscriptionResumptionStorage::kMaxEntries;
  // Larger inputs are skipped by the fuzz entry, so every input that is tried fits in one value.
  static constexpr size_t kMaxValue = 1024;

  // size is both in and out: the buffer's capacity on entry and the stored length on success. A
  // value too large for the buffer is not copied at all.
  CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override {
    Value* value = Find(key, false);
    if (value == nullptr || !value->used) {
      return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
    if (value->size > size) {
      return CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, value->data, value->size);
    size = static_cast<uint16_t>(value->size);
    return CHIP_NO_ERROR;
  }
  CHIP_ERROR SyncSetKeyValue(const char* key, const void* data, uint16_t size) override {
    // Creates the key on its first write. Fails when every value holds another key, when the key
    // is longer than 15 characters, or when the data exceeds kMaxValue.
    Value* value = Find(key, true);
    if (value == nullptr || size > kMaxValue) {
      return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    }
    memcpy(value->data, data, size);
    value->size = size;
    value->used = true;
    return CHIP_NO_ERROR;
  }
  CHIP_ERROR SyncDeleteKeyValue(const char* key) override {
    Value* value = Find(key, false);
    if (value == nullptr || !value->used) {
      return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
    // The key is kept, so a later write finds the same value again; only used tells whether the
    // value exists.
    value->used = false;
    return CHIP_NO_ERROR;
  }
  // Clearing every key frees all values for the next input.
  void Reset() {
    for (Value& value : mValues) {
      value.key[0] = '\0';
      value.used = false;
    }
  }
  bool Has(const char* key) {
    Value* value = Find(key, false);
    return value != nullptr && value->used;
  }

 private:
  struct Value {
    char key[16] = {};
    bool used = false;
    size_t size = 0;
    uint8_t data[kMaxValue] = {};
  };
  // A matching key is looked for first, even one marked unused; only after that, and only when
  // create is set, is the first value with an empty key taken.
  Value* Find(const char* key, bool create) {
    for (Value& value : mValues) {
      if (value.key[0] != '\0' && strcmp(value.key, key) == 0) {
        return &value;
      }
    }
    for (Value& value : mValues) {
      if (create && value.key[0] == '\0' && strlen(key) < sizeof(value.key)) {
        strcpy(value.key, key);
        return &value;
      }
    }
    return nullptr;
  }
  // Room for one value per resumption slot plus two more keys.
  Value mValues[kSlots + 2];
};

// Compares only the first pathCount and eventPathCount entries of each list; entries past the
// counts are ignored.
bool SamePaths(const chip::app::SubscriptionResumptionStorage::Entry& a,
               const chip::app::SubscriptionResumptionStorage::Entry& b) {
  if (a.pathCount != b.pathCount || a.eventPathCount != b.eventPathCount) {
    return false;
  }
  for (size_t i = 0; i < a.pathCount; i++) {
    const auto& x = a.paths[i];
    const auto& y = b.paths[i];
    if (x.hasEndpoint != y.hasEndpoint || x.hasCluster != y.hasCluster ||
        x.hasAttribute != y.hasAttribute || x.endpoint != y.endpoint || x.cluster != y.cluster ||
        x.attribute != y.attribute) {
      return false;
    }
  }
  for (size_t i = 0; i < a.eventPathCount; i++) {
    const auto& x = a.eventPaths[i];
    const auto& y = b.eventPaths[i];
    if (x.hasEndpoint != y.hasEndpoint || x.hasCluster != y.hasCluster ||
        x.hasEvent != y.hasEvent || x.isUrgent != y.isUrgent || x.endpoint != y.endpoint ||
        x.cluster != y.cluster || x.event != y.event) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using chip::app::SubscriptionResumptionStorage;
  // Such inputs could not be stored as one value, because SyncSetKeyValue rejects anything above
  // kMaxValue.
  if (size > FuzzStorage::kMaxValue) {
    return 0;
  }
  // The storage and the two entries are allocated once and reused for every input; Reset clears
  // the storage between inputs.
  static FuzzStorage* storage = new FuzzStorage();
  storage->Reset();
  (void)storage->SyncSetKeyValue("g/sr/0", data, static_cast<uint16_t>(size));
  SubscriptionResumptionStorage records;
  records.Init(storage);
  static SubscriptionResumptionStorage::Entry* entry = new SubscriptionResumptionStorage::Entry();
  static SubscriptionResumptionStorage::Entry* again = new SubscriptionResumptionStorage::Entry();
  if (!records.Get(0, *entry)) {
    // Damaged: dropped from storage.
    if (storage->Has("g/sr/0")) {
      // Traps so that the fuzzer reports the input that left an undecodable value in storage.
      __builtin_trap();
    }
    return 0;
  }
  // A decoded record must be counted as one, save without error and read back from slot 0 with
  // every compared field and path equal; any difference traps.
  if (records.Count() != 1 || records.Save(*entry) != CHIP_NO_ERROR || !records.Get(0, *again) ||
      again->subscriptionId != entry->subscriptionId || again->peerNodeId != entry->peerNodeId ||
      again->fabricIndex != entry->fabricIndex || again->minInterval != entry->minInterval ||
      again->maxInterval != entry->maxInterval || again->fabricFiltered != entry->fabricFiltered ||
      again->peerPort != entry->peerPort ||
      memcmp(again->peerAddress, entry->peerAddress, sizeof(entry->peerAddress)) != 0 ||
      !SamePaths(*entry, *again)) {
    __builtin_trap();
  }
  return 0;
}

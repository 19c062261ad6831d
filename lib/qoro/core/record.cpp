// The record registry.
#include "qoro/core/record.h"

#include <stdlib.h>
#include <string.h>

#include <string_view>
#include <unordered_map>

#include "qoro/core/allocator.h"
#include "qoro/core/check.h"
#include "qoro/core/event_flag.h"
#include "qoro/core/mutex.h"

namespace {

// The one flag bit, set once data is published; openers wait with NoClear so it stays set for
// every later opener.
constexpr uint32_t kRecordCreated = 0x1;

// One entry per name. It may exist before its data: an early open creates it with null `data` so
// that waiters have a flag to wait on.
struct QoroRecordData {
  QoroEventFlag* flags;
  void* data;
  size_t holders_count;
};

// The dictionary keeps its own heap copy of each name (the key's storage never moves).
using QoroRecordDataDict =
    std::unordered_map<std::string_view,
                       QoroRecordData,
                       std::hash<std::string_view>,
                       std::equal_to<std::string_view>,
                       QoroAllocator<std::pair<const std::string_view, QoroRecordData>>>;

// The registry; `mutex` guards every access to the map.
struct QoroRecord {
  QoroMutex* mutex;
  QoroRecordDataDict records;
};

// Null until qoro_record_init; every public call checks it.
QoroRecord* qoro_record = nullptr;

void qoro_record_lock() {
  qoro_check(qoro_mutex_acquire(qoro_record->mutex, QoroWaitForever) == QoroStatusOk);
}

void qoro_record_unlock() { qoro_check(qoro_mutex_release(qoro_record->mutex) == QoroStatusOk); }

// The caller must hold the lock. Pointers to map values stay valid through later inserts and
// rehashes, so callers may keep them.
QoroRecordData* qoro_record_get(const char* name) {
  auto found = qoro_record->records.find(std::string_view(name));
  return found == qoro_record->records.end() ? nullptr : &found->second;
}

QoroRecordData* qoro_record_data_get_or_create(const char* name) {
  QoroRecordData* existing = qoro_record_get(name);
  if (existing != nullptr) {
    return existing;
  }
  // The caller's name may not outlive the call, so the key views a strdup copy that is never
  // freed, as records are never withdrawn.
  char* key = strdup(name);
  auto inserted = qoro_record->records.emplace(std::string_view(key),
                                               QoroRecordData{qoro_event_flag_alloc(), nullptr, 0});
  return &inserted.first->second;
}

}  // namespace

extern "C" void qoro_record_init(void) {
  void* storage = malloc(sizeof(QoroRecord));
  // Placement-new into malloc memory runs the constructors of the map and its allocator;
  // reserve(16) sizes the buckets for 16 names before the first rehash.
  qoro_record = new (storage) QoroRecord{qoro_mutex_alloc(QoroMutexTypeNormal), {}};
  qoro_record->records.reserve(16);
}

extern "C" void qoro_record_create(const char* name, void* data) {
  qoro_check(qoro_record != nullptr);
  qoro_check(name != nullptr);
  qoro_record_lock();
  QoroRecordData* record = qoro_record_data_get_or_create(name);
  // A name published twice crashes here.
  qoro_check(record->data == nullptr);
  record->data = data;
  qoro_event_flag_set(record->flags, kRecordCreated);
  qoro_record_unlock();
}

extern "C" void* qoro_record_open(const char* name) {
  qoro_check(qoro_record != nullptr);
  qoro_check(name != nullptr);
  qoro_record_lock();
  QoroRecordData* record = qoro_record_data_get_or_create(name);
  record->holders_count++;
  QoroEventFlag* flags = record->flags;
  // The lock is dropped before waiting so that the thread that creates the record can take it.
  qoro_record_unlock();
  qoro_check(qoro_event_flag_wait(
                 flags, kRecordCreated, QoroFlagWaitAny | QoroFlagNoClear, QoroWaitForever) ==
             kRecordCreated);
  qoro_record_lock();
  void* data = qoro_record_get(name)->data;
  qoro_record_unlock();
  return data;
}

extern "C" void qoro_record_close(const char* name) {
  qoro_check(qoro_record != nullptr);
  qoro_check(name != nullptr);
  qoro_record_lock();
  QoroRecordData* record = qoro_record_get(name);
  qoro_check(record != nullptr);
  // Only the count drops; the entry and its data stay, so a later open still returns them.
  record->holders_count--;
  qoro_record_unlock();
}

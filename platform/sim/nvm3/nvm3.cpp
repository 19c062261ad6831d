// The store's operations on the default instance, over the simulated flash area.
#include "nvm3.h"

#include <mutex>
#include <string>

#include "nvm3_store.h"
#include "sim_nvm3.h"

// Only the handle inside the default instance is accepted by `locked`, so this struct is never
// built by callers; its `store` pointer is how the operations reach the store.
struct nvm3_Handle {
  sim_nvm3::Nvm3Store* store;
};

namespace {

// Members are constructed in declaration order, so `flash` must come before `store`, which binds
// to it, and `store` before `handle`, which points at it.
struct DefaultInstance {
  // Guards the simulation controls against the store's own use; the store's users serialise
  // their operations through the lock hooks.
  std::mutex mutex;
  sim_nvm3::SimFlash flash;
  sim_nvm3::Nvm3Store store{flash};
  nvm3_Handle handle{&store};
};

DefaultInstance& instance() {
  // Created on the first call and never deleted, so no destructor runs for it at exit and the
  // handle stays valid for the process's whole life.
  static DefaultInstance* the_instance = new DefaultInstance();
  return *the_instance;
}

// Runs one operation under the user's lock hooks.
template <typename Operation>
Ecode_t locked(nvm3_Handle_t* h, Operation operation) {
  // Null and any handle other than the default instance's are refused before either lock is taken.
  if (h == nullptr || h != &instance().handle) {
    return ECODE_NVM3_ERR_PARAMETER;
  }
  // The user's lock hook is taken first and released last. The mutex is held only around the store
  // call, so a simulation control waits for that call to finish rather than running in the middle
  // of it.
  nvm3_lockBegin();
  Ecode_t status;
  {
    std::lock_guard<std::mutex> guard(instance().mutex);
    status = operation(*h->store);
  }
  nvm3_lockEnd();
  return status;
}

}  // namespace

// Calling instance() here creates the default instance during static initialisation.
nvm3_Handle_t* nvm3_defaultHandle = &instance().handle;

extern "C" Ecode_t nvm3_initDefault(void) {
  // `open` rebuilds the log and cache from the flash and repairs what it finds. After a power cut
  // a store call has cleared the opened flag, so calling this again is what makes the store
  // usable.
  return locked(nvm3_defaultHandle, [](sim_nvm3::Nvm3Store& store) { return store.open(); });
}

extern "C" Ecode_t nvm3_getObjectInfo(nvm3_Handle_t* h,
                                      nvm3_ObjectKey_t key,
                                      uint32_t* type,
                                      size_t* len) {
  return locked(h,
                [&](sim_nvm3::Nvm3Store& store) { return store.get_object_info(key, type, len); });
}

extern "C" Ecode_t nvm3_readData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t len) {
  return locked(h, [&](sim_nvm3::Nvm3Store& store) { return store.read_data(key, value, len); });
}

extern "C" Ecode_t nvm3_readPartialData(
    nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t ofs, size_t len) {
  return locked(
      h, [&](sim_nvm3::Nvm3Store& store) { return store.read_partial_data(key, value, ofs, len); });
}

extern "C" Ecode_t nvm3_writeData(nvm3_Handle_t* h,
                                  nvm3_ObjectKey_t key,
                                  const void* value,
                                  size_t len) {
  return locked(h, [&](sim_nvm3::Nvm3Store& store) { return store.write_data(key, value, len); });
}

extern "C" Ecode_t nvm3_readCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* value) {
  return locked(h, [&](sim_nvm3::Nvm3Store& store) { return store.read_counter(key, value); });
}

extern "C" Ecode_t nvm3_writeCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t value) {
  return locked(h, [&](sim_nvm3::Nvm3Store& store) { return store.write_counter(key, value); });
}

extern "C" Ecode_t nvm3_incrementCounter(nvm3_Handle_t* h,
                                         nvm3_ObjectKey_t key,
                                         uint32_t* newValue) {
  return locked(h,
                [&](sim_nvm3::Nvm3Store& store) { return store.increment_counter(key, newValue); });
}

extern "C" Ecode_t nvm3_deleteObject(nvm3_Handle_t* h, nvm3_ObjectKey_t key) {
  return locked(h, [&](sim_nvm3::Nvm3Store& store) { return store.delete_object(key); });
}

extern "C" Ecode_t nvm3_eraseAll(nvm3_Handle_t* h) {
  return locked(h, [&](sim_nvm3::Nvm3Store& store) { return store.erase_all(); });
}

// ---- Simulation controls -----------------------------------------------------------------

extern "C" bool sim_nvm3_set_state_dir(const char* dir) {
  std::lock_guard<std::mutex> guard(instance().mutex);
  std::string base = dir;
  // The literal "/" joins each file-name macro at compile time, so the paths become `dir` followed
  // by the image name and the wear name.
  return instance().flash.open_file(base + "/" SIM_NVM3_IMAGE_FILE, base + "/" SIM_NVM3_WEAR_FILE);
}

extern "C" void sim_nvm3_cut_power_after(int64_t steps) {
  std::lock_guard<std::mutex> guard(instance().mutex);
  // Once the cut comes, a failed program or erase clears the store's opened flag, and every later
  // operation returns ECODE_NVM3_ERR_NOT_OPENED until nvm3_initDefault runs again.
  instance().flash.cut_power_after(steps);
}

extern "C" void sim_nvm3_power_cycle(void) {
  std::lock_guard<std::mutex> guard(instance().mutex);
  instance().flash.restore_power();
}

extern "C" void sim_nvm3_wipe(void) {
  std::lock_guard<std::mutex> guard(instance().mutex);
  // Power is restored first so the erases below run even after a cut. Only the flash is cleared:
  // the store's in-memory log and cache are left as they were, so a reopen must follow.
  instance().flash.restore_power();
  for (uint32_t page = 0; page < sim_nvm3::SimFlash::kPageCount; page++) {
    instance().flash.erase_page(page);
  }
}

extern "C" void sim_nvm3_damage_word(uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> guard(instance().mutex);
  instance().flash.damage_word(offset, value);
}

extern "C" void sim_nvm3_get_stats(SimNvm3Stats* stats) {
  std::lock_guard<std::mutex> guard(instance().mutex);
  const sim_nvm3::Nvm3Store& store = instance().store;
  stats->word_writes = instance().flash.word_writes();
  stats->page_erases = instance().flash.page_erases();
  stats->repacks = store.repacks();
  stats->live_objects = static_cast<uint32_t>(store.live_objects());
  // Both counts come from the last open's report; records found interrupted are not counted here.
  stats->repaired_pages = store.report().damaged_pages + store.report().unfinished_pages;
  stats->damaged_records = store.report().damaged_records;
}

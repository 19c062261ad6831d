// The NVM service: one lock around the NVM3 store's default instance.
#include "services/nvm/nvm.h"

#include <stdlib.h>

#include "nvm3_default.h"
#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "qoro/core/mutex.h"
#include "qoro/core/record.h"

// Log tag of this service.
#define TAG "Nvm"

// Holds the mutex that serialises all store operations.
struct Nvm {
  QoroMutex* lock;
};

namespace {

// The single instance. The NVM3 lock hooks take no arguments, so they reach the mutex through it.
Nvm* nvm_instance = nullptr;

}  // namespace

// The store takes these around every operation.
extern "C" void nvm3_lockBegin(void) {
  // A store operation before the start hook has set the instance is fatal.
  qoro_check(nvm_instance);
  qoro_check(qoro_mutex_acquire(nvm_instance->lock, QoroWaitForever) == QoroStatusOk);
}

extern "C" void nvm3_lockEnd(void) {
  qoro_check(nvm_instance);
  qoro_check(qoro_mutex_release(nvm_instance->lock) == QoroStatusOk);
}

// The object's type is read and discarded. len is written only on success, and only when it is
// given.
extern "C" bool nvm_exists(Nvm* instance, uint32_t key, size_t* len) {
  qoro_check(instance);
  uint32_t type;
  size_t length;
  if (nvm3_getObjectInfo(nvm3_defaultHandle, key, &type, &length) != ECODE_NVM3_OK) {
    return false;
  }
  if (len != nullptr) {
    *len = length;
  }
  return true;
}

extern "C" bool nvm_read(Nvm* instance, uint32_t key, void* data, size_t len) {
  qoro_check(instance);
  qoro_check(data);
  return nvm3_readData(nvm3_defaultHandle, key, data, len) == ECODE_NVM3_OK;
}

extern "C" bool nvm_read_partial(
    Nvm* instance, uint32_t key, void* data, size_t offset, size_t len) {
  qoro_check(instance);
  qoro_check(data);
  return nvm3_readPartialData(nvm3_defaultHandle, key, data, offset, len) == ECODE_NVM3_OK;
}

extern "C" bool nvm_write(Nvm* instance, uint32_t key, const void* data, size_t len) {
  qoro_check(instance);
  qoro_check(data);
  return nvm3_writeData(nvm3_defaultHandle, key, data, len) == ECODE_NVM3_OK;
}

extern "C" bool nvm_read_counter(Nvm* instance, uint32_t key, uint32_t* value) {
  qoro_check(instance);
  qoro_check(value);
  return nvm3_readCounter(nvm3_defaultHandle, key, value) == ECODE_NVM3_OK;
}

extern "C" bool nvm_write_counter(Nvm* instance, uint32_t key, uint32_t value) {
  qoro_check(instance);
  return nvm3_writeCounter(nvm3_defaultHandle, key, value) == ECODE_NVM3_OK;
}

extern "C" bool nvm_increment_counter(Nvm* instance, uint32_t key, uint32_t* value) {
  qoro_check(instance);
  qoro_check(value);
  return nvm3_incrementCounter(nvm3_defaultHandle, key, value) == ECODE_NVM3_OK;
}

extern "C" bool nvm_delete(Nvm* instance, uint32_t key) {
  qoro_check(instance);
  return nvm3_deleteObject(nvm3_defaultHandle, key) == ECODE_NVM3_OK;
}

extern "C" bool nvm_erase_all(Nvm* instance) {
  qoro_check(instance);
  return nvm3_eraseAll(nvm3_defaultHandle) == ECODE_NVM3_OK;
}

// The instance and its mutex are published for the lock hooks before nvm3_initDefault, so the
// store's locking finds them. Record "nvm" is created only after the store has opened, so a user
// that opens it never sees an unopened store. A second call is fatal through the null check.
extern "C" void nvm_on_system_start(void) {
  // The store starts once the Wi-Fi service has finished its start-up.
  qoro_record_open("wifi");
  qoro_check(nvm_instance == nullptr);
  Nvm* instance = static_cast<Nvm*>(malloc(sizeof(Nvm)));
  instance->lock = qoro_mutex_alloc(QoroMutexTypeNormal);
  nvm_instance = instance;
  qoro_check(nvm3_initDefault() == ECODE_NVM3_OK);
  qoro_record_create("nvm", instance);
  QORO_LOG_I(TAG, "Init OK");
}

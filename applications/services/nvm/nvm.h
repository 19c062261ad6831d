/// The NVM service: the firmware's persistent key-value store of numbered objects (raw bytes in
/// the writer's own layout) and numbered 32-bit counters, kept by the NVM3 object store in the
/// flash area. It adds one lock around every store operation, the key plan all users share, and
/// results as booleans.
///
/// There is one instance, created by the start-up hook nvm_on_system_start and published as record
/// "nvm"; users open that record (waiting until it exists). Any thread may call the operations:
/// they are serialised on the instance's mutex, so a call waits while another is under way (a
/// repack inside a write included). Callers that read-modify-write a group of objects need a lock
/// of their own. Not for interrupt context.
///
/// Every operation returns true exactly when the store reports success; a failure is for the
/// caller to log and handle. Misuse (crash): a null instance, a null data or value pointer where
/// one is required.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The key plan: ranges of object keys.
typedef enum {
  NvmKeyRangeMin = 0,              /// lowest key
  NvmKeyRangeUser1Min = 0x10000,   /// start of the firmware's own objects
  NvmKeyBlePairingData = 0x10001,  /// the BLE bonding record (116 bytes)
  NvmKeyRangeUser1Max = 0x87000,   /// end of the first user range; from here up to
                                   /// NvmKeyRangeUser2Min: the Matter configuration
  NvmKeyRangeUser2Min = 0x88000,   /// start of the second user range
  NvmKeyRangeMax = 0x1000000,      /// above the highest key
} NvmKey;

typedef struct Nvm Nvm;

/// True when the object (or counter) exists; its length in bytes is stored in `len` if given.
bool nvm_exists(Nvm* instance, uint32_t key, size_t* len);
/// Reads `len` bytes of the object into `data` (`len` up to the object's length). Misuse: null
/// data.
bool nvm_read(Nvm* instance, uint32_t key, void* data, size_t len);
/// Reads `len` bytes from `offset` of the object. Misuse: null data.
bool nvm_read_partial(Nvm* instance, uint32_t key, void* data, size_t offset, size_t len);
/// Creates or replaces the object with `len` bytes (up to 4092). Misuse: null data.
bool nvm_write(Nvm* instance, uint32_t key, const void* data, size_t len);
/// Misuse: null value.
bool nvm_read_counter(Nvm* instance, uint32_t key, uint32_t* value);
/// Creates or replaces the counter.
bool nvm_write_counter(Nvm* instance, uint32_t key, uint32_t value);
/// Adds one to an existing counter; the new value is stored in `value`. Misuse: null value.
bool nvm_increment_counter(Nvm* instance, uint32_t key, uint32_t* value);
/// Removes an object or counter (false when there is none).
bool nvm_delete(Nvm* instance, uint32_t key);
/// Removes every object and counter.
bool nvm_erase_all(Nvm* instance);

/// The last start-up hook: waits for record "wifi" (the Wi-Fi service's start-up, the network
/// processor's boot included), creates the instance and its lock, opens the store (a failure is
/// fatal) and publishes record "nvm". Misuse: called twice.
void nvm_on_system_start(void);

#ifdef __cplusplus
}
#endif

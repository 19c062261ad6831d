// The NVM3 object store as the firmware uses it: numbered objects of up to 4092 bytes and 32-bit
// counters in a flash area, with power-loss safety (an interrupted write, delete, counter
// increment or repack leaves every object as it was before or after that operation) and
// repacking of the area as it fills.
//
// Every operation calls nvm3_lockBegin before it touches the store and nvm3_lockEnd after; the
// firmware supplies both. Not for interrupt context.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t Ecode_t;
typedef uint32_t nvm3_ObjectKey_t;

#define ECODE_NVM3_OK 0x00000000U
#define ECODE_NVM3_BASE 0xF0000000U
#define ECODE_NVM3_ERR_NOT_OPENED (ECODE_NVM3_BASE | 0x01U)
#define ECODE_NVM3_ERR_PARAMETER (ECODE_NVM3_BASE | 0x02U)
#define ECODE_NVM3_ERR_KEY_INVALID (ECODE_NVM3_BASE | 0x03U)
#define ECODE_NVM3_ERR_KEY_NOT_FOUND (ECODE_NVM3_BASE | 0x04U)
#define ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA (ECODE_NVM3_BASE | 0x05U)
#define ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER (ECODE_NVM3_BASE | 0x06U)
#define ECODE_NVM3_ERR_WRITE_DATA_SIZE (ECODE_NVM3_BASE | 0x07U)
#define ECODE_NVM3_ERR_READ_DATA_SIZE (ECODE_NVM3_BASE | 0x08U)
#define ECODE_NVM3_ERR_STORAGE_FULL (ECODE_NVM3_BASE | 0x09U)
#define ECODE_NVM3_ERR_WRITE_FAILED (ECODE_NVM3_BASE | 0x0AU)
#define ECODE_NVM3_ERR_ERASE_FAILED (ECODE_NVM3_BASE | 0x0BU)
#define ECODE_NVM3_ERR_INIT_FAILED (ECODE_NVM3_BASE | 0x0CU)

/// Object types reported by nvm3_getObjectInfo.
#define NVM3_OBJECTTYPE_DATA 0U
#define NVM3_OBJECTTYPE_COUNTER 1U

/// Keys run from 0 up to (not including) this bound.
#define NVM3_KEY_LIMIT 0x1000000U
/// The largest object.
#define NVM3_MAX_OBJECT_SIZE 4092U

typedef struct nvm3_Handle nvm3_Handle_t;

/// The default instance over the firmware's flash area (40960 bytes, an object cache of 200
/// entries, objects of up to 4092 bytes).
extern nvm3_Handle_t* nvm3_defaultHandle;

/// Opens the default instance, repairing what an interrupted operation or damage left behind.
Ecode_t nvm3_initDefault(void);

/// The object's type (NVM3_OBJECTTYPE_*) and length in bytes (4 for a counter).
Ecode_t nvm3_getObjectInfo(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* type, size_t* len);
/// Reads the first `len` bytes of a data object (`len` up to its length).
Ecode_t nvm3_readData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t len);
/// Reads `len` bytes from `ofs` of a data object (within its length).
Ecode_t nvm3_readPartialData(
    nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t ofs, size_t len);
/// Creates or replaces a data object of `len` bytes (0 to NVM3_MAX_OBJECT_SIZE).
Ecode_t nvm3_writeData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, const void* value, size_t len);
Ecode_t nvm3_readCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* value);
/// Creates or replaces a counter.
Ecode_t nvm3_writeCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t value);
/// Adds one to an existing counter (wrapping at 2^32); `newValue` (may be null) gets the result.
Ecode_t nvm3_incrementCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* newValue);
/// Removes an object or counter.
Ecode_t nvm3_deleteObject(nvm3_Handle_t* h, nvm3_ObjectKey_t key);
/// Removes every object and counter.
Ecode_t nvm3_eraseAll(nvm3_Handle_t* h);

/// Supplied by the user of the store: taken around every operation.
void nvm3_lockBegin(void);
void nvm3_lockEnd(void);

#ifdef __cplusplus
}
#endif

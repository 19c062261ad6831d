/// Device information: facts about this co-processor as key/value pairs - the build's version
/// record, the network processor's MAC addresses and firmware version, and the security settings
/// in the chip's master boot record. The pairs go to the caller's callback, synchronously on the
/// calling thread; the texts are valid only during each call. Thread-only: it allocates from the
/// heap, queries the network processor and opens record "wifi", waiting until it exists.
#pragma once

#include <stdint.h>

#include "qoro/core/string.h"
#include "toolbox_r5k/property.h"

#ifdef __cplusplus
extern "C" {
#endif

/// What the network processor reports about itself; each text is "unknown" until read.
typedef struct {
  QoroString* firmware_version;
  QoroString* mac_ble;
  QoroString* mac_wifi;
} QoroHalInfoNwp;

/// The chip's master boot record in flash (layout fixed by the chip vendor). Only the bytes the
/// device information reads are named.
typedef struct __attribute__((packed)) {
  uint8_t reserved_0[337];
  uint8_t nwp_security;    ///< 337: bit 6 NWP secure boot, bit 7 NWP anti-rollback
  uint8_t image_security;  ///< 338: bit 0 NWP signature, bit 1 M4 anti-rollback, bit 2 M4 signature
  uint8_t reserved_339[4];
  uint8_t nwp_encryption;  ///< 343: bits 1-2 NWP encryption mode
  uint8_t reserved_344;
  uint8_t m4_security;  ///< 345: bit 4 M4 secure boot, bit 5 M4 encryption
  uint8_t reserved_346[5];
  uint8_t nwp_debug;  ///< 351: bit 4 NWP debug access disabled
  uint8_t reserved_352[2];
  uint8_t m4_access;  ///< 354: bit 2 M4 debug access disabled, bit 4 access from TASS disabled
  uint8_t reserved_355[2];
  uint8_t m4_encryption;  ///< 357: bits 4-5 M4 encryption mode
  uint8_t reserved_358[46];
  uint8_t variant;  ///< 404: the chip's variant
  uint8_t reserved_405[91];
} QoroHalInfo917Mbr;

/// Calls `out(key, value, last, context)` once per fact, in a fixed order: the version record's
/// fields (sl_firmware_commit, ..._dirty, ..._branch, ..._version, ..._builddate, ..._target,
/// ..._api_major, ..._api_minor, ..._origin_fork, ..._origin_git), then sl_wifi_mac, sl_ble_mac,
/// sl_nwp_firmware, then the boot record's settings (sl_nwp_antirollback, ..._signature,
/// ..._encrypt, ..._secureboot, sl_m4_antirollback, ..._signature, ..._encrypt, ..._secureboot,
/// ..._encryptionmode, ..._accessfromtass, ..._debug, sl_nwp_debug, sl_mbr_variant); key parts
/// are joined with `sep` (shown here with '_'); `last` is true for the final pair. A network
/// processor value it cannot read stays "unknown" and the failure is logged (tag "QoroHalInfo").
/// Without a build version record nothing is emitted. Returns nothing. The hardware layer waits
/// on no service: a caller that wants the network processor's values makes sure it has booted
/// first (the device_info command holds record "wifi" open around the call).
/// Misuse (crash): a null `out`; a call from an interrupt handler.
void qoro_hal_info_get(PropertyValueCallback out, char sep, void* context);

#ifdef __cplusplus
}
#endif

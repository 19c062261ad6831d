/// The BLE bond: the co-processor bonds with one peer at a time. The record holds the identity and
/// resolving keys from the key distribution and the long-term key from the encryption; it is kept
/// as NVM object NvmKeyBlePairingData (116 bytes, byte for byte), restored at start-up, and its
/// peer put into the controller's resolving list so that the device can advertise directly to it
/// with resolvable private addresses.
///
/// The record is not locked: the worker guards it (ble_worker.cpp). Every operation may wait for
/// record "nvm". Keys, random values and EDIV are never logged. Not for interrupt context.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "rsi_ble_apis.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Both parts are naturally aligned and leave no gap: the record is stored as it lies in memory.
typedef struct {
  rsi_bt_event_le_security_keys_t irk;    ///< from the security-keys event
  rsi_bt_event_encryption_enabled_t ltk;  ///< from the encryption-started event
} BleSecurityData;

#ifdef __cplusplus
static_assert(sizeof(BleSecurityData) == 116, "the bonding record is 116 bytes");
#endif

/// A zeroed record.
BleSecurityData* ble_security_alloc(void);
/// Loads the record and sets up address resolution; true when the bond is usable.
bool ble_security_init(BleSecurityData* security);
/// Reads the record from NVM (a missing or wrongly sized object is no bond).
bool ble_security_load_data(BleSecurityData* security);
/// Writes the record to NVM and logs it.
bool ble_security_save_data(BleSecurityData* security);
/// Deletes the NVM object and zeroes the record; the delete's result.
bool ble_security_delete_data(BleSecurityData* security);
const rsi_bt_event_le_security_keys_t* ble_security_get_rpa_data(const BleSecurityData* security);
void ble_security_set_rpa_data(BleSecurityData* security,
                               const rsi_bt_event_le_security_keys_t* keys);
const rsi_bt_event_encryption_enabled_t* ble_security_get_pairing_data(
    const BleSecurityData* security);
void ble_security_set_pairing_data(BleSecurityData* security,
                                   const rsi_bt_event_encryption_enabled_t* encryption);
/// Installs the local IRK and enables resolution.
bool ble_security_rpa_init(BleSecurityData* security);
/// Adds the peer to the resolving list and turns resolution on.
bool ble_security_rpa_enable(BleSecurityData* security);
/// Turns resolution off and clears the resolving list.
bool ble_security_rpa_disable(void);
/// Whether the local IRK is present.
bool ble_security_rpa_present(const BleSecurityData* security);
/// Logs the record's addresses and flags.
void ble_security_log_keys(const BleSecurityData* security);

#ifdef __cplusplus
}
#endif

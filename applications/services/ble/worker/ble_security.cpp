// The BLE bond: its NVM record and the controller's address resolution.
#include "services/ble/worker/ble_security.h"

#include <stdlib.h>
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "qoro/core/record.h"
#include "qoro/core/string.h"
#include "services/nvm/nvm.h"

#define TAG "BleSecurity"

namespace {

// Name of the record through which the NVM service is reached. Each operation below opens it and
// closes it again around its single access.
constexpr const char* kNvmRecord = "nvm";
// Passed with every call to rsi_ble_set_addr_resolution_enable, both when resolution is turned on
// and when it is turned off.
constexpr uint16_t kRpaTimeoutS = 900;
constexpr uint8_t kResolutionOn = 1;
constexpr uint8_t kResolutionOff = 0;

// Returns false only when every byte is zero, so a key made of zero bytes counts as not present.
bool present(const uint8_t* key, size_t size) {
  for (size_t i = 0; i < size; i++) {
    if (key[i] != 0) {
      return true;
    }
  }
  return false;
}

// Appends the RSI_DEV_ADDR_LEN bytes in array order, each as two hex digits followed by a space.
void cat_address(QoroString* text, const uint8_t* address) {
  for (size_t i = 0; i < RSI_DEV_ADDR_LEN; i++) {
    qoro_string_cat_printf(text, "%02X ", address[i]);
  }
}

}  // namespace

extern "C" BleSecurityData* ble_security_alloc(void) {
  return static_cast<BleSecurityData*>(malloc(sizeof(BleSecurityData)));
}

extern "C" bool ble_security_init(BleSecurityData* security) {
  qoro_check(security != nullptr);
  // The load's result is dropped: init's answer comes only from ble_security_rpa_init, which
  // checks the local IRK in whatever the record holds.
  ble_security_load_data(security);
  return ble_security_rpa_init(security);
}

extern "C" bool ble_security_load_data(BleSecurityData* security) {
  qoro_check(security != nullptr);
  Nvm* nvm = static_cast<Nvm*>(qoro_record_open(kNvmRecord));
  bool ok = false;
  size_t size = 0;
  // The size is checked before reading so that only an object of exactly sizeof(BleSecurityData)
  // can fill the record. A missing or other-sized object leaves *security untouched and returns
  // false.
  if (!nvm_exists(nvm, NvmKeyBlePairingData, &size)) {
    QORO_LOG_W(TAG, "Security data missing");
  } else if (size != sizeof(BleSecurityData)) {
    QORO_LOG_W(TAG,
               "Wrong entity size %d != %d",
               static_cast<int>(size),
               static_cast<int>(sizeof(BleSecurityData)));
  } else {
    // Read into a local first, so a failed read also leaves *security as it was.
    BleSecurityData loaded;
    ok = nvm_read(nvm, NvmKeyBlePairingData, &loaded, sizeof(loaded));
    if (ok) {
      *security = loaded;
      ble_security_log_keys(security);
    } else {
      QORO_LOG_W(TAG, "Failed to read security data");
    }
  }
  qoro_record_close(kNvmRecord);
  return ok;
}

extern "C" bool ble_security_save_data(BleSecurityData* security) {
  qoro_check(security != nullptr);
  Nvm* nvm = static_cast<Nvm*>(qoro_record_open(kNvmRecord));
  const bool ok = nvm_write(nvm, NvmKeyBlePairingData, security, sizeof(BleSecurityData));
  qoro_record_close(kNvmRecord);
  // Logged whether or not the write succeeded.
  ble_security_log_keys(security);
  return ok;
}

extern "C" bool ble_security_delete_data(BleSecurityData* security) {
  qoro_check(security != nullptr);
  Nvm* nvm = static_cast<Nvm*>(qoro_record_open(kNvmRecord));
  const bool ok = nvm_delete(nvm, NvmKeyBlePairingData);
  qoro_record_close(kNvmRecord);
  // The record is zeroed whatever the delete returns, so ble_security_rpa_present reports false
  // afterwards.
  memset(security, 0, sizeof(BleSecurityData));
  return ok;
}

extern "C" const rsi_bt_event_le_security_keys_t* ble_security_get_rpa_data(
    const BleSecurityData* security) {
  qoro_check(security != nullptr);
  // Pointers into the record itself. They stay valid as long as the record does and are not
  // guarded here.
  return &security->irk;
}

extern "C" void ble_security_set_rpa_data(BleSecurityData* security,
                                          const rsi_bt_event_le_security_keys_t* keys) {
  qoro_check(security != nullptr && keys != nullptr);
  memcpy(&security->irk, keys, sizeof(security->irk));
}

extern "C" const rsi_bt_event_encryption_enabled_t* ble_security_get_pairing_data(
    const BleSecurityData* security) {
  qoro_check(security != nullptr);
  return &security->ltk;
}

extern "C" void ble_security_set_pairing_data(BleSecurityData* security,
                                              const rsi_bt_event_encryption_enabled_t* encryption) {
  qoro_check(security != nullptr && encryption != nullptr);
  memcpy(&security->ltk, encryption, sizeof(security->ltk));
}

extern "C" bool ble_security_rpa_present(const BleSecurityData* security) {
  qoro_check(security != nullptr);
  return present(security->irk.local_irk, sizeof(security->irk.local_irk));
}

extern "C" bool ble_security_rpa_init(BleSecurityData* security) {
  qoro_check(security != nullptr);
  // Without a local IRK nothing is sent to the controller, and resolution is left as it was.
  if (!ble_security_rpa_present(security)) {
    QORO_LOG_W(TAG, "IRK not present");
    return false;
  }
  // The local IRK is installed before the peer is added to the resolving list in
  // ble_security_rpa_enable.
  const int32_t status = rsi_ble_set_local_irk_value(security->irk.local_irk);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(TAG, "Failed to set IRK: %08lX", static_cast<unsigned long>(status));
    return false;
  }
  const bool ok = ble_security_rpa_enable(security);
  if (ok) {
    QORO_LOG_I(TAG, "RPA init done");
  } else {
    QORO_LOG_W(TAG, "RPA init failed");
  }
  return ok;
}

extern "C" bool ble_security_rpa_enable(BleSecurityData* security) {
  qoro_check(security != nullptr);
  uint8_t size = 0;
  // The list size is only logged; it is not compared with anything before the entry is added.
  int32_t status = rsi_ble_get_resolving_list_size(&size);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(
        TAG, "Failed to get resolving list size: 0x%08lx", static_cast<unsigned long>(status));
    return false;
  }
  QORO_LOG_I(TAG, "Resolving list size: %d", size);
  rsi_bt_event_le_security_keys_t* keys = &security->irk;
  // Adds the peer's identity address and type together with both the remote and the local IRK.
  status = rsi_ble_resolvlist(RSI_BLE_ADD_TO_RESOLVE_LIST,
                              keys->Identity_addr_type,
                              keys->Identity_addr,
                              keys->remote_irk,
                              keys->local_irk);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(TAG, "rsi_ble_resolvlist status: 0x%08lx", static_cast<unsigned long>(status));
    return false;
  }
  // Resolution is switched on only after the entry is in the list. Any failing step returns false
  // and skips the steps after it.
  status = rsi_ble_set_addr_resolution_enable(kResolutionOn, kRpaTimeoutS);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(TAG, "line %d -> status: 0x%lx", 247, static_cast<unsigned long>(status));
    return false;
  }
  // The peer is put in network privacy mode, keyed by the same identity address and type.
  status = rsi_ble_set_privacy_mode(
      keys->Identity_addr_type, keys->Identity_addr, RSI_BLE_NETWORK_PRIVACY_MODE);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(TAG, "line %d -> status: 0x%lx", 255, static_cast<unsigned long>(status));
    return false;
  }
  return true;
}

extern "C" bool ble_security_rpa_disable(void) {
  // Resolution is turned off first and the list cleared second. If the first step fails, the list
  // is left as it is.
  int32_t status = rsi_ble_set_addr_resolution_enable(kResolutionOff, kRpaTimeoutS);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(TAG, "line %d -> status: 0x%lx", 270, static_cast<unsigned long>(status));
    return false;
  }
  uint8_t address[RSI_DEV_ADDR_LEN] = {};
  uint8_t key[16] = {};
  // A clear names no entry, so zeroed address and key buffers are passed only to fill the
  // arguments.
  status = rsi_ble_resolvlist(RSI_BLE_CLEAR_RESOLVE_LIST, 0, address, key, key);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(TAG, "Unable to clear resolvlist %08lX", static_cast<unsigned long>(status));
    return false;
  }
  QORO_LOG_I(TAG, "RPA disabled");
  return true;
}

extern "C" void ble_security_log_keys(const BleSecurityData* security) {
  qoro_check(security != nullptr);
  QoroString* text = qoro_string_alloc();
  // printf replaces whatever the string held. The same string is reused further down, once the
  // privacy text has been logged.
  qoro_string_printf(text, "Dev addr type: %02X", security->irk.dev_addr_type);
  qoro_string_cat_str(text, "\r\nDev addr: ");
  cat_address(text, security->irk.dev_addr);
  qoro_string_cat_printf(text, "\r\nIdentity addr type: %02X", security->irk.Identity_addr_type);
  qoro_string_cat_str(text, "\r\nIdentity addr: ");
  cat_address(text, security->irk.Identity_addr);
  QORO_LOG_I(TAG, "Privacy:\r\n%s", qoro_string_get_cstr(text));
  // Overwrites the logged privacy text with the pairing part.
  qoro_string_printf(text,
                     "Encryption: %02X, sc: %02X addr type: %02X",
                     security->ltk.enabled,
                     security->ltk.sc_enable,
                     security->ltk.dev_addr_type);
  qoro_string_cat_str(text, "\r\nDev addr: ");
  cat_address(text, security->ltk.dev_addr);
  QORO_LOG_I(TAG, "Pairing:\r\n%s", qoro_string_get_cstr(text));
  qoro_string_free(text);
}

// The advertising data of the device.
#include "services/ble/worker/ble_advertise.h"

#include <stdlib.h>
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "rsi_ble_apis.h"

#define TAG "BleAdvertise"

namespace {

// Offsets of the AD structures.
constexpr uint8_t kFlagsValue = 2;
constexpr uint8_t kAppearanceValue = 5;
constexpr uint8_t kManufacturerValue = 9;
constexpr uint8_t kNameLength = 15;
// The name's AD structure starts at the template's last two bytes, and the name itself is appended
// right after the 17-byte template, so kName equals kFixedSize. A name of the longest size, 14
// bytes, ends exactly at byte 31 of the buffer.
constexpr uint8_t kName = 17;
constexpr uint8_t kFixedSize = 17;
// A name longer than BLE_ADVERTISE_NAME_MAX keeps this many characters and gets three dots after
// them: 11 + 3 = 14, the maximum.
constexpr size_t kCutName = 11;

constexpr uint8_t kTemplate[kFixedSize] = {
    0x02,
    0x01,
    0x06,  // flags: LE general discoverable, no BR/EDR
    0x03,
    0x19,
    0x80,
    0x08,  // appearance 0x0880
    0x03,
    0xFF,
    BLE_ADVERTISE_COMPANY_ID & 0xFF,
    BLE_ADVERTISE_COMPANY_ID >> 8,  // manufacturer
    0x03,
    0x02,
    0x8A,
    0x30,  // incomplete list of 16-bit service UUIDs: 0x308A
    0x01,
    0x09,  // complete local name (length set with the name)
};

}  // namespace

extern "C" BleAdvertiseContext* ble_advertise_alloc(void) {
  auto* advertise = static_cast<BleAdvertiseContext*>(malloc(sizeof(BleAdvertiseContext)));
  advertise->lock = qoro_mutex_alloc(QoroMutexTypeNormal);
  memcpy(advertise->advertise_config, kTemplate, sizeof(kTemplate));
  // Only the template is in use, so a refresh sends 17 bytes and the name's length byte still
  // counts just its type byte.
  advertise->actual_size = kFixedSize;
  return advertise;
}

extern "C" void ble_advertise_set_name(BleAdvertiseContext* advertise, const char* name) {
  qoro_check(advertise != nullptr && name != nullptr);
  // Zero-filled with one spare byte, so strlen below finds the end after either copy. A
  // 20-character name leaves 14 bytes here.
  char shown[BLE_ADVERTISE_NAME_MAX + 1] = {};
  const size_t length = strlen(name);
  if (length > BLE_ADVERTISE_NAME_MAX) {
    memcpy(shown, name, kCutName);
    memcpy(shown + kCutName, "...", 3);
  } else {
    memcpy(shown, name, length);
  }
  const size_t size = strlen(shown);
  qoro_check(qoro_mutex_acquire(advertise->lock, QoroWaitForever) == QoroStatusOk);
  QORO_LOG_I(TAG, "New device name: %s, size: %d", shown, static_cast<int>(size));
  // Clears every byte a previous, longer name may have left: 17 + 14 reaches the buffer's last
  // byte and no further.
  memset(&advertise->advertise_config[kName], 0, BLE_ADVERTISE_NAME_MAX);
  memcpy(&advertise->advertise_config[kName], shown, size);
  // The AD length counts the type byte as well. For "VYXEL" it is 6, and actual_size becomes 17 +
  // 5 = 22.
  advertise->advertise_config[kNameLength] = static_cast<uint8_t>(size + 1);
  advertise->actual_size = static_cast<uint8_t>(kFixedSize + size);
  qoro_mutex_release(advertise->lock);
}

extern "C" int32_t ble_advertise_refresh_data(BleAdvertiseContext* advertise) {
  qoro_check(advertise != nullptr);
  qoro_check(qoro_mutex_acquire(advertise->lock, QoroWaitForever) == QoroStatusOk);
  // Sent under the lock, so a concurrent ble_advertise_set_name cannot hand over a half-written
  // name or a length that does not match it.
  const int32_t status =
      rsi_ble_set_advertise_data(advertise->advertise_config, advertise->actual_size);
  qoro_mutex_release(advertise->lock);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(TAG, "Failed to set advertise data");
  }
  return status;
}

extern "C" void ble_advertise_print_data(BleAdvertiseContext* advertise) {
  qoro_check(advertise != nullptr);
  qoro_check(qoro_mutex_acquire(advertise->lock, QoroWaitForever) == QoroStatusOk);
  const uint8_t* a = advertise->advertise_config;
  char name[BLE_ADVERTISE_NAME_MAX + 1] = {};
  // The name's size is read back from its AD length byte, less one for the type byte. Right after
  // ble_advertise_alloc it is 0.
  const size_t size = a[kNameLength] - 1U;
  memcpy(name, &a[kName], size);
  QORO_LOG_I(TAG, "Flags: %d", a[kFlagsValue]);
  QORO_LOG_I(TAG, "Appearance: %04X", a[kAppearanceValue] | a[kAppearanceValue + 1] << 8);
  QORO_LOG_I(TAG, "Manufacturer: %04X", a[kManufacturerValue] | a[kManufacturerValue + 1] << 8);
  QORO_LOG_I(TAG, "Local name: %s, size: %d", name, static_cast<int>(size));
  qoro_mutex_release(advertise->lock);
}

// The BLE worker's GATT helpers: UUIDs in the SDK's form, registering a service's attributes and
// finding a characteristic among the local attributes.
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "services/ble/worker/ble_worker_i.h"

#define TAG "BleWorker"

namespace {

constexpr uint16_t kUuidCharacteristic = 0x2803;
constexpr uint16_t kUuidCccd = 0x2902;
// Set on each value and client configuration attribute added below, so the peer's writes to them
// are answered by the application rather than by the network processor.
constexpr uint8_t kConfigBitmap = RSI_BLE_ATT_CONFIG_APP_RESPONSE;
// A characteristic with either property gets a client configuration attribute at value handle + 1;
// both registration and the handle search depend on this layout.
constexpr uint8_t kNotifyOrIndicate = BLE_CHAR_PROPERTY_NOTIFY | BLE_CHAR_PROPERTY_INDICATE;
// Lengths of a characteristic declaration in the SDK's layout.
constexpr uint16_t kDeclaration16 = 6;
constexpr uint16_t kDeclaration128 = 20;
// Values of service and characteristic declarations as the local database returns them.
constexpr uint16_t kServiceValue16 = 2;
constexpr uint16_t kServiceValue128 = 16;
constexpr uint16_t kServiceValue32 = 32;
// The lengths of characteristic declaration values read back from the local database: 1 property
// byte + 2 value handle bytes + 2 or 16 UUID bytes, giving 5 or 19.
constexpr uint16_t kCharValue16 = 5;
constexpr uint16_t kCharValue128 = 19;

// Zero-initialising keeps the unused bytes of the union defined.
uuid_t uuid16(uint16_t value) {
  uuid_t u = {};
  u.size = 2;
  u.val.val16 = value;
  return u;
}

// Reads four bytes most significant first, e.g. 12 34 56 78 gives 0x12345678.
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The characteristic declaration at `handle` (the SDK's layout).
int32_t ble_worker_add_char_serv_att(void* serv_handler,
                                     uint16_t handle,
                                     uint8_t properties,
                                     uint16_t value_handle,
                                     const uuid_t& uuid) {
  // The declaration itself is readable only; the characteristic's own properties go inside its
  // value.
  rsi_ble_req_add_att_t attribute = {};
  attribute.serv_handler = serv_handler;
  attribute.handle = handle;
  attribute.att_uuid = uuid16(kUuidCharacteristic);
  attribute.property = RSI_BLE_ATT_PROPERTY_READ;
  char_serv_data_t declaration = {};
  declaration.char_property = properties;
  declaration.char_handle = value_handle;
  // Any size other than 2 is taken as a 128-bit UUID.
  if (uuid.size == 2) {
    declaration.char_uuid.val16 = uuid.val.val16;
    attribute.data_len = kDeclaration16;
  } else {
    declaration.char_uuid.val128 = uuid.val.val128;
    attribute.data_len = kDeclaration128;
  }
  // Copies only the first data_len bytes of the declaration struct.
  memcpy(attribute.data, &declaration, attribute.data_len);
  return rsi_ble_add_attribute(&attribute);
}

// The characteristic's value attribute at `handle`, with its current value.
int32_t ble_worker_add_char_val_att(void* serv_handler,
                                    uint16_t handle,
                                    const uuid_t& uuid,
                                    uint8_t properties,
                                    const uint8_t* data,
                                    uint8_t data_size) {
  rsi_ble_req_add_att_t attribute = {};
  attribute.serv_handler = serv_handler;
  attribute.handle = handle;
  attribute.att_uuid = uuid;
  attribute.property = properties;
  attribute.config_bitmap = kConfigBitmap;
  // Values longer than RSI_DEV_ATT_LEN are cut to that length.
  attribute.data_len = data_size < RSI_DEV_ATT_LEN ? data_size : RSI_DEV_ATT_LEN;
  // With null data or a zero size, the attribute is added with no initial value.
  if (data != nullptr && attribute.data_len > 0) {
    memcpy(attribute.data, data, attribute.data_len);
  }
  return rsi_ble_add_attribute(&attribute);
}

int32_t ble_worker_add_cccd_att(void* serv_handler, uint16_t handle) {
  rsi_ble_req_add_att_t attribute = {};
  attribute.serv_handler = serv_handler;
  attribute.handle = handle;
  attribute.att_uuid = uuid16(kUuidCccd);
  attribute.property = RSI_BLE_ATT_PROPERTY_READ | RSI_BLE_ATT_PROPERTY_WRITE;
  // Two zero bytes, so notifications and indications start switched off until the peer writes the
  // configuration.
  attribute.data_len = 2;
  attribute.config_bitmap = kConfigBitmap;
  return rsi_ble_add_attribute(&attribute);
}

}  // namespace

// Turns 16 bytes, most significant first, into the SDK's uuid128_t: data1 from bytes 0..3, data2
// from 4..5, data3 from 6..7, then data4 from bytes 9, 8, 11, 10, 15, 14, 13, 12 in that order,
// e.g. data4[0] = uuid[9].
void ble_worker_prepare_128bit_uuid(const uint8_t* uuid, uuid128_t* out) {
  out->data1 = be32(uuid);
  out->data2 = static_cast<uint16_t>(uuid[4] << 8 | uuid[5]);
  out->data3 = static_cast<uint16_t>(uuid[6] << 8 | uuid[7]);
  const uint8_t order[8] = {9, 8, 11, 10, 15, 14, 13, 12};
  for (size_t i = 0; i < 8; i++) {
    out->data4[i] = uuid[order[i]];
  }
}

uuid_t ble_prepare_uuid(const Char_UUID_t& uuid, uint8_t size) {
  if (size == 2) {
    return uuid16(uuid.Char_UUID_16);
  }
  uuid_t out = {};
  out.size = 16;
  ble_worker_prepare_128bit_uuid(uuid.Char_UUID_128, &out.val.val128);
  return out;
}

// UUIDs of different sizes never match, even when they name the same value.
bool ble_compare_uuid(const uuid_t& a, const uuid_t& b) {
  if (a.size != b.size) {
    return false;
  }
  if (a.size == 2) {
    return a.val.val16 == b.val.val16;
  }
  return memcmp(&a.val.val128, &b.val.val128, sizeof(uuid128_t)) == 0;
}

// Reads each local attribute from handle 1 up to last_handle and classifies it by value length.
// Failed or empty reads, service declarations and any other length move on by one handle. A
// characteristic declaration that does not match jumps past its value and any client
// configuration. Returns false, leaving *output_handle untouched, when nothing matches.
bool ble_find_characteristic_value_handle_by_uiid(const uuid_t& uuid,
                                                  uint16_t last_handle,
                                                  uint16_t* output_handle) {
  uint16_t handle = 1;
  rsi_ble_resp_local_att_value_t value;
  while (handle <= last_handle) {
    memset(&value, 0, sizeof(value));
    if (rsi_ble_get_local_att_value(handle, &value) != RSI_SUCCESS || value.data_len == 0) {
      QORO_LOG_I("BLE", "Take next handle");
      handle++;
      continue;
    }
    if (value.data_len == kServiceValue16 || value.data_len == kServiceValue128 ||
        value.data_len == kServiceValue32) {
      handle++;  // a service declaration: its characteristics follow
      continue;
    }
    if (value.data_len != kCharValue16 && value.data_len != kCharValue128) {
      handle++;
      continue;
    }
    // A characteristic declaration: properties, value handle, UUID (16 bits, or the 128-bit
    // UUID least significant byte first).
    const uint8_t properties = value.data[0];
    // Little-endian, e.g. data[1] = 0x0A and data[2] = 0x00 give value handle 10.
    const uint16_t value_handle = static_cast<uint16_t>(value.data[1] | value.data[2] << 8);
    uuid_t found = {};
    if (value.data_len == kCharValue16) {
      found = uuid16(static_cast<uint16_t>(value.data[3] | value.data[4] << 8));
    } else {
      // Reverses the stored bytes: msb_first[0] = data[18] and msb_first[15] = data[3], which is
      // the order ble_worker_prepare_128bit_uuid expects.
      uint8_t msb_first[16];
      for (size_t i = 0; i < 16; i++) {
        msb_first[i] = value.data[3 + 15 - i];
      }
      found.size = 16;
      ble_worker_prepare_128bit_uuid(msb_first, &found.val.val128);
    }
    if (ble_compare_uuid(found, uuid)) {
      *output_handle = value_handle;
      return true;
    }
    if (value_handle <= handle) {
      handle++;  // a declaration pointing backwards: step on rather than loop
      continue;
    }
    // E.g. value handle 10 with notify set continues at 12, skipping the value at 10 and the
    // configuration at 11.
    handle = static_cast<uint16_t>(value_handle + 1 + ((properties & kNotifyOrIndicate) ? 1 : 0));
  }
  QORO_LOG_I("BLE", "Exit");
  return false;
}

// Handles are assigned one after another from the service's start handle: each characteristic gets
// a declaration at last + 1, its value at last + 2 and, if it notifies or indicates, a
// configuration at value + 1. E.g. start 1 gives declaration 2, value 3, configuration 4, then the
// next declaration at 5. A characteristic attribute that fails is only logged; its handles are
// still set and mapped, and the result stays true.
extern "C" bool ble_worker_register_service(BleServiceObject* service) {
  qoro_check(service != nullptr);
  BleWorker* worker = ble_worker_instance;
  // Without a worker, returns before anything is sent to the network processor.
  if (worker == nullptr) {
    return false;
  }
  const BleServiceDescriptor* config = service->config;
  const uuid_t service_uuid = ble_prepare_uuid(config->uuid, config->uuid_size);
  rsi_ble_resp_add_serv_t response = {};
  const int32_t status = rsi_ble_add_service(service_uuid, &response);
  if (status != RSI_SUCCESS) {
    QORO_LOG_W(TAG, "Status: %04lX", static_cast<unsigned long>(status));
    return false;
  }
  // Registering the services again in the same order after a reattach reproduces these handles.
  service->service_handler = response.serv_handler;
  service->handle = response.start_handle;
  uint16_t last = response.start_handle;
  for (uint8_t i = 0; i < config->char_count; i++) {
    BleCharacteristicObject* ch = service->chars[i];
    const BleCharacteristicDescriptor* descriptor = ch->descriptor;
    const uuid_t uuid = ble_prepare_uuid(descriptor->uuid, descriptor->uuid_size);
    const uint16_t value_handle = static_cast<uint16_t>(last + 2);
    int32_t result = ble_worker_add_char_serv_att(response.serv_handler,
                                                  static_cast<uint16_t>(last + 1),
                                                  descriptor->char_properties,
                                                  value_handle,
                                                  uuid);
    if (result != RSI_SUCCESS) {
      QORO_LOG_W(TAG, "Status: %04lX", static_cast<unsigned long>(result));
    }
    const uint8_t size = ble_characteristic_get_data_size(ch);
    const uint8_t* data = ble_characteristic_get_data(ch);
    result = ble_worker_add_char_val_att(
        response.serv_handler, value_handle, uuid, descriptor->char_properties, data, size);
    if (result != RSI_SUCCESS) {
      QORO_LOG_W(TAG, "Status: %04lX", static_cast<unsigned long>(result));
    }
    ble_characteristic_set_handle(ch, value_handle);
    // service_dict is changed only with event_lock held; the value handle and the configuration
    // handle both map to the same service and characteristic index.
    qoro_mutex_acquire(worker->event_lock, QoroWaitForever);
    (*worker->service_dict)[value_handle] = BleServiceEntry{service, i};
    qoro_mutex_release(worker->event_lock);
    // Advancing last places the next characteristic's declaration directly after this one's
    // attributes.
    last = value_handle;
    if ((descriptor->char_properties & kNotifyOrIndicate) != 0) {
      const uint16_t cccd = static_cast<uint16_t>(value_handle + 1);
      result = ble_worker_add_cccd_att(response.serv_handler, cccd);
      if (result != RSI_SUCCESS) {
        QORO_LOG_W(TAG, "Status: %04lX", static_cast<unsigned long>(result));
      }
      ble_characteristic_set_cccd_handle(ch, cccd);
      qoro_mutex_acquire(worker->event_lock, QoroWaitForever);
      (*worker->service_dict)[cccd] = BleServiceEntry{service, i};
      qoro_mutex_release(worker->event_lock);
      last = cccd;
    }
  }
  return true;
}
